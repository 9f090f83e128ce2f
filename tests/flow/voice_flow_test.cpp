// Recording and sending a voice note from the keyboard, against the test peer, through the
// system's audio input: ALSA's null device behind a file plugin that reads a pipe this test
// feeds at the pace of a microphone (the null device alone delivers silence as fast as asked).
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <ctime>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "a11y_bus.hpp"
#include "core/crypto.hpp"
#include "flow_helpers.hpp"
#include "program_install.hpp"
#include "server_messages.hpp"

using namespace lumorel::test::program;
using lumorel::test::kAna;
using lumorel::test::comes_true;
using lumorel::test::kBia;
using lumorel::test::rows_of;
using lumorel::test::run_capture;
using pjson = nlohmann::json;

namespace {

// Writes 16-bit samples into a named pipe at `bytes_per_second`, opening it again whenever the
// reader closed it, until destroyed.
class PipeMicrophone {
public:
    PipeMicrophone(fs::path fifo, std::size_t bytes_per_second) : fifo_(std::move(fifo)) {
        ::mkfifo(fifo_.c_str(), 0600);
        thread_ = std::thread([this, bytes_per_second] { run(bytes_per_second); });
    }
    ~PipeMicrophone() {
        stop_ = true;
        thread_.join();
    }
    std::size_t written() const { return written_; }

private:
    void run(std::size_t bytes_per_second) {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);  // a closed reader gives EPIPE here
        const std::size_t chunk = bytes_per_second / 50;
        const std::string samples(chunk, '\x11');
        while (!stop_) {
            const int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd < 0) {
                std::this_thread::sleep_for(10ms);
                continue;
            }
            auto next = std::chrono::steady_clock::now();
            while (!stop_) {
                const ssize_t n = ::write(fd, samples.data(), samples.size());
                if (n < 0 && errno != EAGAIN) break;
                if (n > 0) written_ += static_cast<std::size_t>(n);
                next += 20ms;
                std::this_thread::sleep_until(next);
            }
            ::close(fd);
        }
    }

    fs::path fifo_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> written_{0};
    std::thread thread_;
};

