/*
 * Runs a MessageQueue against a scripted sender and checks which sends it makes and which outcomes
 * it reports. The test fixture stands on both sides of the queue: it answers whether the link is
 * usable and it receives the outcomes. A message goes from enqueue to the queue's worker, into
 * ScriptedSender, and its result comes back as a call posted to the ui queue, which runs once a
 * test waits for an outcome or drains. Tests that need several messages in one pass take the link
 * down, enqueue, bring it up and flush. An interval of an hour keeps timed passes out of the way,
 * while a few milliseconds let retries run quickly.
 */
#include "outbox/message_queue.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "post_queue.hpp"

using namespace lumorel;
using namespace std::chrono_literals;

namespace {

// Answers each send with the next scripted result (the last one repeats); "throw" raises,
// "throw int" raises a value of no exception class.
class ScriptedSender : public MessageSender {
public:
    // Must hold at least one entry, because next() reads front() without checking. The default
    // makes a test that scripts nothing get a successful send with the id ID1.
    std::deque<Json> script{Json("ID1")};
    std::vector<std::string> calls;  // kind:jid
    std::function<void()> during_send;

    // Common end of the send overrides: it records the call, takes the scripted result, runs the
    // hook and then returns or throws. The call is recorded before the hook runs, so count()
    // already includes a send that is still being held.
    SendResult next(const std::string& kind, const std::string& jid) {
        std::function<void()> hook;
        Json r;
        {
            std::lock_guard lk(mutex);
            calls.push_back(kind + ":" + jid);
            r = script.front();
            // The last entry stays in place: with a script of two results, the third send gets the
            // second result again.
            if (script.size() > 1) script.pop_front();
            hook = during_send;
        }
        // Runs on a copy and after the mutex is released, so a hook that blocks does not also
        // block a test calling count().
        if (hook) hook();
        if (r.is_string() && r.get<std::string>() == "throw") throw std::runtime_error("refused");
        if (r.is_string() && r.get<std::string>() == "throw int") throw 7;
        return r;
    }
    SendResult send_text_message(const std::string& jid, const std::string& text, const Json* quoted,
                                 const std::vector<std::string>* mentions) override {
        last_text = text;
        last_had_quote = quoted != nullptr;
        // Keeps one entry per text send, so a test can see that a first try had the quote and the
        // second had not.
        quotes.push_back(quoted != nullptr);
        last_mentions = mentions ? *mentions : std::vector<std::string>{};
        last_mentions_given = mentions != nullptr;
        return next("text", jid);
    }
    SendResult send_audio_message(const std::string& jid, const std::string&, const Json*) override { return next("voice", jid); }
    SendResult send_media_attachment(const std::string& jid, const std::string&, const std::string& type,
                                     const std::string& caption, const Json*) override {
        last_text = type + "|" + caption;
        return next("file", jid);
    }
    SendResult send_contact_attachment(const std::string& jid, const Json&) override { return next("card", jid); }
    std::size_t count() {
        std::lock_guard lk(mutex);
        return calls.size();
    }

