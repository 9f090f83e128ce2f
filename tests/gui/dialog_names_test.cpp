// The program's dialogs over the accessibility bus: each is a dialog to the screen reader (not a
// frame), and its fields, lists and progress bar are read by their names.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <memory>
#include <vector>

#include <wx/arrstr.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/toplevel.h>
#include <wx/uiaction.h>

#include <gtk/gtk.h>

#include "present/message_rows.hpp"
#include "ui/dialogs/connect_dialogs.hpp"
#include "ui/dialogs/forward_dialog.hpp"
#include "ui/dialogs/language_dialog.hpp"
#include "ui/dialogs/message_data_dialog.hpp"
#include "ui/dialogs/message_text_window.hpp"
#include "ui/dialogs/shortcuts_dialog.hpp"
#include "ui/dialogs/update_dialogs.hpp"
#include "ui/message_box.hpp"
#include "wx_environment.hpp"
#include "poller.hpp"

using namespace lumorel;
using namespace lumorel::ui;

namespace {

const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new lumorel::test::WxEnvironment("dialog_names_test", true));

struct NamedTexts : Texts {
    std::string t(std::string_view key) const override { return "T(" + std::string(key) + ")"; }
};

struct Named {
    const char* role;
    const char* name;
};

struct Case {
    const char* title;
    std::function<wxTopLevelWindow*(const Texts&)> make;
    std::vector<Named> controls;
    // A text the window shows in a field, read with it.
    std::string field_text = {};
    // A box reads as an alert, whose description is its text.
    std::string role = "dialog";
    std::string description = {};
};

}  // namespace

TEST(DialogNames, EachDialogIsADialogWhoseControlsHaveTheirNames) {
    NamedTexts texts;
    const Case cases[] = {
        {"Forward to",
         [](const Texts&) {
             return new ForwardDialog(nullptr, {"Forward to", "&Search", "Name", "Forward", "Cancel"},
                                      {wxString("Ana"), wxString("Bruno")});
         },
         {{"text", "Search"}, {"table", "Forward to"}}},
        {"T(whats_new_title)", [](const Texts& t) { return new WhatsNewDialog(nullptr, t, "Fixes."); },
         {{"text", "T(whats_new_title)"}}},
        {"T(shortcuts_title)", [](const Texts& t) { return new ShortcutsDialog(nullptr, t); },
         {{"text", "T(shortcuts_title)"}}},
        {"T(update_progress_title)",
         [](const Texts& t) { return new UpdateProgressDialog(nullptr, t, "9.9.9", "http://127.0.0.1:9/x.zip", {}); },
         {{"progress bar", "T(update_progress_title)"}, {"push button", "T(cancel)"}},
         "",
         "alert",
         "T(update_downloading)"},
        {"T(update_available_title)",
         [](const Texts& t) { return new UpdateDialog(nullptr, t, "9.9.9", "Fixes."); },
         {{"push button", "T(update_yes)"}, {"push button", "T(update_no)"}},
         "",
         "alert",
         "T(update_available_msg) Fixes."},
        {"Message text",
         [](const Texts&) { return new MessageTextWindow(nullptr, "Message text", "A long message", "Close"); },
         {{"text", "Message text"}, {"push button", "Close"}},
         "A long message"},
        {"Message data",
         [](const Texts&) { return new MessageDataDialog(nullptr, "Message data", "Sent at 10:00", "Close"); },
         {{"text", "Message data"}},
         "Sent at 10:00"},
        {"Connect",
         [](const Texts&) {
             wxArrayString countries;
             countries.Add("Brasil (+55)");
             return new ConnectionDialog("Connect", countries, "55", "Scan the code", "Use the phone", "&Country",
                                         "&Phone number", "Continue", "Use the code", "&Quit");
         },
         {{"combo box", "Country"}, {"text", "Phone number"}}},
        {"Pairing",
         [](const Texts&) { return new PairingCodeDialog(nullptr, "Pairing", "Type the code", "Code", "ABCD", "Cancel"); },
         {{"text", "Code"}}},
        {"Selecionar um idioma", [](const Texts&) { return new LanguageSelectionDialog(nullptr); }, {}},
    };
    // Each kept until the end: the bridge still answers for the objects of a window shown before.
    std::vector<std::unique_ptr<wxTopLevelWindow>> shown;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        wxTopLevelWindow* dialog = shown.emplace_back(c.make(texts)).get();
        dialog->Show();
        const auto dump = lumorel::test::dump_window(c.title);
        EXPECT_EQ(dump.value("role", ""), c.role) << dump.dump(1);
        EXPECT_EQ(dump.value("description", ""), c.description) << dump.dump(1);
        for (const Named& n : c.controls) {
            const auto* control = lumorel::test::control_named(dump, n.role, n.name);
            EXPECT_NE(control, nullptr) << n.role << " " << n.name << "\n" << dump.dump(1);
        }
        if (!c.field_text.empty()) {
            const auto texts_shown = dump.value("field_texts", nlohmann::json::array());
            EXPECT_NE(std::find(texts_shown.begin(), texts_shown.end(), c.field_text), texts_shown.end())
                << dump.dump(1);
            // The field is where the focus starts, so that it is read as the window opens.
            auto* focused = dynamic_cast<wxTextCtrl*>(wxWindow::FindFocus());
            EXPECT_TRUE(focused && focused->GetValue().utf8_string() == c.field_text);
        }
        dialog->Hide();
    }
}

