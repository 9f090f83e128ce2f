// The emojis a message can be given: a list whose row, activated, is the choice; Escape and the
// cancel button choose nothing.
#pragma once

#include <string>
#include <vector>

#include <wx/dialog.h>

class wxListCtrl;

namespace lumorel::ui {

class ReactionPickerDialog : public wxDialog {
public:
    ReactionPickerDialog(wxWindow* parent, const wxString& title, const wxString& hint, const wxString& cancel_label,
                         const std::vector<std::string>& emojis);

    // The emoji of the activated row; empty when none was.
    const std::string& chosen() const { return chosen_; }
    wxListCtrl* list() const { return list_; }

private:
    std::vector<std::string> emojis_;
    std::string chosen_;
    wxListCtrl* list_ = nullptr;
};

}  // namespace lumorel::ui