// The program with Ana's chat open, its default input a pipe this test feeds at `bytes_per_second`
// of 48,000 Hz stereo (four times that records four times as long a note in the same time);
// `prepare` runs on the install before the start. `why` is empty once it is ready.
struct VoiceChat {
    // `with_bia`: Bia's chat is listed below Ana's.
    VoiceChat(std::size_t bytes_per_second, const std::function<void(Install&)>& prepare = {}, bool with_bia = false) {
        install.pair();
        control = std::make_unique<lumorel::test::PeerControl>(*install.peer);
        const std::int64_t now = std::time(nullptr);
        auto chat = [](const std::string& id, const std::string& name, std::int64_t t) {
            return pjson{{"id", {{"_serialized", id}}}, {"name", name}, {"t", t}};
        };
        auto contact = [](const std::string& id, const std::string& name) {
            return pjson{{"id", {{"_serialized", id}}}, {"name", name}, {"isMyContact", true}};
        };
        pjson seeded_chats = pjson::array({chat(kAna, "Ana", now - 60)});
        pjson contacts = pjson::array({contact(kAna, "Ana")});
        pjson seeded_messages = {{kAna, pjson::array({lumorel::test::server_text_message(kAna, "A1", now - 60, "manda um áudio",
                                                                                  false, {"Ana", 0, ""})})}};
        if (with_bia) {
            seeded_chats.push_back(chat(kBia, "Bia", now - 120));
            contacts.push_back(contact(kBia, "Bia"));
            seeded_messages[kBia] = pjson::array(
                {lumorel::test::server_text_message(kBia, "B1", now - 120, "oi da Bia", false, {"Bia", 0, ""})});
        }
        control->seed({{"chats", seeded_chats}, {"contacts", contacts}, {"messages", seeded_messages}});

        // No output device (the program plays into its silent output).
        const fs::path fifo = install.dir / "microphone";
        std::ofstream(install.dir / ".asoundrc") << "pcm.!default {\n"
                                                    "    type asym\n"
                                                    "    playback.pcm \"hw:31\"\n"
                                                    "    capture.pcm {\n"
                                                    "        type file\n"
                                                    "        slave.pcm \"null\"\n"
                                                    "        file \"/dev/null\"\n"
                                                    "        infile \"" << fifo.string() << "\"\n"
                                                    "        format \"raw\"\n"
                                                    "    }\n"
                                                    "}\n";
        microphone = std::make_unique<PipeMicrophone>(fifo, bytes_per_second);
        if (prepare) prepare(install);

        auto env = bus.environment();
        env["TZ"] = "UTC";
        env["LUMOREL_SPEECH_LOG"] = (install.dir / "speech.log").string();
        // The program's private folder is this test's own.
        fs::create_directories(runtime_dir());
        fs::permissions(runtime_dir(), fs::perms::owner_all, fs::perm_options::replace);
        env["XDG_RUNTIME_DIR"] = runtime_dir().string();
        app = install.start({}, env);
        window = wait_for_window(app->pid(), 60s);
        if (window.empty()) {
            why = "no window: " + read_file(install.dir / "output.log") + install.boxes();
            return;
        }
        std::vector<std::string> chats;
        for (int i = 0; i < 150 && chats.empty(); ++i) {
            std::this_thread::sleep_for(200ms);
            chats = rows_of(lumorel::test::atspi_dump("Lumorel").value_or(pjson()), "Chats");
        }
        if (chats.size() != (with_bia ? 2u : 1u)) {
            why = "no chat: " + read_file(install.dir / "output.log");
            return;
        }
        give_keyboard_to(window);
        key("alt+1");
        std::this_thread::sleep_for(500ms);
        key("Return");
        for (int i = 0; i < 50 && messages().empty(); ++i) std::this_thread::sleep_for(200ms);
        if (messages().size() != 1) why = "the chat did not open";
        std::this_thread::sleep_for(500ms);
    }
    ~VoiceChat() {
        if (!app) return;
        app->kill_group(SIGTERM);
        app->wait(10s);
    }
    void key(const std::string& keys) const { run_capture("xdotool key --window " + window + " " + keys); }
    std::vector<std::string> messages() const {
        return rows_of(lumorel::test::atspi_dump("Lumorel").value_or(pjson()), "Messages");
    }
    // The last row of the open chat once it holds `word` (or as it is after about 10 s).
    std::string last_row_with(const std::string& word) const {
        std::string last;
        for (int i = 0; i < 50; ++i) {
            const auto rows = messages();
            last = rows.empty() ? "" : rows.back();
            if (last.find(word) != std::string::npos) break;
            std::this_thread::sleep_for(200ms);
        }
        return last;
    }
    std::string speech() const { return read_file(install.dir / "speech.log"); }
    // How often `line` was said, as a whole line.
    std::size_t said(const std::string& line) const { return lumorel::test::count_of(speech(), "  " + line + "\n"); }
    fs::path runtime_dir() const { return install.dir / "runtime"; }
    // The names of the files in `dir`.
    static std::vector<std::string> names(const fs::path& dir) {
        std::vector<std::string> out;
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
            out.push_back(it->path().filename().string());
        return out;
    }

    lumorel::test::A11yBus bus;
    Install install;
    std::unique_ptr<lumorel::test::PeerControl> control;
    std::unique_ptr<PipeMicrophone> microphone;
    std::unique_ptr<lumorel::test::ChildProcess> app;
    std::string window, why;
};

}  // namespace