namespace {

// Runs `f` every 20 ms on the UI thread (inside modal loops too) until it returns true.
using lumorel::test::Poller;

wxDialog* shown_modal() {
    for (wxWindow* w : wxTopLevelWindows)
        if (auto* d = dynamic_cast<wxDialog*>(w); d && d->IsModal()) return d;
    return nullptr;
}

}  // namespace

// A Yes/No box as the screen reader meets it: an alert that says its whole question, the buttons
// in the program's language, the message not a button; the focus on Yes, Tab from Yes goes to No,
// and Enter answers the button it is on.
TEST(DialogNames, AQuestionBoxReadsItsQuestionAndEnterAnswersTheButtonItIsOn) {
    set_box_texts([](std::string_view key) -> std::string {
        if (key == "box_yes") return "Sim";
        if (key == "box_no") return "Não";
        return std::string(key);
    });
    const std::string question = "Start Lumorel when you log in?";
    nlohmann::json dump;
    std::string first_focus, after_enter_and_tab, after_second_tab;  // the buttons the focus is on
    int step = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    Poller script([&] {
        if (std::chrono::steady_clock::now() > deadline) {
            // Ended here, so that the test fails instead of hanging (a toolkit box included).
            ADD_FAILURE() << "the box was not answered at step " << step;
            if (wxDialog* box = shown_modal()) box->EndModal(wxID_ABORT);
            GList* windows = gtk_window_list_toplevels();
            for (GList* w = windows; w; w = w->next)
                if (GTK_IS_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
                    gtk_dialog_response(GTK_DIALOG(w->data), GTK_RESPONSE_DELETE_EVENT);
            g_list_free(windows);
            return true;
        }
        wxDialog* box = shown_modal();
        if (!box) return false;
        auto* focused = wxWindow::FindFocus();
        auto label = [](wxWindow* w) {
            if (auto* b = dynamic_cast<wxButton*>(w)) return b->GetLabel().utf8_string();
            if (auto* t = dynamic_cast<wxTextCtrl*>(w)) return t->GetValue().utf8_string();
            return std::string("?");
        };
        switch (step) {
            case 0:
                dump = lumorel::test::dump_window("Autostart");
                first_focus = label(focused);
                // The keys reach the box's window, as the desktop would give it the focus.
                gdk_window_focus(gtk_widget_get_window(box->m_widget), GDK_CURRENT_TIME);
                ++step;
                return false;
            case 1:
                if (!gtk_window_is_active(GTK_WINDOW(box->m_widget)) || !dynamic_cast<wxButton*>(focused))
                    return false;
                after_enter_and_tab = label(focused);
                wxUIActionSimulator().Char(WXK_TAB);
                step = 3;
                return false;
            case 3:
                if (label(focused) == after_enter_and_tab) return false;
                after_second_tab = label(focused);
                wxUIActionSimulator().Char(WXK_RETURN);
                ++step;
                return true;
        }
        return true;
    });
    const int answer = message_box(nullptr, wxString::FromUTF8(question), "Autostart", wxYES_NO | wxICON_QUESTION);
    set_box_texts({});
    EXPECT_EQ(answer, wxID_NO) << "Tab from Yes went elsewhere, or Enter did not answer No";
    EXPECT_EQ(first_focus, "Sim");
    EXPECT_EQ(after_enter_and_tab, "Sim");
    EXPECT_EQ(after_second_tab, "Não");
    EXPECT_EQ(dump.value("role", ""), "alert") << dump.dump(1);
    EXPECT_EQ(dump.value("description", ""), question) << dump.dump(1);
    EXPECT_EQ(dump.value("labels", nlohmann::json::array()), nlohmann::json::array({question})) << dump.dump(1);
    EXPECT_EQ(dump.value("shown_buttons", nlohmann::json::array()), nlohmann::json::array({"Sim", "Não"}))
        << "the buttons alone, in the program's language; the message is no button\n" << dump.dump(1);
}
