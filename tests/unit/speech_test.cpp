// The speech-dispatcher output against a stand-in dispatcher on a private socket.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/speech.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Answers the client's settings and texts as speech-dispatcher does; with `stall_on_speak` it
// never answers a text, as a dispatcher that hangs.
class StandInDispatcher {
public:
    explicit StandInDispatcher(bool stall_on_speak) : stall_(stall_on_speak) {
        path_ = fs::temp_directory_path() / ("lumorel-speechd-" + std::to_string(::getpid()) + ".sock");
        fs::remove(path_);
        listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 4) != 0)
            throw std::runtime_error("no socket for the stand-in dispatcher");
        ::setenv("SPEECHD_ADDRESS", ("unix_socket:" + path_.string()).c_str(), 1);
        thread_ = std::thread([this] { serve(); });
    }
    ~StandInDispatcher() {
        ::unsetenv("SPEECHD_ADDRESS");
        ::shutdown(listener_, SHUT_RDWR);
        if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
        if (client_ >= 0) ::close(client_);
        fs::remove(path_);
    }

    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    bool wait_for(const std::string& line, std::chrono::milliseconds limit = 3s) {
        for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
            for (const auto& l : lines())
                if (l == line) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

private:
    void serve() {
        client_ = ::accept(listener_, nullptr, nullptr);
        if (client_ < 0) return;
        std::string buffer;
        bool in_text = false;
        char chunk[512];
        for (;;) {
            const ssize_t n = ::read(client_, chunk, sizeof chunk);
            if (n <= 0) return;
            buffer.append(chunk, static_cast<size_t>(n));
            for (size_t end; (end = buffer.find("\r\n")) != std::string::npos;) {
                std::string line = buffer.substr(0, end);
                buffer.erase(0, end + 2);
                {
                    std::lock_guard lock(mutex_);
                    lines_.push_back(line);
                }
                std::string command = line;
                for (auto& c : command) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                std::string reply;
                if (in_text) {
                    if (line != ".") continue;
                    in_text = false;
                    reply = "225-1\r\n225 OK MESSAGE QUEUED\r\n";
                } else if (command == "SPEAK") {
                    if (stall_) continue;
                    in_text = true;
                    reply = "230 OK RECEIVING DATA\r\n";
                } else if (command.starts_with("CANCEL")) {
                    reply = "210 OK CANCELED\r\n";
                } else if (command.starts_with("QUIT")) {
                    reply = "231 HAPPY HACKING\r\n";
                } else {
                    reply = "208 OK\r\n";
                }
                if (::write(client_, reply.data(), reply.size()) < 0) return;
            }
        }
    }

    bool stall_;
    fs::path path_;
    int listener_ = -1;
    std::atomic<int> client_{-1};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace

TEST(SpeechDispatcherOutput, TextsAndStopsReachTheDispatcher) {
    ::unsetenv("LUMOREL_SPEECH_LOG");
    StandInDispatcher dispatcher(false);
    {
        auto speech = lumorel::platform::create_speech_output();
        speech->speak("Nova mensagem de Ana", false);
        EXPECT_TRUE(dispatcher.wait_for("Nova mensagem de Ana"));
        speech->stop();
        EXPECT_TRUE(dispatcher.wait_for("CANCEL SELF")) << ::testing::PrintToString(dispatcher.lines());
        speech->speak("Ana: oi", true);
        EXPECT_TRUE(dispatcher.wait_for("Ana: oi"));
    }
}

TEST(SpeechDispatcherOutput, ADispatcherThatStopsAnsweringHoldsUpNoCallerNorTheEnd) {
    ::unsetenv("LUMOREL_SPEECH_LOG");
    StandInDispatcher dispatcher(true);
    std::chrono::steady_clock::time_point ending;
    {
        auto speech = lumorel::platform::create_speech_output();
        speech->speak("mensagem 0", false);
        ASSERT_TRUE(dispatcher.wait_for("speak")) << "the first text never reached the dispatcher";
        // The dispatcher now keeps the first text unanswered.
        const auto start = std::chrono::steady_clock::now();
        for (int i = 1; i < 20; ++i) speech->speak("mensagem " + std::to_string(i), i % 5 == 0);
        speech->stop();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms) << "the callers waited for the dispatcher";
        ending = std::chrono::steady_clock::now();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - ending, 2s) << "the output's end waited for the dispatcher";
}
