// Live events applied to the chat store: new messages (with the echo of the user's own
// sends), status posts, delivery states, and unread and archive changes made elsewhere;
// announcements by sound, speech or notification. UI thread only; the handlers check it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "chat/chat_identity.hpp"
#include "chat/live_host.hpp"
#include "core/feedback.hpp"
#include "core/ui_thread.hpp"
#include "core/workers.hpp"
#include "store/chat_store.hpp"
#include "store/own_sent_ids.hpp"

namespace lumorel {

class SettingsStore;

// Work live events start on their own worker threads, and what they read of the event link.
class LiveServices {
public:
    virtual ~LiveServices() = default;
    // Worker thread: the download of a new media message's file.
    virtual void sync_if_media(const Json& record) = 0;
    // Worker thread.
    virtual void mark_conversation_as_read(const std::string& chat_jid, bool force) = 0;
    // Unix seconds of the event channel's last connect; nothing when unknown.
    virtual std::optional<std::int64_t> connect_time() const = 0;
};

// How a new message is announced: its texts, and the desktop notification while the window
// is not active.
class Notifications {
public:
    virtual ~Notifications() = default;
    virtual std::string notification_title(const Json& record) const = 0;
    virtual std::string notification_body(const Json& record) const = 0;
    virtual std::string foreground_sender(const Json& record) const = 0;
    virtual void notify(const std::string& title, const std::string& body, const std::string& chat_jid) = 0;
};

// Who the handlers work with besides the store; they outlive the handlers.
struct LiveParties {
    UiThread& ui;
    Feedback& feedback;
    OpenConversation& conversation;
    LiveWindow& window;
    LiveServices& services;
    Notifications& notifications;
};

class LiveEvents {
public:
    static constexpr std::int64_t kAnnounceAge = 60;

    LiveEvents(ChatStore& store, ChatIdentity& identity, SettingsStore& settings, OwnSentIds& own_sent_ids,
               LiveParties parties);

    void on_new_message(const Json& msg);
    void store_status_update(const Json& msg);
    void on_message_status_update(const Json& update);
    void on_chat_unread_update(const std::string& jid, std::int64_t unread_count);
    void on_chat_archive_update(const std::string& jid, bool archived);

    // Same chat content: the text, or the kind and the caption of a media message.
    static bool same_content(const Json& pending, const Json& incoming);

    // Waits for the media and read-mark workers started so far (tests).
    void wait_idle() { workers_.wait_idle(); }
    // Starts no more workers and waits for those running until `deadline`; false when some
    // still run then.
    bool stop_until(std::chrono::steady_clock::time_point deadline) { return workers_.stop_until(deadline); }

private:
    std::string open_chat() const;
    void learn_push_name(const Json& msg);
    std::string fold(const Json& key, std::string chat_jid);
    bool adopt_echo(ChatEdit& chat, const Json& msg, const std::string& id);
    void announce(const Json& msg, const std::string& chat_jid);
    // Whether the chat's records hold a message of this id. Under the store lock.
    bool holds_id(const ChatRecord& chat, const std::string& id);

    // The ids of a chat's records, kept for the check of each arrival: made again when the
    // records (pointer for pointer) or the page's version changed.
    struct KnownIds {
        PagePtr page;
        std::uint64_t version = 0;
        std::vector<RecordPtr> records;
        std::unordered_set<std::string> ids;
        std::uint64_t used = 0;  // the least used goes first
    };
    static constexpr std::size_t kKnownChats = 256;
    std::uint64_t uses_ = 0;
    std::unordered_map<const MessagePage*, KnownIds> known_ids_;
    // Pages that had one arrival (only told apart, never read).
    std::unordered_set<const MessagePage*> once_;

    ChatStore& store_;
    ChatIdentity& identity_;
    SettingsStore& settings_;
    OwnSentIds& own_ids_;
    LiveParties p_;
    Workers workers_;
};

}  // namespace lumorel
