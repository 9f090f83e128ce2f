// The first start's dialogs under the test display: the language choice with its fixed texts,
// the terms, and the offer of the key to the window with its recording field.
#include <gtest/gtest.h>

#include <functional>

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/timer.h>

#include "present/message_rows.hpp"
#include "ui/dialogs/first_run_dialogs.hpp"
#include "ui/dialogs/language_dialog.hpp"
#include "ui/widgets/hotkey_capture.hpp"
#include "wx_environment.hpp"

using namespace lumorel;
using namespace lumorel::ui;

namespace {

const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new lumorel::test::WxEnvironment("first_run_dialogs_test"));

struct KeyTexts : Texts {
    std::string t(std::string_view key) const override { return "T(" + std::string(key) + ")"; }
};

// Runs `f` every 20 ms on the UI thread (inside modal loops too) until it returns true.
class Poller {
public:
    explicit Poller(std::function<bool()> f) : f_(std::move(f)) {
        timer_.Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
            if (!done_ && f_()) {
                done_ = true;
                timer_.Stop();
            }
        });
        timer_.Start(20);
    }

private:
    std::function<bool()> f_;
    bool done_ = false;
    wxTimer timer_;
};

void click(wxWindow* dialog, int id) {
    auto* button = dynamic_cast<wxButton*>(dialog->FindWindow(id));
    ASSERT_NE(button, nullptr) << id;
    wxCommandEvent event(wxEVT_BUTTON, id);
    event.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(event);
}

// Shows `dialog` modally and presses button `id` once it is up; the modal result.
int answer(wxDialog& dialog, int id, const std::function<void()>& before = {}) {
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
    const Case cases[] = {{wxID_OK, -1, wxID_OK, "pt-BR"},
                          {wxID_OK, 2, wxID_OK, "en-US"},
                          {wxID_OK, 3, wxID_OK, "es-ES"},
                          {wxID_OK, 1, wxID_OK, "pt-PT"},
                          {wxID_CANCEL, 2, wxID_CANCEL, "pt-BR"}};
    for (const Case& c : cases) {
        LanguageSelectionDialog dialog(nullptr);
        EXPECT_EQ(dialog.GetTitle().utf8_string(), "Selecionar um idioma | Lumorel");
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
                             if (c.selection >= 0) dialog.choice()->SetSelection(c.selection);
                         }),
                  c.result);
        EXPECT_EQ(dialog.selected_language, c.code) << c.selection;
        EXPECT_GE(dialog.GetSize().x, 360);
    }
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

TEST(FirstRunDialogs, TheKeyOfferRecordsACombinationWithCtrlOrAltOnly) {
    KeyTexts texts;
    struct Case {
        int key;
        bool ctrl, alt, shift;
        Hotkey expected;
    };
    const Case cases[] = {{'K', true, true, false, {75, 3}},
                          {'W', true, false, true, {87, 6}},
                          {'K', false, false, false, {}},
                          {'K', false, false, true, {}}};
    for (const Case& c : cases) {
        HotkeyOfferDialog dialog(nullptr, texts);
        EXPECT_EQ(dialog.GetTitle().utf8_string(), "T(hotkey_first_run_title)");
        EXPECT_EQ(dialog.field()->GetName().utf8_string(), "T(global_hotkey_label)");
        EXPECT_EQ(label_of(&dialog, wxID_OK), "T(ok)");
        EXPECT_EQ(label_of(&dialog, wxID_CANCEL), "T(hotkey_first_run_skip)");
        EXPECT_EQ(answer(dialog, wxID_OK, [&] { dialog.field()->handle_key(c.key, c.ctrl, c.alt, c.shift); }), wxID_OK);
        EXPECT_EQ(dialog.hotkey(), c.expected) << c.key << c.ctrl << c.alt << c.shift;
    }
    // Delete removes what was recorded.
    HotkeyOfferDialog dialog(nullptr, texts);
    dialog.field()->handle_key('K', true, true, false);
    dialog.field()->handle_key(WXK_DELETE, false, false, false);
    EXPECT_EQ(dialog.hotkey(), Hotkey{});
}
