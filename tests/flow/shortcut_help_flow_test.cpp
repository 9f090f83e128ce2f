// F1 in the built window: the shortcut list opens with its text focused, reads as four sections
// on the accessibility bus, and Escape closes it.
#include <gtest/gtest.h>

#include "a11y_bus.hpp"
#include "program_flow.hpp"
#include "program_install.hpp"

using namespace lumorel::test::program;
using lumorel::test::run_capture;
using pjson = nlohmann::json;

TEST(ShortcutHelpFlow, FOneListsTheShortcutsAndEscapeClosesTheList) {
    lumorel::test::A11yBus bus;
    Install install;
    install.pair();
    Started started = start_speaking(install, bus);
    ASSERT_FALSE(started.window.empty()) << read_file(install.dir / "output.log") << install.boxes();
    give_keyboard_to(started.window);

    press_keys(started.window, "F1", 800ms);
    // The list is a window of the same process, so it is looked up by the program's pid and its
    // title.
    std::string help = wait_for_window(started.app->pid(), 10s, "Keyboard shortcuts");
    ASSERT_FALSE(help.empty()) << install.boxes();
    give_keyboard_to(help);
    pjson shown;
    // The dump is taken anew until the text has arrived, as the window can be up before its
    // content is on the bus. A failed dump becomes an empty object, which counts as "not yet", and
    // `shown` keeps the last dump for the checks below.
    ASSERT_TRUE(eventually([&] {
        shown = lumorel::test::atspi_dump("Keyboard shortcuts").value_or(pjson::object());
        return !shown.value("field_texts", pjson::array()).empty();
    }));
    screenshot("shortcut_help.png");
    const std::string text = shown["field_texts"][0].get<std::string>();
    EXPECT_TRUE(text.starts_with("Navigation\nAlt+1: conversations\n")) << text;
    EXPECT_NE(text.find("\n\nIn a conversation\nAlt+2: go to the last message\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("\u2500"), std::string::npos) << "no box-drawing characters: " << text;
    EXPECT_TRUE(text.ends_with("Shift+Enter in the search field: previous result")) << text;
    // With no line break after the last entry, 45 breaks make 46 lines, headings and blank lines
    // included. A shortcut added to the list or taken from it changes this number.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 45) << text;
    // The text has the keyboard focus.
    const pjson fields = shown.value("text_fields", pjson::array());
    ASSERT_FALSE(fields.empty());
    EXPECT_TRUE(fields[0].value("focused", false)) << fields.dump();

    run_capture("xdotool key Escape");
    // An empty id is the success here: no such window turned up within the second given to each
    // try.
    EXPECT_TRUE(eventually([&] { return wait_for_window(started.app->pid(), 1s, "Keyboard shortcuts").empty(); }));
}
