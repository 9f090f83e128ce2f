// The speech-dispatcher output against a stand-in dispatcher on a private socket.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "platform/speech.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Answers the client's settings and texts as speech-dispatcher does; with `stall_on_speak` it
// never answers a text, as a dispatcher that hangs.
class StandInDispatcher {
public:
    // Must be built before the speech output is created, because it sets the address the client
    // connects to. The path depends only on the process id, so one process can hold one of these
    // at a time.
    explicit StandInDispatcher(bool stall_on_speak) : stall_(stall_on_speak) {
        path_ = fs::temp_directory_path() / ("lumorel-speechd-" + std::to_string(::getpid()) + ".sock");
        // A socket file left behind would make bind() fail.
        fs::remove(path_);
        listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // Writes at most the size of sun_path, terminator included.
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 4) != 0)
            throw std::runtime_error("no socket for the stand-in dispatcher");
        ::setenv("SPEECHD_ADDRESS", ("unix_socket:" + path_.string()).c_str(), 1);
        // Started last: the socket is listening and every member is initialised before serve()
        // uses them. A client that connects before accept() runs waits in the backlog.
        thread_ = std::thread([this] { serve(); });
    }
    ~StandInDispatcher() {
        ::unsetenv("SPEECHD_ADDRESS");
        ::shutdown(listener_, SHUT_RDWR);
        // Shutting the sockets down wakes a thread blocked in accept() or read(). They are closed
        // only after the join, so the thread never works on a descriptor number that has been
        // given to something else.
        if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
        if (client_ >= 0) ::close(client_);
        fs::remove(path_);
    }

    // Returns a copy, so callers can search it while serve() goes on adding lines.
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Tells the client that its message `id` has been spoken, noted as "(end id)" among the lines.
    void end(int id) {
        // serve() holds the same lock while it replies, so the event cannot land in the middle of
        // a reply. The note is added before the event is sent and therefore stands ahead of
        // whatever the client sends in answer.
        std::lock_guard lock(mutex_);
        lines_.push_back("(end " + std::to_string(id) + ")");
        // For id 1 this is "702-1", "702-1", "702 END": the message, then the client, which is
        // always 1 here, then the closing line.
        const std::string event = "702-" + std::to_string(id) + "\r\n702-1\r\n702 END\r\n";
        if (::write(client_, event.data(), event.size()) < 0) return;
    }
    // Position of the first line exactly equal to `line`, or -1 if there is none.
    std::ptrdiff_t index_of(const std::string& line) {
        const auto all = lines();
        const auto it = std::find(all.begin(), all.end(), line);
        return it == all.end() ? -1 : it - all.begin();
    }
    // Polls fresh copies every 10 ms and holds no lock while it sleeps, so serve() can keep
    // recording. Only a whole line matches, in the letter case the client sent.
    bool wait_for(const std::string& line, std::chrono::milliseconds limit = 3s) {
        for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
            for (const auto& l : lines())
                if (l == line) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

private:
    // Serves one connection and ends when it closes or fails. Each complete line is recorded and,
    // unless it is part of a text or a stalled SPEAK, answered at once.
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
            // A read may end inside a line or bring several. "SPE" stays in the buffer until
            // "AK\r\n" arrives, and two lines in one chunk are handled in turn.
            for (size_t end; (end = buffer.find("\r\n")) != std::string::npos;) {
                std::string line = buffer.substr(0, end);
                buffer.erase(0, end + 2);
                // Held from recording the line until its reply is written, which keeps lines_ and
                // the replies in step with end().
                std::lock_guard lock(mutex_);
                lines_.push_back(line);
                std::string command = line;
                // Only this copy is upper-cased, for the comparisons below; lines_ keeps the
                // client's own spelling. The cast is needed because toupper() is undefined for
                // negative values, which the bytes of accented letters can be.
                for (auto& c : command) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                std::string reply;
                if (in_text) {
                    // Inside a text every line is content, even one that reads like a command,
                    // until a lone "." closes it. Content lines get no reply.
                    if (line != ".") continue;
                    in_text = false;
                    // The reply carries the message's id, counted from 1, which is the id a test
                    // later hands to end().
                    reply = "225-" + std::to_string(++queued_) + "\r\n225 OK MESSAGE QUEUED\r\n";
                } else if (command == "SPEAK") {
                    // The command has been recorded but gets no reply, so a test can see that the
                    // client is now waiting. Settings sent before it were answered as usual.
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
    // Set by the serving thread and read by the test's thread in end() and the destructor; -1
    // until a client has connected.
    std::atomic<int> client_{-1};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
    int queued_ = 0;
};

}  // namespace

TEST(SpeechDispatcherOutput, TextsAndStopsReachTheDispatcher) {
    ::unsetenv("LUMOREL_SPEECH_LOG");
    StandInDispatcher dispatcher(false);
    {
        // The inner scope destroys the output while the dispatcher is still there to answer its
        // last commands.
        auto speech = lumorel::platform::create_speech_output();
        speech->speak("Nova mensagem de Ana", false);
        EXPECT_TRUE(dispatcher.wait_for("Nova mensagem de Ana"));
        speech->stop();
        EXPECT_TRUE(dispatcher.wait_for("CANCEL SELF")) << ::testing::PrintToString(dispatcher.lines());
        speech->speak("Ana: oi", true);
        EXPECT_TRUE(dispatcher.wait_for("Ana: oi"));
    }
}

// At the screen reader's own priority, which queues what it says next behind the program's text
// (a lower one has the dispatcher throw the program's text away); each text goes once the one before
// has been spoken.
TEST(SpeechDispatcherOutput, TextsGoAtTheScreenReadersPriorityEachAfterTheOneBefore) {
    ::unsetenv("LUMOREL_SPEECH_LOG");
    StandInDispatcher dispatcher(false);
    {
        auto speech = lumorel::platform::create_speech_output();
        speech->speak("primeira", false);
        speech->speak("segunda", false);
        speech->speak("terceira", false);
        // Once this text has arrived, the settings sent ahead of it are in the list too.
        ASSERT_TRUE(dispatcher.wait_for("primeira"));
        const auto lines = dispatcher.lines();
        const auto said = std::find(lines.begin(), lines.end(), "primeira");
        // The search stops at `said` and returns it when nothing is found, so the check fails if
        // the setting is absent or comes only after the text.
        EXPECT_NE(std::find(lines.begin(), said, "SET SELF PRIORITY MESSAGE"), said) << ::testing::PrintToString(lines);
        EXPECT_NE(std::find(lines.begin(), said, "SET SELF NOTIFICATION end on"), said) << ::testing::PrintToString(lines);
        // Reports the first text as spoken, which is what releases "segunda". "terceira" stays
        // with the client, as no end is reported for the second.
        dispatcher.end(1);
        ASSERT_TRUE(dispatcher.wait_for("segunda"));
        EXPECT_GT(dispatcher.index_of("segunda"), dispatcher.index_of("(end 1)")) << ::testing::PrintToString(dispatcher.lines());
        // An interruption does not wait for the end of what is being said.
        speech->speak("agora", true);
        ASSERT_TRUE(dispatcher.wait_for("agora"));
        EXPECT_GT(dispatcher.index_of("agora"), dispatcher.index_of("CANCEL SELF"));
        // Looked up only after "agora" has arrived, by which time a text sent ahead of it would be
        // in the list.
        EXPECT_EQ(dispatcher.index_of("terceira"), -1) << "dropped by the interruption";
    }
}

TEST(SpeechDispatcherOutput, ADispatcherThatStopsAnsweringHoldsUpNoCallerNorTheEnd) {
    ::unsetenv("LUMOREL_SPEECH_LOG");
    StandInDispatcher dispatcher(true);
    std::chrono::steady_clock::time_point ending;
    {
        auto speech = lumorel::platform::create_speech_output();
        speech->speak("mensagem 0", false);
        // From here the client is waiting for a reply that will not come, so the calls below meet
        // a blocked connection.
        ASSERT_TRUE(dispatcher.wait_for("speak")) << "the first text never reached the dispatcher";
        // The dispatcher now keeps the first text unanswered.
        const auto start = std::chrono::steady_clock::now();
        // Numbers 5, 10 and 15 interrupt and the others queue, so both kinds of call are timed.
        for (int i = 1; i < 20; ++i) speech->speak("mensagem " + std::to_string(i), i % 5 == 0);
        speech->stop();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms) << "the callers waited for the dispatcher";
        // Taken just before the scope closes, so the check after it measures the output's
        // destructor while the dispatcher still hangs.
        ending = std::chrono::steady_clock::now();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - ending, 2s) << "the output's end waited for the dispatcher";
}

