// The outgoing queue: one worker thread sends queued messages in order, retries the
// failures that may succeed later, and reports each outcome to the UI thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ui_thread.hpp"
#include "core/workers.hpp"
#include "store/own_sent_ids.hpp"
#include "store/store_types.hpp"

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
// text, never retried), {"ok": false, "error", "retry"} or {"ok": true, "id"}. A failure with
// "without_quote": the message cannot go with its quote; the queue sends it again without.
using SendResult = Json;

// The four message sends the queue makes (on its worker thread). A card carries no quote.
class MessageSender {
public:
    virtual ~MessageSender() = default;
    virtual SendResult send_text_message(const std::string& jid, const std::string& text, const Json* quoted,
                                         const std::vector<std::string>* mentioned_jids) = 0;
    virtual SendResult send_audio_message(const std::string& jid, const std::string& audio_path, const Json* quoted) = 0;
    virtual SendResult send_media_attachment(const std::string& jid, const std::string& media_path,
                                             const std::string& media_type, const std::string& caption,
                                             const Json* quoted) = 0;
    virtual SendResult send_contact_attachment(const std::string& jid, const Json& contact_info) = 0;
};

// Whether sending waits: offline mode on, or the account link down. Read on the queue's thread.
class SendGate {
public:
    virtual ~SendGate() = default;
    virtual bool offline_mode() const = 0;
    virtual bool wa_connected() const = 0;
};

// Where the outcome of each queued message goes, on the UI thread.
class SendOutcomes {
public:
    virtual ~SendOutcomes() = default;
    // `id` empty: the send gave none. `audio_path`: a voice note's recording (else empty).
    virtual void on_message_sent(const std::string& local_id, const std::string& audio_path, const std::string& id) = 0;
    virtual void on_message_failed(const std::string& local_id, const std::string& audio_path, const std::string& error,
                                   bool show_dialog) = 0;
    // The message goes on without its quote; reported before its send without it.
    virtual void on_message_unquoted(const std::string& local_id) = 0;
    // The send of a message cancelled while it was under way has ended, instead of the reports
    // above: `sent` with the id it got (may be empty), or not sent. `jid`: its chat.
    virtual void on_send_withdrawn(const std::string& local_id, const std::string& jid, bool sent,
                                   const std::string& id, const std::string& audio_path) = 0;
};

// What a cancel found.
enum class CancelResult {
    NotQueued,  // nothing of it left to stop
    Dropped,    // it was waiting: it is never sent
    Sending,    // its send is under way or its outcome not yet applied: on_send_withdrawn follows
};

class MessageQueue {
public:
    static constexpr std::chrono::milliseconds kRetryInterval{3000};
    static constexpr int kMaxRetries = 20;

    // Starts the worker at once. `own_sent_ids` may be null. The parties outlive the queue.
    MessageQueue(MessageSender& sender, SendGate& gate, SendOutcomes& outcomes, UiThread& ui, OwnSentIds* own_sent_ids,
                 std::chrono::milliseconds retry_interval = kRetryInterval);
    // Stops and joins the worker.
    ~MessageQueue();
    MessageQueue(const MessageQueue&) = delete;
    MessageQueue& operator=(const MessageQueue&) = delete;

    // UI thread. A message with a known local id replaces it in its place.
    void enqueue(PendingMessage msg);
    // Wakes the worker for a pass now.
    void flush();
    // Ends the worker (after a send under way) and joins it; pending messages are dropped.
    void stop();
    // Same, waiting for the worker only until `deadline`; false when it still runs then.
    bool stop_until(std::chrono::steady_clock::time_point deadline);
    // Drops every queued message: the account they were written in is forgotten. A send under
    // way ends as it goes; no dropped message is tried again. Any thread.
    void clear();
    // Drops the queued message `local_id` (the user deleted it): it is not tried again. A send of
    // it under way ends as it goes, and so does one whose outcome is not yet applied; their
    // outcome comes as on_send_withdrawn. `dropped_audio`, when given, gets the recording of a
    // voice note dropped here (Dropped), which nothing uses any more. Any thread.
    CancelResult cancel(const std::string& local_id, std::string* dropped_audio = nullptr);
    // UI thread: applies at once the outcomes reported and not yet applied (each is applied
    // once, by this or by the call the queue posted for it). Used at exit, where posted calls
    // no longer run.
    void deliver_outcomes();

    std::size_t pending_count() const;
    std::vector<std::string> pending_ids() const;

private:
    // One outcome kept for the UI thread. `final`: the message's last one (`sent`, `sent_id`).
    struct Report {
        std::string local_id;
        std::string jid;
        bool final = false;
        bool sent = false;
        std::string sent_id;
        std::function<void(SendOutcomes&)> apply;
        std::string audio_path;
    };

    void run();
    bool paused() const;
    bool queued(const std::shared_ptr<PendingMessage>& msg) const;
    // Marks `msg` as the one being sent, when it is still queued.
    bool begin_sending(const std::shared_ptr<PendingMessage>& msg);
    void attempt(const std::shared_ptr<PendingMessage>& msg);
    void remove(const std::shared_ptr<PendingMessage>& msg);
    void end_worker_loop();
    // Keeps the outcome for the UI thread and posts its delivery.
    void report(Report outcome);
    bool withdrawn(const std::string& local_id) const;
    // The last outcome of a message cancelled while it was sent, when the attempt gives none.
    void report_withdrawn_unsent(const PendingMessage& m);

    MessageSender& sender_;
    SendGate& gate_;
    SendOutcomes& outcomes_;
    UiThread& ui_;
    OwnSentIds* own_sent_ids_;
    const std::chrono::milliseconds retry_interval_;

    mutable std::mutex lock_;  // pending_, sending_
    OrderedMap<std::shared_ptr<PendingMessage>> pending_;
    std::string sending_;  // local id of the message whose attempt runs

    mutable std::mutex outcomes_lock_;  // reported_, withdrawn_ (taken after lock_, never before)
    std::deque<Report> reported_;
    std::unordered_set<std::string> withdrawn_;
    Lifetime lifetime_;

    std::mutex event_mutex_;
    std::condition_variable event_cv_;
    bool event_ = false;
    std::atomic<bool> stop_{false};
    Workers worker_;
};

}  // namespace lumorel
