// The first start's dialogs under the test display: the language choice with its fixed texts,
// the terms (read from a focused field in every language), and the offer of the key to the window
// with its recording field; over the accessibility bus, each a dialog.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <vector>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/uiaction.h>

#include "present/message_rows.hpp"
#include "ui/dialogs/first_run_dialogs.hpp"
#include "ui/dialogs/language_dialog.hpp"
#include "ui/widgets/hotkey_capture.hpp"
#include "wx_environment.hpp"
#include "poller.hpp"

using namespace lumorel;
using namespace lumorel::ui;

namespace {

// Registered from a static initialiser because googletest needs its environments before the tests
// start running; googletest then owns the object and deletes it.
const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new lumorel::test::WxEnvironment("first_run_dialogs_test", true));

// Wraps the key itself, so "terms_title" reads "T(terms_title)". A comparison then proves which
// key a dialog asked for, whatever the shipped wording is.
struct KeyTexts : Texts {
    std::string t(std::string_view key) const override { return "T(" + std::string(key) + ")"; }
};

// The shipped texts of one language.
struct FileTexts : Texts {
    // A file that cannot be read leaves the text empty, and parsing that throws, so the test fails
    // at once instead of running on without texts. Values that are not strings are left out of the
    // table.
    explicit FileTexts(const std::string& code) {
        std::ifstream in(std::string(LUMOREL_SOURCE_DIR) + "/resources/languages/" + code + ".json", std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        const auto doc = nlohmann::json::parse(text.str());
        for (const auto& [key, value] : doc.items())
            if (value.is_string()) table[key] = value.get<std::string>();
    }
    std::string t(std::string_view key) const override {
        // A key missing from the table comes back unchanged, which lets a test notice a text that
        // a language lacks.
        auto it = table.find(std::string(key));
        return it == table.end() ? std::string(key) : it->second;
    }
    std::map<std::string, std::string> table;
};

// Runs `f` every 20 ms on the UI thread (inside modal loops too) until it returns true.
using lumorel::test::Poller;

// Sends the button event straight to the control, so neither the pointer nor the keyboard focus
// matters. ProcessEvent runs the handlers before it returns, and a command event climbs from the
// button to the dialog when the button does not handle it.
void click(wxWindow* dialog, int id) {
    auto* button = dynamic_cast<wxButton*>(dialog->FindWindow(id));
    ASSERT_NE(button, nullptr) << id;
    wxCommandEvent event(wxEVT_BUTTON, id);
    event.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(event);
}

// Shows `dialog` modally and presses button `id` once it is up; the modal result.
int answer(wxDialog& dialog, int id, const std::function<void()>& before = {}) {
    // Created before ShowModal, which blocks until the dialog ends. Ticks that come before the
    // dialog is modal do nothing; the first one after it runs `before` and the click together, so
    // the handler of the button meets the state `before` has just set.
    Poller p([&] {
        if (!dialog.IsModal()) return false;
        if (before) before();
        click(&dialog, id);
        return true;
    });
    return dialog.ShowModal();
}

std::string label_of(wxWindow* dialog, int id) {
    auto* window = dialog->FindWindow(id);
    // A missing control gives a text that matches no expected label, so the comparison fails
    // without a null pointer being followed.
    return window ? window->GetLabel().utf8_string() : "(none)";
}

}  // namespace

