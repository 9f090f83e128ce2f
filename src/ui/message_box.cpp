/*
 * Builds modal boxes from wx widgets and returns the id of the button that closed them.
 * message_box and system_error_box first check the environment for a log file; if one is named,
 * logged_box writes the text there and takes the answer from a list. The button labels come from
 * the translator stored by set_box_texts.
 */
#include "ui/message_box.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "ui/accessible.hpp"

namespace lumorel::ui {

namespace {

bool g_gui_ready = false;

std::function<std::string(std::string_view)>& box_texts() {
    static std::function<std::string(std::string_view)> translate;
    return translate;
}

// Falls back to English when no translator is set, when it returns nothing, or when it hands back
// the key itself.
wxString box_label(std::string_view key, const char* english) {
    const auto& translate = box_texts();
    std::string text = translate ? translate(key) : std::string();
    if (text.empty() || text == key) text = english;
    return wxString::FromUTF8(text.data(), text.size());
}

int logged_box(const char* log, const wxString& text, const wxString& title) {
    {
        std::ofstream out(log, std::ios::app | std::ios::binary);
        out << "[" << title.utf8_string() << "]\n" << text.utf8_string() << "\n---\n";
    }
    // A list ("yes,no") answers the boxes in turn; its last answer stays.
    static std::size_t shown = 0;
    const char* answer = std::getenv("LUMOREL_TEST_BOX_ANSWER");
    std::string list = answer ? answer : "ok";
    std::string a;
    std::size_t from = 0;
    // Walks to the entry numbered by shown, stopping early at the last one. With "yes,no" the
    // first box gets yes, the second no, and the third stops at no again.
    for (std::size_t i = 0; i <= shown; ++i) {
        std::size_t comma = list.find(',', from);
        a = list.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    // The count lasts for the whole process, and boxes from system_error_box use up an entry too.
    ++shown;
    if (a == "yes") return wxID_YES;
    if (a == "no") return wxID_NO;
    if (a == "cancel") return wxID_CANCEL;
    return wxID_OK;
}

}  // namespace

void set_gui_ready(bool ready) { g_gui_ready = ready; }

void set_box_texts(std::function<std::string(std::string_view)> translate) { box_texts() = std::move(translate); }

void answer_enter_only_on_buttons(wxDialog& dialog) {
    dialog.Bind(wxEVT_CHAR_HOOK, [](wxKeyEvent& event) {
        const int key = event.GetKeyCode();
        // Returning without Skip swallows the key before the dialog can pass it to its default
        // button.
        if ((key == WXK_RETURN || key == WXK_NUMPAD_ENTER) && !dynamic_cast<wxButton*>(wxWindow::FindFocus())) return;
        event.Skip();
    });
}

MessageBoxDialog::MessageBoxDialog(wxWindow* parent, const wxString& text, const wxString& title, long style)
    : wxDialog(parent, wxID_ANY, title) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    message_ = new wxStaticText(this, wxID_ANY, text);
    message_->Wrap(480);
    sizer->Add(message_, 1, wxEXPAND | wxALL, 12);
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    auto add = [&](int id, std::string_view key, const char* english) {
        auto* button = new wxButton(this, id, box_label(key, english));
        button->Bind(wxEVT_BUTTON, [this, id](wxCommandEvent&) { EndModal(id); });
        row->Add(button, 0, wxLEFT | wxRIGHT, 4);
        // The first button added becomes the default, so the order of the add calls below decides
        // whether Yes or OK gets the focus.
        if (!default_) default_ = button;
    };
    const bool yes_no = (style & wxYES_NO) != 0;
    if (yes_no) {
        add(wxID_YES, "box_yes", "Yes");
        add(wxID_NO, "box_no", "No");
    } else {
        add(wxID_OK, "ok", "OK");
    }
    if (style & wxCANCEL) add(wxID_CANCEL, "cancel", "Cancel");
    sizer->Add(row, 0, wxALIGN_CENTER_HORIZONTAL | wxLEFT | wxRIGHT | wxBOTTOM, 12);
    SetEscapeId((style & wxCANCEL) ? wxID_CANCEL : yes_no ? wxID_NO : wxID_OK);
    answer_enter_only_on_buttons(*this);
    SetSizerAndFit(sizer);
    if (parent)
        CentreOnParent();
    else
        CentreOnScreen();
    // Read as the desktop's own boxes are: the title, the whole text, then the first button, which
    // has the focus and answers Enter.
    tell_as_box(this, text.utf8_string());
    default_->SetDefault();
    focus_when_shown(this, default_);
}

// A variable that is set but empty counts as not set.
bool boxes_are_logged() {
    const char* log = std::getenv("LUMOREL_TEST_BOX_LOG");
    return log && *log;
}

int message_box(wxWindow* parent, const wxString& text, const wxString& title, long style) {
    if (boxes_are_logged()) return logged_box(std::getenv("LUMOREL_TEST_BOX_LOG"), text, title);
    MessageBoxDialog dialog(parent, text, title, style);
    return dialog.ShowModal();
}

void system_error_box(const wxString& title, const wxString& text) {
    if (boxes_are_logged()) {
        logged_box(std::getenv("LUMOREL_TEST_BOX_LOG"), text, title);
        return;
    }
    // Without a ready toolkit and an application object no window can be made, so the text goes to
    // stderr.
    if (!g_gui_ready || !wxTheApp) {
        std::fprintf(stderr, "%s\n%s\n", title.utf8_str().data(), text.utf8_str().data());
        return;
    }
    MessageBoxDialog dialog(nullptr, text, title, wxOK | wxICON_ERROR);
    dialog.ShowModal();
}

}  // namespace lumorel::ui
