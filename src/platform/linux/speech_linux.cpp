#include <signal.h>
#include <sys/socket.h>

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

// speech-dispatcher, which Orca and other Linux screen readers also speak through. Every call to it
// runs on a thread of its own: a dispatcher that is slow to start or stops answering never holds up
// the caller (the UI thread), and what waits to be said is dropped by the next interruption.
class SpeechDispatcherOutput final : public SpeechOutput {
public:
    SpeechDispatcherOutput() : worker_([this] { run(); }) {}

    ~SpeechDispatcherOutput() override {
        {
            std::lock_guard lock(mutex_);
            ending_ = true;
            // A call waiting for the dispatcher's answer returns once its socket is shut.
            if (conn_) ::shutdown(conn_->socket, SHUT_RDWR);
        }
        wake_.notify_all();
        worker_.join();
    }

    void speak(const std::string& text, bool interrupt) override {
        if (text.empty()) return;
        {
            std::lock_guard lock(mutex_);
            if (interrupt) drop_waiting();
            waiting_.push_back({false, text});
        }
        wake_.notify_one();
    }

    // Only this connection's messages: Orca speaks on its own.
    void stop() override {
        {
            std::lock_guard lock(mutex_);
            drop_waiting();
        }
        wake_.notify_one();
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
        SPDConnection* conn = spd_open2("lumorel", "main", nullptr, SPD_MODE_SINGLE, nullptr, 1, &error);
        if (!conn) {
            LOG_INFO(std::string("speech-dispatcher is not available; the program stays silent")
                     + (error ? std::string(": ") + error : std::string()));
            if (error) free(error);
        }
        std::unique_lock lock(mutex_);
        conn_ = conn;
        if (conn_ && ending_) ::shutdown(conn_->socket, SHUT_RDWR);
        for (;;) {
            wake_.wait(lock, [&] { return ending_ || !waiting_.empty(); });
            if (ending_) break;
            Step step = std::move(waiting_.front());
            waiting_.pop_front();
            if (!conn_) continue;
            lock.unlock();
            if (step.cancel)
                spd_cancel(conn_);
            else
                spd_say(conn_, SPD_MESSAGE, step.text.c_str());
            lock.lock();
        }
        lock.unlock();
        if (conn_) spd_close(conn_);
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Step> waiting_;
    bool ending_ = false;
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
