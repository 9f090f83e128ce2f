// Actions on whole chats and groups: read marks, mute, archive, pin, local delete and clear,
// block, profile and group data, leaving, creating groups and adding members.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "chat/chat_identity.hpp"
#include "core/settings.hpp"
#include "core/workers.hpp"
#include "net/server_api.hpp"
#include "store/chat_store.hpp"

namespace lumorel {

// What became of one person asked to join a group.
enum class MemberAddOutcome {
    Added,             // code 200
    AlreadyMember,     // 409
    Restricted,        // 403: their privacy settings let them be invited only
    AwaitingApproval,  // 421: the group's admins approve new members
    Refused,           // another code, or no word on them in the answer
    NotOnWhatsApp,     // the server's number check found no such account
    PhoneUnknown,      // an alias whose phone is not known: not sent
    Failed,            // the request failed (`detail`)
};

struct MemberAddition {
    std::string member;  // as it was given
    MemberAddOutcome outcome = MemberAddOutcome::Failed;
    int code = 0;        // the server's code for the member, when it gave one
    std::string detail;  // why the request failed
};

class ChatActions {
public:
    ChatActions(ChatStore& store, ChatIdentity& identity, ServerApi& api, SettingsStore& settings);
    // Waits for the read-mark and mute requests still running.
    ~ChatActions();

    // Seam, posted to the UI thread through the store hooks (may stay empty): the immediate
    // list rebuild.

    void mark_conversation_as_read(const std::string& remote_jid, bool force = false);
    // Every chat with unread messages, by its key in the store.
    void mark_all_as_read();
    void mark_conversation_as_unread(const std::string& remote_jid);

    bool is_chat_muted(const std::string& jid) const;
    // The settings change at once; the server is told on a worker. A refusal puts the chat's
    // entry back as it was (unless it was changed again meanwhile) and is told through the
    // store's failures.
    void mute_chat(const std::string& jid, long long duration_secs);
    void unmute_chat(const std::string& jid);
    static long long mute_hours(long long duration_secs);

    bool is_chat_archived(const std::string& jid) const;
    // The list changes at once; the server is told on a worker, in the order of the changes.
    // A refusal puts the chat back where it was (unless it was moved again meanwhile) and is
    // told through the store's failures.
    void archive_chat(const std::string& jid);
    void unarchive_chat(const std::string& jid);
    // Blocking; true when the server took it.
    bool api_archive_chat(const std::string& jid, bool archive);

    void delete_chat_local(const std::string& jid);
    void clear_chat_messages_local(const std::string& jid);

    bool is_chat_pinned(const std::string& jid) const;
    void pin_chat(const std::string& jid);
    void unpin_chat(const std::string& jid);

    // Blocking (workers). True when the server took it.
    bool block_contact(const std::string& jid, const std::string& action = "block");
    Json get_contact_profile(const std::string& jid);
    Json get_group_info(const std::string& jid);
    // Archives the chat only when the server let the user leave.
    bool leave_group(const std::string& jid);
    // `participants`: phone numbers (digits). True and the new group's identifier ("<digits>@g.us"),
    // or false and the reason.
    std::pair<bool, std::string> create_group(const std::string& name, const std::vector<std::string>& participants);
    // One request per member, so that each has its own answer; a member under an alias is sent as
    // its phone, else (an alias the server keeps as one) as the alias, else not at all.
    std::vector<MemberAddition> add_group_members(const std::string& group_jid, const std::vector<std::string>& members);

    // Waits for the requests started on workers so far (tests).
    void wait_idle() { workers_.wait_idle(); }

private:
    // 0 unmutes, -1 for ever; `before` and `after`: the chat's muted_chats entry (null for none)
    // before and after the change.
    void sync_mute_to_server(const std::string& jid, long long duration_secs, const SettingsStore::Json& before,
                             const SettingsStore::Json& after);
    bool list_contains(const char* key, const std::string& jid) const;
    void list_add(const char* key, const std::string& jid);
    void list_remove(const char* key, const std::string& jid);
    void post_set_chats() const;
    void set_archived(const std::string& jid, bool archive);
    // The chat's own archive flags (those it has), as the server marked them (on the phone too),
    // follow the user's choice.
    void set_archive_fields(const std::string& jid, bool archive);
    void send_archive_changes();

    ChatStore& store_;
    ChatIdentity& identity_;
    ServerApi& api_;
    SettingsStore& settings_;
    // Archive changes not yet sent, and whether a worker is sending them.
    std::mutex archive_mutex_;
    std::deque<std::pair<std::string, bool>> archive_changes_;
    bool archive_sending_ = false;
    Workers workers_;
};

}  // namespace lumorel