TEST(SpeechUtterance, ATextIsOneLineWhateverLinesItHolds) {
    // Lines are trimmed and empty ones dropped. A break becomes ". " after a line with no closing
    // mark, but a single space after ".", ":" or "…". So "uma\n.\nduas" gives "uma", ". ", ".", "
    // ", "duas". A line holding only "." matters because on its own it would end the text in the
    // dispatcher's protocol.
    const struct {
        const char* text;
        const char* said;
    } cases[] = {
        {"Ana: oi", "Ana: oi"},
        {"A message could not be sent. olá\n\nReason: HTTP 500", "A message could not be sent. olá. Reason: HTTP 500"},
        {"Primeira linha.\r\nsegunda\rterceira:\nquarta", "Primeira linha. segunda. terceira: quarta"},
        {"  recuo \n\n\n   \n fim  ", "recuo. fim"},
        {"uma\n.\nduas", "uma. . duas"},
        {"tab\there\x01", "tab here"},
        {"reticências…\nsim", "reticências… sim"},
        {"\n\n", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(lumorel::platform::one_utterance(c.text), c.said) << c.text;
}

namespace {

// speech-dispatcher itself on a private socket, its one voice a module that appends each piece it
// is given to a file (and the piece's end mark), as a voice would speak it.
class PrivateDispatcher {
public:
    // Must be the character that the printf in capture.conf writes after each piece.
    static constexpr char kEnd = '|';  // no text here holds one

    PrivateDispatcher() {
        dir_ = fs::temp_directory_path() / ("lumorel-speechd-" + std::to_string(::getpid()));
        // The voice appends to its file, so pieces left from an earlier run would be counted as
        // spoken in this one.
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "conf" / "modules");
        fs::create_directories(dir_ / "home");
        spoken_ = dir_ / "spoken";
        // The dispatcher puts each piece in place of $DATA and runs the command, which adds the
        // piece and its mark to `spoken`. The temporary stream is closed at the end of the
        // statement, so the file is complete before the server starts.
        std::ofstream(dir_ / "conf" / "modules" / "capture.conf")
            << "GenericExecuteSynth \"printf '%s|' \\'$DATA\\' >> " << spoken_.string() << "\"\n"
            << "GenericLanguage \"en\" \"en\" \"utf-8\"\nAddVoice \"en\" \"MALE1\" \"en\"\nDefaultVoice \"en\"\n";
        // No sound card: the module's audio goes nowhere, whatever ALSA set-up the tests left.
        std::ofstream(dir_ / "asound.conf") << "pcm.!default { type null }\n";
        std::ofstream(dir_ / "conf" / "speechd.conf") << "AddModule \"capture\" \"sd_generic\" \"capture.conf\"\n"
                                                         "DefaultModule capture\nDefaultLanguage \"en\"\n"
                                                         "AudioOutputMethod \"alsa\"\n";
        socket_ = dir_ / "sock";
        // "-t 0" keeps the server from leaving when it has no client, as happens between the probe
        // in ready() and the real connection.
        server_ = std::make_unique<lumorel::test::ChildProcess>(
            std::vector<std::string>{"speech-dispatcher", "-s", "-t", "0", "-C", (dir_ / "conf").string(), "-L",
                                     dir_.string(), "-c", "unix_socket", "-S", socket_.string(), "-P",
                                     (dir_ / "pid").string()},
            std::map<std::string, std::string>{{"HOME", (dir_ / "home").string()},
                                               {"ALSA_CONFIG_PATH", (dir_ / "asound.conf").string()}},
            (dir_ / "output").string());
        ::setenv("SPEECHD_ADDRESS", ("unix_socket:" + socket_.string()).c_str(), 1);
    }
    ~PrivateDispatcher() {
        ::unsetenv("SPEECHD_ADDRESS");
        // The server goes before its directory, so nothing is still writing there during the
        // removal.
        server_.reset();
        std::error_code ec;
        // With an error code a failed removal is ignored instead of throwing out of the
        // destructor.
        fs::remove_all(dir_, ec);
    }
    // Static, so a test can skip before it builds anything. Both the program and the generic
    // module that the configuration names are needed.
    static bool available() {
        return lumorel::test::run_capture("command -v speech-dispatcher").find("speech-dispatcher") != std::string::npos &&
               fs::exists("/usr/lib/speech-dispatcher-modules/sd_generic");
    }
    // Up once its socket answers.
    bool ready() {
        for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
             std::this_thread::sleep_for(20ms)) {
            if (!fs::exists(socket_)) continue;
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_.c_str());
            // The socket file can appear before the server listens, so only a successful
            // connection counts as ready.
            const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
            ::close(fd);
            if (up) return true;
        }
        return false;
    }
    // The pieces the voice has spoken.
    std::vector<std::string> pieces() const {
        std::ifstream in(spoken_, std::ios::binary);
        std::vector<std::string> out;
        // Splitting at the mark instead of at line ends keeps any line break inside its piece,
        // where the test can find it. "ab|cd" gives "ab" and also the unfinished "cd"; with no
        // file yet the result is empty.
        for (std::string piece; std::getline(in, piece, kEnd);) out.push_back(piece);
        return out;
    }
    std::string output() const {
        std::ifstream in(dir_ / "output");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    fs::path dir_, spoken_, socket_;
    std::unique_ptr<lumorel::test::ChildProcess> server_;
};

}  // namespace

