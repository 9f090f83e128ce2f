// The conversation list model: which chats are listed, under which name, in which order,
// and the one-line text of each row. Widget-free; the computation reads a consistent store.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "chat/chat_identity.hpp"
#include "chat/name_resolution.hpp"
#include "core/ui_thread.hpp"
#include "store/chat_store.hpp"

namespace lumorel {

class SettingsStore;

using Translate = std::function<std::string(const std::string& key)>;

// The translated texts the list uses, read once per computation.
struct ListTexts {
    std::string unknown_group, self_chat_name, unread_messages, unread_message, conv_preview_you;
    std::string reaction_preview_you, reaction_preview_them, message_type_audio, video, photo, document, sticker;
    std::string notif_contact, notif_location, notif_unsupported, contact_message, datetime_fmt, decimal_separator;
    std::string send_failed, muted;
    std::string cut_mark;
    static ListTexts load(const Translate& t);
};

// The settings lists and the moment the previews are written for.
struct ChatListSettings {
    JidSet deleted, archived, pinned, muted;
    std::time_t now = 0;
    // Top-level deleted_chats, archived_chats and pinned_chats, the chats of muted_chats muted at
    // `now` (an end time still to come, or -1); now = the current time.
    static ChatListSettings read(const SettingsStore& settings);
};

// One row: the chat record, its shown name, preview and the row text without presence label.
struct ChatRow {
    ChatPtr chat;
    std::string jid;  // the chat's remoteJid
    std::string name;
    std::string preview;
    std::int64_t unread = 0;
    bool is_group = false;
    std::string text;
    bool muted = false;
};

struct ChatLists {
    std::vector<ChatRow> main, archived;
    // The order of the store snapshot they were computed from (0: not numbered).
    std::uint64_t seq = 0;
    std::vector<std::string> main_names() const;
};

// What the list reads from the records of one message page: the newest activity, the
// record the preview shows and the lookups through the messages.
struct PageSummary {
    std::int64_t activity = 0;
    const Json* best = nullptr;
    std::int64_t best_ts = 0;
    // The record `best` points to when it was read from a page's text for the summary alone.
    RecordPtr kept;
    // Made when first needed: NameResolver::find_name_through_messages (person chats),
    // ChatIdentity::find_alt_jid_from_messages, NameResolver::find_jid_through_messages.
    std::optional<std::optional<std::string>> push_name, alt_jid, found_jid;
};

// A chat's row texts as one computation made them, and what they were made from besides its
// page summary and the sources every row shares.
struct KeptRow {
    std::string chat_jid, remote;
    Json name_field, push_field;
    Json best = Json(Json::value_t::discarded);  // what the preview read of its record; discarded: none
    std::int64_t best_ts = 0;
    std::string name, preview, key;
    std::int64_t unread = 0;
    bool muted = false;
    std::string text;
};

// Page summaries kept between list computations. A summary is made again when its page's
// record list (the records themselves, not only their number) or its version changed;
// pages no longer listed are dropped at the end of each computation. With each summary the
// row made from it is kept, while its chat's fields and its record read the same and nothing
// every row reads changed (names, identifier maps, texts, the day). Thread-safe; the
// computations that use it run under the store lock.
// A chat's place in the lists as one computation made it.
struct ListedRow {
    ChatRow row;
    bool pinned = false;
    std::int64_t activity = 0;
    std::string key;
    bool archived = false;
};

class ChatSummaryCache {
public:
    void clear();
    std::size_t size() const;

private:
    friend class SummaryPass;
    // What a chat gave the last computation: given again while the store has not changed the chat
    // since (its revision), the shared sources read the same and its settings are the same.
    struct Listed {
        ChatPtr chat;  // held, so that its address is not taken again
        std::string jid;
        std::uint64_t pass = 0;
        bool pinned = false, muted = false, archived = false;  // the settings it was made with
        std::optional<ListedRow> entry;                         // none: the chat is not listed
        std::uint64_t names = 0;  // what its own name fields read
        // The row reads other chats' names too (a member's name in its preview): it holds while
        // every chat's name fields read `others` as a whole.
        bool reads_others = false;
        std::uint64_t others = 0;
    };
    struct Entry {
        PagePtr page;                   // held, so that its address is not taken again
        std::vector<RecordPtr> records;  // the list the summary was made from, held likewise
        EncodedPtr text;                 // or the text it was read from
        std::uint64_t version = 0;
        std::uint64_t pass = 0;
        PageSummary summary;
        std::optional<KeptRow> row;
    };
    mutable std::mutex mutex_;
    std::unordered_map<const MessagePage*, Entry> entries_;
    std::unordered_map<const ChatRecord*, Listed> listed_;
    // The store revision and the settings the kept rows were made at.
    std::uint64_t revision_ = 0;
    std::optional<ChatListSettings> settings_;
    std::uint64_t pass_ = 0;
    std::uint64_t world_ = 0;  // the shared sources the kept rows were made from
};

// What the computation reads besides the chats.
struct ChatListContext {
    const ChatStore& store;
    const ChatIdentity& identity;
    const NameResolver& names;
    ListTexts texts;
    // Kept page summaries; null: every chat's records are read again. The lists are the same.
    ChatSummaryCache* summaries = nullptr;
};

// The two lists for a snapshot of the chats; call under the store lock. Pure otherwise.
ChatLists compute_chat_lists(const ChatMap& chats, const ChatListSettings& settings, const ChatListContext& ctx);

// The preview text of one chat ("" when it has none).
std::string last_msg_preview(const ChatRecord& chat, const ChatListContext& ctx, std::time_t now);

// Name, unread part, preview and, for a muted chat, ", " and `muted`; the presence label, when
// non-empty, after a blank.
std::string compose_row_text(const ChatRow& row, const ListTexts& texts, const std::string& presence_label = {});

// "M:SS" or "H:MM:SS" of a seconds value ("0:00" when it is not a number).
std::string preview_duration(const Json& seconds);
// "b", "kb", "mb", "gb" size text ("" when the value is missing, 0 or not a number).
std::string preview_size(const Json& length, const std::string& decimal_separator);
// A chat field that reads as true (a boolean, or the text "true" in any case).
bool truthy_field(const Json& fields, const char* name);

// The list computation over the window's store: the identity maps rebuilt, then the lists
// computed under the store lock. Any thread.
class ChatListModel {
public:
    ChatListModel(ChatStore& store, ChatIdentity& identity, const NameResolver& names, const SettingsStore& settings,
                  Translate translate)
        : store_(store), identity_(identity), names_(names), settings_(settings), translate_(std::move(translate)) {}

    // Numbered in the order of the snapshots they read.
    ChatLists compute_chat_lists();
    ListTexts texts() const { return ListTexts::load(translate_); }
    ChatSummaryCache& summaries() { return summaries_; }

private:
    ChatSummaryCache summaries_;
    ResultTags seq_;  // taken under the store lock
    ChatStore& store_;
    ChatIdentity& identity_;
    const NameResolver& names_;
    const SettingsStore& settings_;
    Translate translate_;
};

}  // namespace lumorel