    // Guards calls, script and the copying of the hook. The last_ fields and quotes are written
    // outside it, so tests read them after an outcome came or the queue was stopped.
    std::mutex mutex;
    std::string last_text;
    bool last_had_quote = false;
    std::vector<bool> quotes;  // per text send
    std::vector<std::string> last_mentions;
    // Tells a null mentions pointer from an empty list, which last_mentions alone would show
    // alike.
    bool last_mentions_given = false;
};

// One callback flattened into comparable values. The flag holds the dialog argument for "failed"
// and the sent argument for "withdrawn"; the other kinds leave it false.
struct Outcome {
    std::string kind, local_id, detail;
    bool flag = false;
};

// Holds the sender inside its first send until released.
class SendHold {
public:
    // The hook keeps a pointer to this object, so the hold has to outlive the sends. Tests declare
    // it before the queue, which is therefore destroyed first.
    explicit SendHold(ScriptedSender& sender) {
        sender.during_send = [this] {
            std::unique_lock lk(mutex_);
            sending_ = true;
            cv_.notify_all();
            // The release is permanent: released_ is not set back, so later sends pass straight
            // through, and a release that comes before the wait is not missed.
            cv_.wait(lk, [this] { return released_; });
        };
    }
    bool wait_until_sending() {
        std::unique_lock lk(mutex_);
        // Returns false after ten seconds, so a send that does not begin shows up as a failed
        // assertion and not as an endless wait.
        return cv_.wait_for(lk, 10s, [this] { return sending_; });
    }
    void release() {
        {
            std::lock_guard lk(mutex_);
            released_ = true;
        }
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool sending_ = false, released_ = false;
};

// Passed to the queue twice, once as its SendGate and once as its SendOutcomes, so one object
// controls the link and collects the results.
class MessageQueueTest : public ::testing::Test, public SendGate, public SendOutcomes {
protected:
    bool offline_mode() const override { return offline.load(); }
    bool wa_connected() const override { return connected.load(); }
    void on_message_sent(const std::string& id, const std::string& audio, const std::string& server_id) override {
        // The separator is kept even without a recording: a text message sent with the id ABC
        // gives "|ABC", and one without an id gives "|".
        push({"sent", id, audio + "|" + server_id, false});
    }
    void on_message_failed(const std::string& id, const std::string& audio, const std::string& error,
                           bool dialog) override {
        // Here the recording and its separator appear only when there is one, so a text failure is
        // the bare error text.
        push({"failed", id, audio.empty() ? error : audio + "|" + error, dialog});
    }
    void on_message_unquoted(const std::string& id) override { push({"unquoted", id, "", false}); }
    void on_send_withdrawn(const std::string& id, const std::string& jid, bool sent, const std::string& server_id,
                           const std::string& audio) override {
        push({"withdrawn", id, jid + "|" + server_id + (audio.empty() ? "" : "|" + audio), sent});
    }
    void push(Outcome o) {
        // Checks on every callback that it arrives on the UI thread, so each test using the
        // fixture covers this rule too.
        EXPECT_TRUE(ui.on_ui_thread());
        std::lock_guard lk(mutex);
        outcomes.push_back(std::move(o));
    }
    // Runs what the queue posted until the n-th outcome came.
    Outcome wait_outcome(std::size_t n = 1) {
        // The number counts from the last clearing of outcomes, starting at 1. Passing ui lets the
        // posted calls run during the wait; waits elsewhere that leave it out keep the outcomes
        // unapplied.
        EXPECT_TRUE(test::eventually(
            [&] {
                std::lock_guard lk(mutex);
                return outcomes.size() >= n;
            },
            &ui));
        std::lock_guard lk(mutex);
        // After a timeout an empty Outcome is returned, so the caller's own checks fail without
        // reading past the end.
        return outcomes.size() >= n ? outcomes[n - 1] : Outcome{};
    }
    // The text is set even when a test later adds a recording, file or card, so those tests also
    // show that the other content takes precedence over text.
    static PendingMessage text_msg(const std::string& id, const std::string& jid = "1@s.whatsapp.net") {
        PendingMessage m;
        m.local_id = id;
        m.jid = jid;
        m.text = "hello";
        return m;
    }

