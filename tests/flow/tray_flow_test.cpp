// The whole program with a notification area on the test display (trayer) and without one,
// against the test peer: closing the window hides it in the area, the icon brings it back, its
// menu switches offline mode and ends the program, and the area's host may end and come back as
// it likes; without the area closing ends it.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <thread>

#include "a11y_bus.hpp"
#include "flow_helpers.hpp"
#include "program_install.hpp"
#include "server_messages.hpp"
#include "tray_host.hpp"

using namespace lumorel::test::program;
using lumorel::test::comes_true;
using lumorel::test::count_of;
using lumorel::test::kAna;
using lumorel::test::run_capture;
using pjson = nlohmann::json;

namespace {

const std::string kNoArea = "The desktop has no notification area";

// A paired install whose one chat has unread messages.
void seed(Install& install) {
    install.pair();
    lumorel::test::PeerControl control(*install.peer);
    const std::int64_t base = std::time(nullptr) - 3600;
    control.seed({{"chats", pjson::array({{{"id", {{"_serialized", kAna}}}, {"name", "Ana"}, {"unreadCount", 2}, {"t", base}}})},
                  {"contacts", pjson::array({{{"id", {{"_serialized", kAna}}}, {"name", "Ana"}, {"isMyContact", true}}})}});
}

// The one icon of `pid` in the area once the host has placed it (the same window for half a
// second: on a change of its tooltip it is removed and added again); empty when none comes.
std::vector<lumorel::test::DockedWindow> placed_icon(pid_t pid) {
    std::vector<lumorel::test::DockedWindow> icon;
    auto steady_since = std::chrono::steady_clock::now();
    std::string seen;
    const bool placed = comes_true([&] {
        icon = lumorel::test::docked_windows(pid);
        const std::string now = icon.size() == 1 ? icon[0].id : "";
        if (now != seen) {
            seen = now;
            steady_since = std::chrono::steady_clock::now();
        }
        return !now.empty() && std::chrono::steady_clock::now() - steady_since >= 500ms;
    });
    return placed ? icon : std::vector<lumorel::test::DockedWindow>{};
}

}  // namespace

TEST(TrayFlow, ClosingHidesInTheAreaTheIconBringsItBackAndItsMenuEndsTheProgram) {
    lumorel::test::TrayHost area;
    lumorel::test::A11yBus bus;
    Install install;
    seed(install);
    auto env = bus.environment();
    env["LUMOREL_SPEECH_LOG"] = (install.dir / "speech.log").string();
    auto app = install.start({}, env);
    std::string window = wait_for_window(app->pid(), 60s);
    ASSERT_FALSE(window.empty()) << read_file(install.dir / "output.log") << install.boxes();
    std::vector<lumorel::test::DockedWindow> icon;
    ASSERT_TRUE(comes_true([&] { return (icon = lumorel::test::docked_windows(app->pid())).size() == 1; }))
        << "the icon did not dock";
    // The docked icon is a "Lumorel" window too.
    window = lumorel::test::main_window_of(app->pid());
    ASSERT_FALSE(window.empty());
    // The first synchronisation over, the event link is up.
    ASSERT_TRUE(comes_true([&] {
        return read_file(install.dir / "speech.log").find("Synchronization complete") != std::string::npos;
    }, 60s)) << read_file(install.dir / "speech.log");

    // Closed: hidden, still running, the icon in the area.
    lumorel::test::close_window(window);
    ASSERT_TRUE(comes_true([&] { return !window_viewable(window); })) << "the window is still shown";
    EXPECT_FALSE(app->wait(500ms).has_value()) << "closing ended the program";
    icon = placed_icon(app->pid());
    ASSERT_EQ(icon.size(), 1u) << "the icon left the area";

    // A click on the icon brings it back.
    run_capture("xdotool " + icon[0].pointer_on() + " click 1");
    ASSERT_TRUE(comes_true([&] { return window_viewable(window); })) << "the icon did not bring the window back";

    // Closed again; the menu switches offline mode on, then ends the program.
    lumorel::test::close_window(window);
    ASSERT_TRUE(comes_true([&] { return !window_viewable(window); }));
    icon = placed_icon(app->pid());
    ASSERT_EQ(icon.size(), 1u);
    auto open_menu = [&] {
        run_capture("xdotool " + icon[0].pointer_on() + " click 3");
        return lumorel::test::atspi_menu("Lumorel").value_or(pjson());
    };
    auto offline_item = [](const pjson& menu) { return menu.is_array() && menu.size() == 4 ? menu[1] : pjson(); };
    pjson menu = open_menu();
    EXPECT_EQ(offline_item(menu), pjson({{"role", "check menu item"}, {"name", "Offline mode"}, {"checked", false}}))
        << menu.dump();
    run_capture("xdotool key Down Down Return");
    EXPECT_TRUE(comes_true([&] { return read_file(install.dir / "speech.log").find("Offline mode on") != std::string::npos; }))
        << read_file(install.dir / "speech.log");
    // The icon is placed again after the change of its tooltip.
    icon = placed_icon(app->pid());
    ASSERT_EQ(icon.size(), 1u) << "the icon left the area";
    menu = open_menu();
    EXPECT_EQ(offline_item(menu), pjson({{"role", "check menu item"}, {"name", "Offline mode"}, {"checked", true}}))
        << menu.dump();
    EXPECT_EQ(menu.size() == 4 ? menu[3].value("name", "") : "", "Exit");
    run_capture("xdotool key Up Return");
    auto code = app->wait(20s);
    ASSERT_TRUE(code.has_value()) << "the menu's exit did not end the program";
    EXPECT_EQ(*code, 0);
    EXPECT_TRUE(lumorel::test::docked_windows(app->pid()).empty());
    EXPECT_TRUE(fs::exists(install.dir / "data" / "messages.dat"));
    EXPECT_EQ(count_of(read_file(install.dir / "logs" / "log.log"), kNoArea), 0u);
}

