// The first start's steps in the built program, answered from the keyboard: the language choice,
// the terms in the chosen language, and the autostart offer with the entry it keeps in line.
#include <gtest/gtest.h>

#include <csignal>

#include "program_flow.hpp"
#include "tray_host.hpp"

using namespace lumorel::test::program;
using lumorel::test::run_capture;

namespace {

// Reads the file anew on each call, so a check sees what the program has written by then, not what
// the test set in `install.settings`. An absent or half-written file makes the parse throw, which
// ends the test as failed.
nlohmann::ordered_json stored_settings(const Install& install) {
    return nlohmann::ordered_json::parse(read_file(install.dir / "data" / "settings.json"));
}

// Replaces the whole file, so pass a complete document, normally one read with `stored_settings`
// and then changed. It is used only between two runs, when no program holds the settings in
// memory. The temporary stream closes at the end of the statement, so the next start finds the
// full text.
void write_stored(const Install& install, const nlohmann::ordered_json& settings) {
    std::ofstream(install.dir / "data" / "settings.json") << settings.dump(4);
}

// Only builds the path. A test that puts an entry there must create the folders itself.
fs::path autostart_entry(const Install& install) { return install.dir / "config" / "autostart" / "lumorel.desktop"; }

}  // namespace

TEST(FirstRunFlow, EscapeOnTheLanguageChoiceEndsWithCodeZeroAndStoresNothing) {
    Install install;
    install.settings["general"]["language"] = "";
    install.settings["general"]["terms_alert_displayed"] = false;
    install.write_settings();
    // Taken after `write_settings`, so it is exactly what the program finds. Comparing the raw
    // text later also catches a rewrite that changes only the layout.
    const std::string before = read_file(install.dir / "data" / "settings.json");
    auto app = install.start();
    const std::string dialog = wait_for_window(app->pid(), 30s, "Selecionar um idioma | Lumorel");
    ASSERT_FALSE(dialog.empty()) << read_file(install.dir / "output.log");
    run_capture("xdotool windowfocus --sync " + dialog + " key Escape");
    // `wait` gives an optional code: a program still running after the limit fails this check just
    // as a nonzero code does.
    EXPECT_EQ(app->wait(20s), 0);
    EXPECT_EQ(read_file(install.dir / "data" / "settings.json"), before);
    EXPECT_TRUE(install.boxes().empty()) << install.boxes();
    EXPECT_FALSE(fs::exists(install.dir / "crash.log"));
}

TEST(FirstRunFlow, EnglishChosenTheTermsComeInEnglishAndDecliningEndsWithCodeZero) {
    lumorel::test::A11yBus bus;
    Install install;
    install.settings["general"]["language"] = "";
    install.settings["general"]["terms_alert_displayed"] = false;
    install.write_settings();
    auto app = install.start({}, bus.environment());
    const std::string dialog = wait_for_window(app->pid(), 30s, "Selecionar um idioma | Lumorel");
    ASSERT_FALSE(dialog.empty()) << read_file(install.dir / "output.log");
    // The choice has the focus: two down is English; Tab goes to OK, then Cancel.
    run_capture("xdotool windowfocus --sync " + dialog + " key Down Down Tab space");
    // Waiting for the English title already shows that the choice took effect within the same run,
    // without a restart.
    const std::string terms = wait_for_window(app->pid(), 20s, "Terms of use");
    ASSERT_FALSE(terms.empty()) << read_file(install.dir / "output.log");
    EXPECT_EQ(stored_settings(install)["general"]["language"], "en-US");
    // A dialog whose focused field holds the terms, so that a screen reader reads them first.
    run_capture("xdotool windowfocus --sync " + terms);
    // Kept outside the lambda so that the last dump serves the failure messages and the checks
    // after the wait.
    nlohmann::json shown;
    const auto terms_field_focused = [&] {
        // While the dialog cannot be dumped yet, an empty object stands in: it has no text fields,
        // so the poll simply goes on.
        shown = lumorel::test::atspi_dump("Terms of use").value_or(nlohmann::json::object());
        for (const auto& field : shown.value("text_fields", nlohmann::json::array()))
            if (field.value("name", "") == "Terms of use" && field.value("focused", false)) return true;
        return false;
    };
    EXPECT_TRUE(eventually(terms_field_focused, 20s)) << shown.dump(1);
    EXPECT_EQ(shown.value("role", ""), "dialog");
    // An assertion, not an expectation, because the next check indexes the first element.
    ASSERT_EQ(shown.value("field_texts", nlohmann::json::array()).size(), 1u) << shown.dump(1);
    EXPECT_TRUE(shown["field_texts"][0].get<std::string>().starts_with("Lumorel is an independent program"));
    run_capture("xdotool windowfocus --sync " + terms + " key Escape");
    EXPECT_EQ(app->wait(20s), 0);
    // Declined: asked again next time.
    EXPECT_EQ(stored_settings(install)["general"]["terms_alert_displayed"], false);
}