// Three failures in a row, each of two paragraphs: every one is spoken whole and in order, and no
// piece the voice gets holds a line break.
TEST(SpeechDispatcherOutput, EachOfSeveralTextsOfManyLinesIsSpokenWhole) {
    if (!PrivateDispatcher::available()) GTEST_SKIP() << "speech-dispatcher is not installed";
    ::unsetenv("LUMOREL_SPEECH_LOG");
    PrivateDispatcher dispatcher;
    ASSERT_TRUE(dispatcher.ready()) << dispatcher.output();
    std::vector<std::string> texts;
    for (const char* text : {"um", "dois", "tres"})
        texts.push_back(std::string("A message could not be sent. ") + text + "\n\nReason: HTTP 500: Error on send message");
    std::string expected;
    // The voice may get one text in several pieces, so only the joined wording is compared. The
    // first text becomes "A message could not be sent. um. Reason: HTTP 500: Error on send
    // message".
    for (const auto& text : texts) expected += lumorel::platform::one_utterance(text);
    {
        auto speech = lumorel::platform::create_speech_output();
        for (const auto& text : texts) speech->speak(text, false);
        std::string heard;
        for (auto end = std::chrono::steady_clock::now() + 10s;
             std::chrono::steady_clock::now() < end && heard.size() < expected.size(); std::this_thread::sleep_for(20ms)) {
            // pieces() returns everything since the start, so the string is rebuilt on each pass;
            // adding to it would count pieces twice. The loop ends at the expected length or after
            // 10 seconds.
            heard.clear();
            for (const auto& piece : dispatcher.pieces()) heard += piece;
        }
        EXPECT_EQ(heard, expected) << dispatcher.output();
        for (const auto& piece : dispatcher.pieces())
            EXPECT_EQ(piece.find('\n'), std::string::npos) << "a piece with a line break: " << piece;
    }
}
