/*
 * Queues outgoing messages and sends them from one worker thread, telling the UI thread how each
 * attempt ended. A message waits in pending_ until the worker's next pass, which tries the
 * messages of a snapshot one by one; a failure worth retrying stays there for a later pass.
 * Outcomes go through reported_ and are applied on the UI thread in the order they were queued.
 * lock_ guards pending_ and sending_, outcomes_lock_ guards reported_ and withdrawn_, and where
 * both are held lock_ is taken first. No lock is held during a send or an outcome callback.
 */
#include "outbox/message_queue.hpp"

#include <algorithm>
#include <exception>

#include "core/failure_report.hpp"
#include "core/log.hpp"

namespace lumorel {

namespace {

// Failures raise fail_count before they log, so the first one reads attempt=1; the quote warning
// comes before any raise and reads attempt=0 on a first try.
std::string format_attempt(const char* what, const PendingMessage& m) {
    return std::string("[MessageQueue] ") + what + " for " + m.local_id + " jid=" + m.jid +
           " attempt=" + std::to_string(m.fail_count) + "/" + std::to_string(MessageQueue::kMaxRetries);
}

std::string giving_up(const PendingMessage& m) {
    return "[MessageQueue] giving up on " + m.local_id + " jid=" + m.jid + " after " + std::to_string(m.fail_count) +
           " attempt(s)";
}

}  // namespace

MessageQueue::MessageQueue(MessageSender& sender, SendGate& gate, SendOutcomes& outcomes, UiThread& ui,
                           OwnSentIds* own_sent_ids, std::chrono::milliseconds retry_interval)
    : sender_(sender),
      gate_(gate),
      outcomes_(outcomes),
      ui_(ui),
      own_sent_ids_(own_sent_ids),
      retry_interval_(retry_interval) {
    // Started in the body, once the members that run() uses have been initialised.
    worker_.run([this] { run(); });
}

MessageQueue::~MessageQueue() { stop(); }

void MessageQueue::enqueue(PendingMessage msg) {
    {
        std::lock_guard lk(lock_);
        // Copied first, because the move in the next statement may empty msg.local_id before set()
        // reads it.
        std::string id = msg.local_id;
        pending_.set(id, std::make_shared<PendingMessage>(std::move(msg)));
    }
    flush();
}

void MessageQueue::flush() {
    {
        // Setting the flag under the mutex keeps a wake-up from being lost between the worker's
        // check of event_ and its wait.
        std::lock_guard lk(event_mutex_);
        event_ = true;
    }
    event_cv_.notify_all();
}

// stop_ is set before the wake-up so that the woken worker sees it. A send in progress finishes
// first; messages still pending stay in pending_ and get no outcome.
void MessageQueue::end_worker_loop() {
    stop_.store(true);
    flush();
}

void MessageQueue::stop() {
    end_worker_loop();
    worker_.stop();
}

bool MessageQueue::stop_until(std::chrono::steady_clock::time_point deadline) {
    end_worker_loop();
    return worker_.stop_until(deadline);
}

// Reports nothing for what it drops. Messages of the current snapshot that have not begun are then
// refused by begin_sending, while one already being sent can still report its result.
void MessageQueue::clear() {
    std::lock_guard lk(lock_);
    pending_.clear();
}

// Removes the message from the queue, so it gets no further pass. If its send is running or its
// final outcome is still undelivered, the id is marked withdrawn and Sending is returned; the
// audio path then travels with the outcome, and dropped_audio is left alone. It is filled only for
// Dropped.
CancelResult MessageQueue::cancel(const std::string& local_id, std::string* dropped_audio) {
    std::lock_guard lk(lock_);
    std::string audio;
    if (const auto* held = pending_.find(local_id); held && *held) audio = (*held)->audio_path.value_or("");
    const bool was_queued = pending_.erase(local_id);
    std::lock_guard out(outcomes_lock_);
    const bool outcome_waiting = std::any_of(reported_.begin(), reported_.end(),
                                             [&](const Report& r) { return r.final && r.local_id == local_id; });
    // sending_ is empty while nothing is being sent, so without the empty check an empty id would
    // match an idle worker.
    if (!local_id.empty() && (sending_ == local_id || outcome_waiting)) {
        withdrawn_.insert(local_id);
        return CancelResult::Sending;
    }
    if (was_queued && dropped_audio) *dropped_audio = audio;
    return was_queued ? CancelResult::Dropped : CancelResult::NotQueued;
}

bool MessageQueue::withdrawn(const std::string& local_id) const {
    std::lock_guard lk(outcomes_lock_);
    return withdrawn_.count(local_id) != 0;
}

// For a failed attempt that would otherwise be retried: cancel has already taken the message out
// of pending_, so no later pass would report it. This final, unsent report closes it; its apply
// does nothing because withdrawn outcomes go to on_send_withdrawn instead.
void MessageQueue::report_withdrawn_unsent(const PendingMessage& m) {
    if (!withdrawn(m.local_id)) return;
    report({m.local_id, m.jid, true, false, "", [](SendOutcomes&) {}, m.audio_path.value_or("")});
}

bool MessageQueue::begin_sending(const std::shared_ptr<PendingMessage>& msg) {
    std::lock_guard lk(lock_);
    auto* held = pending_.find(msg->local_id);
    // Compares the pointer as well as the id, so a snapshot entry that was cancelled, or whose id
    // now belongs to another message, is not sent.
    if (!held || *held != msg) return false;
    sending_ = msg->local_id;
    return true;
}

bool MessageQueue::queued(const std::shared_ptr<PendingMessage>& msg) const {
    std::lock_guard lk(lock_);
    auto* held = pending_.find(msg->local_id);
    return held && *held == msg;
}

void MessageQueue::report(Report outcome) {
    {
        std::lock_guard lk(outcomes_lock_);
        reported_.push_back(std::move(outcome));
    }
    ui_.post_for(lifetime_.token(), [this] { deliver_outcomes(); });
}

void MessageQueue::deliver_outcomes() {
    assert_ui_thread(ui_);
    // Drains the whole list, so one posted call may deliver several outcomes and later calls may
    // find nothing.
    for (;;) {
        Report outcome;
        bool was_withdrawn = false;
        {
            std::lock_guard lk(outcomes_lock_);
            if (reported_.empty()) return;
            outcome = std::move(reported_.front());
            reported_.pop_front();
            was_withdrawn = withdrawn_.count(outcome.local_id) != 0;
            // The mark outlives a non-final report, such as a lost quote, which is skipped
            // silently; the final one still needs it to reach on_send_withdrawn.
            if (was_withdrawn && outcome.final) withdrawn_.erase(outcome.local_id);
        }
        // Runs with outcomes_lock_ released, so a callback may call back into the queue, for
        // example cancel, without deadlock.
        if (!was_withdrawn)
            outcome.apply(outcomes_);
        else if (outcome.final)
            outcomes_.on_send_withdrawn(outcome.local_id, outcome.jid, outcome.sent, outcome.sent_id,
                                        outcome.audio_path);
    }
}

std::size_t MessageQueue::pending_count() const {
    std::lock_guard lk(lock_);
    return pending_.size();
}

std::vector<std::string> MessageQueue::pending_ids() const {
    std::lock_guard lk(lock_);
    return pending_.keys();
}

bool MessageQueue::paused() const { return gate_.offline_mode() || !gate_.wa_connected(); }

void MessageQueue::run() {
    while (!stop_.load()) {
        {
            std::unique_lock lk(event_mutex_);
            // Wakes on flush() or after retry_interval_, which is what paces retries and notices
            // the end of a pause. A flush during a pass leaves event_ set, so the next wait
            // returns at once.
            event_cv_.wait_for(lk, retry_interval_, [this] { return event_; });
            event_ = false;
        }
        if (stop_.load()) break;
        if (paused()) continue;
        // The shared pointers keep each message alive if cancel or clear erases it during the
        // pass. Messages queued meanwhile wait for the next pass.
        std::vector<std::shared_ptr<PendingMessage>> snapshot;
        {
            std::lock_guard lk(lock_);
            for (const auto& kv : pending_) snapshot.push_back(kv.second);
        }
        for (const auto& msg : snapshot) {
            if (stop_.load() || paused()) break;
            if (!begin_sending(msg)) continue;
            attempt(msg);
            // Cleared only after attempt() has queued its report, so a cancel arriving in between
            // still finds the message in one place or the other.
            std::lock_guard lk(lock_);
            sending_.clear();
        }
    }
}

// Erases only this very object; another message queued under the same id during the send stays.
void MessageQueue::remove(const std::shared_ptr<PendingMessage>& msg) {
    std::lock_guard lk(lock_);
    auto* held = pending_.find(msg->local_id);
    if (held && *held == msg) pending_.erase(msg->local_id);
}

// Makes one send and either finishes the message, removing it before its final report, or leaves
// it in pending_ for a later pass. Runs on the worker without lock_.
void MessageQueue::attempt(const std::shared_ptr<PendingMessage>& msg) {
    PendingMessage& m = *msg;
    // Follows media_path alone, so a contact or an audio message without one is reported as no
    // attachment.
    bool is_attachment = m.media_path.has_value();
    SendResult result;
    try {
        const Json* quoted = m.quoted ? &*m.quoted : nullptr;
        // The first field present decides the kind: audio, media, contact, then text. The contact
        // call takes no quote.
        if (m.audio_path) {
            result = sender_.send_audio_message(m.jid, *m.audio_path, quoted);
        } else if (m.media_path) {
            result = sender_.send_media_attachment(m.jid, *m.media_path, m.media_type.value_or(""), m.caption, quoted);
        } else if (m.contact_info) {
            result = sender_.send_contact_attachment(m.jid, *m.contact_info);
        } else {
            result = sender_.send_text_message(m.jid, m.text.value_or(""), quoted,
                                               m.mentioned_jids.empty() ? nullptr : &m.mentioned_jids);
        }
    } catch (...) {
        // A failure of any type counts as a failed attempt; none ends the worker.
        ++m.fail_count;
        std::string error;
        // Rethrown to learn its type, as the outer handler catches everything.
        try {
            throw;
        } catch (const std::exception& e) {
            error = e.what();
        } catch (...) {
            error = failure_text();
        }
        LOG_ERROR(format_attempt("exception", m) + ": " + error);
        // kMaxRetries counts all failed attempts, the first included: if it were 3, the third
        // failure would give up. Exceptions are retried up to that limit whatever their type.
        if (m.fail_count >= kMaxRetries) {
            LOG_ERROR(giving_up(m));
            remove(msg);
            report({m.local_id, m.jid, true, false, "",
                    [id = m.local_id, audio = m.audio_path.value_or(""), error, is_attachment](SendOutcomes& out) {
                        out.on_message_failed(id, audio, error, is_attachment);
                    },
                    m.audio_path.value_or("")});
        } else {
            report_withdrawn_unsent(m);
        }
        return;
    }

    if (m.quoted && result.is_object() && json_field(result, "without_quote") == true) {
        // The row loses its quote first (the posts keep their order), then the text goes without it.
        LOG_WARNING(format_attempt("sending without the quote", m));
        // Dropping the quote also keeps the repeated call out of this branch, so the recursion
        // goes one level deep. This round does not count as a failure.
        m.quoted.reset();
        report({m.local_id, m.jid, false, false, "",
                [id = m.local_id](SendOutcomes& out) { out.on_message_unquoted(id); }, ""});
        // The message may have been cancelled or cleared during the first send; then the text is
        // not sent.
        if (queued(msg))
            attempt(msg);
        else
            report_withdrawn_unsent(m);
        return;
    }

    bool success = false;
    bool may_retry = false;
    std::string sent_id;
    // Success is an object with ok true, a non-empty string (the sent id), or plain true, which
    // gives no id. An object without success may be retried if retry is null or true: {"ok":
    // false, "retry": false} fails for good on attempt 1. Any other result, such as null or an
    // empty string, is not retried either.
    if (result.is_object()) {
        const Json& ok = json_field(result, "ok");
        if (ok.is_boolean() && ok.get<bool>()) {
            success = true;
            sent_id = json_str(result, "id");
        } else {
            m.last_error = json_str(result, "error");
            const Json& retry = json_field(result, "retry");
            may_retry = retry.is_null() || (retry.is_boolean() && retry.get<bool>());
        }
    } else if (result.is_string() && !result.get<std::string>().empty()) {
        success = true;
        sent_id = result.get<std::string>();
    } else if (result.is_boolean() && result.get<bool>()) {
        success = true;
    }

    if (success) {
        m.fail_count = 0;
        remove(msg);
        // Recorded before the report, so the id is already known when the UI hears of the send.
        if (!sent_id.empty() && own_sent_ids_) own_sent_ids_->add(sent_id);
        report({m.local_id, m.jid, true, true, sent_id,
                [id = m.local_id, audio = m.audio_path.value_or(""), sent_id](SendOutcomes& out) {
                    out.on_message_sent(id, audio, sent_id);
                },
                m.audio_path.value_or("")});
        return;
    }
    ++m.fail_count;
    LOG_WARNING(format_attempt("send failed", m));
    if (!may_retry || m.fail_count >= kMaxRetries) {
        LOG_ERROR(giving_up(m) + ". last_error=" + m.last_error);
        remove(msg);
        // The callback runs later on the UI thread, so it carries copies instead of referring to
        // the message.
        report({m.local_id, m.jid, true, false, "",
                [id = m.local_id, audio = m.audio_path.value_or(""), error = m.last_error,
                 is_attachment](SendOutcomes& out) { out.on_message_failed(id, audio, error, is_attachment); },
                m.audio_path.value_or("")});
    } else {
        report_withdrawn_unsent(m);
    }
}

}  // namespace lumorel
