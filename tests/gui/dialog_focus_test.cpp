// Each dialog as a screen reader meets it when it opens over the program's active window: the
// object told focused in it says it is focused when the reader comes to it (else the reader keeps
// the dialog as the object of focus and reads none of its text), and the dialog's text is reached
// from it: its name, description or text, or the description of the box it is in.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <wx/arrstr.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/frame.h>
#include <wx/listbox.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>

#include <gtk/gtk.h>

#include "present/message_rows.hpp"
#include "ui/dialogs/add_member_dialog.hpp"
#include "ui/dialogs/attach_contact_dialog.hpp"
#include "ui/dialogs/connect_dialogs.hpp"
#include "ui/dialogs/delete_message_dialog.hpp"
#include "ui/dialogs/error_dialog.hpp"
#include "ui/dialogs/first_run_dialogs.hpp"
#include "ui/dialogs/forward_dialog.hpp"
#include "ui/dialogs/language_dialog.hpp"
#include "ui/dialogs/message_data_dialog.hpp"
#include "ui/dialogs/message_text_window.hpp"
#include "ui/dialogs/my_status_dialog.hpp"
#include "ui/dialogs/new_contact_dialog.hpp"
#include "ui/dialogs/new_conversation_dialog.hpp"
#include "ui/dialogs/new_group_dialog.hpp"
#include "ui/dialogs/reaction_picker_dialog.hpp"
#include "ui/dialogs/settings_dialog.hpp"
#include "ui/dialogs/shortcuts_dialog.hpp"
#include "ui/dialogs/update_dialogs.hpp"
#include "ui/message_box.hpp"
#include "panel_fixture.hpp"
#include "poller.hpp"
#include "wx_environment.hpp"

using namespace lumorel;
using namespace lumorel::ui;
using namespace std::chrono_literals;

namespace {

constexpr const char* kProgram = "dialog_focus_test";

const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new lumorel::test::WxEnvironment(kProgram, true));

struct NamedTexts : Texts {
    std::string t(std::string_view key) const override { return "T(" + std::string(key) + ")"; }
};

// A progress dialog shown without its download.
struct IdleUpdateProgress : UpdateProgressDialog {
    using UpdateProgressDialog::UpdateProgressDialog;
    int ShowModal() override { return ServerProgressDialog::ShowModal(); }
};

struct Opening {
    const char* title;
    // Opens the dialog over `parent` (modal ones in their own loop) and returns once it is closed.
    std::function<void(wxWindow* parent, const Texts&)> open;
    const char* focused_role;  // empty: any
    std::string text;          // what the reader reaches from the focused object
    // The toolkit tells its own first focus before the dialog's (the page tabs of Settings): the
    // focus the dialog ends on is read then.
    bool settles = false;
};

void modal(wxDialog* dialog) {
    std::unique_ptr<wxDialog> owned(dialog);
    owned->ShowModal();
}

// Gives `window` the keyboard, as a window manager does with a window that opens.
void give_keyboard(wxTopLevelWindow* window) {
    gdk_window_focus(gtk_widget_get_window(window->m_widget), GDK_CURRENT_TIME);
}

// As a window manager does: each window that maps gets the keyboard at once.
gboolean focus_on_map(GSignalInvocationHint*, guint, const GValue* params, gpointer) {
    auto* widget = static_cast<GtkWidget*>(g_value_get_object(&params[0]));
    if (GTK_IS_WINDOW(widget) && gtk_window_get_window_type(GTK_WINDOW(widget)) == GTK_WINDOW_TOPLEVEL)
        gdk_window_focus(gtk_widget_get_window(widget), GDK_CURRENT_TIME);
    return TRUE;
}

bool reaches(const nlohmann::json& event, const std::string& text) {
    for (const char* field : {"name", "description", "text", "window_description"})
        if (event.value(field, "").find(text) != std::string::npos) return true;
    return false;
}