TEST(FirstRunDialogs, TheLanguageChoiceOffersFourLanguagesAndGivesTheChosenCode) {
    struct Case {
        int pressed;      // the button
        int selection;    // chosen before it, -1: left as shown
        int result;
        const char* code;
    };
    // The rows are pt-BR, pt-PT, en-US and es-ES, so selection 2 with OK gives en-US. The last
    // case also selects row 2 but cancels, and the code must remain pt-BR.
    const Case cases[] = {{wxID_OK, -1, wxID_OK, "pt-BR"},
                          {wxID_OK, 2, wxID_OK, "en-US"},
                          {wxID_OK, 3, wxID_OK, "es-ES"},
                          {wxID_OK, 1, wxID_OK, "pt-PT"},
                          {wxID_CANCEL, 2, wxID_CANCEL, "pt-BR"}};
    for (const Case& c : cases) {
        LanguageSelectionDialog dialog(nullptr);
        EXPECT_EQ(dialog.GetTitle().utf8_string(), "Selecionar um idioma | Lumorel");
        // Stops here on another count, since the lines below read rows 0 to 3.
        ASSERT_EQ(dialog.choice()->GetCount(), 4u);
        EXPECT_EQ(dialog.choice()->GetString(0).utf8_string(), "Português (Brasil)");
        EXPECT_EQ(dialog.choice()->GetString(1).utf8_string(), "Português (Portugal)");
        EXPECT_EQ(dialog.choice()->GetString(2).utf8_string(), "English (United States)");
        EXPECT_EQ(dialog.choice()->GetString(3).utf8_string(), "Español (España)");
        EXPECT_EQ(dialog.choice()->GetSelection(), 0);
        EXPECT_EQ(label_of(&dialog, wxID_OK), "OK");
        EXPECT_EQ(label_of(&dialog, wxID_CANCEL), "Cancelar");
        EXPECT_EQ(answer(dialog, c.pressed,
                         [&] {
                             // SetSelection sends no choice event, so the right code comes out
                             // only if the dialog reads the list itself when OK is pressed.
                             if (c.selection >= 0) dialog.choice()->SetSelection(c.selection);
                         }),
                  c.result);
        EXPECT_EQ(dialog.selected_language, c.code) << c.selection;
        EXPECT_GE(dialog.GetSize().x, 360);
    }
}

// Tab from the list goes to OK, then to Cancelar.
TEST(FirstRunDialogs, TabFromTheLanguageListGoesToOkThenCancel) {
    LanguageSelectionDialog dialog(nullptr);
    std::vector<int> reached;
    bool focused_window = false;
    // One step per tick, with `reached` holding the progress: the list is noted as 0 and Tab sent,
    // then OK is noted and Tab sent, then Cancel is noted and the dialog ended.
    Poller p([&] {
        if (!dialog.IsModal()) return false;
        if (!focused_window) {
            // Simulated keys go to the window that holds the display's keyboard focus. The request
            // takes effect later, so it is made once and the following ticks wait for the window
            // to become active.
            gdk_window_focus(gtk_widget_get_window(dialog.m_widget), GDK_CURRENT_TIME);
            focused_window = true;
        }
        if (!gtk_window_is_active(GTK_WINDOW(dialog.m_widget))) return false;
        auto* button = dynamic_cast<wxButton*>(wxWindow::FindFocus());
        if (reached.empty() && !button) {
            if (wxWindow::FindFocus() != dialog.choice()) return false;
            reached.push_back(0);
            wxUIActionSimulator().Char(WXK_TAB);
            return false;
        }
        // A key sent in one tick is handled after it, so a tick that still finds the last noted
        // button waits instead of noting it twice.
        if (!button || button->GetId() == reached.back()) return false;
        reached.push_back(button->GetId());
        if (reached.size() < 3) {
            wxUIActionSimulator().Char(WXK_TAB);
            return false;
        }
        dialog.EndModal(wxID_ABORT);
        return true;
    }, std::chrono::seconds(15));
    // Closes the dialog if the first poller finished and left it open. ShowModal then returns, and
    // the comparison below shows how far Tab got.
    Poller ends([&] {
        if (!p.done() || !dialog.IsModal()) return false;
        dialog.EndModal(wxID_ABORT);
        return true;
    });
    dialog.ShowModal();
    EXPECT_EQ(reached, (std::vector<int>{0, wxID_OK, wxID_CANCEL}));
}

TEST(FirstRunDialogs, TheTermsAreAcceptedOrDeclined) {
    KeyTexts texts;
    for (int id : {wxID_OK, wxID_CANCEL}) {
        TermsDialog dialog(nullptr, texts);
        EXPECT_EQ(dialog.GetTitle().utf8_string(), "T(terms_title)");
        EXPECT_EQ(label_of(&dialog, wxID_OK), "T(terms_accept)");
        EXPECT_EQ(label_of(&dialog, wxID_CANCEL), "T(terms_decline)");
        EXPECT_EQ(answer(dialog, id), id);
    }
}

