/*
 * Sets up a resizable dialog around one read-only text control, all in the constructor; long lines
 * scroll sideways instead of wrapping.
 */
#include "ui/dialogs/message_data_dialog.hpp"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>

#include "ui/accessible.hpp"

namespace lumorel::ui {

MessageDataDialog::MessageDataDialog(wxWindow* parent, const wxString& title, const wxString& text,
                                     const wxString& close_label)
    : wxDialog(parent, wxID_ANY, title, wxDefaultPosition, wxSize(420, 280),
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    text_ = new wxTextCtrl(this, wxID_ANY, text, wxDefaultPosition, wxDefaultSize,
                           wxTE_MULTILINE | wxTE_READONLY | wxTE_DONTWRAP | wxHSCROLL);
    text_->SetName(title);
    name_control(text_, title.utf8_string());
    sizer->Add(text_, 1, wxALL | wxEXPAND, 8);
    // No handler is bound because wxDialog itself closes on a button with wxID_CANCEL, and
    // SetEscapeId ties the Escape key to the same id.
    auto* close = new wxButton(this, wxID_CANCEL, close_label);
    sizer->Add(close, 0, wxLEFT | wxRIGHT | wxBOTTOM | wxALIGN_RIGHT, 8);
    SetSizer(sizer);
    SetEscapeId(wxID_CANCEL);
    focus_when_shown(this, text_);
}

}  // namespace lumorel::ui
