// Ctrl+comma in the built window: the settings dialog, driven from the keyboard. Spanish applied
// re-labels the window at once; the global key removed in its field and confirmed is let go, so
// it no longer brings the window back.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <sstream>

#include "a11y_bus.hpp"
#include "flow_helpers.hpp"
#include "platform/global_hotkey.hpp"
#include "program_flow.hpp"
#include "program_install.hpp"
#include "server_messages.hpp"
#include "tray_host.hpp"

using namespace lumorel::test::program;
using lumorel::test::kAna;
using lumorel::test::kBia;
using lumorel::test::run_capture;
using pjson = nlohmann::json;

namespace {

void activate(const std::string& window) {
    give_keyboard_to(window);
}

// The name of the focused button or field of the window named `title`.
std::string focused_in(const std::string& title) {
    const pjson shown = lumorel::test::atspi_dump(title).value_or(pjson::object());
    for (const char* kind : {"buttons", "text_fields"})
        for (const auto& item : shown.value(kind, pjson::array()))
            if (item.value("focused", false)) return item.value("name", "");
    return {};
}

// The program's windows with their names and whether they are mapped, then the active and the focused window.
std::string windows_of(const Started& started) {
    return run_capture("for w in $(xdotool search --pid " + std::to_string(started.app->pid()) +
                       " --name . 2>/dev/null); do echo $w \"$(xdotool getwindowname $w)\" $(xwininfo -id $w | grep Map); done; xdotool getactivewindow getwindowname; xdotool getwindowfocus getwindowname");
}


// Ctrl+comma on the main window until the dialog shows (a press while the window is still
// settling can be lost); the dialog's X window id.
std::string open_settings(const Started& started, const std::string& window) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        activate(window);
        press_keys(window, "ctrl+comma", 800ms);
        const std::string dialog = wait_for_window(started.app->pid(), 5s, "Settings");
        if (!dialog.empty()) return dialog;
    }
    return {};
}

// Tab until `name` has the focus in the window named `title`.
bool tab_to(const std::string& title, const std::string& name, int limit = 14) {
    for (int i = 0; i < limit; ++i) {
        run_capture("xdotool key Tab");
        if (eventually([&] { return focused_in(title) == name; }, 700ms)) return true;
    }
    return false;
}

// Whether a list of the main window has a row that begins with `text`.
bool has_row_starting(const std::string& text) {
    for (const auto& list : dump().value("lists", pjson::array()))
        for (const auto& row : list.value("rows", pjson::array()))
            if (row.is_string() && row.get<std::string>().starts_with(text)) return true;
    return false;
}

}  // namespace

// The row of the chat list that begins with `name` ("" when there is none).
std::string chat_row(const std::string& name) {
    for (const auto& list : dump().value("lists", pjson::array()))
        if (list.value("name", "") == "Chats" || list.value("name", "") == "Conversaciones")
            for (const auto& row : list.value("rows", pjson::array()))
                if (row.is_string() && row.get<std::string>().starts_with(name)) return row.get<std::string>();
    return {};
}