// The area's host ends, taking the docked icon's window with it, and comes back, again and
// again while messages from the peer keep changing the tooltip (each change removes the icon and
// adds it anew): the program stays, its icon docks in the new areas and still brings the window
// back.
TEST(TrayFlow, TheAreaRestartedWhileMessagesChangeTheTooltipDoesNotEndTheProgram) {
    auto area = std::make_unique<lumorel::test::TrayHost>();
    Install install;
    seed(install);
    auto app = install.start();
    std::string window = wait_for_window(app->pid(), 60s);
    ASSERT_FALSE(window.empty()) << read_file(install.dir / "output.log") << install.boxes();
    ASSERT_TRUE(comes_true([&] { return lumorel::test::docked_windows(app->pid()).size() == 1; }))
        << "the icon did not dock";
    window = lumorel::test::main_window_of(app->pid());
    ASSERT_FALSE(window.empty());
    lumorel::test::PeerControl control(*install.peer);
    // The event link is up once the peer has a socket to send to.
    ASSERT_TRUE(comes_true([&] { return control.emit("noop", pjson::object()) > 0; }, 60s));
    // Hidden in the area, where every message changes the tooltip. The pointer is off the area:
    // the toolkit's look for a tooltip under it walks the windows there, and that walk of the
    // toolkit's frees twice when one of them goes during it.
    run_capture("xdotool mousemove 600 600");
    lumorel::test::close_window(window);
    ASSERT_TRUE(comes_true([&] { return !window_viewable(window); }));

    std::atomic<bool> restarting{true};
    std::thread peer([&] {
        lumorel::test::PeerControl live(*install.peer);
        for (int n = 1; restarting; ++n)
            live.emit("received-message",
                      {{"response", lumorel::test::server_text_message(kAna, "R" + std::to_string(n), std::time(nullptr),
                                                                      "mensagem " + std::to_string(n))}});
    });
    const auto ended = [&] { return app->wait(0ms).has_value(); };
    constexpr int kRounds = 10;
    int round = 0;
    for (; round < kRounds && !ended(); ++round) {
        // The host takes the docked icon's window down as it ends.
        for (const auto& docked : lumorel::test::docked_windows(app->pid())) lumorel::test::destroy_window(docked.id);
        area.reset();
        area = std::make_unique<lumorel::test::TrayHost>();
        // Every other round the icon docks before the host ends again.
        if (round % 2 == 1) {
            EXPECT_TRUE(comes_true([&] { return ended() || !lumorel::test::docked_windows(app->pid()).empty(); }))
                << "round " << round << ": the icon did not dock in the new area";
        }
    }
    restarting = false;
    peer.join();
    const auto code = app->wait(0ms);
    ASSERT_FALSE(code.has_value()) << "the program ended with " << code.value_or(0) << " in round " << round << "\n"
                                   << read_file(install.dir / "output.log");

    const auto icon = placed_icon(app->pid());
    ASSERT_EQ(icon.size(), 1u) << "the icon did not dock in the last area";
    run_capture("xdotool " + icon[0].pointer_on() + " click 1");
    ASSERT_TRUE(comes_true([&] { return window_viewable(window); })) << "the icon did not bring the window back";
    run_capture("xdotool windowfocus --sync " + window + " key --clearmodifiers ctrl+alt+shift+q");
    EXPECT_EQ(app->wait(20s), 0);
}

TEST(TrayFlow, WithoutTheAreaOrWithTheSettingOffClosingEndsTheProgram) {
    for (bool area_present : {false, true}) {
        SCOPED_TRACE(area_present ? "setting off" : "no area");
        std::unique_ptr<lumorel::test::TrayHost> area;
        if (area_present) area = std::make_unique<lumorel::test::TrayHost>();
        Install install;
        seed(install);
        if (area_present) {
            install.settings["general"]["show_tray_icon"] = false;
            install.write_settings();
        }
        auto app = install.start();
        const std::string window = wait_for_window(app->pid(), 60s);
        ASSERT_FALSE(window.empty()) << read_file(install.dir / "output.log") << install.boxes();
        std::this_thread::sleep_for(1s);
        EXPECT_TRUE(lumorel::test::docked_windows(app->pid()).empty());
        lumorel::test::close_window(window);
        auto code = app->wait(20s);
        ASSERT_TRUE(code.has_value()) << "closing did not end the program";
        EXPECT_EQ(*code, 0);
        // Told once in the log when there is no area; nothing when the setting is off.
        EXPECT_EQ(count_of(read_file(install.dir / "logs" / "log.log"), kNoArea), area_present ? 0u : 1u);
    }
}
