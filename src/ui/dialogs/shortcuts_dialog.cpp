/*
 * Fills a read-only text field with the keyboard commands from shortcut_help_text and puts a Close
 * button under it. Everything is set up in the constructor, which takes the wording from texts
 * once.
 */
#include "ui/dialogs/shortcuts_dialog.hpp"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>

#include "present/message_rows.hpp"
#include "present/shortcut_help.hpp"
#include "ui/accessible.hpp"

namespace lumorel::ui {

ShortcutsDialog::ShortcutsDialog(wxWindow* parent, const Texts& texts)
    : wxDialog(parent, wxID_ANY, wxString::FromUTF8(texts.t("shortcuts_title")), wxDefaultPosition, wxSize(520, 520),
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    text_ = new wxTextCtrl(this, wxID_ANY, wxString::FromUTF8(shortcut_help_text(texts)), wxDefaultPosition,
                           wxDefaultSize, wxTE_MULTILINE | wxTE_READONLY | wxTE_DONTWRAP | wxHSCROLL);
    text_->SetName(wxString::FromUTF8(texts.t("shortcuts_title")));
    name_control(text_, texts.t("shortcuts_title"));
    sizer->Add(text_, 1, wxEXPAND | wxALL, 10);
    // The wxID_CANCEL id needs no handler of its own: wxDialog ends itself for that id, and Escape
    // is mapped to it below.
    auto* close = new wxButton(this, wxID_CANCEL, wxString::FromUTF8(texts.t("close")));
    sizer->Add(close, 0, wxALIGN_CENTER | wxBOTTOM, 10);
    SetSizer(sizer);
    SetEscapeId(wxID_CANCEL);
    CentreOnParent();
    focus_when_shown(this, text_);
}

}  // namespace lumorel::ui