TEST(VoiceFlow, CtrlRRecordsAndCtrlRSendsThroughTheAudioInput) {
    VoiceChat chat(48000 * 2 * 2);
    ASSERT_EQ(chat.why, "");
    auto& control = *chat.control;
    auto& install = chat.install;
    auto& microphone = *chat.microphone;
    const std::string& window = chat.window;

    // Ctrl+R: the recording starts, the focus on the voice panel's send button.
    control.clear_requests();
    pjson focus_events;
    {
        lumorel::test::AtspiEventLog log("Lumorel");
        ASSERT_TRUE(log.ready());
        run_capture("xdotool key --window " + window + " ctrl+r");
        std::this_thread::sleep_for(2500ms);
        focus_events = log.events();
        run_capture("mkdir -p " + std::string(LUMOREL_BINARY_DIR) + "/test-artifacts; import -window root " +
                    std::string(LUMOREL_BINARY_DIR) + "/test-artifacts/voice_recording.png");
    }
    bool send_focused = false;
    for (const auto& e : focus_events)
        if (e.value("type", "") == "object:state-changed:focused" && e.value("name", "") == "Send voice message")
            send_focused = true;
    EXPECT_TRUE(send_focused) << focus_events.dump(1);
    // Said before the button the focus came to.
    EXPECT_TRUE(comes_true([&] { return chat.said("Recording") == 1; }, 5s)) << chat.speech();

    // Ctrl+R again sends: said as it goes; the peer gets the note for Ana, and then it is said sent.
    run_capture("xdotool key --window " + window + " ctrl+r");
    EXPECT_TRUE(comes_true([&] { return chat.said("Sending voice message") == 1; }, 5s)) << chat.speech();
    pjson sent;
    for (int i = 0; i < 100 && sent.is_null(); ++i) {
        std::this_thread::sleep_for(200ms);
        for (const auto& r : control.requests())
            if (r.value("path", "").find("send-voice-base64") != std::string::npos && r.contains("status")) sent = r;
    }
    ASSERT_FALSE(sent.is_null()) << control.requests().dump() << read_file(install.dir / "output.log");
    EXPECT_TRUE(comes_true([&] { return chat.said("Voice message sent") == 1; }, 5s)) << chat.speech();
    EXPECT_LT(chat.speech().find("Sending voice message"), chat.speech().find("Voice message sent")) << chat.speech();
    // Ana's number (the voice send names the chat as the store keeps it).
    EXPECT_EQ(sent["body"]["phone"][0].get<std::string>().rfind("5511911110001@", 0), 0u) << sent["body"]["phone"];
    const std::string voice = sent["body"].value("base64Ptt", "");
    EXPECT_TRUE(voice.starts_with("data:audio/ogg;codecs=opus;base64,")) << voice.substr(0, 60);
    EXPECT_GT(voice.size(), 200u);
    EXPECT_GT(microphone.written(), 0u);

    // The row is there; the peer's ack marks it sent.
    auto last_row_with = [&](const std::string& word) { return chat.last_row_with(word); };
    const std::string pending = last_row_with("Voice message");
    EXPECT_EQ(pending.rfind("You: Voice message, duration: ", 0), 0u) << pending;
    const std::string server_id = "true_" + kAna + "_3EB0000000000001";
    for (int i = 0; i < 50 && control.emit("onack", {{"id", {{"_serialized", server_id}}}, {"ack", 1}, {"to", kAna}}) == 0; ++i)
        std::this_thread::sleep_for(100ms);
    const std::string sent_row = last_row_with(", sent");
    EXPECT_EQ(sent_row.rfind("You: Voice message, duration: ", 0), 0u) << sent_row;
    EXPECT_TRUE(sent_row.ends_with(", sent")) << sent_row;
    // About the time between the two presses, at the pace the pipe delivers.
    const std::string prefix = "You: Voice message, duration: ";
    const int seconds = sent_row.starts_with(prefix) ? std::atoi(sent_row.c_str() + prefix.size()) : -1;
    EXPECT_GE(seconds, 2) << sent_row;
    EXPECT_LE(seconds, 4) << sent_row;

    run_capture("mkdir -p " + std::string(LUMOREL_BINARY_DIR) + "/test-artifacts; import -window root " +
                std::string(LUMOREL_BINARY_DIR) + "/test-artifacts/voice_note.png");
}

// Ctrl+Shift+D while recording: the note goes, said so, and nothing is sent; the controls name no
// chat once Ana's chat, where it was recorded, is shown again.
TEST(VoiceFlow, CtrlShiftDDiscardsTheNoteAndSaysSo) {
    VoiceChat chat(48000 * 2 * 2, {}, true);
    ASSERT_EQ(chat.why, "");
    chat.control->clear_requests();
    chat.key("ctrl+r");
    ASSERT_TRUE(comes_true([&] { return chat.said("Recording") == 1; }, 5s)) << chat.speech();
    // Discarded once the recorder holds a second of sound.
    const auto before = chat.microphone->written();
    ASSERT_TRUE(comes_true([&] { return chat.microphone->written() - before >= 48000u * 2 * 2; }, 10s));
    chat.key("ctrl+shift+d");
    EXPECT_TRUE(comes_true([&] { return chat.said("Voice message discarded") == 1; }, 5s)) << chat.speech();
    // Nothing was handed to the queue.
    EXPECT_EQ(chat.said("Sending voice message"), 0u) << chat.speech();
    EXPECT_EQ(chat.said("Voice message sent"), 0u) << chat.speech();
    for (const auto& r : chat.control->requests())
        EXPECT_EQ(r.value("path", "").find("send-voice"), std::string::npos) << r.dump();
    EXPECT_EQ(chat.messages().size(), 1u) << pjson(chat.messages()).dump();
}