    // Atomic because the tests, and in one case a hook running inside a send, change them while
    // the worker is active.
    std::atomic<bool> offline{false}, connected{true};
    ScriptedSender sender;
    OwnSentIds own;
    test::PostQueue ui;
    std::mutex mutex;
    std::vector<Outcome> outcomes;
};

TEST_F(MessageQueueTest, ResultsAreReadAsTheSendConventionSays) {
    struct Case {
        Json result;
        std::string kind, detail;
        // The number of sends expected. It is 1 in each row, since neither a success nor these
        // final failures lead to another try.
        std::size_t attempts;
        bool in_own_ids;
    };
    const std::vector<Case> cases = {
        {Json("ABC"), "sent", "|ABC", 1, true},
        {Json(true), "sent", "|", 1, false},
        {Json{{"ok", true}, {"id", "XYZ"}}, "sent", "|XYZ", 1, true},
        {Json{{"ok", true}, {"id", ""}}, "sent", "|", 1, false},
        {Json(false), "failed", "", 1, false},
        {Json(nullptr), "failed", "", 1, false},
        {Json(""), "failed", "", 1, false},
        {Json{{"ok", false}, {"error", "HTTP 500: x"}, {"retry", false}}, "failed", "HTTP 500: x", 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result.dump());
        // wait_outcome() takes the first entry in the list, so one left from the previous case
        // would be mistaken for this one's.
        outcomes.clear();
        sender.calls.clear();
        sender.script = {c.result};
        {
            // The inner scope ends the queue before the next case replaces the script and the
            // recorded calls.
            MessageQueue q(sender, *this, *this, ui, &own, 50ms);
            q.enqueue(text_msg("L1"));
            Outcome o = wait_outcome();
            EXPECT_EQ(o.kind, c.kind);
            EXPECT_EQ(o.local_id, "L1");
            EXPECT_EQ(o.detail, c.detail);
            EXPECT_FALSE(o.flag);
            EXPECT_EQ(q.pending_count(), 0u);
        }
        EXPECT_EQ(sender.count(), c.attempts);
        // The type is tested first because get<std::string>() throws on JSON that is not a string.
        if (c.result.is_string() && !c.result.get<std::string>().empty()) {
            EXPECT_EQ(own.contains(c.result.get<std::string>()), c.in_own_ids);
        }
    }
}

TEST_F(MessageQueueTest, RetryableFailuresAreTriedExactlyTwentyTimes) {
    // An object with "ok" false and no "retry" key counts as retryable, as does anything thrown. A
    // plain false, by contrast, is final after one try.
    for (const Json& failure : {Json{{"ok", false}, {"error", "timeout"}, {"retry", true}}, Json{{"ok", false}, {"error", "timeout"}},
                                Json("throw"), Json("throw int")}) {
        SCOPED_TRACE(failure.dump());
        outcomes.clear();
        sender.calls.clear();
        sender.script = {failure};
        MessageQueue q(sender, *this, *this, ui, &own, 1ms);
        q.enqueue(text_msg("L2"));
        Outcome o = wait_outcome();
        EXPECT_EQ(o.kind, "failed");
        // An exception reports its what() text, "refused". A thrown int has no text of its own and
        // is reported as "int".
        EXPECT_EQ(o.detail, failure.is_object() ? "timeout" : failure == "throw" ? "refused" : "int");
        // The worker is stopped before the sends are counted, so the number can no longer change
        // while it is read.
        q.stop();
        EXPECT_EQ(sender.count(), 20u);
    }
}

TEST_F(MessageQueueTest, RetryThenSuccessResetsAndReports) {
    // Two different retryable failures come before the success. Neither reports an outcome, so the
    // first one to arrive is "sent", after the third send.
    sender.script = {Json{{"ok", false}, {"error", "e"}, {"retry", true}}, Json("throw"), Json("OK9")};
    MessageQueue q(sender, *this, *this, ui, &own, 1ms);
    q.enqueue(text_msg("L3"));
    Outcome o = wait_outcome();
    EXPECT_EQ(o.kind, "sent");
    EXPECT_EQ(o.detail, "|OK9");
    EXPECT_EQ(sender.count(), 3u);
    EXPECT_TRUE(own.contains("OK9"));
}

TEST_F(MessageQueueTest, KindDecidesTheCallAndTheDialogFlag) {
    // Each send is refused for good, so every message yields a "failed" outcome whose flag is the
    // dialog argument.
    sender.script = {Json(false)};
    MessageQueue q(sender, *this, *this, ui, &own, 50ms);
    PendingMessage voice = text_msg("V");
    voice.audio_path = "/tmp/a.wav";
    PendingMessage file = text_msg("F");
    file.media_path = "/tmp/a.pdf";
    file.media_type = "document";
    file.caption = "cap";
    PendingMessage card = text_msg("C");
    card.contact_info = Json{{"remoteJid", "2@s.whatsapp.net"}};
    q.enqueue(voice);
    // Waiting for each outcome before the next enqueue fixes the order that the checks on calls
    // and flags rely on.
    wait_outcome(1);
    q.enqueue(file);
    wait_outcome(2);
    q.enqueue(card);
    wait_outcome(3);
    q.enqueue(text_msg("T"));
    wait_outcome(4);
    EXPECT_EQ(sender.calls, (std::vector<std::string>{"voice:1@s.whatsapp.net", "file:1@s.whatsapp.net",
                                                      "card:1@s.whatsapp.net", "text:1@s.whatsapp.net"}));
    std::vector<bool> flags;
    for (auto& o : outcomes) flags.push_back(o.flag);
    // In sending order voice, file, card, text: only the failed file asks for a dialog.
    EXPECT_EQ(flags, (std::vector<bool>{false, true, false, false}));
    // The last send was the text without mentions, so the sender must have received a null pointer
    // and not an empty list.
    EXPECT_FALSE(sender.last_mentions_given);
}

TEST_F(MessageQueueTest, MentionsAndQuotePassedOn) {
    MessageQueue q(sender, *this, *this, ui, &own, 50ms);
    PendingMessage m = text_msg("M");
    m.quoted = Json{{"key", {{"id", "Q"}}}};
    m.mentioned_jids = {"2@s.whatsapp.net"};
    q.enqueue(m);
    wait_outcome();
    EXPECT_TRUE(sender.last_had_quote);
    EXPECT_TRUE(sender.last_mentions_given);
    EXPECT_EQ(sender.last_mentions, m.mentioned_jids);
}

TEST_F(MessageQueueTest, AMessageThatCannotGoWithItsQuoteGoesOnceWithoutIt) {
    // Although "retry" is true, the "without_quote" mark makes a quoted message go again within
    // the same attempt, with an "unquoted" outcome in between.
    const Json without_quote = {{"ok", false}, {"error", "HTTP 500"}, {"retry", true}, {"without_quote", true}};
    struct Case {
        std::deque<Json> script;
        std::vector<std::string> outcomes;
        std::vector<bool> quotes;
    };
    const std::vector<Case> cases = {
        // The row hears first, then the text goes without its quote.
        {{without_quote, Json("ID2")}, {"unquoted", "sent"}, {true, false}},
        // Refused again without it: an ordinary failure, no third try of the quote.
        {{without_quote, Json{{"ok", false}, {"error", "HTTP 400"}, {"retry", false}}}, {"unquoted", "failed"}, {true, false}},
    };
    for (const auto& c : cases) {
        outcomes.clear();
        sender.quotes.clear();
        sender.script = c.script;
        MessageQueue q(sender, *this, *this, ui, &own, 50ms);
        PendingMessage m = text_msg("Q");
        m.quoted = Json{{"key", {{"id", "Q1"}}}};
        q.enqueue(m);
        // Two outcomes are due in each case: first "unquoted", then how the second send ended.
        wait_outcome(2);
        std::vector<std::string> kinds;
        for (const auto& o : outcomes) {
            kinds.push_back(o.kind);
            EXPECT_EQ(o.local_id, "Q");
        }
        EXPECT_EQ(kinds, c.outcomes);
        EXPECT_EQ(sender.quotes, c.quotes);
    }
    // A message that had no quote is not sent again on such an answer: once its send began, the
    // stop lets the attempt end (a send again without the quote would be part of it) and joins.
    outcomes.clear();
    sender.quotes.clear();
    sender.script = {without_quote, Json(false)};
    // The recorded calls were not cleared, so the wait compares with the count so far: two cases
    // of two sends make 4, and the fifth is the one awaited.
    const std::size_t sends_before = sender.count();
    MessageQueue q(sender, *this, *this, ui, &own, 1h);
    q.enqueue(text_msg("N"));
    ASSERT_TRUE(test::eventually([&] { return sender.count() > sends_before; }));
    q.stop();
    ui.drain();
    EXPECT_EQ(sender.quotes, std::vector<bool>{false});
    // The failure is retryable, so the message merely waits for a later pass, an hour away, and
    // nothing is reported.
    EXPECT_TRUE(outcomes.empty());
}

TEST_F(MessageQueueTest, OfflineOrDisconnectedHoldsMessagesUntilFlush) {
    // One expression gives the blocking value for both flags: round 0 stores true in offline,
    // round 1 stores false in connected.
    for (int which = 0; which < 2; ++which) {
        outcomes.clear();
        sender.calls.clear();
        (which == 0 ? offline : connected).store(which == 0);
        // A long interval: only a flush can start the pass in time.
        MessageQueue q(sender, *this, *this, ui, &own, std::chrono::hours(1));
        q.enqueue(text_msg("H"));
        // A flush while the link is unusable must neither send the message nor drop it.
        q.flush();
        std::this_thread::sleep_for(30ms);
        EXPECT_EQ(sender.count(), 0u);
        EXPECT_EQ(q.pending_count(), 1u);
        offline = false;
        connected = true;
        q.flush();
        EXPECT_EQ(wait_outcome().kind, "sent");
    }
}

TEST_F(MessageQueueTest, LinkDownMidPassLeavesTheRestUntried) {
    sender.script = {Json("A1")};
    // Takes the link down from inside the first send, so the queue has to notice it between two
    // messages of the same pass.
    sender.during_send = [this] { connected = false; };
    MessageQueue q(sender, *this, *this, ui, &own, std::chrono::hours(1));
    // With the link down while enqueuing, A cannot go out early and all three wait for the one
    // pass that the flush starts.
    connected = false;
    q.enqueue(text_msg("A"));
    q.enqueue(text_msg("B"));
    q.enqueue(text_msg("C"));
    connected = true;
    q.flush();
    wait_outcome();
    // Leaves time for a wrong second send to show before the count is checked.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(sender.count(), 1u);
    EXPECT_EQ(q.pending_ids(), (std::vector<std::string>{"B", "C"}));
}

TEST_F(MessageQueueTest, EnqueueWithKnownIdReplacesInPlace) {
    connected = false;
    MessageQueue q(sender, *this, *this, ui, &own, std::chrono::hours(1));
    q.enqueue(text_msg("A"));
    q.enqueue(text_msg("B"));
    // The same id with another recipient: the message keeps its place ahead of B, but the first
    // send must go to the new jid.
    PendingMessage again = text_msg("A", "9@s.whatsapp.net");
    q.enqueue(again);
    EXPECT_EQ(q.pending_ids(), (std::vector<std::string>{"A", "B"}));
    connected = true;
    q.flush();
    wait_outcome(2);
    EXPECT_EQ(sender.calls.front(), "text:9@s.whatsapp.net");
}

// Outcomes reach the UI thread only; stopping waits for a send under way, or only until a
// deadline.
TEST_F(MessageQueueTest, OutcomesArePostedAndStoppingJoinsTheWorker) {
    SendHold hold(sender);
    MessageQueue q(sender, *this, *this, ui, &own, std::chrono::hours(1));
    // No flush is needed here: with the link up, enqueue alone starts a pass, since the interval
    // is an hour.
    q.enqueue(text_msg("S"));
    ASSERT_TRUE(hold.wait_until_sending());
    // The send is still held, so the deadline passes and the result is false. The later stop()
    // then waits for the released send to end.
    EXPECT_FALSE(q.stop_until(std::chrono::steady_clock::now() + 20ms));
    hold.release();
    q.stop();
    EXPECT_EQ(sender.count(), 1u);
    {
        std::lock_guard lk(mutex);
        // The worker has finished, yet its outcome is only posted. It must not be applied before
        // the drain below.
        EXPECT_TRUE(outcomes.empty());
    }
    ui.drain();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].kind, "sent");
    // Nothing is sent after the stop.
    q.enqueue(text_msg("T"));
    q.flush();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(sender.count(), 1u);
}