TEST(FirstRunDialogs, TheTermsAreReadFromAFocusedFieldOfADialogInEveryLanguage) {
    for (const char* code : {"pt-BR", "pt-PT", "en-US", "es-ES"}) {
        SCOPED_TRACE(code);
        FileTexts texts(code);
        // Equal to its key would mean the language file has no such text, and the field check
        // below would then compare a bare key.
        ASSERT_NE(texts.t("terms_message"), "terms_message");
        TermsDialog dialog(nullptr, texts);
        // Shown without a modal loop, so the test body itself can go on to inspect the window.
        dialog.Show();
        const auto dump = lumorel::test::dump_window(texts.t("terms_title"));
        EXPECT_EQ(dump.value("role", ""), "dialog") << dump.dump(1);
        const auto* field = lumorel::test::control_named(dump, "text", texts.t("terms_title"));
        ASSERT_NE(field, nullptr) << dump.dump(1);
        EXPECT_TRUE(field->value("showing", false));
        // The whole list is compared: exactly one field, holding the complete terms.
        EXPECT_EQ(dump["field_texts"], nlohmann::json::array({texts.t("terms_message")})) << dump.dump(1);
        EXPECT_FALSE(dialog.text_field()->IsEditable());
        // The first focus of the window, before the buttons.
        EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(dialog.GetHandle())), dialog.text_field()->GetConnectWidget());
        dialog.Hide();
    }
}

TEST(FirstRunDialogs, TheKeyOfferRecordsACombinationWithCtrlOrAltOnly) {
    KeyTexts texts;
    struct Case {
        int key;
        bool ctrl, alt, shift;
        Hotkey expected;
    };
    // Each expected pair is a key code and a sum of modifiers, where Alt counts 1, Ctrl 2 and
    // Shift 4. Ctrl+Alt+K gives {75, 3} and Ctrl+Shift+W gives {87, 6}; K alone or with Shift
    // leaves the empty value.
    const Case cases[] = {{'K', true, true, false, {75, 3}},
                          {'W', true, false, true, {87, 6}},
                          {'K', false, false, false, {}},
                          {'K', false, false, true, {}}};
    for (const Case& c : cases) {
        HotkeyOfferDialog dialog(nullptr, texts, {});
        EXPECT_EQ(dialog.GetTitle().utf8_string(), "T(hotkey_first_run_title)");
        EXPECT_EQ(dialog.field()->GetName().utf8_string(), "T(global_hotkey_label)");
        EXPECT_EQ(label_of(&dialog, wxID_OK), "T(ok)");
        EXPECT_EQ(label_of(&dialog, wxID_CANCEL), "T(hotkey_first_run_skip)");
        // The combination goes to the field directly, without real key presses. OK is answered as
        // wxID_OK even when nothing was recorded.
        EXPECT_EQ(answer(dialog, wxID_OK, [&] { dialog.field()->handle_key(c.key, c.ctrl, c.alt, c.shift); }), wxID_OK);
        EXPECT_EQ(dialog.hotkey(), c.expected) << c.key << c.ctrl << c.alt << c.shift;
    }
    // Delete removes what was recorded; each change is said as the field shows it.
    std::vector<std::string> said;
    // This dialog is not shown: recording and the spoken texts work without a modal loop. `said`
    // is declared first, so it outlives the callback that refers to it.
    HotkeyOfferDialog dialog(nullptr, texts, [&](const std::string& text) { said.push_back(text); });
    dialog.field()->handle_key(',', true, false, false);
    // The comma is stored as key code 188, not as its character value 44.
    EXPECT_EQ(dialog.hotkey(), (Hotkey{188, 2}));
    // Refused for want of Ctrl or Alt, and silently: it adds nothing to `said`, which ends with
    // two entries for three keys.
    dialog.field()->handle_key('K', false, false, false);
    dialog.field()->handle_key(WXK_DELETE, false, false, false);
    EXPECT_EQ(dialog.hotkey(), Hotkey{});
    EXPECT_EQ(said, (std::vector<std::string>{"Ctrl+comma", "T(global_hotkey_none)"}));
}
