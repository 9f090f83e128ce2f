// Voice notes played from the keyboard in the built program, against the test peer: Enter
// plays and pauses, the slider's name and value text say how far it has played while it tells
// no value changes on its own, the next voice note follows and a text row ends the chain, Alt+.
// and Alt+, change the speed and its setting and say so.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <fstream>
#include <sstream>

#include "a11y_bus.hpp"
#include "flow_helpers.hpp"
#include "audio_support.hpp"
#include "core/crypto.hpp"
#include "program_install.hpp"
#include "server_messages.hpp"

using namespace lumorel::test::program;
using lumorel::test::kAna;
using lumorel::test::run_capture;
using pjson = nlohmann::json;

namespace {

// A voice note as the server hands it out.
pjson server_voice_note(const std::string& id, std::int64_t t, int seconds) {
    pjson m = lumorel::test::server_text_message(kAna, id, t, "", false, {"Ana", 0, ""});
    m["type"] = "ptt";
    m["duration"] = seconds;
    m["mimetype"] = "audio/ogg; codecs=opus";
    m.erase("body");
    return m;
}

// The program's window as the accessibility bus shows it; null when it cannot be read.
pjson window_dump() { return lumorel::test::atspi_dump("Lumorel").value_or(pjson()); }

pjson messages_list(const pjson& d) {
    if (d.is_object())
        for (const auto& list : d.value("lists", pjson::array()))
            if (list.value("name", "") == "Messages") return list;
    return pjson::object();
}

// The slider as the bus shows it (empty when there is none).
pjson slider_of(const pjson& d) {
    if (!d.is_object()) return pjson::object();
    for (const auto& s : d.value("sliders", pjson::array())) return s;
    return pjson::object();
}

// The slider's accessible name ("" when there is no slider).
std::string slider_name(const pjson& d) { return slider_of(d).value("name", ""); }

// Events that tell a screen reader the slider's value changed.
const std::vector<std::string> kValueEvents = {"object:property-change:accessible-value", "object:value-changed"};

std::string button_named_like(const pjson& d, const std::string& tail) {
    if (!d.is_object()) return "";
    for (const auto& b : d.value("buttons", pjson::array()))
        if (b.value("name", "").ends_with(tail)) return b.value("name", "");
    return "";
}

// The first dump for which `done` holds, or the last one after `timeout`.
pjson dump_when(const std::function<bool(const pjson&)>& done, std::chrono::milliseconds timeout = 10s) {
    pjson d;
    for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
        d = window_dump();
        if (done(d)) break;
        std::this_thread::sleep_for(150ms);
    }
    return d;
}

}  // namespace

