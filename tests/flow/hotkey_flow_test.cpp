// The stored global key in the built window: with the window hidden in the notification area the
// key brings it back; a key another program holds is one line in the output and nothing else.
#include <gtest/gtest.h>

#include "a11y_bus.hpp"
#include "flow_helpers.hpp"
#include "platform/global_hotkey.hpp"
#include "program_flow.hpp"
#include "tray_host.hpp"

using namespace lumorel::test::program;
using lumorel::test::count_of;
using lumorel::test::run_capture;

namespace {

const nlohmann::json kCtrlAltK = {{"vk", 75}, {"mod", 3}};
const std::string kRefused = "[HotkeyManager] RegisterHotKey failed: the combination is held by another program";

}  // namespace

TEST(HotkeyFlow, TheKeyBringsTheHiddenWindowBack) {
    lumorel::test::TrayHost area;
    lumorel::test::A11yBus bus;
    Install install;
    install.pair();
    install.settings["general"]["global_hotkey"] = kCtrlAltK;
    install.write_settings();
    Started started = start_speaking(install, bus);
    ASSERT_FALSE(started.window.empty()) << read_file(install.dir / "output.log") << install.boxes();
    ASSERT_TRUE(eventually([&] { return lumorel::test::docked_windows(started.app->pid()).size() == 1; }, 20s));
    // The docked icon is a "Lumorel" window too.
    started.window = main_window_of(started);
    ASSERT_FALSE(started.window.empty());

    lumorel::test::close_window(started.window);
    ASSERT_TRUE(eventually([&] { return !window_viewable(started.window); })) << "still shown";
    EXPECT_FALSE(started.app->wait(500ms).has_value()) << "closing ended the program";

    run_capture("xdotool key ctrl+alt+k");
    EXPECT_TRUE(eventually([&] { return window_viewable(started.window); })) << "the key did not bring the window back";
    EXPECT_EQ(count_of(read_file(install.dir / "data" / "log" / "stdout.log"), "[HotkeyManager]"), 0u)
        << read_file(install.dir / "data" / "log" / "stdout.log");
}

TEST(HotkeyFlow, AKeyAnotherProgramHoldsIsOneLineAndTheProgramGoesOn) {
    std::string failure;
    auto held = lumorel::platform::register_global_hotkey(75, 3, [] {}, failure);
    ASSERT_TRUE(held) << failure;
    lumorel::test::A11yBus bus;
    Install install;
    install.pair();
    install.settings["general"]["global_hotkey"] = kCtrlAltK;
    install.write_settings();
    Started started = start_speaking(install, bus);
    ASSERT_FALSE(started.window.empty()) << read_file(install.dir / "output.log") << install.boxes();
    // The program's standard output goes to its log folder.
    const fs::path out = install.dir / "data" / "log" / "stdout.log";
    EXPECT_TRUE(eventually([&] { return count_of(read_file(out), kRefused) == 1; })) << read_file(out);
    EXPECT_TRUE(install.boxes().empty()) << install.boxes();
    EXPECT_FALSE(started.app->wait(500ms).has_value());
}