// Opens each of `openings` over `frame` (shown, its list focused), as the user does with a command,
// and checks what the screen reader is told focused in it.
void expect_each_opening(wxFrame* frame, const std::vector<Opening>& openings, const Texts& texts) {
    struct Manager {
        gulong hook = g_signal_add_emission_hook(g_signal_lookup("map-event", GTK_TYPE_WIDGET), 0, focus_on_map,
                                                 nullptr, nullptr);
        ~Manager() { g_signal_remove_emission_hook(g_signal_lookup("map-event", GTK_TYPE_WIDGET), hook); }
    } manager;
    lumorel::test::AtspiEventLog events(kProgram, std::chrono::seconds(170), {}, true);
    ASSERT_TRUE(events.ready());

    for (const Opening& o : openings) {
        SCOPED_TRACE(o.title);
        give_keyboard(frame);
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (!frame->IsActive() && std::chrono::steady_clock::now() < until) lumorel::test::pump_wx();
        ASSERT_TRUE(frame->IsActive());
        const std::size_t before = events.seen().size();
        nlohmann::json told;  // the focus event read focused in the dialog, once it comes
        nlohmann::json last;  // else the last focus event in it
        wxTopLevelWindow* shown = nullptr;
        const auto deadline = std::chrono::steady_clock::now() + 8s;
        // Finds the dialog, gives it the keyboard, reads the events, then closes it.
        auto step = [&]() -> bool {
            if (!shown) {
                for (wxWindow* w : wxTopLevelWindows)
                    if (w != frame && w->IsShown()) shown = dynamic_cast<wxTopLevelWindow*>(w);
                if (!shown) return std::chrono::steady_clock::now() > deadline;
            }
            const auto seen = events.seen();
            bool activated = false;
            for (std::size_t i = before; i < seen.size(); ++i) {
                const auto& e = seen[i];
                if (e.value("type", "") == "window:activate") activated = e.value("name", "") == o.title;
                if (!activated || e.value("type", "") != "object:state-changed:focused" || e.value("window", "") != o.title)
                    continue;
                last = e;
                if (e.value("focused", false)) told = e;
            }
            const bool settled = !told.is_null() && (!o.settles || reaches(told, o.text));
            if (!settled && std::chrono::steady_clock::now() < deadline) return false;
            if (auto* dialog = dynamic_cast<wxDialog*>(shown); dialog && dialog->IsModal())
                dialog->EndModal(wxID_CANCEL);
            else
                shown->Destroy();
            return true;
        };
        {
            lumorel::test::Poller poll(step, 20s);
            o.open(frame, texts);
            // A window that is not modal returns at once: its events are read here.
            while (!poll.done()) lumorel::test::pump_wx();
        }
        if (told.is_null()) {
            ADD_FAILURE() << "no focus in the dialog read as focused; the last one: " << last.dump(1);
            continue;
        }
        if (*o.focused_role) {
            EXPECT_EQ(told.value("role", ""), o.focused_role) << told.dump(1);
        }
        EXPECT_TRUE(reaches(told, o.text)) << o.text << "\n" << told.dump(1);
    }
    events.events();
}

}  // namespace

TEST(DialogFocus, EachDialogOpensWithItsTextReadFromTheFocusedObject) {
    NamedTexts texts;
    set_box_texts({});
    const Opening openings[] = {
        {"Delete chat",
         [](wxWindow* p, const Texts&) {
             message_box(p, "Delete the chat with Ana?\n\nIts messages stay on the phone.", "Delete chat",
                         wxYES_NO | wxICON_QUESTION);
         },
         // Read whole, its paragraphs in one utterance.
         "push button", "Delete the chat with Ana? Its messages stay on the phone."},
        {"Could not block",
         [](wxWindow* p, const Texts&) {
             message_box(p, "Blocking failed.\n\nReason: 500 Internal error", "Could not block", wxOK | wxICON_ERROR);
         },
         "push button", "Blocking failed. Reason: 500 Internal error"},
        {"Message text",
         [](wxWindow* p, const Texts&) {
             auto* window = new MessageTextWindow(p, "Message text", "A long message\nin two lines", "Close");
             window->Show();  // not modal: the test closes it
         },
         "text", "A long message"},
        {"Message data",
         [](wxWindow* p, const Texts&) { modal(new MessageDataDialog(p, "Message data", "Sent at 10:00", "Close")); },
         "text", "Sent at 10:00"},
        {"T(update_available_title)",
         [](wxWindow* p, const Texts& t) { modal(new UpdateDialog(p, t, "9.9.9", "Fixes.")); }, "push button",
         "T(update_available_msg)"},
        {"T(update_progress_title)",
         [](wxWindow* p, const Texts& t) {
             modal(new IdleUpdateProgress(p, t, "9.9.9", "http://127.0.0.1:9/x.zip", {}));
         },
         "push button", "T(update_downloading)"},
        {"T(shortcuts_title)", [](wxWindow* p, const Texts& t) { modal(new ShortcutsDialog(p, t)); }, "text",
         "T(shortcuts_nav_section)"},
        {"T(whats_new_title)", [](wxWindow* p, const Texts& t) { modal(new WhatsNewDialog(p, t, "Fixes.")); }, "text",
         "Fixes."},
        {"Forward to",
         [](wxWindow* p, const Texts&) {
             modal(new ForwardDialog(p, {"Forward to", "&Search", "Name", "Forward", "Cancel"},
                                     {wxString("Ana"), wxString("Bruno")}));
         },
         "text", "Search"},
        {"T(terms_title)", [](wxWindow* p, const Texts& t) { modal(new TermsDialog(p, t)); }, "text",
         "T(terms_message)"},
        {"T(hotkey_first_run_title)", [](wxWindow* p, const Texts& t) { modal(new HotkeyOfferDialog(p, t, {})); }, "",
         "T(hotkey_first_run_message)"},
        {"Selecionar um idioma | Lumorel", [](wxWindow*, const Texts&) { modal(new LanguageSelectionDialog(nullptr)); },
         "", "Selecionar um idioma"},
        {"Connect",
         [](wxWindow*, const Texts&) {
             wxArrayString countries;
             countries.Add("Brasil (+55)");
             modal(new ConnectionDialog("Connect", countries, "55", "Scan the code", "Use the phone", "&Country",
                                        "&Phone number", "Continue", "Use the code", "&Quit"));
         },
         "text", "Phone number"},
        {"Pairing",
         [](wxWindow*, const Texts&) {
             modal(new PairingCodeDialog(nullptr, "Pairing", "Type the code", "Code", "ABCD", "Cancel"));
         },
         "text", "ABCD"},
    };

    // The program's window, active, its list focused, as when the user gives a command.
    auto* frame = new wxFrame(nullptr, wxID_ANY, "Lumorel");
    wxArrayString rows;
    rows.Add("Ana, hello");
    auto* list = new wxListBox(frame, wxID_ANY, wxDefaultPosition, wxSize(300, 200), rows);
    frame->Show();
    list->SetFocus();
    expect_each_opening(frame, {std::begin(openings), std::end(openings)}, texts);
    frame->Destroy();
    lumorel::test::pump_wx();
}

