// The whole program against its local server (the test peer) started through the shipped
// api/start.js, paired from the keyboard; and what the user hears when the server cannot start
// the session (the peer's "no browser" mode, given to the server through the program's environment).
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "flow_helpers.hpp"
#include "peer_control.hpp"
#include "program_install.hpp"
#include "test_peer.hpp"

namespace fs = std::filesystem;
using lumorel::test::comes_true;
using lumorel::test::run_capture;
using nlohmann::json;
using namespace std::chrono_literals;
using namespace lumorel::test::program;

namespace {

constexpr const char* kPairingTitle = "Connect WhatsApp to Lumorel";
constexpr const char* kSessionFailed = "could not start the WhatsApp session";

lumorel::test::PeerControl control_of(const Install& install) {
    return lumorel::test::PeerControl("http://127.0.0.1:" + std::to_string(install.port));
}

// How often `part` occurs in `text`, counting overlapping occurrences.
std::size_t occurrences_in(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The session names of the start-session calls the server received, in order.
std::vector<std::string> started_sessions(lumorel::test::PeerControl& control) {
    std::vector<std::string> names;
    for (const auto& r : control.requests()) {
        const std::string path = r["path"];
        if (!path.ends_with("/start-session")) continue;
        const std::string segment = path.substr(5, path.find('/', 5) - 5);
        names.push_back(segment.substr(0, segment.find(':')));
    }
    return names;
}

std::string speech(const Install& install) { return read_file(install.dir / "speech.log"); }

// The sessions the server keeps in its folder: browser folders and stored token files.
std::vector<std::string> kept_sessions(const Install& install) {
    std::vector<std::string> kept;
    for (const char* folder : {"userDataDir", "tokens"}) {
        std::error_code ec;
        for (fs::directory_iterator it(install.dir / "api" / folder, ec), end; !ec && it != end; it.increment(ec))
            kept.push_back(std::string(folder) + "/" + it->path().filename().string());
    }
    return kept;
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += n + " ";
    return out;
}

std::map<std::string, std::string> speech_env(const Install& install, std::map<std::string, std::string> more = {}) {
    more["LUMOREL_SPEECH_LOG"] = (install.dir / "speech.log").string();
    return more;
}

// Sends `keys` to `window` and expects the program to end with code 0.
void quit(const std::string& window, lumorel::test::ChildProcess& app,
          const std::string& keys = "--clearmodifiers ctrl+alt+shift+q") {
    run_capture("xdotool windowfocus --sync " + window + " key " + keys);
    auto code = app.wait(20s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
}

}  // namespace

TEST(ServerPairing, PairsByQrCodeWithTheServerStartedThroughItsStartScript) {
    Install install;
    // The start that needed the pairing dialog ends with the tip.
    install.settings["general"]["quick_tip_shown"] = false;
    install.write_settings();
    auto app = install.start({}, speech_env(install));
    std::string dialog = wait_for_window(app->pid(), 30s, kPairingTitle);
    ASSERT_FALSE(dialog.empty()) << read_file(install.dir / "output.log") << install.boxes();
    auto control = control_of(install);

    // From the phone field: Tab to "Connect with QR code", Enter.
    run_capture("xdotool windowfocus --sync " + dialog + " key Tab Tab Return");
    std::string session;
    ASSERT_TRUE(comes_true([&] {
        const json all = control.sessions();
        for (const auto& [name, s] : all.items())
            if (s.value("status", "") == "QRCODE") session = name;
        return !session.empty();
    }, 30s)) << control.requests().dump() << install.boxes() << read_file(install.dir / "logs" / "log.log");
    // The token came from the server, whose secret is only the key the program gave it.
    std::string token;
    EXPECT_TRUE(comes_true([&] {
        token = json::parse(read_file(install.dir / "data" / "settings.json"))["privateinfo"].value("WA_token", "");
        return token.starts_with(session + ":$2");
    }, 30s)) << token;
    EXPECT_THROW(control.generate_token("fedcba9876543210fedcba9876543210", "THISISMYSECURETOKEN"), std::runtime_error);
    // The code's instructions are said; a key pressed in the dialog ends them at once.
    const std::string instructions = "point the camera at the QR code.";
    ASSERT_TRUE(comes_true([&] { return speech(install).find(instructions) != std::string::npos; }, 30s))
        << speech(install);
    run_capture("xdotool key shift");
    EXPECT_TRUE(comes_true([&] {
        const std::string said = speech(install);
        return said.find("\n-\n", said.find(instructions)) != std::string::npos;
    }, 10s)) << speech(install);

    // The phone scanned the code.
    control.set_session(session, {{"status", "CONNECTED"}});
    control.emit("session-logged", {{"status", true}, {"session", session}});
    std::string window = wait_for_window(app->pid(), 30s);
    ASSERT_FALSE(window.empty()) << install.boxes();
    EXPECT_TRUE(comes_true([&] {
        return json::parse(read_file(install.dir / "data" / "settings.json"))["privateinfo"].value("paired", false);
    }, 30s));
    EXPECT_TRUE(comes_true([&] { return install.boxes().starts_with("[Quick tip]\n"); }, 30s)) << install.boxes();
    EXPECT_EQ(install.boxes().find("---", install.boxes().find("---") + 1), std::string::npos)
        << "the tip is the only box: " << install.boxes();
    EXPECT_TRUE(json::parse(read_file(install.dir / "data" / "settings.json"))["general"].value("quick_tip_shown", false));
    quit(window, *app);
    EXPECT_EQ(install.server_status(), "000") << "the server this start launched is gone";

    // Started again (as after an update): the server it starts restores the session from its
    // folder, and the program is paired without a dialog.
    app = install.start({}, speech_env(install));
    window = wait_for_window(app->pid(), 30s);
    ASSERT_FALSE(window.empty()) << read_file(install.dir / "output.log") << install.boxes();
    EXPECT_TRUE(comes_true([&] { return control.sessions()[session].value("status", "") == "CONNECTED"; }, 30s))
        << control.sessions().dump();
    EXPECT_TRUE(wait_for_window(app->pid(), 1s, kPairingTitle).empty()) << "no pairing asked";
    quit(window, *app);
}

TEST(ServerPairing, QrAttemptsTellWhenTheServerCannotStartTheSession) {
    Install install;
    // The first two boxes offer another attempt (taken), the third one is declined.
    auto app = install.start(
        {}, speech_env(install, {{"PEER_NO_BROWSER", "1"}, {"LUMOREL_TEST_BOX_ANSWER", "yes,yes,no"}}));
    std::string dialog = wait_for_window(app->pid(), 30s, kPairingTitle);
    ASSERT_FALSE(dialog.empty()) << read_file(install.dir / "output.log") << install.boxes();
    auto control = control_of(install);

    run_capture("xdotool windowfocus --sync " + dialog + " key Tab Tab Return");
    ASSERT_TRUE(comes_true([&] { return occurrences_in(install.boxes(), kSessionFailed) == 3; }, 30s))
        << install.boxes() << read_file(install.dir / "logs" / "log.log");
    // Each attempt was a new session, and the failed ones were closed.
    auto sessions = started_sessions(control);
    ASSERT_EQ(sessions.size(), 3u) << control.requests().dump();
    EXPECT_EQ(std::set<std::string>(sessions.begin(), sessions.end()).size(), 3u);
    EXPECT_NE(read_file(install.dir / "logs" / "wppconnect.log").find("Could not find Chrome"), std::string::npos);
    EXPECT_EQ(json::parse(read_file(install.dir / "data" / "settings.json"))["privateinfo"].value("WA_token", "x"), "");
    // The failed attempts left nothing the server would start again: the program removed the
    // token files the server keeps.
    EXPECT_TRUE(comes_true([&] { return kept_sessions(install).empty(); }, 15s)) << joined(kept_sessions(install));
    quit(dialog, *app, "Tab Escape");

    // The next start starts no browser.
    auto again = install.start({}, speech_env(install, {{"PEER_NO_BROWSER", "1"}}));
    dialog = wait_for_window(again->pid(), 30s, kPairingTitle);
    ASSERT_FALSE(dialog.empty()) << read_file(install.dir / "output.log") << install.boxes();
    // The server starts what it stored as it begins to listen, before it answers anything.
    json held;
    ASSERT_TRUE(comes_true([&] {
        try {
            held = control.sessions();
            return true;
        } catch (const std::exception&) {
            return false;  // not listening yet
        }
    }, 30s));
    for (const auto& [name, state] : held.items()) EXPECT_EQ(state.value("starts", 0), 0) << name << ": " << held.dump();
    EXPECT_EQ(occurrences_in(read_file(install.dir / "logs" / "wppconnect.log"), "Could not find Chrome"), 0u);
    EXPECT_TRUE(started_sessions(control).empty()) << control.requests().dump();
    quit(dialog, *again, "Escape");
}

TEST(ServerPairing, AStartClosesAndRemovesTheSessionsOfEarlierAttempts) {
    const std::string kept = "0123456789abcdef0123456789abcdef";
    const std::vector<std::string> stale = {"11111111111111111111111111111111", "2222222222222222222222222222222a"};
    Install install;
    {
        // A token of the kept session (the hash depends only on the name and the secret).
        lumorel::test::TestPeer issuer;
        install.settings["privateinfo"]["WA_token"] = lumorel::test::PeerControl(issuer).generate_token(kept);
    }
    install.settings["privateinfo"]["paired"] = true;
    install.write_settings();
    // The server keeps the paired session and two of earlier attempts.
    for (const auto& name : {kept, stale[0], stale[1]}) {
        fs::create_directories(install.dir / "api" / "userDataDir" / name / "Default");
        fs::create_directories(install.dir / "api" / "tokens");
        std::ofstream(install.dir / "api" / "tokens" / (name + ".data.json")) << "{}";
    }
    const std::vector<std::string> only_kept = {"tokens/" + kept + ".data.json", "userDataDir/" + kept};
    const auto sorted_kept = [&] {
        auto names = kept_sessions(install);
        std::sort(names.begin(), names.end());
        return names;
    };
    // The messaging library's line of each browser that did not start.
    const std::string chrome = "] Error no open browser";

    auto app = install.start({}, speech_env(install, {{"PEER_NO_BROWSER", "1"}}));
    std::string window = wait_for_window(app->pid(), 30s);
    ASSERT_FALSE(window.empty()) << read_file(install.dir / "output.log") << install.boxes();
    auto control = control_of(install);
    EXPECT_TRUE(comes_true([&] { return sorted_kept() == only_kept; }, 15s)) << joined(kept_sessions(install));
    // The server had started one browser for each; the stale ones were closed.
    EXPECT_EQ(occurrences_in(read_file(install.dir / "logs" / "wppconnect.log"), chrome), 3u);
    const json states = control.sessions();
    for (const auto& name : stale) {
        EXPECT_EQ(states[name].value("status", ""), "CLOSED") << name;
    }
    EXPECT_EQ(states[kept].value("status", ""), "INITIALIZING");
    quit(window, *app);

    auto again = install.start({}, speech_env(install, {{"PEER_NO_BROWSER", "1"}}));
    window = wait_for_window(again->pid(), 30s);
    ASSERT_FALSE(window.empty()) << read_file(install.dir / "output.log") << install.boxes();
    EXPECT_TRUE(comes_true(
        [&] { return occurrences_in(read_file(install.dir / "logs" / "wppconnect.log"), chrome) > 0; }, 30s));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(occurrences_in(read_file(install.dir / "logs" / "wppconnect.log"), chrome), 1u)
        << "only the kept session";
    EXPECT_EQ(sorted_kept(), only_kept);
    quit(window, *again);
}

TEST(ServerPairing, OnePhoneAttemptPerEnterAndItTellsWhenTheSessionCannotStart) {
    Install install;
    auto app = install.start({}, speech_env(install, {{"PEER_NO_BROWSER", "1"}, {"LUMOREL_TEST_BOX_ANSWER", "no"}}));
    std::string dialog = wait_for_window(app->pid(), 30s, kPairingTitle);
    ASSERT_FALSE(dialog.empty()) << read_file(install.dir / "output.log") << install.boxes();
    auto control = control_of(install);

    run_capture("xdotool windowfocus --sync " + dialog + " type --delay 20 11987654321");
    run_capture("xdotool windowfocus --sync " + dialog + " key Return Return");
    ASSERT_TRUE(comes_true([&] { return occurrences_in(install.boxes(), kSessionFailed) == 1; }, 40s))
        << install.boxes() << read_file(install.dir / "logs" / "log.log");
    EXPECT_EQ(install.boxes().find("Check the number"), std::string::npos) << install.boxes();
    auto sessions = started_sessions(control);
    ASSERT_EQ(sessions.size(), 1u) << "one flow for two Enter keys: " << control.requests().dump();
    for (const auto& r : control.requests()) {
        if (std::string(r["path"]).ends_with("/start-session")) {
            EXPECT_EQ(r["body"]["phone"], "5511987654321");
        }
    }
    EXPECT_TRUE(comes_true([&] { return kept_sessions(install).empty(); }, 15s)) << joined(kept_sessions(install));
    quit(dialog, *app, "Escape");
}

TEST(ServerPairing, PairedStartWhoseSessionCannotStartSaysItIsNotConnected) {
    const std::string paired = "0123456789abcdef0123456789abcdef";
    Install install;
    {
        lumorel::test::TestPeer issuer;
        install.settings["privateinfo"]["WA_token"] = lumorel::test::PeerControl(issuer).generate_token(paired);
    }
    install.settings["privateinfo"]["paired"] = true;
    install.write_settings();
    // The server the program starts starts the stored session, and its browser fails: the server
    // sends no event, the session stays INITIALIZING, and only its output tells.
    fs::create_directories(install.dir / "api" / "userDataDir" / paired / "Default");
    fs::create_directories(install.dir / "api" / "tokens");
    std::ofstream(install.dir / "api" / "tokens" / (paired + ".data.json")) << "{}";
    auto app = install.start({}, speech_env(install, {{"PEER_NO_BROWSER", "1"}}));
    std::string window = wait_for_window(app->pid(), 30s);
    ASSERT_FALSE(window.empty()) << read_file(install.dir / "output.log") << install.boxes();
    auto control = control_of(install);
    // Told within seconds (the session start's own waits take more than a minute).
    EXPECT_TRUE(comes_true([&] {
        return run_capture("xdotool getwindowname " + window).find("WhatsApp not connected") != std::string::npos;
    }, 20s)) << run_capture("xdotool getwindowname " + window);
    EXPECT_TRUE(comes_true([&] { return speech(install).find("WhatsApp not connected") != std::string::npos; }, 20s))
        << speech(install);
    EXPECT_EQ(control.sessions()[paired].value("status", ""), "INITIALIZING");
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(speech(install).find("Synchronization complete"), std::string::npos) << speech(install);
    EXPECT_EQ(occurrences_in(speech(install), "WhatsApp not connected"), 1u) << speech(install);
    // Nothing that needs a connected session was asked for: the server could only refuse it.
    for (const auto& r : control.requests()) {
        EXPECT_FALSE(std::string(r["path"]).ends_with("/list-chats")) << r.dump();
        EXPECT_NE(r.value("status", 0), 404) << r.dump();
    }
    quit(window, *app);
}

TEST(ServerPairing, TheServerItStartedEndsWhenTheProgramIsKilled) {
    Install install;
    auto app = install.start({}, speech_env(install));
    std::string dialog = wait_for_window(app->pid(), 30s, kPairingTitle);
    ASSERT_FALSE(dialog.empty()) << read_file(install.dir / "output.log") << install.boxes();
    ASSERT_NE(install.server_status(), "000") << "the program started its server";
    // The server's log is the user's alone, like every other log.
    EXPECT_EQ(fs::status(install.dir / "logs" / "wppconnect.log").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    ::kill(app->pid(), SIGKILL);
    ASSERT_TRUE(app->wait(10s).has_value());
    EXPECT_TRUE(comes_true([&] { return install.server_status() == "000"; }, 15s))
        << "the server is still running after the program was killed";
}