TEST(SettingsFlow, SpanishAppliedRelabelsTheWindowAndItsRowsAndARemovedKeyIsLetGo) {
    lumorel::test::TrayHost area;
    lumorel::test::A11yBus bus;
    Install install;
    install.pair();
    install.settings["general"]["global_hotkey"] = {{"vk", 75}, {"mod", 3}};
    install.write_settings();
    // Bia's chat is muted until unmuted; Ana wrote twelve messages not read.
    lumorel::test::PeerControl control(*install.peer);
    const std::int64_t base = std::time(nullptr) - 3600;
    control.seed(
        {{"chats", pjson::array({{{"id", {{"_serialized", kAna}}}, {"name", "Ana"}, {"unreadCount", 12}, {"t", base + 200}},
                                 {{"id", {{"_serialized", kBia}}}, {"name", "Bia"}, {"t", base + 100}, {"muteExpiration", -1}}})},
         {"contacts", pjson::array({{{"id", {{"_serialized", kAna}}}, {"name", "Ana"}, {"isMyContact", true}},
                                    {{"id", {{"_serialized", kBia}}}, {"name", "Bia"}, {"isMyContact", true}}})},
         {"messages",
          {{kAna, pjson::array({lumorel::test::server_text_message(kAna, "A1", base + 200, "oi", false, {"Ana", 0, ""})})},
           {kBia, pjson::array({lumorel::test::server_text_message(kBia, "B1", base + 100, "olá", false, {"Bia", 0, ""})})}}}});
    Started started = start_speaking(install, bus);
    ASSERT_FALSE(started.window.empty()) << read_file(install.dir / "output.log") << install.boxes();
    const std::string window = main_window_of(started);
    ASSERT_FALSE(window.empty()) << windows_of(started);
    ASSERT_TRUE(eventually([&] { return has_row_starting("Archived chats"); })) << dump().dump(1);
    ASSERT_TRUE(eventually([&] { return chat_row("Ana").starts_with("Ana 12 unread messages"); })) << dump().dump(1);
    EXPECT_TRUE(eventually([&] { return chat_row("Bia").ends_with(", muted"); })) << chat_row("Bia");
    EXPECT_FALSE(chat_row("Ana").ends_with(", muted")) << chat_row("Ana");
    activate(window);

    const std::string dialog = open_settings(started, window);
    ASSERT_FALSE(dialog.empty()) << install.boxes() << windows_of(started);
    activate(dialog);
    // The language choice has the focus: End picks the last language, Spanish.
    run_capture("xdotool key End");
    // Past the five boxes to the key's field, which Delete empties.
    for (int i = 0; i < 6; ++i) run_capture("xdotool key Tab");
    ASSERT_TRUE(eventually([&] { return focused_in("Settings") == "Key to bring back the window"; }, 5s))
        << lumorel::test::atspi_dump("Settings").value_or(pjson::object()).dump(1);
    run_capture("xdotool key Delete");
    EXPECT_TRUE(eventually(
        [&] { return read_file(install.dir / "speech.log").find("No combination\n") != std::string::npos; }, 5s))
        << read_file(install.dir / "speech.log");
    ASSERT_TRUE(tab_to("Settings", "Apply")) << lumorel::test::atspi_dump("Settings").value_or(pjson::object()).dump(1);
    run_capture("xdotool key space");

    // The window speaks Spanish at once; the dialog stays open, re-labelled.
    EXPECT_TRUE(eventually([&] { return has_row_starting("Chats archivados"); })) << dump().dump(1);
    // The chat rows too, without a rebuild of their own.
    EXPECT_TRUE(chat_row("Ana").starts_with("Ana 12 mensajes no leídos")) << chat_row("Ana");
    EXPECT_TRUE(chat_row("Bia").ends_with(", silenciado")) << chat_row("Bia");
    EXPECT_FALSE(wait_for_window(started.app->pid(), 5s, "Configuración").empty());
    run_capture("mkdir -p " + std::string(LUMOREL_BINARY_DIR) + "/test-artifacts; import -window root " +
                std::string(LUMOREL_BINARY_DIR) + "/test-artifacts/settings_spanish.png");
    const pjson stored = pjson::parse(read_file(install.dir / "data" / "settings.json"));
    EXPECT_EQ(stored["general"]["language"], "es-ES");
    EXPECT_FALSE(stored["general"].contains("global_hotkey")) << stored["general"].dump();
    EXPECT_TRUE(install.boxes().empty()) << install.boxes();

    // Escape closes it.
    run_capture("xdotool key Escape");
    EXPECT_TRUE(eventually([&] { return wait_for_window(started.app->pid(), 1s, "Configuración").empty(); }));

    // The program let the key go: another client can take it, and it no longer brings the window.
    std::string failure;
    {
        auto taken = lumorel::platform::register_global_hotkey(75, 3, [] {}, failure);
        EXPECT_TRUE(taken) << failure;
    }
    ASSERT_TRUE(eventually([&] { return lumorel::test::docked_windows(started.app->pid()).size() == 1; }, 20s));
    lumorel::test::close_window(window);
    ASSERT_TRUE(eventually([&] { return !window_viewable(window); })) << "still shown";
    run_capture("xdotool key ctrl+alt+k");
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(window_viewable(window)) << "the removed key brought the window back";
}

TEST(SettingsFlow, TheIconTurnedOffGoesAtOnceAndClosingTheWindowThenEndsTheProgram) {
    lumorel::test::TrayHost area;
    lumorel::test::A11yBus bus;
    Install install;
    install.pair();
    Started started = start_speaking(install, bus);
    ASSERT_FALSE(started.window.empty()) << read_file(install.dir / "output.log") << install.boxes();
    const std::string window = main_window_of(started);
    ASSERT_FALSE(window.empty()) << windows_of(started);
    ASSERT_TRUE(eventually([&] { return lumorel::test::docked_windows(started.app->pid()).size() == 1; }, 20s));
    activate(window);

    const std::string dialog = open_settings(started, window);
    ASSERT_FALSE(dialog.empty()) << install.boxes() << windows_of(started);
    activate(dialog);
    ASSERT_TRUE(tab_to("Settings", "Show the icon in the notification area"))
        << lumorel::test::atspi_dump("Settings").value_or(pjson::object()).dump(1);
    run_capture("xdotool key space");
    ASSERT_TRUE(tab_to("Settings", "OK")) << lumorel::test::atspi_dump("Settings").value_or(pjson::object()).dump(1);
    run_capture("xdotool key space");
    EXPECT_TRUE(eventually([&] { return wait_for_window(started.app->pid(), 1s, "Settings").empty(); }));
    EXPECT_TRUE(eventually([&] { return lumorel::test::docked_windows(started.app->pid()).empty(); }))
        << "the icon stayed";
    const pjson stored = pjson::parse(read_file(install.dir / "data" / "settings.json"));
    EXPECT_EQ(stored["general"]["show_tray_icon"], false);
    EXPECT_EQ(stored["general"]["sounds_enabled"], true) << "written as shown";

    lumorel::test::close_window(window);
    const auto code = started.app->wait(20s);
    ASSERT_TRUE(code.has_value()) << "closing the window did not end the program";
    EXPECT_EQ(*code, 0);
}
