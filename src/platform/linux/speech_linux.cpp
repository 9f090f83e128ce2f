#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include <libspeechd.h>

#include "core/log.hpp"
#include "platform/speech.hpp"

namespace lumorel::platform {

namespace {

// The ends (spoken or cancelled) the dispatcher tells, by message id, across connections: the
// callbacks of libspeechd carry no pointer of ours. An end may come before spd_say has returned
// the id it waits for, so the latest ones are kept.
struct SpokenEnds {
    std::mutex mutex;
    std::deque<std::size_t> recent;
    static SpokenEnds& get() {
        static SpokenEnds ends;
        return ends;
    }
    static void on_end(std::size_t msg_id, std::size_t, SPDNotificationType) {
        SpokenEnds& ends = get();
        {
            std::lock_guard lock(ends.mutex);
            ends.recent.push_back(msg_id);
            if (ends.recent.size() > 64) ends.recent.pop_front();
        }
        ends.changed.notify_all();
    }
    // Whether `id` ended, waiting for it until `until` or `stop` holds.
    template <class Stop>
    bool wait(std::size_t id, std::chrono::steady_clock::time_point until, Stop stop) {
        std::unique_lock lock(mutex);
        return changed.wait_until(lock, until, [&] {
            return stop() || std::find(recent.begin(), recent.end(), id) != recent.end();
        });
    }
    void wake() {
        { std::lock_guard lock(mutex); }
        changed.notify_all();
    }
    // A new connection: ids of an earlier dispatcher may come again.
    void forget() {
        std::lock_guard lock(mutex);
        recent.clear();
    }
    std::condition_variable changed;
};

// speech-dispatcher, which Orca and other Linux screen readers also speak through. Every call to it
// runs on a thread of its own: a dispatcher that is slow to start or stops answering never holds up
// the caller (the UI thread), and what waits to be said is dropped by the next interruption.
// The program speaks at the message priority screen readers speak at, so that what the screen reader
// says next (a row, a focused control) follows the program's text instead of throwing it away, as the
// dispatcher does with a text of lower priority; a key pressed in any of the program's windows ends
// the program's speech, so the screen reader is not held back after a key. Each text goes once the
// one before has ended: an interruption then drops, here, whatever still waits.
class SpeechDispatcherOutput final : public SpeechOutput {
public:
    SpeechDispatcherOutput() : worker_([this] { run(); }) {}

    ~SpeechDispatcherOutput() override {
        {
            std::lock_guard lock(mutex_);
            ending_ = true;
            // A call waiting for the dispatcher's answer returns once its socket is shut.
            if (conn_ && in_call_) ::shutdown(conn_->socket, SHUT_RDWR);
        }
        wake_.notify_all();
        SpokenEnds::get().wake();
        // libspeechd can miss the wake-up of a call whose socket breaks just as it starts waiting:
        // such a worker never returns, and the program does not wait for it to end.
        std::unique_lock lock(mutex_);
        if (done_.wait_for(lock, std::chrono::seconds(3), [&] { return finished_; })) {
            lock.unlock();
            worker_.join();
        } else {
            lock.unlock();
            LOG_WARNING("[speech] speech-dispatcher did not answer a call at exit; it is left behind");
            worker_.detach();
        }
    }

    // One text is one utterance, whatever lines it holds: the dispatcher and its voices cut a
    // text at its line breaks, and a piece of a cut text can be lost or stop the texts after it.
    void speak(const std::string& text, bool interrupt) override {
        std::string said = one_utterance(text);
        if (said.empty()) return;
        {
            std::lock_guard lock(mutex_);
            if (interrupt) drop_waiting();
            waiting_.push_back({false, std::move(said)});
        }
        wake_.notify_one();
        if (interrupt) SpokenEnds::get().wake();
    }

    // Only this connection's messages: Orca speaks on its own.
    void stop() override {
        {
            std::lock_guard lock(mutex_);
            drop_waiting();
        }
        wake_.notify_one();
        SpokenEnds::get().wake();
    }

private:
    struct Step {
        bool cancel;
        std::string text;
    };

    void drop_waiting() {
        waiting_.clear();
        waiting_.push_back({true, {}});
    }

    void run() {
        // A dispatcher that went away makes a write fail here instead of ending the program.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        // Single mode: each call reads its answer on this thread, so shutting the socket ends a wait.
        char* error = nullptr;
        // Threaded mode: the dispatcher's notices of ends come on libspeechd's own thread.
        SPDConnection* conn = spd_open2("lumorel", "main", nullptr, SPD_MODE_THREADED, nullptr, 1, &error);
        if (!conn) {
            LOG_INFO(std::string("speech-dispatcher is not available; the program stays silent")
                     + (error ? std::string(": ") + error : std::string()));
            if (error) free(error);
        } else {
            SpokenEnds::get().forget();
            conn->callback_end = conn->callback_cancel = &SpokenEnds::on_end;
            spd_set_notification_on(conn, SPD_END);
            spd_set_notification_on(conn, SPD_CANCEL);
        }
        std::unique_lock lock(mutex_);
        conn_ = conn;
        for (;;) {
            wake_.wait(lock, [&] { return ending_ || !waiting_.empty(); });
            if (ending_) break;
            Step step = std::move(waiting_.front());
            waiting_.pop_front();
            if (!conn_) continue;
            in_call_ = true;
            lock.unlock();
            if (step.cancel) {
                spd_cancel(conn_);
                lock.lock();
                in_call_ = false;
                continue;
            }
            const int id = spd_say(conn_, SPD_MESSAGE, step.text.c_str());
            lock.lock();
            in_call_ = false;
            if (id <= 0 || ending_) continue;
            // Until it has been said or cut; a dispatcher that never tells is waited for about as
            // long as a slow voice takes to say the text.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5) +
                               std::chrono::milliseconds(200) * step.text.size();
            lock.unlock();
            SpokenEnds::get().wait(static_cast<std::size_t>(id), until, [&] {
                std::lock_guard again(mutex_);
                return ending_ || (!waiting_.empty() && waiting_.front().cancel);
            });
            lock.lock();
        }
        lock.unlock();
        if (conn_) spd_close(conn_);
        lock.lock();
        finished_ = true;
        done_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Step> waiting_;
    bool ending_ = false;
    bool in_call_ = false;  // a call to the dispatcher is under way
    bool finished_ = false;  // the worker has closed its connection
    std::condition_variable done_;
    SPDConnection* conn_ = nullptr;
    std::thread worker_;  // last: it starts once the members above exist
};

// Writes what would be spoken to a file, one line per text (tests).
class RecordingSpeech final : public SpeechOutput {
public:
    explicit RecordingSpeech(std::string path) : path_(std::move(path)) {}
    void speak(const std::string& text, bool interrupt) override {
        std::lock_guard lock(mutex_);
        std::ofstream out(path_, std::ios::app | std::ios::binary);
        out << (interrupt ? "! " : "  ") << text << "\n";
        spoken_ = true;
    }
    // A stop after something was said is written as "-" (one line for a run of stops).
    void stop() override {
        std::lock_guard lock(mutex_);
        if (!spoken_) return;
        spoken_ = false;
        std::ofstream(path_, std::ios::app | std::ios::binary) << "-\n";
    }

private:
    std::mutex mutex_;
    std::string path_;
    bool spoken_ = false;
};

}  // namespace

std::unique_ptr<SpeechOutput> create_speech_output() {
    if (const char* log = std::getenv("LUMOREL_SPEECH_LOG"); log && *log)
        return std::make_unique<RecordingSpeech>(log);
    return std::make_unique<SpeechDispatcherOutput>();
}

}  // namespace lumorel::platform