// At exit the posted calls no longer run: the outcomes are taken at once, each applied once.
TEST_F(MessageQueueTest, OutcomesAreDeliveredAtOnceWhenAskedAndOnlyOnce) {
    sender.script = {Json("ID1"), Json(false)};
    MessageQueue q(sender, *this, *this, ui, &own, std::chrono::hours(1));
    q.enqueue(text_msg("S"));
    // This wait does not pass ui, so the posted outcomes stay unapplied until deliver_outcomes()
    // takes them.
    ASSERT_TRUE(test::eventually([&] { return sender.count() == 1; }));
    q.enqueue(text_msg("F"));
    ASSERT_TRUE(test::eventually([&] { return sender.count() == 2; }));
    // count() rises at the start of a send, so the stop is needed to be sure that the second
    // result has been recorded.
    q.stop();
    {
        std::lock_guard lk(mutex);
        EXPECT_TRUE(outcomes.empty());
    }
    q.deliver_outcomes();
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0].kind, "sent");
    EXPECT_EQ(outcomes[0].local_id, "S");
    EXPECT_EQ(outcomes[1].kind, "failed");
    EXPECT_EQ(outcomes[1].local_id, "F");
    // Runs the calls posted earlier. They must find nothing left to apply, so the list stays at
    // two.
    ui.drain();
    EXPECT_EQ(outcomes.size(), 2u);
    auto off_thread = [&] { q.deliver_outcomes(); };
    EXPECT_TRUE(test::refused_off_the_ui_thread(off_thread));
}