// Three starts share one install: in the background without a token, then with the window and the
// answer No, then with the window again. Each builds on the settings the one before left on disk.
TEST(FirstRunFlow, NoToAutostartStoresFalseAndTheNextStartRemovesAStrayEntry) {
    Install install;
    install.pair();
    install.settings["general"]["first_run"] = true;
    // Set aside before it is blanked, because the later starts need it again to reach the main
    // window.
    const std::string token = install.settings["privateinfo"]["WA_token"];
    install.settings["privateinfo"]["WA_token"] = "";
    install.write_settings();
    // An output stream does not create missing folders; without this the stray entry would
    // silently not be written.
    fs::create_directories(autostart_entry(install).parent_path());
    std::ofstream(autostart_entry(install)) << "[Desktop Entry]\nType=Application\nName=Lumorel\nExec=/elsewhere\n";

    // A background start before any offer leaves the entry alone (it ends for want of a token).
    EXPECT_EQ(install.start({"--background"})->wait(60s), 0) << read_file(install.dir / "output.log");
    EXPECT_TRUE(fs::exists(autostart_entry(install)));
    // The default is the opposite of the expected value, so a missing key fails too. The checks of
    // stored flags below do the same.
    EXPECT_EQ(stored_settings(install)["general"].value("first_run", false), true);

    // The interactive start asks once; No.
    auto settings = stored_settings(install);
    // Only the token is changed in what the background start left on disk. Writing
    // `install.settings` instead would undo anything that run had stored.
    settings["privateinfo"]["WA_token"] = token;
    write_stored(install, settings);
    {
        auto app = install.start({}, {{"LUMOREL_TEST_BOX_ANSWER", "no"}});
        const std::string window = wait_for_window(app->pid(), 60s);
        ASSERT_FALSE(window.empty()) << read_file(install.dir / "output.log") << install.boxes();
        EXPECT_NE(install.boxes().find("[Start with the system]"), std::string::npos) << install.boxes();
        // `auto` makes a copy here, so the value outlives the temporary document it is taken from.
        const auto general = stored_settings(install)["general"];
        EXPECT_EQ(general.value("first_run", true), false);
        EXPECT_EQ(general.value("autostart", true), false);
        app->kill_group(SIGTERM);
        // The next start must wait for this one to end, or two programs would share the same data
        // folder.
        EXPECT_EQ(app->wait(20s), 0);
    }
    // Asked once only.
    {
        auto app = install.start({}, {{"LUMOREL_TEST_BOX_ANSWER", "no"}});
        ASSERT_FALSE(wait_for_window(app->pid(), 60s).empty()) << read_file(install.dir / "output.log");
        EXPECT_FALSE(fs::exists(autostart_entry(install))) << "the entry is brought in line with the setting";
        app->kill_group(SIGTERM);
        EXPECT_EQ(app->wait(20s), 0);
    }
    // Counted over the whole test: a second offer at the last start would give 2.
    std::size_t asked = 0;
    const std::string boxes = install.boxes();
    for (auto at = boxes.find("[Start with the system]"); at != std::string::npos;
         at = boxes.find("[Start with the system]", at + 1))
        ++asked;
    EXPECT_EQ(asked, 1u) << boxes;
}

