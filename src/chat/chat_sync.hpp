// Synchronisation of chats, contacts and history with the server, and the store's
// preparation at start.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "chat/chat_identity.hpp"
#include "chat/local_removals.hpp"
#include "core/workers.hpp"
#include "net/server_api.hpp"
#include "store/chat_store.hpp"

namespace lumorel {

class SettingsStore;

class ChatSync {
public:
    // `settings` may be null (defaults; nothing is carried into the settings).
    ChatSync(ChatStore& store, ChatIdentity& identity, ServerApi& api, SettingsStore* settings);
    ~ChatSync();

    // The store preparation at start, UI thread: key, basic files, chats, identity cache,
    // folding, normalising, contacts, the mention scan; the status updates start empty.
    void prepare_store(bool redirect_std_streams = true);

    // Server chats merged into the store's chats under the store lock; false after a failure
    // (the store is kept as it was). A call that got no answer is reported to the store's failures,
    // here and for the contacts.
    bool get_remote_chats();
    // In place, under the store lock: channels dropped, a missing unread count set to 0, the
    // chats the server marks archived added to the archived list.
    void normalize_chats();
    // The contacts of this answer (merged into the store); nothing after a failure.
    std::optional<ContactMap> get_remote_contacts();
    void start_periodic_contacts_sync();
    void sync_remote_chats();
    // The last page of the chat's history merged into the store; false when it could not be
    // fetched (the stored page stays).
    bool sync_chat_messages(const ChatPtr& chat);
    // Up to a page older than `oldest_msg`, stored in the chat; empty when the server has no
    // older ones. Throws when the page could not be fetched.
    std::vector<RecordPtr> fetch_older_messages(const std::string& remote_jid, const Json& oldest_msg);

    // The data steps of a first synchronisation: the chat list (with retries while it is
    // empty), normalising, contacts, the batch alias resolution, every chat's last page,
    // the folding and the contacts again. `waiting` is called before each retry wait,
    // `synchronizing` after the contacts (sounds and status texts belong to the window).
    // Returns whether the store holds at least one chat.
    bool run_first_sync(const std::function<void()>& waiting = {}, const std::function<void()>& synchronizing = {});

    int messages_page_size() const;

    std::chrono::milliseconds contacts_period{std::chrono::seconds(300)};
    std::chrono::milliseconds chat_retry_wait{std::chrono::seconds(5)};
    int chat_attempts = 6;

    void stop() { workers_.stop(); }

private:
    bool convert_allowed() const;
    // What the chat's last clearing or deletion here took (the settings' cleared_chats), if ever.
    std::optional<ChatClearing> cleared_at(const std::string& jid) const;
    std::vector<RecordPtr> convert_page(const std::string& body, const std::string& jid, bool log_failures);

    ChatStore& store_;
    ChatIdentity& identity_;
    ServerApi& api_;
    SettingsStore* settings_;
    std::atomic<bool> contacts_sync_thread_started_{false};
    Workers workers_;
};

}  // namespace lumorel