TEST(VoicePlaybackFlow, EnterPlaysPausesChainsAndSpeedsChangeFromTheKeyboard) {
    lumorel::test::A11yBus bus;
    Install install;
    install.settings["user_interface"]["focus_on_open"] = "unread_or_last";
    install.pair();
    lumorel::test::PeerControl control(*install.peer);

    // Two voice notes of Ana's, a text, and a voice note the server has no media for.
    const std::int64_t base = std::time(nullptr) - 3600;
    // Long enough that a slow dump of the bus still finds each playing.
    const auto five = lumorel::test::audio_fixture({lumorel::test::Signal::Tone, 440, 5.0, lumorel::test::Container::OggOpus});
    const auto eight = lumorel::test::audio_fixture({lumorel::test::Signal::Tone, 660, 8.0, lumorel::test::Container::OggOpus});
    auto b64 = [](const std::filesystem::path& file) { return lumorel::base64_encode(read_file(file)); };
    control.seed({{"chats", pjson::array({{{"id", {{"_serialized", kAna}}}, {"name", "Ana"}, {"unreadCount", 0}, {"t", base + 400}}})},
                  {"contacts", pjson::array({{{"id", {{"_serialized", kAna}}}, {"name", "Ana"}, {"isMyContact", true}}})},
                  {"messages", {{kAna, pjson::array({server_voice_note("V1", base + 100, 5), server_voice_note("V2", base + 200, 8),
                                                     lumorel::test::server_text_message(kAna, "T1", base + 300, "depois", false, {"Ana", 0, ""}),
                                                     server_voice_note("V3", base + 400, 4)})}}},
                  {"media", {{"false_" + kAna + "_V1", {{"base64", b64(five)}, {"mimetype", "audio/ogg; codecs=opus"}}},
                             {"false_" + kAna + "_V2", {{"base64", b64(eight)}, {"mimetype", "audio/ogg; codecs=opus"}}}}}});

    auto env = bus.environment();
    env["LUMOREL_SPEECH_LOG"] = (install.dir / "speech.log").string();
    auto app = install.start({}, env);
    const std::string window = wait_for_window(app->pid(), 60s);
    ASSERT_FALSE(window.empty()) << read_file(install.dir / "output.log") << install.boxes();
    auto key = [&](const std::string& keys, std::chrono::milliseconds settle = 400ms) {
        press_keys(window, keys, settle);
    };
    pjson d = dump_when([](const pjson& x) {
        for (const auto& list : x.value("lists", pjson::array()))
            if (list.value("name", "") == "Chats" && !list.value("rows", pjson::array()).empty()) return true;
        return false;
    }, 30s);
    give_keyboard_to(window);
    key("alt+1", 500ms);
    key("Return", 1500ms);
    d = dump_when([](const pjson& x) { return messages_list(x).value("rows", pjson::array()).size() == 4; });
    ASSERT_EQ(messages_list(d).value("rows", pjson::array()).size(), 4u) << d.dump(1);
    EXPECT_EQ(slider_name(d), "") << "nothing loaded";

    // Up three times from the last row: the first voice note. Enter plays it; the slider tells how far.
    key("Up");
    key("Up");
    key("Up");
    d = window_dump();
    ASSERT_EQ(messages_list(d).value("cursor", -1), 0) << d.dump(1);
    key("Return", 200ms);
    auto playing_first = [](const pjson& x) {
        const std::string name = slider_name(x);
        return name.ends_with(" of 5 seconds") && !name.starts_with("0 ");
    };
    d = dump_when(playing_first, 8s);
    EXPECT_TRUE(playing_first(d)) << d.dump(1);

    // Enter pauses: the name stays put; Enter again resumes.
    key("Return", 1500ms);
    const std::string paused = slider_name(window_dump());
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(slider_name(window_dump()), paused);
    EXPECT_NE(paused, "") << "paused keeps the note loaded";

    // Alt+. and Alt+, on the note's row say the speed the loaded note now plays at.
    const auto speech_lines = [&] {
        // Each line is "! " (interrupting) or two blanks, then the text.
        std::vector<std::string> lines;
        std::istringstream in(read_file(install.dir / "speech.log"));
        for (std::string line; std::getline(in, line);)
            if (line.size() > 2) lines.push_back(line.substr(2));
        return lines;
    };
    const auto said = [&](const std::string& line) {
        for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
             std::this_thread::sleep_for(100ms)) {
            const auto lines = speech_lines();
            if (std::find(lines.begin(), lines.end(), line) != lines.end()) return true;
        }
        return false;
    };
    key("alt+period");
    EXPECT_TRUE(said("Speed 1.5\u00d7")) << read_file(install.dir / "speech.log");
    key("alt+comma");
    EXPECT_TRUE(said("Speed 1.0\u00d7")) << read_file(install.dir / "speech.log");

    // From here the player runs untouched, the focus on the rows: nothing tells the slider's
    // value on its own.
    lumorel::test::AtspiEventLog value_events("Lumorel", 60s, kValueEvents);
    ASSERT_TRUE(value_events.ready());
    key("Return", 200ms);

    // At the end the second note follows, with the cursor on it; the slider's value reads as
    // words, as its name does.
    auto playing_second = [](const pjson& x) {
        const std::string name = slider_name(x);
        return name.ends_with(" of 8 seconds") && !name.starts_with("0 ") && messages_list(x).value("cursor", -1) == 1;
    };
    d = dump_when(playing_second, 20s);
    EXPECT_TRUE(playing_second(d)) << d.dump(1);
    EXPECT_EQ(messages_list(d).value("cursor", -1), 1) << d.dump(1);
    const pjson slider = slider_of(d);
    EXPECT_GT(slider.value("value", 0.0), 0.0) << "the slider moves while the note plays: " << slider.dump();
    // (Read a moment after the name, so the seconds may have moved on.)
    EXPECT_TRUE(slider.value("valuetext", "").ends_with(" of 8 seconds")) << slider.dump();
    EXPECT_TRUE(slider.value("value_text", "").ends_with(" of 8 seconds")) << slider.dump();
    pjson told = pjson::array();
    for (const auto& e : value_events.events())
        if (e.value("role", "") == "slider") told.push_back(e);
    EXPECT_TRUE(told.empty()) << "the slider's value told on its own: " << told.dump(1);
    run_capture("mkdir -p " + std::string(LUMOREL_BINARY_DIR) + "/test-artifacts; import -window root " +
                std::string(LUMOREL_BINARY_DIR) + "/test-artifacts/voice_playing.png");
    // The text row after it ends the chain: nothing is loaded and the cursor stays.
    d = dump_when([](const pjson& x) { return slider_name(x).empty(); }, 20s);
    EXPECT_EQ(slider_name(d), "") << d.dump(1);
    std::this_thread::sleep_for(600ms);
    d = window_dump();
    EXPECT_EQ(messages_list(d).value("cursor", -1), 1) << d.dump(1);
    EXPECT_EQ(slider_name(d), "");

    // The last note cannot be fetched: the reader hears so.
    key("Down");
    key("Down");
    key("Return");
    std::string speech;
    for (int i = 0; i < 40 && speech.find("Download failed") == std::string::npos; ++i) {
        std::this_thread::sleep_for(200ms);
        speech = read_file(install.dir / "speech.log");
    }
    EXPECT_NE(speech.find("Downloading...\n"), std::string::npos) << speech;
    EXPECT_NE(speech.find("Download failed\n"), std::string::npos) << speech;
    EXPECT_EQ(slider_name(window_dump()), "");

    // Alt+. and Alt+, step the speed, its button and the saved setting at once; with no note
    // loaded they say it is the default speed.
    auto saved_speed = [&] {
        const auto s = pjson::parse(read_file(install.dir / "data" / "settings.json"), nullptr, false);
        return s.is_object() && s.contains("audio_playback") ? s["audio_playback"].value("audio_default_speed", 0.0) : 0.0;
    };
    key("alt+period");
    EXPECT_EQ(saved_speed(), 1.5);
    EXPECT_TRUE(said("Default speed 1.5\u00d7")) << read_file(install.dir / "speech.log");
    EXPECT_EQ(button_named_like(window_dump(), "1.5\u00d7"), "Playback speed, 1.5\u00d7") << window_dump().dump(1);
    key("alt+period");
    key("alt+period");
    EXPECT_EQ(saved_speed(), 2.0);
    EXPECT_TRUE(said("Default speed 2.0\u00d7")) << read_file(install.dir / "speech.log");
    EXPECT_EQ(button_named_like(window_dump(), "2.0\u00d7"), "Playback speed, 2.0\u00d7");
    key("alt+comma");
    EXPECT_EQ(saved_speed(), 1.5);
    EXPECT_EQ(button_named_like(window_dump(), "1.5\u00d7"), "Playback speed, 1.5\u00d7");

    run_capture("mkdir -p " + std::string(LUMOREL_BINARY_DIR) + "/test-artifacts; import -window root " +
                std::string(LUMOREL_BINARY_DIR) + "/test-artifacts/voice_playback.png");
    app->kill_group(SIGTERM);
    app->wait(10s);
}

