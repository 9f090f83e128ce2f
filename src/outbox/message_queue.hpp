// The outgoing queue: one worker thread sends queued messages in order, retries the
// failures that may succeed later, and reports each outcome to the UI thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/store_types.hpp"

#include "store/own_sent_ids.hpp"

namespace lumorel {

// One queued message. Its kind is the first field set of audio_path (voice), media_path
// (attachment), contact_info (contact card); otherwise it is a text.
struct PendingMessage {
    std::string local_id;
    std::string jid;
    std::optional<std::string> text;
    std::optional<std::string> audio_path;
    std::optional<std::string> media_path;
    std::optional<std::string> media_type;
    std::string caption;
    std::optional<Json> contact_info;
    std::optional<Json> quoted;
    std::vector<std::string> mentioned_jids;
    int fail_count = 0;
    std::string last_error;
};

// What a send returns: the cleaned id text, true (sent, no id), false or null (failed, no
// text, never retried), {"ok": false, "error", "retry"} or {"ok": true, "id"}.
using SendResult = Json;

// The four message sends the queue makes (on its worker thread).
class MessageSender {
public:
    virtual ~MessageSender() = default;
    virtual SendResult send_text_message(const std::string& jid, const std::string& text, const Json* quoted,
                                         const std::vector<std::string>* mentioned_jids) = 0;
    virtual SendResult send_audio_message(const std::string& jid, const std::string& audio_path, const Json* quoted) = 0;
    virtual SendResult send_media_attachment(const std::string& jid, const std::string& media_path,
                                             const std::string& media_type, const std::string& caption,
                                             const Json* quoted) = 0;
    virtual SendResult send_contact_attachment(const std::string& jid, const Json& contact_info, const Json* quoted) = 0;
};

// The window's side of the queue. Empty members: online, connected, run at once, no report.
struct MessageQueueHooks {
    std::function<bool()> offline_mode;
    // The account link is up (an empty function counts as up).
    std::function<bool()> wa_connected;
    // Runs a function on the UI thread.
    std::function<void(std::function<void()>)> call_after;
    // `id` empty: the send gave none.
    std::function<void(const std::string& local_id, const std::string& audio_path, const std::string& id)> on_message_sent;
    std::function<void(const std::string& local_id, const std::string& error, bool show_dialog)> on_message_failed;
};

class MessageQueue {
public:
    static constexpr std::chrono::milliseconds kRetryInterval{3000};
    static constexpr int kMaxRetries = 20;

    // Starts the worker at once. `own_sent_ids` may be null.
    MessageQueue(MessageSender& sender, MessageQueueHooks hooks, OwnSentIds* own_sent_ids,
                 std::chrono::milliseconds retry_interval = kRetryInterval);
    // Stops and joins the worker.
    ~MessageQueue();
    MessageQueue(const MessageQueue&) = delete;
    MessageQueue& operator=(const MessageQueue&) = delete;

    // UI thread. A message with a known local id replaces it in its place.
    void enqueue(PendingMessage msg);
    // Wakes the worker for a pass now.
    void flush();
    // Ends the worker; pending messages are dropped.
    void stop();

    std::size_t pending_count() const;
    std::vector<std::string> pending_ids() const;

private:
    void run();
    bool paused() const;
    void attempt(const std::shared_ptr<PendingMessage>& msg);
    void remove(const std::shared_ptr<PendingMessage>& msg);
    void post(std::function<void()> fn) const;

    MessageSender& sender_;
    MessageQueueHooks hooks_;
    OwnSentIds* own_sent_ids_;
    const std::chrono::milliseconds retry_interval_;

    mutable std::mutex lock_;  // pending_
    OrderedMap<std::shared_ptr<PendingMessage>> pending_;

    std::mutex event_mutex_;
    std::condition_variable event_cv_;
    bool event_ = false;
    std::atomic<bool> stop_{false};
    std::thread worker_;
};

}  // namespace lumorel
