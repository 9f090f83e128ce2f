/*
 * Turns three text fields into a contact record in the store. The OK button leads to _on_add,
 * which checks the fields in turn and leaves the dialog open at the first one refused. When all
 * pass, it stores the record, sets the two results and only then ends the dialog, so a caller may
 * read them after ShowModal returns wxID_OK. The texts and the store are held by reference and
 * must outlive the dialog.
 */
#include "ui/dialogs/new_contact_dialog.hpp"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "core/i18n.hpp"
#include "core/text.hpp"
#include "platform/accessibility.hpp"
#include "present/people_model.hpp"
#include "store/chat_store.hpp"
#include "store/jid.hpp"
#include "ui/message_box.hpp"
#include "ui/wx_text.hpp"
#include "ui/accessible.hpp"

namespace lumorel::ui {

namespace {
}  // namespace

NewContactDialog::NewContactDialog(wxWindow* parent, const Texts& texts, ChatStore& store,
                                   const std::string& prefill_phone, const std::string& prefill_name,
                                   const std::string& prefill_surname)
    : wxDialog(parent, wxID_ANY, W(texts.t("new_contact_title"))), texts_(texts), store_(store) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    // Adds a label and its text field below it. The order of the calls is also the Tab order,
    // since wx follows the order in which controls are created.
    auto field = [&](const char* key, const std::string& prefill) {
        sizer->Add(new wxStaticText(this, wxID_ANY, W(texts.t(key))), 0, wxLEFT | wxRIGHT | wxTOP, 10);
        auto* f = new wxTextCtrl(this, wxID_ANY, W(prefill), wxDefaultPosition, wxDefaultSize, wxTE_DONTWRAP);
        platform::set_accessible_name(f->GetHandle(), texts.t(key));
        sizer->Add(f, 0, wxLEFT | wxRIGHT | wxEXPAND, 10);
        return f;
    };
    name_ = field("contact_name", prefill_name);
    surname_ = field("contact_surname", prefill_surname);
    phone_ = field("phone_label", prefill_phone);
    saved_ = new wxCheckBox(this, wxID_ANY, W(texts.t("sync_contact_to_phone")));
    saved_->SetValue(true);
    sizer->Add(saved_, 0, wxALL, 10);
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    auto* ok = new wxButton(this, wxID_OK, W(texts.t("create_contact")));
    auto* cancel = new wxButton(this, wxID_CANCEL, W(texts.t("cancel")));
    buttons->Add(ok, 0, wxRIGHT, 10);
    buttons->Add(cancel, 0);
    sizer->Add(buttons, 0, wxLEFT | wxRIGHT | wxBOTTOM | wxALIGN_RIGHT, 10);
    sizer->SetMinSize(wxSize(380, -1));
    SetSizerAndFit(sizer);
    SetEscapeId(wxID_CANCEL);
    ok->SetDefault();
    // The handler does not call Skip(), so wxDialog's own closing on wxID_OK does not run and a
    // refused entry keeps the dialog open.
    ok->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { _on_add(); });
    CentreOnParent();
    focus_when_shown(this, name_);
}

void NewContactDialog::_on_add() {
    const std::string name = trim(name_->GetValue().utf8_string());
    const std::string surname = trim(surname_->GetValue().utf8_string());
    const std::string phone = trim(phone_->GetValue().utf8_string());
    const std::string digits = phone_digits(phone);
    const wxString title = W(texts_.t("app_name"));
    if (name.empty()) {
        message_box(this, W(texts_.t("contact_name")), title, wxOK | wxICON_WARNING);
        name_->SetFocus();
        return;
    }
    // Tested before the digit count: a number with letters may still hold enough digits, and would
    // otherwise be stored under those digits alone.
    if (has_letters(phone)) {
        message_box(this, W(format(texts_.t("number_has_letters"), {{"number", phone}})), title,
                    wxOK | wxICON_WARNING);
        phone_->SetFocus();
        return;
    }
    if (digits.size() < kMinPhoneDigits) {
        message_box(this, W(texts_.t("create_contact_error")), title, wxOK | wxICON_WARNING);
        phone_->SetFocus();
        return;
    }
    const std::string full_name = contact_full_name(name, surname);
    // The local variable hides the namespace of the same name, but a name before :: is looked up
    // only among namespaces, types and templates, so jid::kPhone still resolves.
    const std::string jid = digits + std::string(jid::kPhone);
    Json record = {{"remoteJid", jid}, {"name", full_name}, {"pushName", full_name}};
    // When the box is cleared the key is left out altogether, not written as false.
    if (saved_->GetValue()) record["isSaved"] = true;
    store_.put_contact(jid, make_record(std::move(record)));
    result_jid_ = jid;
    result_name_ = full_name;
    EndModal(wxID_OK);
}

}  // namespace lumorel::ui
