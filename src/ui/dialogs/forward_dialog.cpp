/*
 * Lets the user pick one chat from a list narrowed by a search field. Each change of the text runs
 * filter(), which rebuilds the list and, in step with it, shown_, the map from list entries back
 * to the caller's names. chosen() reads that map after the modal loop ends with wxID_OK.
 */
#include "ui/dialogs/forward_dialog.hpp"

#include <wx/button.h>
#include <wx/listbox.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "ui/accessible.hpp"

namespace lumorel::ui {

ForwardDialog::ForwardDialog(wxWindow* parent, const ForwardDialogTexts& texts, std::vector<wxString> names)
    : wxDialog(parent, wxID_ANY, texts.title, wxDefaultPosition, wxSize(400, 480),
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER),
      names_(std::move(names)) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    auto* label = new wxStaticText(this, wxID_ANY, texts.search_label);
    sizer->Add(label, 0, wxALL, 6);
    // Without wxTE_PROCESS_ENTER the field would send no wxEVT_TEXT_ENTER for the handler below.
    search_ = new wxTextCtrl(this, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxTE_PROCESS_ENTER);
    search_->SetHint(texts.search_hint);
    search_->SetName(texts.search_label);
    // The accessible name leaves out the mnemonic mark: "&Search" becomes "Search".
    name_control(search_, wxControl::RemoveMnemonics(texts.search_label).utf8_string());
    sizer->Add(search_, 0, wxLEFT | wxRIGHT | wxEXPAND, 6);
    list_ = new wxListBox(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, nullptr, wxLB_SINGLE);
    list_->SetName(texts.title);
    name_control(list_, texts.title.utf8_string());
    sizer->Add(list_, 1, wxALL | wxEXPAND, 6);
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    auto* forward = new wxButton(this, wxID_OK, texts.forward);
    auto* cancel = new wxButton(this, wxID_CANCEL, texts.cancel);
    buttons->Add(forward, 0, wxRIGHT, 6);
    buttons->Add(cancel, 0);
    sizer->Add(buttons, 0, wxALL | wxALIGN_RIGHT, 6);
    SetSizer(sizer);
    forward->SetDefault();
    SetEscapeId(wxID_CANCEL);

    search_->Bind(wxEVT_TEXT, [this](wxCommandEvent&) { filter(); });
    // Enter in the field forwards to the chat selected.
    search_->Bind(wxEVT_TEXT_ENTER, [this](wxCommandEvent&) { EndModal(wxID_OK); });
    list_->Bind(wxEVT_LISTBOX_DCLICK, [this](wxCommandEvent&) { EndModal(wxID_OK); });
    // The first call fills the list with all the names, since no text event has come yet.
    filter();
    focus_when_shown(this, search_);
}

// The match ignores case and outer spaces. With the names Ana, Bruno and Mariana, the query " AN "
// becomes "an", shown_ becomes {0, 2} and the first entry is selected, so Enter has a target.
void ForwardDialog::filter() {
    const wxString query = search_->GetValue().Strip(wxString::both).Lower();
    shown_.clear();
    wxArrayString shown;
    for (std::size_t i = 0; i < names_.size(); ++i) {
        if (!query.empty() && !names_[i].Lower().Contains(query)) continue;
        shown_.push_back(static_cast<int>(i));
        shown.Add(names_[i]);
    }
    list_->Set(shown);
    if (!shown_.empty()) list_->SetSelection(0);
}

// In that example, choosing the second entry returns 2. The dialog can end with wxID_OK while no
// name matches, so callers must handle -1 even then.
int ForwardDialog::chosen() const {
    const int selection = list_->GetSelection();
    if (selection == wxNOT_FOUND || selection < 0 || static_cast<std::size_t>(selection) >= shown_.size()) return -1;
    return shown_[static_cast<std::size_t>(selection)];
}

}  // namespace lumorel::ui