// With no input device, Ctrl+R says that nothing is being recorded, and no note is made.
TEST(VoiceFlow, WithoutAMicrophoneCtrlRSaysSo) {
    VoiceChat chat(48000 * 2 * 2, [](Install& install) {
        std::ofstream(install.dir / ".asoundrc", std::ios::trunc) << "pcm.!default {\n"
                                                                      "    type asym\n"
                                                                      "    playback.pcm \"hw:31\"\n"
                                                                      "    capture.pcm \"hw:31\"\n"
                                                                      "}\n";
    });
    ASSERT_EQ(chat.why, "");
    chat.key("ctrl+r");
    const std::string told = "No microphone could be opened: the voice message is not being recorded.";
    for (int i = 0; i < 100 && chat.speech().find(told) == std::string::npos; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_NE(chat.speech().find(told), std::string::npos) << chat.speech();
    const std::vector<std::string> rows = chat.messages();
    EXPECT_EQ(rows.size(), 1u);
}

// A four-minute note (recorded at sixty times the pace) is kept as one file, under the id the
// server gave it, of about the size of what went to the server: the Opus note, not the
// recording (some 46 MB of WAV here, below the 50 MB a recording holds).
TEST(VoiceFlow, AFourMinuteNoteIsKeptOnceAsItWasSent) {
    VoiceChat chat(48000 * 2 * 2 * 60);
    ASSERT_EQ(chat.why, "");
    chat.control->clear_requests();
    const std::size_t before = chat.microphone->written();
    chat.key("ctrl+r");
    const std::size_t four_minutes = 48000u * 2 * 2 * 242;
    auto recorded = [&] { return chat.microphone->written() - before; };
    for (int i = 0; i < 600 && recorded() < four_minutes; ++i) std::this_thread::sleep_for(100ms);
    ASSERT_GE(recorded(), four_minutes);
    chat.key("ctrl+r");

    // The request, once its body (some 2.5 MB) has arrived.
    pjson sent;
    for (int i = 0; i < 300 && sent.is_null(); ++i) {
        std::this_thread::sleep_for(200ms);
        for (const auto& r : chat.control->requests())
            if (r.value("path", "").find("send-voice-base64") != std::string::npos && r["body"].is_object()) sent = r;
    }
    ASSERT_FALSE(sent.is_null()) << read_file(chat.install.dir / "output.log");
    const std::size_t sent_size = sent["body"].value("base64Ptt", "").size();
    const std::string row = chat.last_row_with("Voice message, duration: 4 minutes");
    EXPECT_EQ(row.rfind("You: Voice message, duration: 4 minutes", 0), 0u) << row;

    // Once the send is confirmed, the folder holds the one file.
    const fs::path voice_dir = chat.install.dir / "data" / "voice_messages";
    const fs::path kept = voice_dir / "3EB0000000000001.msv";
    auto names = [&] {
        std::vector<std::string> out;
        std::error_code ec;
        for (fs::directory_iterator it(voice_dir, ec), end; !ec && it != end; it.increment(ec))
            out.push_back(it->path().filename().string());
        return out;
    };
    for (int i = 0; i < 100 && names() != std::vector<std::string>{kept.filename().string()}; ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(names(), std::vector<std::string>{kept.filename().string()});
    std::error_code ec;
    const auto size = fs::file_size(kept, ec);
    EXPECT_NEAR(static_cast<double>(size), static_cast<double>(sent_size), sent_size * 0.02) << size << " kept, "
                                                                                             << sent_size << " sent";
    EXPECT_LT(size, four_minutes / 4) << "the recording's size";
}

// Recorded in Ana's chat, sent from Bia's: the note goes to Ana.
TEST(VoiceFlow, ANoteGoesToTheChatItWasRecordedInThoughAnotherIsOpenWhenItIsSent) {
    VoiceChat chat(48000 * 2 * 2, {}, true);
    ASSERT_EQ(chat.why, "");
    chat.control->clear_requests();
    chat.key("ctrl+r");
    std::this_thread::sleep_for(1500ms);
    // Alt+1 puts the cursor on Ana's row; Down, Enter: Bia's chat.
    chat.key("alt+1");
    std::this_thread::sleep_for(500ms);
    chat.key("Down");
    std::this_thread::sleep_for(300ms);
    chat.key("Return");
    std::vector<std::string> rows;
    for (int i = 0; i < 50; ++i) {
        rows = chat.messages();
        if (rows.size() == 1 && rows[0].find("oi da Bia") != std::string::npos) break;
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_EQ(rows.size(), 1u) << pjson(rows).dump();
    ASSERT_NE(rows[0].find("oi da Bia"), std::string::npos) << rows[0];
    std::this_thread::sleep_for(500ms);
    // Bia's chat shown, the recording controls say whose note it is.
    auto shown_buttons = [] {
        return lumorel::test::atspi_dump("Lumorel").value_or(pjson()).value("shown_buttons", pjson::array());
    };
    pjson buttons;
    EXPECT_TRUE(comes_true([&] {
        buttons = shown_buttons();
        return lumorel::test::has(buttons, "Send voice message, for Ana") &&
               lumorel::test::has(buttons, "Discard voice message, for Ana") &&
               lumorel::test::has(buttons, "Pause recording, for Ana");
    }, 5s)) << buttons.dump();
    chat.key("ctrl+r");
    pjson sent;
    for (int i = 0; i < 100 && sent.is_null(); ++i) {
        std::this_thread::sleep_for(200ms);
        for (const auto& r : chat.control->requests())
            if (r.value("path", "").find("send-voice-base64") != std::string::npos) sent = r;
    }
    ASSERT_FALSE(sent.is_null()) << chat.control->requests().dump() << read_file(chat.install.dir / "output.log");
    EXPECT_EQ(sent["body"]["phone"][0].get<std::string>().rfind("5511911110001@", 0), 0u) << sent["body"]["phone"];
    // Bia's chat shows no note of its own (a row comes before its send).
    EXPECT_EQ(chat.messages().size(), 1u) << pjson(chat.messages()).dump();
}

// The server reads JSON bodies of up to 50 MB. A recording holds no more than that: fed faster
// than real time, it stops there and says so. Without a working FFmpeg the note goes out as WAV,
// 192 KB a second here, and 50 MB of it is above that as base64. It is not sent; the user is told
// why, and the row (whose recording plays) says it failed.
TEST(VoiceFlow, ANoteTooLongForTheServerIsToldAndKept) {
    VoiceChat chat(48000 * 2 * 2 * 30, [](Install& install) {
        const fs::path ffmpeg = install.dir / "api" / "node_modules" / "@ffmpeg-installer" / "ffmpeg" / "bin" / "ffmpeg";
        fs::create_directories(ffmpeg.parent_path());
        std::ofstream(ffmpeg) << "#!/bin/sh\nexit 1\n";
        fs::permissions(ffmpeg, fs::perms::owner_all);
    });
    ASSERT_EQ(chat.why, "");
    chat.control->clear_requests();
    const std::size_t before = chat.microphone->written();
    chat.key("ctrl+r");
    // Some 270 s of sound, 52 MB of WAV, in a few seconds (as fast as the pipe takes it).
    auto recorded = [&] { return chat.microphone->written() - before; };
    for (int i = 0; i < 600 && recorded() < 52'000'000u; ++i) std::this_thread::sleep_for(100ms);
    ASSERT_GE(recorded(), 52'000'000u);
    // The recording stopped at the server's 50 MB, and said so.
    EXPECT_TRUE(comes_true([&] {
        return chat.said("The recording stopped: the voice message holds as much as the local server takes (50 MB). "
                         "Send it or discard it.") == 1;
    }, 5s)) << chat.speech();
    chat.key("ctrl+r");

    const std::string told = "The voice message was not sent: it is too long for the local server";
    for (int i = 0; i < 150 && chat.speech().find(told) == std::string::npos; ++i) std::this_thread::sleep_for(200ms);
    ASSERT_NE(chat.speech().find(told), std::string::npos) << chat.speech() << read_file(chat.install.dir / "output.log");
    const std::string row = chat.last_row_with("failed to send");
    EXPECT_EQ(row.rfind("You: Voice message, duration: ", 0), 0u) << row;
    EXPECT_TRUE(row.ends_with("failed to send")) << row;
    for (const auto& r : chat.control->requests())
        EXPECT_EQ(r.value("path", "").find("send-voice-base64"), std::string::npos) << "nothing sent";
    run_capture("mkdir -p " + std::string(LUMOREL_BINARY_DIR) + "/test-artifacts; import -window root " +
                std::string(LUMOREL_BINARY_DIR) + "/test-artifacts/voice_note_too_long.png");
}

// The server refuses a note: it stays as the Opus that was sent, the one file the program keeps of
// it (no recording is left in its private folder). Deleted, it leaves nothing.
TEST(VoiceFlow, ARefusedNoteIsKeptAsTheOpusSentAndADeletedOneLeavesNothing) {
    VoiceChat chat(48000 * 2 * 2);
    ASSERT_EQ(chat.why, "");
    chat.control->add_rule(
        {{"method", "POST"},
         {"op", "send-voice-base64"},
         {"status", 500},
         {"body", {{"status", "Error"}, {"message", "Erro ao enviar a mensagem."}, {"error", pjson::object()}}}});
    chat.control->clear_requests();
    const std::size_t before = chat.microphone->written();
    chat.key("ctrl+r");
    ASSERT_TRUE(lumorel::test::comes_true([&] { return chat.microphone->written() - before >= 48000u * 2 * 2 * 2; }));
    chat.key("ctrl+r");
    const std::string row = chat.last_row_with("failed to send");
    EXPECT_TRUE(row.ends_with("failed to send")) << row;
    // Said as it went, and never said sent.
    EXPECT_EQ(chat.said("Sending voice message"), 1u) << chat.speech();
    EXPECT_EQ(chat.said("Voice message sent"), 0u) << chat.speech();
    pjson sent;
    for (const auto& r : chat.control->requests())
        if (r.value("path", "").find("send-voice-base64") != std::string::npos) sent = r;
    ASSERT_FALSE(sent.is_null()) << read_file(chat.install.dir / "output.log");
    const std::string prefix = "data:audio/ogg;codecs=opus;base64,";
    const std::string ptt = sent["body"].value("base64Ptt", "");
    ASSERT_TRUE(ptt.starts_with(prefix)) << ptt.substr(0, 60);
    const std::string opus = lumorel::base64_decode(ptt.substr(prefix.size()));

    const fs::path voice_dir = chat.install.dir / "data" / "voice_messages";
    const fs::path private_dir = chat.runtime_dir() / "lumorel";
    auto recordings = [&] {
        std::vector<std::string> out;
        for (const auto& name : VoiceChat::names(private_dir))
            if (name.ends_with(".wav") || name.ends_with(".ogg")) out.push_back(name);
        return out;
    };
    EXPECT_TRUE(lumorel::test::comes_true([&] { return recordings().empty(); })) << pjson(recordings()).dump();
    const std::vector<std::string> kept = VoiceChat::names(voice_dir);
    ASSERT_EQ(kept.size(), 1u) << pjson(kept).dump();
    const std::string note =
        lumorel::decrypt_bytes(read_file(voice_dir / kept[0]), read_file(chat.install.dir / "data" / "secret.key"));
    EXPECT_TRUE(note == opus) << "the note as it was sent (" << opus.size() << " bytes), not " << note.size()
                              << " bytes beginning " << note.substr(0, 4);

    // Delete, for the user only.
    // The keys go to the window in order: each is taken after the one before it.
    chat.key("alt+2");
    chat.key("End");
    chat.key("Delete");
    const std::string dialog = wait_for_window(chat.app->pid(), 10s, "Delete message");
    ASSERT_FALSE(dialog.empty()) << chat.install.boxes();
    give_keyboard_to(dialog);
    run_capture("xdotool key Return");
    EXPECT_TRUE(lumorel::test::comes_true([&] { return chat.messages().size() == 1; }))
        << pjson(chat.messages()).dump();
    EXPECT_TRUE(lumorel::test::comes_true([&] { return VoiceChat::names(voice_dir).empty(); }))
        << pjson(VoiceChat::names(voice_dir)).dump();
    EXPECT_TRUE(recordings().empty()) << pjson(recordings()).dump();
}
