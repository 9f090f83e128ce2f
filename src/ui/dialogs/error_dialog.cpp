/*
 * Shows a failure as a message, a read-only report and two buttons, all built in the constructor.
 * Copying is left to the caller's callback and keeps the dialog open; the close button and Escape
 * share wxID_CANCEL and end it.
 */
#include "ui/dialogs/error_dialog.hpp"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include "ui/accessible.hpp"

namespace lumorel::ui {

ErrorDialog::ErrorDialog(const ErrorDialogTexts& texts, const wxString& report, std::function<void()> on_copy)
    : wxDialog(nullptr, wxID_ANY, texts.title, wxDefaultPosition, wxSize(600, 400),
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    auto* message = new wxStaticText(this, wxID_ANY, texts.message);
    message->Wrap(560);  // the dialog's width, less its borders: the whole message is seen
    sizer->Add(message, 0, wxALL | wxEXPAND, 8);
    sizer->Add(new wxStaticText(this, wxID_ANY, texts.details_label), 0, wxLEFT | wxRIGHT | wxEXPAND, 8);
    // Without wrapping, long report lines stay whole and scroll sideways.
    auto* details = new wxTextCtrl(this, wxID_ANY, report, wxDefaultPosition, wxDefaultSize,
                                   wxTE_MULTILINE | wxTE_READONLY | wxTE_DONTWRAP | wxHSCROLL);
    name_control(details, texts.details_label.utf8_string());
    // The report alone has proportion 1, so it takes the extra height when the dialog is resized.
    sizer->Add(details, 1, wxALL | wxEXPAND, 8);

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    auto* copy = new wxButton(this, wxID_ANY, texts.copy_label);
    auto* close = new wxButton(this, wxID_CANCEL, texts.close_label);
    buttons->AddStretchSpacer();
    buttons->Add(copy, 0, wxRIGHT, 8);
    buttons->Add(close, 0);
    sizer->Add(buttons, 0, wxALL | wxEXPAND, 8);
    SetSizer(sizer);
    SetEscapeId(wxID_CANCEL);

    // The callback is moved into the handler and lives as long as the binding. An empty one is
    // skipped, since calling an empty std::function throws.
    copy->Bind(wxEVT_BUTTON, [on_copy = std::move(on_copy)](wxCommandEvent&) {
        if (on_copy) on_copy();
    });
    // Read as its message, then the report that has the focus.
    tell_as_box(this, texts.message.utf8_string());
    focus_when_shown(this, details);
}

}  // namespace lumorel::ui
