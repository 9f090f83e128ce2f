// Live events applied to the chat store: new messages (with the echo of the user's own
// sends), status posts, delivery states, and unread and archive changes made elsewhere;
// announcements by sound, speech or notification. UI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "chat/chat_identity.hpp"
#include "core/workers.hpp"
#include "store/chat_store.hpp"
#include "store/own_sent_ids.hpp"

namespace lumorel {

class SettingsStore;

// What the handlers need from the window and the views. Empty members do nothing
// (predicates read false, texts empty; call_after of the store's hooks posts).
struct LiveHooks {
    std::function<void()> schedule_set_chats;
    // The conversations panel: exists, open chat ("" when none), and its calls.
    std::function<bool()> panel_exists;
    std::function<std::string()> open_chat_jid;
    std::function<void(const std::string& chat_jid, const Json& record)> on_incoming_message;
    std::function<void(const std::string& local_id, const std::string& real_id)> mark_message_sent;
    std::function<void(const std::string& msg_id, const std::string& status)> refresh_message_status;
    // Run on a worker thread started here.
    std::function<void(const Json& record)> sync_if_media;
    std::function<void(const std::string& chat_jid, bool force)> mark_conversation_as_read;
    std::function<bool(const std::string& chat_jid)> is_chat_muted;
    std::function<bool(const std::string& chat_jid)> is_chat_archived;
    // Not hidden to the notification area, shown and not minimised; and the desktop's active window.
    std::function<bool()> window_visible;
    std::function<bool()> window_active;
    // Unix seconds of the event channel's last connect; nothing when unknown.
    std::function<std::optional<std::int64_t>()> connect_time;
    std::function<std::int64_t()> now;  // Unix seconds; empty: the clock
    // Notification texts of a record, and the notification manager (empty: none).
    std::function<std::string(const Json& record)> notification_title;
    std::function<std::string(const Json& record)> notification_body;
    std::function<std::string(const Json& record)> foreground_sender;
    std::function<void(const std::string& title, const std::string& body, const std::string& chat_jid)> notify;
    std::function<void(const std::string& sound)> play_sound;
    std::function<void(const std::string& text, bool interrupt)> speak;
    std::function<std::string(const std::string& key)> translate;
    // The status tab: shown, and its reload (started on a worker by the callee).
    std::function<bool()> status_panel_shown;
    std::function<void()> load_statuses;
};

class LiveEvents {
public:
    static constexpr std::int64_t kAnnounceAge = 60;

    LiveEvents(ChatStore& store, ChatIdentity& identity, SettingsStore& settings, OwnSentIds& own_sent_ids,
               LiveHooks hooks);

    void on_new_message(const Json& msg);
    void store_status_update(const Json& msg);
    void on_message_status_update(const Json& update);
    void on_chat_unread_update(const std::string& jid, std::int64_t unread_count);
    void on_chat_archive_update(const std::string& jid, bool archived);

    // Same chat content: the text, or the kind and the caption of a media message.
    static bool same_content(const Json& pending, const Json& incoming);

    // Waits for the media and read-mark workers started so far (tests).
    void wait_idle() { workers_.wait_idle(); }
    LiveHooks& hooks() { return hooks_; }

private:
    bool flag(const std::function<bool()>& f) const { return f && f(); }
    bool chat_flag(const std::function<bool(const std::string&)>& f, const std::string& j) const { return f && f(j); }
    std::string t(const std::string& key) const { return hooks_.translate ? hooks_.translate(key) : key; }
    std::string open_chat() const;
    void learn_push_name(const Json& msg);
    std::string fold(const Json& key, std::string chat_jid);
    bool adopt_echo(ChatRecord& chat, const Json& msg, const std::string& id);
    void announce(const Json& msg, const std::string& chat_jid);
    void rebuild() const {
        if (hooks_.schedule_set_chats) hooks_.schedule_set_chats();
    }

    ChatStore& store_;
    ChatIdentity& identity_;
    SettingsStore& settings_;
    OwnSentIds& own_ids_;
    LiveHooks hooks_;
    Workers workers_;
};

}  // namespace lumorel