TEST(FirstRunFlow, TheKeyOfferedOnTheFirstStartIsStoredAndBringsTheHiddenWindowBack) {
    // Declared before the program starts, so the notification area is already there for its icon,
    // and it is destroyed after the program.
    lumorel::test::TrayHost area;
    Install install;
    install.pair();
    install.settings["general"]["hotkey_first_run_asked"] = false;
    install.write_settings();
    auto app = install.start();
    const std::string offer = wait_for_window(app->pid(), 60s, "Key to bring back the window");
    ASSERT_FALSE(offer.empty()) << read_file(install.dir / "output.log") << install.boxes();
    // Read while the offer is still open and unanswered.
    EXPECT_EQ(stored_settings(install)["general"].value("hotkey_first_run_asked", false), true)
        << "asked once, even when the program ends meanwhile";
    // The field has the focus; Tab goes on to OK.
    run_capture("xdotool windowfocus --sync " + offer + " key ctrl+alt+k Tab space");
    ASSERT_FALSE(wait_for_window(app->pid(), 60s, "Lumorel").empty())
        << read_file(install.dir / "output.log") << install.boxes();
    // Ordered JSON compares objects with their key order, so `vk` has to be stored before `mod`.
    EXPECT_EQ(stored_settings(install)["general"]["global_hotkey"], (nlohmann::ordered_json{{"vk", 75}, {"mod", 3}}));
    EXPECT_NE(install.boxes().find("Ctrl+Alt+K"), std::string::npos) << install.boxes();
    // The field said what it recorded.
    EXPECT_TRUE(eventually([&] {
        // The line break in the search makes the combination the end of a spoken line, not the
        // start of a longer one.
        return read_file(install.dir / "speech.log").find("Ctrl+Alt+K\n") != std::string::npos;
    })) << read_file(install.dir / "speech.log");

    // The icon has to be docked before the window is closed, since the test expects closing to
    // hide the window there.
    ASSERT_TRUE(eventually([&] { return lumorel::test::docked_windows(app->pid()).size() == 1; }, 20s));
    // The docked icon is a "Lumorel" window too: closing that one would leave the main window shown.
    const std::string window = lumorel::test::main_window_of(app->pid());
    ASSERT_FALSE(window.empty());
    lumorel::test::close_window(window);
    ASSERT_TRUE(eventually([&] { return !window_viewable(window); })) << "still shown";
    // Sent without `--window`, so it goes through the X server like a real key press and can reach
    // a global key grab. An event sent to one window would not.
    run_capture("xdotool key ctrl+alt+k");
    EXPECT_TRUE(eventually([&] { return window_viewable(window); })) << "the key did not bring the window back";
    app->kill_group(SIGTERM);
    EXPECT_EQ(app->wait(20s), 0);
}

TEST(FirstRunFlow, YesToAutostartWritesTheEntryOrTellsWhyNot) {
    struct Case {
        bool config_writable;
        bool stored;
        // The box's title in brackets, then the start of its text.
        const char* box;
    };
    for (const Case& c : {Case{true, true, "[Done]\nLumorel will start in the background when you log in."},
                          Case{false, false, "[Lumorel Error]\nLumorel could not be set to start when you log in.\n\n"}}) {
        // A new install for each case, so the first case's entry and settings cannot satisfy the
        // second.
        Install install;
        install.pair();
        install.settings["general"]["first_run"] = true;
        install.write_settings();
        // A file where the configuration folder should be: nothing can be written under it.
        if (!c.config_writable) std::ofstream(install.dir / "config") << "not a folder";
        auto app = install.start({}, {{"LUMOREL_TEST_BOX_ANSWER", "yes,ok"}});
        ASSERT_FALSE(wait_for_window(app->pid(), 60s).empty()) << read_file(install.dir / "output.log") << install.boxes();
        // The default is the opposite of each case's value: with `stored` true a missing key reads
        // as false and fails, and the other way round. A Yes that could not be carried out must be
        // stored as false.
        EXPECT_EQ(stored_settings(install)["general"].value("autostart", !c.stored), c.stored);
        // In the second case `config` is a plain file, so nothing can exist below it and this
        // gives false without an error.
        EXPECT_EQ(fs::exists(autostart_entry(install)), c.stored);
        if (c.stored) {
            EXPECT_NE(read_file(autostart_entry(install)).find("--background"), std::string::npos);
        }
        // The error text is matched only up to its blank line; what follows may differ between
        // systems.
        EXPECT_NE(install.boxes().find(c.box), std::string::npos) << install.boxes();
        app->kill_group(SIGTERM);
        EXPECT_EQ(app->wait(20s), 0);
    }
}
