// How a message is deleted: for the user only (chosen at first) or for everyone.
#pragma once

#include <wx/dialog.h>

class wxRadioButton;

namespace lumorel::ui {

struct DeleteMessageDialogTexts {
    wxString title, for_me, for_everyone, remove, cancel;
};

class DeleteMessageDialog : public wxDialog {
public:
    DeleteMessageDialog(wxWindow* parent, const DeleteMessageDialogTexts& texts);

    bool for_everyone() const;

    wxRadioButton* for_me_button() const { return for_me_; }
    wxRadioButton* for_everyone_button() const { return for_everyone_; }

private:
    wxRadioButton* for_me_ = nullptr;
    wxRadioButton* for_everyone_ = nullptr;
};

}  // namespace lumorel::ui
