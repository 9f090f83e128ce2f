/*
 * Builds two modal dialogs, one to accept or decline terms and one to record a key combination.
 * Both use button_row, whose standard identifiers let wxDialog end the modal loop by itself, so no
 * button handler is bound here. The caller acts on the result of ShowModal and, for the key, then
 * reads hotkey().
 */
#include "ui/dialogs/first_run_dialogs.hpp"

#include <utility>

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "platform/accessibility.hpp"
#include "present/message_rows.hpp"
#include "ui/accessible.hpp"
#include "ui/widgets/hotkey_capture.hpp"
#include "ui/wx_text.hpp"

namespace lumorel::ui {

namespace {


// The text breaks at 480 pixels. Wrapping comes before the dialog is fitted, or one long line
// would set its width.
wxStaticText* wrapped_text(wxWindow* parent, const std::string& text) {
    auto* label = new wxStaticText(parent, wxID_ANY, W(text));
    label->Wrap(480);
    return label;
}

// OK and cancel with the given labels, centred.
wxSizer* button_row(wxWindow* parent, const std::string& ok_label, const std::string& cancel_label) {
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    auto* ok = new wxButton(parent, wxID_OK, W(ok_label));
    auto* cancel = new wxButton(parent, wxID_CANCEL, W(cancel_label));
    row->Add(ok, 0, wxRIGHT, 10);
    row->Add(cancel, 0);
    // As the default button, OK is also pressed by Enter where the focused control does not take
    // the key.
    ok->SetDefault();
    return row;
}

}  // namespace

TermsDialog::TermsDialog(wxWindow* parent, const Texts& texts)
    : wxDialog(parent, wxID_ANY, W(texts.t("terms_title"))) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    text_ = new wxTextCtrl(this, wxID_ANY, W(texts.t("terms_message")), wxDefaultPosition, wxSize(480, 220),
                           wxTE_MULTILINE | wxTE_READONLY);
    name_control(text_, texts.t("terms_title"));
    sizer->Add(text_, 1, wxEXPAND | wxALL, 15);
    sizer->Add(button_row(this, texts.t("terms_accept"), texts.t("terms_decline")), 0, wxALIGN_CENTER | wxALL, 10);
    SetSizerAndFit(sizer);
    SetEscapeId(wxID_CANCEL);
    CentreOnScreen();
    // The caret starts at the top, so reading begins with the first line of the terms.
    text_->SetInsertionPoint(0);
    focus_when_shown(this, text_);
}

HotkeyOfferDialog::HotkeyOfferDialog(wxWindow* parent, const Texts& texts, std::function<void(const std::string&)> say)
    : wxDialog(parent, wxID_ANY, W(texts.t("hotkey_first_run_title"))) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(wrapped_text(this, texts.t("hotkey_first_run_message")), 0, wxALL, 15);
    field_ = new HotkeyCapture(this, texts.t("global_hotkey_label"), texts.t("global_hotkey_hint"));
    field_->SetAccessibleName(texts.t("global_hotkey_label"));
    // The handler keeps its own copies of the callback and the "none" text, so it does not need
    // `texts` after the constructor. An empty field text is spoken as that "none" text, and an
    // empty callback is skipped.
    field_->on_key_changed([say = std::move(say), none = texts.t("global_hotkey_none")](const std::string& text) {
        if (say) say(text.empty() ? none : text);
    });
    sizer->Add(field_, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 15);
    sizer->Add(button_row(this, texts.t("ok"), texts.t("hotkey_first_run_skip")), 0, wxALIGN_CENTER | wxALL, 10);
    SetSizerAndFit(sizer);
    SetEscapeId(wxID_CANCEL);
    CentreOnScreen();
    // The offer is read as the dialog opens, before the field that has the focus.
    platform::set_accessible_description(GetHandle(), texts.t("hotkey_first_run_message"));
    focus_when_shown(this, field_);
}

// Cancelling does not clear the field, so the caller must check for wxID_OK before using this
// value.
Hotkey HotkeyOfferDialog::hotkey() const { return field_->hotkey(); }

}  // namespace lumorel::ui
