// The whole program as a child process under the test display.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/crypto.hpp"

#include "child_process.hpp"
#include "flow_helpers.hpp"
#include "peer_control.hpp"
#include "program_install.hpp"
#include "server_fixtures.hpp"
#include "server_messages.hpp"
#include "stored_store.hpp"
#include "test_peer.hpp"

namespace fs = std::filesystem;
using lumorel::test::ChildProcess;
using lumorel::test::run_capture;
using namespace std::chrono_literals;

using namespace lumorel::test::program;

// The install is not paired, so the program has to bring up the pairing dialog, and the server is
// one that this start launches itself. Its status is read while the dialog is up and again after
// the exit: without the first reading, the last one could not tell a stopped server from one that
// never ran.
TEST(Program, FirstStartRunsTheServerAsksForPairingAndStopsTheServerOnQuit) {
    Install install;
    auto app = install.start();
    std::string dialog = wait_for_window(app->pid(), 30s, "Connect WhatsApp to Lumorel");
    ASSERT_FALSE(dialog.empty()) << read_file(install.dir / "output.log") << install.boxes();
    EXPECT_EQ(install.server_status(), "404") << "the pairing comes after the server answers";
    // Escape refuses the pairing, and that alone has to end the program with code 0; no quit
    // command is sent.
    run_capture("xdotool windowfocus --sync " + dialog + " key Escape");
    auto code = app->wait(20s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    EXPECT_FALSE(fs::exists(install.dir / "crash.log"));
    EXPECT_NE(read_file(install.dir / "logs" / "log.log").find("[WARNING] (log.cpp:"), std::string::npos);
    // The server this start launched is gone with it.
    EXPECT_EQ(install.server_status(), "000");
}

TEST(Program, MissingNodeRuntimeIsShownEvenInBackgroundAndEndsWithCodeOne) {
    Install install;
    // The unusable PATH is what hides the runtime from the program. A background start shows no
    // window, so the box is the one thing on screen that can tell the user why it ended.
    auto app = install.start({"--background"}, {{"PATH", "/nonexistent"}});
    EXPECT_EQ(app->wait(30s), 1);
    EXPECT_NE(install.boxes().find("Node.js"), std::string::npos) << install.boxes();
    EXPECT_FALSE(fs::exists(install.dir / "crash.log"));
}

TEST(Program, BackgroundStartWithoutTokenEndsWithCodeZeroAndNoBox) {
    Install install;
    install.pair();
    install.settings["privateinfo"]["WA_token"] = "";
    // The changed settings reach the program only through the file, so they are written before the
    // start.
    install.write_settings();
    auto app = install.start({"--background"});
    EXPECT_EQ(app->wait(30s), 0);
    EXPECT_EQ(install.boxes(), "");
    EXPECT_TRUE(wait_for_window(app->pid(), 1s).empty());
}

TEST(Program, PairedStartShowsTheWindowAndExitsFromTheMenu) {
    Install install;
    install.pair();
    auto app = install.start();
    std::string window = wait_for_window(app->pid(), 30s);
    ASSERT_FALSE(window.empty()) << read_file(install.dir / "output.log") << install.boxes();
    // The event channel is up, carrying the session token.
    lumorel::test::PeerControl control(*install.peer);
    std::string token = install.settings["privateinfo"]["WA_token"];
    bool linked = false;
    // Up to 50 looks 100 ms apart, about five seconds, since the window can be up before the
    // channel. One socket has to carry this install's token and be connected at the same time;
    // either alone does not count.
    for (int i = 0; i < 50 && !linked; ++i) {
        for (auto& socket : control.sockets())
            if (socket.value("apikey", "") == token && socket.value("connected", false)) linked = true;
        if (!linked) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(linked) << control.sockets().dump();
    // The focus comes first because the keys go to whichever window holds it.
    run_capture("xdotool windowfocus --sync " + window + " key --clearmodifiers ctrl+alt+shift+q");
    auto code = app->wait(20s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(install.server_status(), "404") << "a server this process did not start keeps running";
    EXPECT_TRUE(fs::exists(install.dir / "data" / "messages.dat"));
    EXPECT_TRUE(fs::exists(install.dir / "data" / "secret.key"));

    // The exit closed the session; the server keeps its login, and the next start is paired again.
    const std::string session = token.substr(0, token.find(':'));
    // The session's name is the part of the token before the first colon; a token with no colon
    // would be taken whole, since substr then runs to the end.
    EXPECT_EQ(control.sessions()[session].value("status", ""), "CLOSED");
    // The same install is started again on the data the first run left. The first process has
    // already been waited for, so replacing its handle drops nothing that still runs.
    app = install.start();
    window = wait_for_window(app->pid(), 30s);
    ASSERT_FALSE(window.empty()) << read_file(install.dir / "output.log") << install.boxes();
    EXPECT_TRUE(lumorel::test::comes_true(
        [&] { return control.sessions()[session].value("status", "") == "CONNECTED"; }, 30s))
        << control.sessions().dump();
    EXPECT_TRUE(wait_for_window(app->pid(), 1s, "Connect WhatsApp").empty()) << "no pairing asked";
    run_capture("xdotool windowfocus --sync " + window + " key --clearmodifiers ctrl+alt+shift+q");
    code = app->wait(20s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
}

TEST(Program, SecondStartRaisesTheFirstAndExits) {
    Install install;
    install.pair();
    auto first = install.start();
    std::string window = wait_for_window(first->pid(), 60s);
    ASSERT_FALSE(window.empty());
    // Unmapping hides the window while its process goes on. A window found later under the first
    // pid must then have been brought back by another start.
    run_capture("xdotool windowunmap --sync " + window);
    // An absent window is known only once the timeout has run out, so these checks wait one second
    // and not thirty.
    ASSERT_TRUE(wait_for_window(first->pid(), 1s).empty());

    auto quiet = install.start({"--background"});
    EXPECT_EQ(quiet->wait(15s), 0);
    // Gives a window raised by mistake the time to appear before its absence is checked.
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(wait_for_window(first->pid(), 1s).empty()) << "a background start must not raise the window";

    auto second = install.start();
    EXPECT_EQ(second->wait(15s), 0);
    window = wait_for_window(first->pid(), 10s);
    EXPECT_FALSE(window.empty()) << "the hidden window came back";
    // Its display connection closed by another program: it ends, and says why in the log.
    run_capture("xkill -id " + window);
    // xkill cuts the connection at the display server and sends the process no signal, so code 1
    // is the program's own way out.
    EXPECT_EQ(first->wait(20s), 1);
    EXPECT_NE(read_file(install.dir / "logs" / "log.log")
                  .find("The connection to the display was closed from outside; the program ends"),
              std::string::npos)
        << read_file(install.dir / "logs" / "log.log");
    // Reached even if the wait above ran out, so that neither the program nor anything left in its
    // group outlives the test.
    first->kill_group(SIGTERM);
}

TEST(Program, UnreadableSettingsEndWithABoxAndCodeZero) {
    Install install;
    // The temporary stream is closed at the end of this statement, so the whole text is on disk
    // before the program starts.
    std::ofstream(install.dir / "data" / "settings.json") << "{ not json";
    auto app = install.start();
    EXPECT_EQ(app->wait(30s), 0);
    EXPECT_NE(install.boxes().find("Erro ao carregar"), std::string::npos) << install.boxes();
    // The user's file has to stay byte for byte as it was, not be replaced by defaults.
    EXPECT_EQ(read_file(install.dir / "data" / "settings.json"), "{ not json");
    EXPECT_FALSE(fs::exists(install.dir / "crash.log"));
}

TEST(Program, MissingSoundFileIsACrashWithReport) {
    Install install;
    fs::remove(install.dir / "sounds" / "error.ogg");
    auto app = install.start();
    EXPECT_EQ(app->wait(30s), 1);
    ASSERT_TRUE(fs::exists(install.dir / "crash.log"));
    std::string report = read_file(install.dir / "crash.log");
    EXPECT_NE(report.find("error.ogg"), std::string::npos) << report;
    // Masked to the permission bits and compared whole: exactly 0600, so a report that the group
    // or others can read fails.
    EXPECT_EQ(fs::status(install.dir / "crash.log").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    std::string boxes = install.boxes();
    EXPECT_NE(boxes.find("Lumorel — Erro de inicialização"), std::string::npos) << boxes;
    EXPECT_NE(boxes.find((install.dir / "crash.log").string()), std::string::npos);
    EXPECT_NE(read_file(install.dir / "logs" / "log.log").find("Critical initialization error:"), std::string::npos);
}

TEST(Program, TerminationSignalsStopTheServerLikeTheExitCommand) {
    // Each signal gets a fresh install and process, and the trace puts its number into any failure
    // message.
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        Install install;
        auto app = install.start();
        ASSERT_FALSE(wait_for_window(app->pid(), 30s, "Connect WhatsApp to Lumorel").empty())
            << read_file(install.dir / "output.log");
        ASSERT_EQ(install.server_status(), "404");
        ::kill(app->pid(), sig);
        // The signal went to the program's pid alone, not to its group, so the server can stop
        // only through the program's own shutdown. A process killed by the signal would give its
        // negative number here, not 0.
        EXPECT_EQ(app->wait(20s), 0);
        EXPECT_EQ(install.server_status(), "000") << "the server this start launched is stopped";
    }
}

TEST(Program, TerminationSignalWritesThePendingSaves) {
    Install install;
    install.pair();
    lumorel::test::PeerControl control(*install.peer);
    auto app = install.start();
    ASSERT_FALSE(wait_for_window(app->pid(), 30s).empty()) << read_file(install.dir / "output.log");
    // A message from someone new: the store saves it at once, the learned profile name
    // waits two seconds in the settings' debounce.
    auto msg = lumorel::test::server_text_message("5511933330001@c.us", "SIG1", std::time(nullptr), "oi", false,
                                                  {"Carla Sinal", 2, ""});
    // An emit that returns 0 reached no listener, so it is repeated until the channel is up, for
    // about ten seconds at most. The loop ends with the first delivery, so the message is not sent
    // twice.
    for (int i = 0; i < 100 && control.emit("received-message", {{"response", msg}}) == 0; ++i)
        std::this_thread::sleep_for(100ms);
    const fs::path data = install.dir / "data";
    bool stored = false;
    // Looks every 20 ms because the store has to be caught before the two-second settings debounce
    // runs out.
    for (int i = 0; i < 200 && !stored; ++i) {
        // The store may be missing or not yet readable while the program writes it; that counts as
        // not stored yet.
        try {
            stored = lumorel::test::stored_document(data).dump().find("SIG1") != std::string::npos;
        } catch (const std::exception&) {
        }
        if (!stored) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(stored);
    // Shows that the name is still waiting when the signal comes; otherwise finding it at the end
    // would prove nothing.
    ASSERT_EQ(read_file(data / "settings.json").find("Carla Sinal"), std::string::npos);
    // The server's stop takes long (its session close is not answered), and the program is
    // killed meanwhile, as a session manager does after its grace time: the saves came first.
    control.add_rule({{"method", "POST"}, {"op", "close-session"}, {"hang", true}});
    ::kill(app->pid(), SIGTERM);
    // No value means that the process still runs after 1.5 seconds, held by the unanswered session
    // close.
    EXPECT_FALSE(app->wait(1500ms).has_value()) << "the exit no longer waits for the server";
    app->kill_group(SIGKILL);
    // The negative signal number confirms that the program was killed and did not finish its exit.
    EXPECT_EQ(app->wait(20s), -SIGKILL);
    EXPECT_NE(read_file(data / "settings.json").find("Carla Sinal"), std::string::npos);
}

TEST(Program, StartThroughALinkOnTheSearchPathUsesTheInstallFolder) {
    Install install;
    fs::create_directories(install.dir / "bin");
    fs::create_symlink(install.dir / "lumorel", install.dir / "bin" / "lumorel");
    // Built directly, not through install.start(), so that the command is the link's own path.
    ChildProcess app({(install.dir / "bin" / "lumorel").string()}, install.env(), (install.dir / "output.log").string());
    ASSERT_FALSE(wait_for_window(app.pid(), 30s, "Connect WhatsApp to Lumorel").empty())
        << read_file(install.dir / "output.log") << install.boxes();
    ::kill(app.pid(), SIGTERM);
    EXPECT_EQ(app.wait(20s), 0);
    EXPECT_FALSE(fs::exists(install.dir / "crash.log"));
    // A logs folder beside the link would mean that the program took the link's folder for its
    // own.
    EXPECT_FALSE(fs::exists(install.dir / "bin" / "logs"));
    EXPECT_TRUE(fs::exists(install.dir / "logs" / "log.log"));
}