// A forgotten account's messages are not sent from the next one: neither those waiting for the
// link nor the rest of a pass under way.
TEST_F(MessageQueueTest, ClearedMessagesAreNeverSent) {
    {
        connected = false;
        MessageQueue q(sender, *this, *this, ui, &own, std::chrono::hours(1));
        q.enqueue(text_msg("A"));
        q.enqueue(text_msg("B"));
        q.clear();
        EXPECT_EQ(q.pending_count(), 0u);
        connected = true;
        q.flush();
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(sender.count(), 0u);
        // Clearing is not stopping: a message enqueued afterwards is sent as usual.
        q.enqueue(text_msg("C"));
        EXPECT_EQ(wait_outcome().local_id, "C");
        EXPECT_EQ(sender.count(), 1u);
    }
    SendHold hold(sender);
    MessageQueue q(sender, *this, *this, ui, &own, std::chrono::hours(1));
    // Puts D and E into the same pass, so that the clear comes while D is being sent and E is
    // still ahead.
    connected = false;
    q.enqueue(text_msg("D"));
    q.enqueue(text_msg("E"));
    connected = true;
    q.flush();
    ASSERT_TRUE(hold.wait_until_sending());
    q.clear();
    hold.release();
    std::this_thread::sleep_for(100ms);
    q.flush();
    std::this_thread::sleep_for(50ms);
    // The two sends are C from the first part and D, which was under way. E would have made it
    // three.
    EXPECT_EQ(sender.count(), 2u) << "only the send under way went out";
}