namespace {

// The dialogs that work on the store and the settings, over the program's own window with its chat
// list focused; texts are their keys.
class StoreDialogFocus : public lumorel::test::PanelFixture, public PeopleDialogHost, public SettingsHost {
protected:
    StoreDialogFocus() : PanelFixture({"Lumorel", 5}) {}
    std::vector<lumorel::test::PanelChat> chats() override {
        auto list = PanelFixture::chats();
        list.push_back({kFamily, "Family", {}});
        return list;
    }

public:
    std::string t(std::string_view key) const override { return "T(" + std::string(key) + ")"; }
    // The group's members are never answered: the dialog stays as it opens.
    void run_worker(std::string, std::function<void()>) override {}
    std::weak_ptr<const void> life() const override { return life_.token(); }
    void open_conversation(const ChatPtr&) override {}
    void chats_changed() override {}
    void say(const std::string&) override {}
    SettingsStore& settings() override { return PanelFixture::settings; }
    std::string error_title() const override { return "Error"; }
    int port_in_use() const override { return 21465; }
    bool autostart_enabled() const override { return false; }
    void apply_autostart(bool) override {}
    void apply_tray_icon() override {}
    void apply_playback_speed() override {}
    void set_global_hotkey(int, int) override {}
    void apply_language() override {}

    static constexpr const char* kFamily = "120363000000001@g.us";
    Lifetime life_;
};

}  // namespace

TEST_F(StoreDialogFocus, EachDialogOpensWithItsTextReadFromTheFocusedObject) {
    PeopleDialogHost& people = *this;
    const PeopleDialogServices services{store, names, actions, PanelFixture::settings};
    const std::vector<Opening> openings = {
        {"T(new_conversation_title)",
         [&](wxWindow* p, const Texts&) { modal(new NewConversationDialog(p, people, services)); }, "text",
         "T(search_name_or_number)"},
        {"T(new_group_title)", [&](wxWindow* p, const Texts&) { modal(new NewGroupDialog(p, people, services)); },
         "text", "T(group_name)"},
        {"T(add_member_title)",
         [&](wxWindow* p, const Texts&) { modal(new AddMemberDialog(p, people, services, kFamily)); }, "",
         "T(add_member_list)"},
        {"T(new_contact_title)",
         [&](wxWindow* p, const Texts& t) { modal(new NewContactDialog(p, t, store)); }, "text",
         "T(contact_name)"},
        {"T(settings_title)", [&](wxWindow* p, const Texts&) { modal(new SettingsDialog(p, *this)); }, "",
         "T(language_label)", true},
        {"Delete message",
         [](wxWindow* p, const Texts&) {
             modal(new DeleteMessageDialog(p, {"Delete message", "For me", "For everyone", "Delete", "Cancel"}));
         },
         "radio button", "For me"},
        {"React",
         [](wxWindow* p, const Texts&) {
             modal(new ReactionPickerDialog(p, "React", "Choose a reaction", "Cancel", {"\xF0\x9F\x91\x8D"},
                                            {"Thumbs up"}));
         },
         "", "Choose a reaction"},
        {"T(attach_contact_title)",
         [](wxWindow* p, const Texts& t) {
             modal(new AttachContactDialog(p, t, {{"5511911110001@s.whatsapp.net", Json{{"name", "Ana"}}}}));
         },
         "", "T(conversations)"},
        {"My status",
         [](wxWindow* p, const Texts&) {
             modal(new MyStatusDialog(p, {"My status", "Add status", "Previous", "Next", "Close",
                                          [](std::size_t) { return std::string("1 of 1: away"); }},
                                      1, [](const std::string&) {}));
         },
         "push button", "Add status"},
        {"Something went wrong",
         [](wxWindow*, const Texts&) {
             modal(new ErrorDialog({"Something went wrong", "The program stopped a task.", "Details", "Copy", "Close"},
                                   "Report: 42", {}));
         },
         "", "The program stopped a task."},
    };
    expect_each_opening(frame, openings, people);
}

