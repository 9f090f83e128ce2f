/*
 * Fills a modal list with the given rows and turns the activation of one into the dialog's result:
 * the row's number picks the entry of emojis_ that goes to chosen_ before the modal loop ends with
 * wxID_OK.
 */
#include "ui/dialogs/reaction_picker_dialog.hpp"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "ui/widgets/row_list.hpp"
#include "ui/accessible.hpp"

namespace lumorel::ui {

ReactionPickerDialog::ReactionPickerDialog(wxWindow* parent, const wxString& title, const wxString& hint,
                                           const wxString& cancel_label, const std::vector<std::string>& emojis,
                                           const std::vector<std::string>& rows)
    : wxDialog(parent, wxID_ANY, title, wxDefaultPosition, wxSize(300, 380)), emojis_(emojis) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(new wxStaticText(this, wxID_ANY, hint), 0, wxALL, 8);
    // The list is read with what to do in it; the dialog's title is read before it.
    list_ = new RowList(this, false, hint.utf8_string());
    list_->set_items(rows);
    sizer->Add(list_, 1, wxLEFT | wxRIGHT | wxEXPAND, 8);
    auto* cancel = new wxButton(this, wxID_CANCEL, cancel_label);
    sizer->Add(cancel, 0, wxALL | wxALIGN_RIGHT, 8);
    SetSizer(sizer);
    // Escape acts as the cancel button, so chosen_ stays empty.
    SetEscapeId(wxID_CANCEL);
    // The cursor's row is the one sent.
    list_->on_row_activated = [this](int row) {
        // The number is checked against emojis_, not the rows shown: with 6 emojis, -1 or 6
        // returns and the dialog stays open.
        if (row < 0 || static_cast<std::size_t>(row) >= emojis_.size()) return;
        chosen_ = emojis_[static_cast<std::size_t>(row)];
        EndModal(wxID_OK);
    };
    // An empty list has no row 0 to take the cursor.
    if (!rows.empty()) list_->set_focused_row(0);
    focus_when_shown(this, list_);
}

}  // namespace lumorel::ui
