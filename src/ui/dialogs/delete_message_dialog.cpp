/*
 * Asks how far a deletion reaches and gives the answer in two parts: the modal result says whether
 * to delete at all, and for_everyone() says for whom. The constructor builds everything; the
 * caller reads the choice after ShowModal returns wxID_OK, while the dialog still exists.
 */
#include "ui/dialogs/delete_message_dialog.hpp"

#include <wx/button.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include "ui/accessible.hpp"

namespace lumorel::ui {

DeleteMessageDialog::DeleteMessageDialog(wxWindow* parent, const DeleteMessageDialogTexts& texts,
                                         bool offer_for_everyone)
    : wxDialog(parent, wxID_ANY, texts.title) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    // wxRB_GROUP starts a radio group. The second button has no such flag and joins it, so
    // choosing one clears the other.
    for_me_ = new wxRadioButton(this, wxID_ANY, texts.for_me, wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
    for_me_->SetValue(true);
    sizer->Add(for_me_, 0, wxALL, 8);
    if (offer_for_everyone) {
        for_everyone_ = new wxRadioButton(this, wxID_ANY, texts.for_everyone);
        sizer->Add(for_everyone_, 0, wxLEFT | wxRIGHT | wxBOTTOM, 8);
    }
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    auto* remove = new wxButton(this, wxID_OK, texts.remove);
    auto* cancel = new wxButton(this, wxID_CANCEL, texts.cancel);
    buttons->Add(remove, 0, wxRIGHT, 8);
    buttons->Add(cancel, 0);
    sizer->Add(buttons, 0, wxALL | wxALIGN_RIGHT, 8);
    SetSizerAndFit(sizer);
    remove->SetDefault();
    SetEscapeId(wxID_CANCEL);
    CentreOnParent();
    focus_when_shown(this, for_me_);
    // Enter deletes from the choices too (a radio button would take it for itself); on the
    // cancel button it cancels.
    Bind(wxEVT_CHAR_HOOK, [this, cancel](wxKeyEvent& event) {
        const int key = event.GetKeyCode();
        // Enter with a modifier, or on the cancel button, falls through to Skip() and keeps its
        // normal handling.
        if ((key == WXK_RETURN || key == WXK_NUMPAD_ENTER) && !event.HasAnyModifiers() && FindFocus() != cancel) {
            EndModal(wxID_OK);
            return;
        }
        event.Skip();
    });
}

// The pointer is null when the choice was not offered, which counts as false.
bool DeleteMessageDialog::for_everyone() const { return for_everyone_ && for_everyone_->GetValue(); }

}  // namespace lumorel::ui