TEST_F(MessageQueueTest, ACancelledMessageIsNeverSentAndTheOthersGoOn) {
    SendHold hold(sender);
    MessageQueue q(sender, *this, *this, ui, &own, std::chrono::hours(1));
    connected = false;
    q.enqueue(text_msg("A", "a@s.whatsapp.net"));
    q.enqueue(text_msg("B", "b@s.whatsapp.net"));
    q.enqueue(text_msg("C", "c@s.whatsapp.net"));
    q.enqueue(text_msg("D", "d@s.whatsapp.net"));
    EXPECT_EQ(q.cancel("B"), CancelResult::Dropped);
    // A dropped message is forgotten at once, so a second cancel gets the same answer as an id
    // that was never queued.
    EXPECT_EQ(q.cancel("B"), CancelResult::NotQueued);
    EXPECT_EQ(q.cancel("unknown"), CancelResult::NotQueued);
    EXPECT_EQ(q.pending_ids(), (std::vector<std::string>{"A", "C", "D"}));
    connected = true;
    q.flush();
    ASSERT_TRUE(hold.wait_until_sending());
    // A pass under way skips what is cancelled meanwhile.
    EXPECT_EQ(q.cancel("C"), CancelResult::Dropped);
    hold.release();
    // D has to be the second outcome; had C been sent after all, it would have taken that place.
    EXPECT_EQ(wait_outcome(2).local_id, "D");
    std::lock_guard lk(sender.mutex);
    EXPECT_EQ(sender.calls, (std::vector<std::string>{"text:a@s.whatsapp.net", "text:d@s.whatsapp.net"}));
    EXPECT_EQ(outcomes[0].local_id, "A");
}

