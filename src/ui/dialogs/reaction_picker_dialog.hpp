// The emojis a message can be given: a row list (each row the emoji and its name) whose row,
// activated, is the choice; Escape and the cancel button choose nothing.
#pragma once

#include <string>
#include <vector>

#include <wx/dialog.h>

namespace lumorel::ui {

class RowList;

class ReactionPickerDialog : public wxDialog {
public:
    // `rows[i]` is what the list shows of `emojis[i]`.
    ReactionPickerDialog(wxWindow* parent, const wxString& title, const wxString& hint, const wxString& cancel_label,
                         const std::vector<std::string>& emojis, const std::vector<std::string>& rows);

    // The emoji of the activated row; empty when none was.
    const std::string& chosen() const { return chosen_; }
    RowList* list() const { return list_; }

private:
    std::vector<std::string> emojis_;
    std::string chosen_;
    RowList* list_ = nullptr;
};

}  // namespace lumorel::ui
