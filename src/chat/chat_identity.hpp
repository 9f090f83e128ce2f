// Chat identity: the canonical key of a chat, the own account, the linked-device
// mapping (alias "@lid" to phone) learned from messages, the chat list and server
// look-ups, folding of alias chats into phone chats, and the form each call sends.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/workers.hpp"
#include "net/server_api.hpp"
#include "store/chat_store.hpp"
#include "store/own_account.hpp"

namespace lumorel {

class SettingsStore;

class ChatIdentity : public OwnAccount {
public:
    // `api` and `settings` may be null (no look-ups; no learned names from the settings).
    ChatIdentity(ChatStore& store, ServerApi* api, SettingsStore* settings);
    ~ChatIdentity();

    static std::string normalize_jid(std::string_view jid);

    // The own account (under the store lock).
    std::string my_jid() const override;
    std::string my_lid() const;
    void set_my_jid(std::string jid);
    void set_my_lid(std::string lid);

    bool is_self_jid(const std::string& jid) const;

    // Learns pairs from one MessageRecord and starts name look-ups for its mentions.
    void extract_lid_mapping(const Json& msg);
    // Rebuilds both maps from the stored records; loads the learned push names once.
    // What each message page gives is kept, and read again only when the page's record
    // list or version changed.
    void build_lid_to_phone_cache();
    std::optional<std::string> find_alt_jid_from_messages(const ChatRecord& chat) const;
    // Folds the stored "@c.us" and alias chats into phone chats.
    void deduplicate_chats();
    void merge_lid_into_phone(const std::string& lid_jid, const std::string& phone_jid);
    void register_jid_mapping(const std::string& lid_jid, const std::string& phone_jid);

    // Blocking look-ups; worker threads only. An alias the contact path cannot name is named from
    // its pair look-up's contact.
    void resolve_lid_jids_via_api(const std::vector<std::string>& jids) override;
    // The server's whole profile reply, or an empty object (also for an alias of 14 characters or
    // fewer whose phone is not known: the contact path would name the phone number of its digits).
    Json get_contact_profile(const std::string& jid);

    void resolve_self_lid();
    void start_background_lid_resolution();
    void scan_all_cached_messages_for_mentions();

    // Forms sent to the server (the rules of store/message_ids.hpp).
    // History page, older page, read mark: the chat as the library keys it.
    std::string server_chat_jid(const std::string& jid) const;
    // The whole id of a record of `chat_jid`; empty when the record has no id.
    std::string serialized_message_id(const Json& record, const std::string& chat_jid) const;

    // Appends the source records whose id the destination lacks, in source order.
    static void merge_records(ChatEdit& dest, const ChatRecord& source);

    // Pauses between look-ups and batches (shortened by tests).
    std::chrono::milliseconds lookup_pause{100};
    std::chrono::milliseconds batch_pause{1000};
    std::chrono::milliseconds connect_check{1000};
    int connect_checks = 30;
    std::chrono::milliseconds scan_delay{3000};
    std::size_t batch_size = 25;

    // Waits for the look-up threads started so far (tests).
    void wait_idle() { workers_.wait_idle(); }

private:
    // Under the store lock.
    bool is_self_locked(const std::string& jid) const;
    // A pair that maps another person's alias onto the own phone, or the own alias onto another phone.
    bool pair_crosses_own_account_locked(const std::string& lid, const std::string& phone) const;
    bool record_pair_locked(const std::string& lid, const std::string& phone);
    void copy_contacts_to_aliases_locked();
    bool contact_has_no_usable_name_locked(const std::string& jid) const;
    void collect_mentions_locked(const Json& msg, std::vector<std::string>& lids, std::vector<std::string>& phones) const;
    // Names phones through their profiles; true when a name was learned.
    bool name_phones(const std::vector<std::string>& phones, const char* error_prefix, bool pause);
    void learn_name_locked(const std::string& jid, const std::string& name);
    std::vector<std::string> background_candidates() const;

    // The pairs of one message page, in record order, and what they were read from.
    struct PagePairs {
        PagePtr page;                    // held, so that its address is not taken again
        std::vector<RecordPtr> records;  // held likewise
        std::weak_ptr<const EncodedRecords> text;  // the page's text, while it is held so (not kept alive)
        std::uint64_t version = 0;
        std::uint64_t pass = 0;
        std::vector<std::pair<std::string, std::string>> pairs;
    };

    ChatStore& store_;
    ServerApi* api_;
    SettingsStore* settings_;
    // Under the store lock.
    std::unordered_map<const MessagePage*, PagePairs> page_pairs_;
    std::uint64_t pairs_pass_ = 0;
    std::string my_jid_;
    std::string my_lid_;
    Workers workers_;
};

// A name taken from a server profile: the first of name, pushname, pushName, displayName
// that is a text; empty when it is missing, "Contato sem nome" or phone-like.
std::string profile_name(const Json& profile);

// The phone of a profile or a pair look-up: an object's `_serialized`, else its `id`; or the text.
std::string id_text(const Json& v);

}  // namespace lumorel
