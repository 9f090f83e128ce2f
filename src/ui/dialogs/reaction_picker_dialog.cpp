#include "ui/dialogs/reaction_picker_dialog.hpp"

#include <wx/button.h>
#include <wx/listctrl.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

namespace lumorel::ui {

ReactionPickerDialog::ReactionPickerDialog(wxWindow* parent, const wxString& title, const wxString& hint,
                                           const wxString& cancel_label, const std::vector<std::string>& emojis)
    : wxDialog(parent, wxID_ANY, title, wxDefaultPosition, wxSize(300, 380)), emojis_(emojis) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(new wxStaticText(this, wxID_ANY, hint), 0, wxALL, 8);
    list_ = new wxListCtrl(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLC_REPORT | wxLC_SINGLE_SEL);
    list_->InsertColumn(0, title, wxLIST_FORMAT_LEFT, 240);
    list_->SetName(title);
    for (std::size_t i = 0; i < emojis_.size(); ++i)
        list_->InsertItem(static_cast<long>(i), wxString::FromUTF8(emojis_[i]));
    sizer->Add(list_, 1, wxLEFT | wxRIGHT | wxEXPAND, 8);
    auto* cancel = new wxButton(this, wxID_CANCEL, cancel_label);
    sizer->Add(cancel, 0, wxALL | wxALIGN_RIGHT, 8);
    SetSizer(sizer);
    SetEscapeId(wxID_CANCEL);
    list_->Bind(wxEVT_LIST_ITEM_ACTIVATED, [this](wxListEvent& event) {
        const long row = event.GetIndex();
        if (row < 0 || static_cast<std::size_t>(row) >= emojis_.size()) return;
        chosen_ = emojis_[static_cast<std::size_t>(row)];
        EndModal(wxID_OK);
    });
    if (!emojis_.empty()) {
        list_->SetItemState(0, wxLIST_STATE_FOCUSED | wxLIST_STATE_SELECTED,
                            wxLIST_STATE_FOCUSED | wxLIST_STATE_SELECTED);
    }
    list_->SetFocus();
}

}  // namespace lumorel::ui
