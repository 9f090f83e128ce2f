// How a message is deleted: for the user only (chosen at first) or, where offered, for everyone.
#pragma once

#include <wx/dialog.h>

class wxRadioButton;

namespace lumorel::ui {

struct DeleteMessageDialogTexts {
    wxString title, for_me, for_everyone, remove, cancel;
};

class DeleteMessageDialog : public wxDialog {
public:
    // Without `offer_for_everyone`, the message is deleted for the user only: no other choice.
    DeleteMessageDialog(wxWindow* parent, const DeleteMessageDialogTexts& texts, bool offer_for_everyone = true);

    bool for_everyone() const;

    wxRadioButton* for_me_button() const { return for_me_; }
    // Null when not offered.
    wxRadioButton* for_everyone_button() const { return for_everyone_; }

private:
    wxRadioButton* for_me_ = nullptr;
    wxRadioButton* for_everyone_ = nullptr;
};

}  // namespace lumorel::ui