// A message cancelled while its send is under way, or before its outcome was applied: the send
// ends as it goes, and its outcome comes as withdrawn, with the id it got, instead of sent or failed.
TEST_F(MessageQueueTest, ACancelDuringTheSendOrBeforeItsOutcomeIsAppliedGetsTheSendsOutcome) {
    // Each row pairs a result with the moment of the cancel. A retryable failure is included to
    // show that a cancelled message ends as withdrawn and is not tried again.
    struct Case {
        const char* name;
        Json result;
        bool cancel_after_send;  // the send over, its outcome not yet applied
        bool sent;
        std::string id;
    } cases[] = {
        {"sent during the cancel", Json("SRV1"), false, true, "SRV1"},
        {"refused during the cancel", Json{{"ok", false}, {"error", "no"}, {"retry", false}}, false, false, ""},
        {"would be retried", Json{{"ok", false}, {"error", "later"}, {"retry", true}}, false, false, ""},
        {"sent before the cancel", Json("SRV2"), true, true, "SRV2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSender s;
        s.script = {c.result};
        // A hold opens only once, so each case gets a new one, with its own sender.
        SendHold hold(s);
        outcomes.clear();
        MessageQueue q(s, *this, *this, ui, &own, std::chrono::hours(1));
        q.enqueue(text_msg("W", "w@s.whatsapp.net"));
        ASSERT_TRUE(hold.wait_until_sending());
        if (!c.cancel_after_send) {
            EXPECT_EQ(q.cancel("W"), CancelResult::Sending);
        }
        hold.release();
        if (c.cancel_after_send) {
            // The message has left the pending list, but this wait does not run posted calls, so
            // its outcome is still to be applied.
            ASSERT_TRUE(test::eventually([&] { return q.pending_count() == 0; }));
            q.stop();
            // The answer is Sending even with an empty queue and a stopped worker, because the
            // outcome that decides the message has not been applied yet.
            EXPECT_EQ(q.cancel("W"), CancelResult::Sending);
            q.deliver_outcomes();
        }
        const Outcome o = wait_outcome();
        EXPECT_EQ(o.kind, "withdrawn");
        EXPECT_EQ(o.local_id, "W");
        EXPECT_EQ(o.detail, "w@s.whatsapp.net|" + c.id);
        EXPECT_EQ(o.flag, c.sent);
        q.stop();
        // In the last case the outcome was delivered directly, so this also shows that the posted
        // call does not apply it again.
        ui.drain();
        EXPECT_EQ(outcomes.size(), 1u);
        EXPECT_EQ(s.count(), 1u) << "never tried again";
        // Once the outcome is applied, nothing about the message is kept and its id is unknown.
        EXPECT_EQ(q.cancel("W"), CancelResult::NotQueued);
    }
}

// However a voice note leaves the queue, its recording is named to whoever ends it: failed,
// withdrawn during its send, dropped while it waited.
TEST_F(MessageQueueTest, EveryEndOfAVoiceNoteNamesItsRecording) {
    auto voice = [](const std::string& id, const std::string& path) {
        PendingMessage m = text_msg(id, id + "@s.whatsapp.net");
        m.audio_path = path;
        return m;
    };
    sender.script = {Json{{"ok", false}, {"error", "HTTP 500: x"}, {"retry", false}}};
    MessageQueue refused(sender, *this, *this, ui, &own, std::chrono::hours(1));
    refused.enqueue(voice("F", "/tmp/f.wav"));
    const Outcome failed = wait_outcome(1);
    EXPECT_EQ(failed.kind, "failed");
    EXPECT_EQ(failed.detail, "/tmp/f.wav|HTTP 500: x");

    // A second sender keeps the hold away from the first queue, which stays alive alongside this
    // one.
    ScriptedSender s;
    s.script = {Json("SRV1")};
    SendHold hold(s);
    MessageQueue q(s, *this, *this, ui, &own, std::chrono::hours(1));
    q.enqueue(voice("H", "/tmp/h.wav"));
    ASSERT_TRUE(hold.wait_until_sending());
    EXPECT_EQ(q.cancel("H"), CancelResult::Sending);
    hold.release();
    // Both queues report to the same fixture, so the failure above is outcome 1 and this one is
    // outcome 2.
    const Outcome withdrawn = wait_outcome(2);
    EXPECT_EQ(withdrawn.kind, "withdrawn");
    EXPECT_EQ(withdrawn.detail, "H@s.whatsapp.net|SRV1|/tmp/h.wav");

    // Keeps the next two messages waiting, so that cancelling them drops them and hands the
    // recording to the caller instead of through an outcome.
    connected = false;
    q.enqueue(voice("W", "/tmp/w.wav"));
    q.enqueue(text_msg("T"));
    std::string recording;
    EXPECT_EQ(q.cancel("W", &recording), CancelResult::Dropped);
    EXPECT_EQ(recording, "/tmp/w.wav");
    // Emptied so that the last check shows that neither a text message nor an id no longer queued
    // yields a path.
    recording.clear();
    EXPECT_EQ(q.cancel("T", &recording), CancelResult::Dropped);
    EXPECT_EQ(q.cancel("W", &recording), CancelResult::NotQueued);
    EXPECT_EQ(recording, "");
}

TEST(OwnSentIdsTest, KeepsAtMostFiveHundred) {
    OwnSentIds ids;
    // Adds a hundred more than the limit. The newest, id599, must be among the 500 that remain.
    for (int i = 0; i < 600; ++i) ids.add("id" + std::to_string(i));
    EXPECT_EQ(ids.size(), 500u);
    EXPECT_TRUE(ids.contains("id599"));
}

}  // namespace
