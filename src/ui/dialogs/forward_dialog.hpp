// The chat a message is forwarded to: a search field that filters the chat names as typed,
// the list of the names it leaves, forward (the default: Enter in the field) and cancel.
#pragma once

#include <vector>

#include <wx/dialog.h>

class wxListBox;
class wxTextCtrl;

namespace lumorel::ui {

struct ForwardDialogTexts {
    wxString title, search_label, search_hint, forward, cancel;
};

class ForwardDialog : public wxDialog {
public:
    ForwardDialog(wxWindow* parent, const ForwardDialogTexts& texts, std::vector<wxString> names);

    // The index (among the names given) of the chosen chat, -1 for none.
    int chosen() const;

    wxTextCtrl* search() const { return search_; }
    wxListBox* list() const { return list_; }

private:
    void filter();

    std::vector<wxString> names_;
    std::vector<int> shown_;  // list entry -> index among the names
    wxTextCtrl* search_ = nullptr;
    wxListBox* list_ = nullptr;
};

}  // namespace lumorel::ui
