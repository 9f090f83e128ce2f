// A contact of the local store made from a name, a surname and a phone number. Nothing reaches
// the server or the phone: the box only marks the record as saved.
#pragma once

#include <string>

#include <wx/dialog.h>

#include "ui/dialogs/people_dialog_host.hpp"

class wxCheckBox;
class wxTextCtrl;

namespace lumorel::ui {

class NewContactDialog : public wxDialog {
public:
    // Non-empty prefill texts go into their fields.
    NewContactDialog(wxWindow* parent, const Texts& texts, ChatStore& store, const std::string& prefill_phone = {},
                     const std::string& prefill_name = {}, const std::string& prefill_surname = {});

    // Set once the contact is made (the dialog then ends with wxID_OK).
    const std::string& result_jid() const { return result_jid_; }
    const std::string& result_name() const { return result_name_; }

    wxTextCtrl* name_field() const { return name_; }
    wxTextCtrl* surname_field() const { return surname_; }
    wxTextCtrl* phone_field() const { return phone_; }
    wxCheckBox* saved_box() const { return saved_; }

    // OK: the contact is stored when the name is given and the number has 7 digits or more.
    void _on_add();

private:
    const Texts& texts_;
    ChatStore& store_;
    wxTextCtrl* name_ = nullptr;
    wxTextCtrl* surname_ = nullptr;
    wxTextCtrl* phone_ = nullptr;
    wxCheckBox* saved_ = nullptr;
    std::string result_jid_, result_name_;
};

}  // namespace lumorel::ui