// Enter on the focused default button answers the box: a keyboard user's confirmation happens.
TEST(DialogFocus, EnterOnABoxsDefaultButtonAnswersIt) {
    auto* frame = new wxFrame(nullptr, wxID_ANY, "Lumorel");
    frame->Show();
    wxDialog* box = nullptr;
    bool pressed = false;
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    lumorel::test::Poller script(
        [&] {
            if (std::chrono::steady_clock::now() > deadline) {
                if (box && box->IsModal()) box->EndModal(wxID_ABORT);  // fails instead of hanging
                return true;
            }
            for (wxWindow* w : wxTopLevelWindows)
                if (auto* d = dynamic_cast<wxDialog*>(w); d && d->IsModal()) box = d;
            if (!box) return false;
            if (!gtk_window_is_active(GTK_WINDOW(box->m_widget))) {
                give_keyboard(box);
                return false;
            }
            auto* focused = dynamic_cast<wxButton*>(wxWindow::FindFocus());
            if (!focused || focused->GetId() != wxID_YES || pressed) return false;
            pressed = true;
            wxUIActionSimulator().Char(WXK_RETURN);
            return true;
        },
        20s);
    const int answer = message_box(frame, "Delete the chat with Ana?", "Delete chat", wxYES_NO | wxICON_QUESTION);
    EXPECT_TRUE(pressed) << "the focus was not on Yes";
    EXPECT_EQ(answer, wxID_YES);
    frame->Destroy();
    lumorel::test::pump_wx();
}

// What the user typed before the focus is given again, as the dialog becomes active, stays: the
// next key adds to it instead of replacing a text the toolkit selected on focusing the field.
TEST(DialogFocus, WhatIsTypedBeforeTheFocusIsGivenAgainStays) {
    auto* frame = new wxFrame(nullptr, wxID_ANY, "Lumorel");
    frame->Show();
    ForwardDialog* dialog = nullptr;
    bool typed = false;
    int left = 0;
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    lumorel::test::Poller script(
        [&] {
            if (std::chrono::steady_clock::now() > deadline) {
                if (dialog && dialog->IsModal()) dialog->EndModal(wxID_ABORT);
                return true;
            }
            for (wxWindow* w : wxTopLevelWindows)
                if (auto* d = dynamic_cast<ForwardDialog*>(w); d && d->IsModal()) dialog = d;
            if (!dialog) return false;
            if (!typed) {
                // Typed as the dialog opens, before it is active.
                dialog->search()->ChangeValue("bi");
                dialog->search()->SetInsertionPointEnd();
                dialog->search()->Bind(wxEVT_KILL_FOCUS, [&](wxFocusEvent& e) {
                    ++left;
                    e.Skip();
                });
                typed = true;
                give_keyboard(dialog);
                return false;
            }
            // Once the active dialog has given its field the focus again (it leaves and comes back).
            if (left == 0 || !gtk_window_is_active(GTK_WINDOW(dialog->m_widget)) ||
                wxWindow::FindFocus() != dialog->search())
                return false;
            wxUIActionSimulator().Char('a');
            lumorel::test::pump_wx();
            dialog->EndModal(wxID_CANCEL);
            return true;
        },
        20s);
    auto owned = std::make_unique<ForwardDialog>(frame, ForwardDialogTexts{"Forward to", "&Search", "Name", "Forward", "Cancel"},
                                                 std::vector<wxString>{"Bia", "Bianca"});
    owned->ShowModal();
    EXPECT_TRUE(typed);
    EXPECT_EQ(owned->search()->GetValue().utf8_string(), "bia");
    owned.reset();
    frame->Destroy();
    lumorel::test::pump_wx();
}
