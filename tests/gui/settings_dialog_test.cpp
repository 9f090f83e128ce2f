// The settings dialog under the test display: its number fields refuse what is not a page size or
// a port and apply nothing then; OK and Apply store and apply every value at once; a new port
// waits for the next start; Apply re-labels the dialog in the new language; over the accessibility
// bus each control of each page is read with its own label, and in its own group, no text twice,
// in both languages, and each focus move is told once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/notebook.h>
#include <wx/radiobut.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/uiaction.h>

#include "core/app_paths.hpp"
#include "core/settings.hpp"
#include "failure_log.hpp"
#include "ui/dialogs/settings_dialog.hpp"
#include "ui/widgets/hotkey_capture.hpp"
#include "wx_environment.hpp"

using namespace lumorel;
using namespace lumorel::ui;
namespace fs = std::filesystem;

namespace {

fs::path scratch() { return fs::temp_directory_path() / ("lumorel-settings-dialog-" + std::to_string(::getpid())); }
fs::path box_log() { return scratch() / "boxes.log"; }

class Environment : public ::testing::Environment {
public:
    void SetUp() override {
        fs::create_directories(scratch());
        setenv("LUMOREL_TEST_BOX_LOG", box_log().c_str(), 1);
        set_install_dir_override(scratch());
        lumorel::test::start_wx("settings_dialog_test", true);
    }
    void TearDown() override {
        lumorel::test::stop_wx();
        fs::remove_all(scratch());
    }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

std::string boxes() {
    std::ifstream in(box_log());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Texts carry the stored language, so a re-label shows.
class FakeHost final : public SettingsHost {
public:
    FakeHost() : store(failures, std::chrono::milliseconds(10)) {
        fs::create_directories(scratch() / "data");
        std::ofstream(SettingsStore::file_path()) << R"({"general": {"language": "pt-BR"}})";
        EXPECT_TRUE(store.load_settings());
    }
    std::string t(std::string_view key) const override { return language + ":" + std::string(key); }
    SettingsStore& settings() override { return store; }
    std::string error_title() const override { return "error-title"; }
    int port_in_use() const override { return 6300; }
    bool autostart_enabled() const override { return autostart; }
    void apply_autostart(bool enable) override {
        calls.push_back(std::string("autostart ") + (enable ? "on" : "off"));
        autostart = enable;
    }
    void apply_tray_icon() override { calls.push_back("tray"); }
    void apply_playback_speed() override { calls.push_back("speed"); }
    void set_global_hotkey(int vk, int mod) override {
        calls.push_back("hotkey " + std::to_string(vk) + " " + std::to_string(mod));
    }
    void apply_language() override {
        language = store.language();
        calls.push_back("language");
    }
    void say(const std::string& text) override { said.push_back(text); }

    test::FailureLog failures;
    SettingsStore store;
    std::string language = "pt-BR";
    bool autostart = false;
    std::vector<std::string> calls;
    std::vector<std::string> said;
};

TEST(SettingsDialog, NumberFieldsRefuseWhatIsNotAPageSizeOrAPortAndNothingIsApplied) {
    struct Case {
        const char* page_size;
        const char* port;
        const char* refusal;  // null: accepted
    };
    const Case cases[] = {
        {"0", "6300", "invalid_messages_page_size"},
        {"abc", "6300", "invalid_messages_page_size"},
        {"", "6300", "invalid_messages_page_size"},
        {"99999999999999999999", "6300", "invalid_messages_page_size"},
        {"50", "0", "invalid_port"},
        {"50", "abc", "invalid_port"},
        {"50", "", "invalid_port"},
        {"50", "1023", "invalid_port"},
        {"50", "65536", "invalid_port"},
        {"50", "99999999999999999999", "invalid_port"},
        {"50", "1024", nullptr},
        {"50", "65535", nullptr},
        {" 1 ", "6300", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.page_size) + " / " + c.port);
        fs::remove(box_log());
        FakeHost host;
        SettingsDialog dialog(nullptr, host);
        dialog.Show();
        dialog.language_choice()->SetSelection(3);  // es-ES
        dialog.page_size_field()->ChangeValue(c.page_size);
        dialog.port_field()->ChangeValue(c.port);
        dialog.on_apply();
        if (c.refusal) {
            EXPECT_NE(boxes().find(std::string("pt-BR:") + c.refusal), std::string::npos) << boxes();
            EXPECT_NE(boxes().find("error-title"), std::string::npos) << boxes();
            wxTextCtrl* field = std::string(c.refusal) == "invalid_port" ? dialog.port_field() : dialog.page_size_field();
            EXPECT_EQ(wxWindow::FindFocus(), field);
            EXPECT_EQ(host.store.language(), "pt-BR") << "not even the language";
            EXPECT_FALSE(host.store.contains("user_interface", "messages_page_size"));
            EXPECT_FALSE(host.store.contains("connection", "wpp_port"));
            EXPECT_TRUE(host.calls.empty());
        } else {
            EXPECT_EQ(boxes().find("invalid_"), std::string::npos) << boxes();
            EXPECT_EQ(host.store.language(), "es-ES");
            EXPECT_EQ(host.store.get("user_interface", "messages_page_size", 0),
                      std::stoi(std::string(c.page_size)));
            EXPECT_EQ(host.store.get("connection", "wpp_port", 0), std::stoi(std::string(c.port)));
        }
        dialog.Destroy();
    }
}

TEST(SettingsDialog, ApplyStoresEveryValueKeepsThePortInUseAndRelabels) {
    fs::remove(box_log());
    FakeHost host;
    host.store.set("general", "global_hotkey", SettingsStore::Json{{"vk", 75}, {"mod", 3}});
    host.store.set("audio_playback", "audio_default_speed", 1.5);
    SettingsDialog dialog(nullptr, host);
    dialog.Show();
    EXPECT_EQ(dialog.GetTitle().utf8_string(), "pt-BR:settings_title");
    EXPECT_EQ(dialog.hotkey_field()->GetValue().utf8_string(), "Ctrl+Alt+K");
    EXPECT_EQ(dialog.speed_choice()->GetSelection(), 1);
    EXPECT_EQ(dialog.port_field()->GetValue().utf8_string(), "6300");

    // Untouched: the boxes' values written as shown, the key registered again.
    dialog.on_apply();
    EXPECT_TRUE(host.store.get("general", "sounds_enabled", false));
    EXPECT_TRUE(host.store.get("general", "notifications_enabled", false));
    EXPECT_TRUE(host.store.get("general", "updates_enabled", false));
    EXPECT_TRUE(host.store.get("general", "show_tray_icon", false));
    EXPECT_EQ(host.calls, (std::vector<std::string>{"tray", "speed", "hotkey 75 3", "language"}));
    EXPECT_EQ(boxes(), "") << "the port did not change";

    // Every value changed at once.
    host.calls.clear();
    dialog.language_choice()->SetSelection(3);
    dialog.autostart_box()->SetValue(true);
    dialog.tray_box()->SetValue(false);
    dialog.focus_unread_button()->SetValue(true);
    dialog.voice_discard_button()->SetValue(true);
    dialog.speed_choice()->SetSelection(2);
    // The key's field says each change as it shows it; a key it keeps out says nothing.
    dialog.hotkey_field()->handle_key('K', false, false, false);
    dialog.hotkey_field()->handle_key(',', true, false, false);
    EXPECT_EQ(dialog.hotkey_field()->GetValue().utf8_string(), "Ctrl+comma");
    dialog.hotkey_field()->handle_key(WXK_DELETE, false, false, false);
    EXPECT_EQ(host.said, (std::vector<std::string>{"Ctrl+comma", "pt-BR:global_hotkey_none"}));
    dialog.port_field()->ChangeValue("7000");
    dialog.on_apply();
    EXPECT_EQ(host.calls,
              (std::vector<std::string>{"autostart on", "tray", "speed", "hotkey 0 0", "language"}));
    EXPECT_EQ(host.store.language(), "es-ES");
    EXPECT_FALSE(host.store.get("general", "show_tray_icon", true));
    EXPECT_EQ(host.store.get("user_interface", "focus_on_open", std::string()), "unread_or_last");
    EXPECT_EQ(host.store.get("user_interface", "voice_record_focus", std::string()), "discard");
    EXPECT_EQ(host.store.get("audio_playback", "audio_default_speed", 0.0), 2.0);
    EXPECT_TRUE(dialog.autostart_box()->GetValue());
    // The new port is the next start's; the one in use is said.
    EXPECT_EQ(host.store.wpp_port(), 7000);
    EXPECT_NE(boxes().find("pt-BR:settings_port_next_start"), std::string::npos) << boxes();
    // Saved at once.
    std::ifstream file(SettingsStore::file_path());
    std::stringstream saved;
    saved << file.rdbuf();
    EXPECT_NE(saved.str().find("7000"), std::string::npos);
    EXPECT_NE(saved.str().find("es-ES"), std::string::npos);

    // Re-labelled in the new language; the speeds keep their place.
    EXPECT_EQ(dialog.GetTitle().utf8_string(), "es-ES:settings_title");
    EXPECT_EQ(dialog.notebook()->GetPageText(0).utf8_string(), "es-ES:tab_general");
    EXPECT_EQ(dialog.tray_box()->GetLabel().utf8_string(), "es-ES:tray_show_icon");
    EXPECT_EQ(dialog.FindWindow(wxID_OK)->GetLabel().utf8_string(), "es-ES:ok");
    EXPECT_EQ(dialog.speed_choice()->GetSelection(), 2);
    EXPECT_EQ(dialog.speed_choice()->GetString(2).utf8_string(), "2es-ES:decimal_separator0\u00d7");
    EXPECT_EQ(dialog.hotkey_field()->GetName().utf8_string(), "es-ES:global_hotkey_label");
    // No text shown is left in the old language (the port's note among them).
    std::vector<std::string> old_texts;
    std::function<void(wxWindow*)> read = [&](wxWindow* window) {
        for (wxWindow* child : window->GetChildren()) {
            if (const std::string label = child->GetLabel().utf8_string(); label.rfind("pt-BR:", 0) == 0)
                old_texts.push_back(label);
            read(child);
        }
    };
    read(&dialog);
    EXPECT_TRUE(old_texts.empty()) << ::testing::PrintToString(old_texts);
    dialog.Destroy();
}

TEST(SettingsDialog, EachControlOfEachPageIsReadWithItsOwnLabel) {
    struct Control {
        const char* role;
        const char* name;   // key of its text
        const char* group;  // key of its group's label (radio buttons)
    };
    struct Page {
        std::vector<Control> controls;
    };
    const Page pages[] = {
        {{{"combo box", "language_label", nullptr},
          {"check box", "sounds_label", nullptr},
          {"check box", "notifications_label", nullptr},
          {"check box", "autostart_label", nullptr},
          {"check box", "tray_show_icon", nullptr},
          {"check box", "updates_label", nullptr},
          {"text", "global_hotkey_label", nullptr}}},
        {{{"text", "ui_messages_page_size_label", nullptr},
          {"radio button", "ui_focus_message_field", "ui_focus_label"},
          {"radio button", "ui_focus_unread_or_last", "ui_focus_label"},
          {"radio button", "ui_voice_record_focus_send", "ui_voice_record_focus_label"},
          {"radio button", "ui_voice_record_focus_discard", "ui_voice_record_focus_label"}}},
        {{{"text", "wpp_port_label", nullptr}}},
        {{{"combo box", "audio_speed_label", nullptr}}},
    };
    FakeHost host;
    SettingsDialog dialog(nullptr, host);
    dialog.Show();
    auto read_pages = [&](const std::string& language, const std::vector<std::size_t>& shown) {
        SCOPED_TRACE(language);
        const std::string prefix = language + ":";
        for (const std::size_t page : shown) {
            SCOPED_TRACE(page);
            dialog.notebook()->SetSelection(page);
            const auto dump = lumorel::test::dump_window(prefix + "settings_title");
            EXPECT_EQ(dump.value("role", ""), "dialog") << dump.dump(1);
            for (const Control& c : pages[page].controls) {
                const auto* control = lumorel::test::control_named(dump, c.role, prefix + c.name);
                ASSERT_NE(control, nullptr) << c.role << " " << c.name << "\n" << dump.dump(1);
                EXPECT_TRUE(control->value("showing", false)) << c.name;
                if (c.group) {
                    EXPECT_EQ(control->value("group", ""), prefix + c.group) << c.name;
                    // The group's box, the first panel read as the focus comes in, says its own label only.
                    const auto panels = control->value("panels", std::vector<std::string>{});
                    ASSERT_FALSE(panels.empty()) << control->dump();
                    EXPECT_EQ(panels.front(), prefix + c.group) << c.name;
                }
            }
            // Nothing on the page is read without a name, nor any text twice as the focus comes to it:
            // its name, its labels, its description, a field's placeholder, the named panels it is in.
            for (const auto& control : dump["controls"])
                if (control.value("showing", false)) {
                    EXPECT_NE(control.value("name", ""), "") << control.dump();
                    std::vector<std::string> read = control.value("labelled_by", std::vector<std::string>{});
                    // Labels that say the name are read in its place.
                    if (read == std::vector<std::string>{control.value("name", "")}) read.clear();
                    for (const char* key : {"name", "description", "placeholder"}) read.push_back(control.value(key, ""));
                    for (const auto& panel : control.value("panels", std::vector<std::string>{})) read.push_back(panel);
                    std::erase(read, "");
                    std::sort(read.begin(), read.end());
                    EXPECT_EQ(std::adjacent_find(read.begin(), read.end()), read.end()) << control.dump();
                }
            // The hotkey field's hint is read once, as its description.
            if (page == 0) {
                const auto* field = lumorel::test::control_named(dump, "text", prefix + "global_hotkey_label");
                ASSERT_NE(field, nullptr);
                EXPECT_EQ(field->value("description", ""), prefix + "global_hotkey_hint") << field->dump();
            }
        }
    };
    read_pages("pt-BR", {0, 1, 2, 3});
    // In another language, after Apply, the groups as before.
    dialog.language_choice()->SetSelection(3);
    dialog.on_apply();
    ASSERT_EQ(host.language, "es-ES");
    read_pages("es-ES", {1});
}

// Each Tab tells the screen reader of the control it comes to once.
TEST(SettingsDialog, EachFocusMoveIsToldOnce) {
    using namespace std::chrono_literals;
    const auto pump_for = [](std::chrono::milliseconds time, const std::function<bool()>& done = {}) {
        for (const auto end = std::chrono::steady_clock::now() + time; std::chrono::steady_clock::now() < end;) {
            lumorel::test::pump_wx();
            if (done && done()) return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    };
    FakeHost host;
    SettingsDialog dialog(nullptr, host);
    // Listening from before the dialog shows, so that the opening's own telling is not taken for a move.
    lumorel::test::AtspiEventLog log("", 30s);
    ASSERT_TRUE(log.ready());
    const auto focus_events = [&] {
        std::vector<std::string> names;
        for (const auto& e : log.seen())
            if (e.value("type", "") == "object:state-changed:focused") names.push_back(e.value("name", ""));
        return names;
    };
    dialog.Show();
    dialog.Raise();
    ASSERT_TRUE(pump_for(5s, [&] { return gtk_widget_get_mapped(dialog.GetHandle()); }));
    gdk_window_focus(gtk_widget_get_window(dialog.GetHandle()), GDK_CURRENT_TIME);
    ASSERT_TRUE(pump_for(5s, [&] { return wxWindow::FindFocus() == dialog.language_choice(); }));
    // The focus the dialog opens with is told (the language choice, with its value) before the moves.
    ASSERT_TRUE(pump_for(10s, [&] {
        const auto names = focus_events();
        return std::any_of(names.begin(), names.end(), [](const std::string& n) { return n.starts_with("pt-BR:language_label"); });
    })) << testing::PrintToString(focus_events());
    const std::size_t before_moves = focus_events().size();

    wxUIActionSimulator keys;
    for (int move = 0; move < 3; ++move) {
        wxWindow* before = wxWindow::FindFocus();
        const std::size_t told = focus_events().size();
        keys.KeyDown(WXK_TAB);
        keys.KeyUp(WXK_TAB);
        ASSERT_TRUE(pump_for(5s, [&] { return wxWindow::FindFocus() != before; })) << move;
        // Each move is told before the next key; a second telling of it would come with it.
        ASSERT_TRUE(pump_for(5s, [&] { return focus_events().size() > told; })) << move;
    }
    std::vector<std::string> focused;
    for (const auto& e : log.events())
        if (e.value("type", "") == "object:state-changed:focused") focused.push_back(e.value("name", ""));
    focused.erase(focused.begin(), focused.begin() + static_cast<std::ptrdiff_t>(before_moves));
    // The opening's focus may be told again as the window becomes active, before the first move.
    while (!focused.empty() && focused.front().starts_with("pt-BR:language_label")) focused.erase(focused.begin());
    EXPECT_EQ(focused, (std::vector<std::string>{"pt-BR:sounds_label", "pt-BR:notifications_label",
                                                 "pt-BR:autostart_label"}));
}

TEST(SettingsDialog, OkClosesWithOkAndCancelAppliesNothing) {
    for (const int button : {wxID_OK, wxID_CANCEL}) {
        FakeHost host;
        SettingsDialog dialog(nullptr, host);
        dialog.page_size_field()->ChangeValue("30");
        wxTimer timer;
        timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
            if (!dialog.IsModal()) return;
            timer.Stop();
            auto* b = dynamic_cast<wxButton*>(dialog.FindWindow(button));
            wxCommandEvent event(wxEVT_BUTTON, button);
            event.SetEventObject(b);
            b->GetEventHandler()->ProcessEvent(event);
        });
        timer.Start(20);
        EXPECT_EQ(dialog.ShowModal(), button);
        EXPECT_EQ(host.store.get("user_interface", "messages_page_size", 0), button == wxID_OK ? 30 : 0);
    }
}

// Escape while the hotkey field has the focus closes the dialog as Cancel does; Ctrl+comma
// recorded there reads by the key's name.
TEST(SettingsDialog, EscapeInTheHotkeyFieldClosesTheDialog) {
    FakeHost host;
    SettingsDialog dialog(nullptr, host);
    bool pressed = false;
    wxTimer timer, limit;
    timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        if (!dialog.IsModal()) return;
        if (wxWindow::FindFocus() != dialog.hotkey_field()) {
            dialog.notebook()->SetSelection(0);
            dialog.hotkey_field()->SetFocus();
            return;
        }
        if (pressed) return;
        pressed = true;
        wxUIActionSimulator sim;
        sim.KeyDown(',', wxMOD_CONTROL);
        sim.KeyUp(',', wxMOD_CONTROL);
        sim.KeyDown(WXK_ESCAPE);
        sim.KeyUp(WXK_ESCAPE);
    });
    // Not answered by then: the test fails instead of hanging.
    limit.Bind(wxEVT_TIMER, [&](wxTimerEvent&) { dialog.EndModal(wxID_ABORT); });
    timer.Start(20);
    limit.StartOnce(10000);
    EXPECT_EQ(dialog.ShowModal(), wxID_CANCEL);
    EXPECT_EQ(dialog.hotkey_field()->GetValue().utf8_string(), "Ctrl+comma");
}

}  // namespace