// The slider with the focus on a 40-second note: the arrows move 5 seconds, Page Up and Down 30,
// Home and End go to the ends, each move told once with the new place; a note that ends there
// leaves the focus on the slider.
TEST(VoicePlaybackFlow, SliderKeysMoveBySecondsAndTheFocusStaysAtTheEnd) {
    lumorel::test::A11yBus bus;
    Install install;
    install.settings["user_interface"]["focus_on_open"] = "unread_or_last";
    install.pair();
    lumorel::test::PeerControl control(*install.peer);
    const std::int64_t base = std::time(nullptr) - 3600;
    const auto forty = lumorel::test::audio_fixture({lumorel::test::Signal::Tone, 440, 40.0, lumorel::test::Container::OggOpus});
    control.seed({{"chats", pjson::array({{{"id", {{"_serialized", kAna}}}, {"name", "Ana"}, {"unreadCount", 0}, {"t", base + 200}}})},
                  {"contacts", pjson::array({{{"id", {{"_serialized", kAna}}}, {"name", "Ana"}, {"isMyContact", true}}})},
                  {"messages", {{kAna, pjson::array({server_voice_note("V1", base + 100, 40),
                                                     lumorel::test::server_text_message(kAna, "T1", base + 200, "depois", false, {"Ana", 0, ""})})}}},
                  {"media", {{"false_" + kAna + "_V1", {{"base64", lumorel::base64_encode(read_file(forty))},
                                                        {"mimetype", "audio/ogg; codecs=opus"}}}}}});
    auto env = bus.environment();
    env["LUMOREL_SPEECH_LOG"] = (install.dir / "speech.log").string();
    auto app = install.start({}, env);
    const std::string window = wait_for_window(app->pid(), 60s);
    ASSERT_FALSE(window.empty()) << read_file(install.dir / "output.log") << install.boxes();
    auto key = [&](const std::string& keys, std::chrono::milliseconds settle = 400ms) { press_keys(window, keys, settle); };
    dump_when([](const pjson& x) {
        for (const auto& list : x.value("lists", pjson::array()))
            if (list.value("name", "") == "Chats" && !list.value("rows", pjson::array()).empty()) return true;
        return false;
    }, 30s);
    give_keyboard_to(window);
    key("alt+1", 500ms);
    key("Return", 1500ms);
    pjson d = dump_when([](const pjson& x) { return messages_list(x).value("rows", pjson::array()).size() == 2; });
    ASSERT_EQ(messages_list(d).value("rows", pjson::array()).size(), 2u) << d.dump(1);

    // The note plays from its row, and pauses, so that only the keys move it.
    key("Up");
    key("Return", 200ms);
    d = dump_when([](const pjson& x) { return slider_name(x).ends_with(" of 40 seconds"); }, 8s);
    ASSERT_TRUE(slider_name(d).ends_with(" of 40 seconds")) << d.dump(1);
    key("Return", 800ms);
    auto slider_focused = [] { return slider_of(window_dump()).value("focused", false); };
    for (int i = 0; i < 4 && !slider_focused(); ++i) key("Tab");
    ASSERT_TRUE(slider_focused()) << window_dump().dump(1);
    key("Home", 600ms);
    ASSERT_EQ(slider_of(window_dump()).value("valuetext", ""), "0 seconds of 40 seconds") << window_dump().dump(1);

    struct Move {
        const char* key;
        const char* place;  // the value text after it
    };
    const std::vector<Move> moves = {{"Right", "5 seconds of 40 seconds"},  {"Right", "10 seconds of 40 seconds"},
                                     {"Left", "5 seconds of 40 seconds"},   {"Page_Up", "35 seconds of 40 seconds"},
                                     {"Page_Down", "5 seconds of 40 seconds"}, {"Page_Down", "0 seconds of 40 seconds"},
                                     {"End", "40 seconds of 40 seconds"},   {"Home", "0 seconds of 40 seconds"}};
    for (const Move& m : moves) {
        lumorel::test::AtspiEventLog log("Lumorel", 60s, kValueEvents);
        ASSERT_TRUE(log.ready());
        key(m.key, 600ms);
        d = dump_when([&](const pjson& x) { return slider_of(x).value("valuetext", "") == m.place; }, 3s);
        EXPECT_EQ(slider_of(d).value("valuetext", ""), m.place) << m.key;
        EXPECT_EQ(slider_of(d).value("name", ""), m.place) << m.key;
        int told = 0;
        const pjson events = log.events();
        for (const auto& e : events)
            if (e.value("role", "") == "slider" && e.value("type", "") == "object:property-change:accessible-value") ++told;
        EXPECT_EQ(told, 1) << m.key << ": " << events.dump(1);
    }

    // Played again from its row, then End on the slider: the note ends there, and the slider keeps
    // the focus, at the note's end.
    key("shift+Tab");
    for (int i = 0; i < 3 && messages_list(window_dump()).value("focused", false) == false; ++i) key("shift+Tab");
    key("Return", 800ms);
    for (int i = 0; i < 4 && !slider_focused(); ++i) key("Tab");
    ASSERT_TRUE(slider_focused()) << window_dump().dump(1);
    key("End", 1500ms);
    d = window_dump();
    EXPECT_TRUE(slider_of(d).value("focused", false)) << d.dump(1);
    EXPECT_EQ(slider_of(d).value("valuetext", ""), "40 seconds of 40 seconds") << d.dump(1);

    app->kill_group(SIGTERM);
    app->wait(10s);
}
