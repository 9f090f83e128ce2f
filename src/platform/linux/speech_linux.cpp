#include <cstdlib>
#include <fstream>
#include <mutex>

#include <libspeechd.h>

#include "core/log.hpp"
#include "platform/speech.hpp"

namespace lumorel::platform {

namespace {

class SilentSpeech final : public SpeechOutput {
public:
    void speak(const std::string&, bool) override {}
    void stop() override {}
};

// speech-dispatcher, which Orca and other Linux screen readers also speak through.
class SpeechDispatcherOutput final : public SpeechOutput {
public:
    explicit SpeechDispatcherOutput(SPDConnection* conn) : conn_(conn) {}
    ~SpeechDispatcherOutput() override { spd_close(conn_); }

    void speak(const std::string& text, bool interrupt) override {
        if (text.empty()) return;
        std::lock_guard lock(mutex_);
        if (interrupt) spd_cancel(conn_);
        spd_say(conn_, SPD_MESSAGE, text.c_str());
    }

    // Only this connection's messages: Orca speaks on its own.
    void stop() override {
        std::lock_guard lock(mutex_);
        spd_cancel(conn_);
    }

private:
    std::mutex mutex_;
    SPDConnection* conn_;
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
    char* error = nullptr;
    SPDConnection* conn = spd_open2("lumorel", "main", nullptr, SPD_MODE_THREADED, nullptr, 1, &error);
    if (!conn) {
        if (error) free(error);
        return std::make_unique<SilentSpeech>();
    }
    return std::make_unique<SpeechDispatcherOutput>(conn);
}

}  // namespace lumorel::platform
