/*
 * Offers four interface languages and leaves the code of the chosen one in selected_language. Its
 * own texts are fixed in Portuguese rather than looked up by key. The list is filled from
 * kLanguageChoices in order, so a list position is also an index into that table, which on_ok()
 * uses.
 */
#include "ui/dialogs/language_dialog.hpp"

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include "ui/accessible.hpp"

namespace lumorel::ui {

// The order here is the order shown, and the first entry is the one selected at the start. The
// names are UTF-8 and must be read with FromUTF8.
const LanguageChoice kLanguageChoices[4] = {{"Português (Brasil)", "pt-BR"},
                                            {"Português (Portugal)", "pt-PT"},
                                            {"English (United States)", "en-US"},
                                            {"Español (España)", "es-ES"}};

LanguageSelectionDialog::LanguageSelectionDialog(wxWindow* parent)
    : wxDialog(parent, wxID_ANY, wxString::FromUTF8("Selecionar um idioma | Lumorel")) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    auto* label = new wxStaticText(this, wxID_ANY, wxString::FromUTF8("Selecionar um idioma"));
    sizer->Add(label, 0, wxLEFT | wxTOP | wxRIGHT, 12);
    wxArrayString shown;
    for (const auto& language : kLanguageChoices) shown.Add(wxString::FromUTF8(language.shown));
    choice_ = new wxChoice(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, shown);
    choice_->SetSelection(0);
    choice_->SetName(label->GetLabel());
    name_choice(choice_, label->GetLabel().utf8_string());
    // The accessible name is set again after each change of the selection. Skip() lets other
    // handlers see the event.
    choice_->Bind(wxEVT_CHOICE, [this, label](wxCommandEvent& event) {
        name_choice(choice_, label->GetLabel().utf8_string());
        event.Skip();
    });
    sizer->Add(choice_, 0, wxEXPAND | wxALL, 8);
    // OK, then Cancel, in the order Tab takes them from the list (the toolkit's own button row
    // puts Cancel first).
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    auto* ok = new wxButton(this, wxID_OK, "OK");
    auto* cancel = new wxButton(this, wxID_CANCEL, "Cancelar");
    buttons->Add(ok, 0, wxRIGHT, 8);
    buttons->Add(cancel, 0);
    ok->SetDefault();
    sizer->Add(buttons, 0, wxALIGN_RIGHT | wxLEFT | wxRIGHT | wxBOTTOM, 8);
    SetSizer(sizer);
    // The minimum width is 360 and the height is left to the contents. It must be set before Fit,
    // which sizes the dialog from it.
    sizer->SetMinSize(wxSize(360, -1));
    sizer->Fit(this);
    SetEscapeId(wxID_CANCEL);
    // This handler does not skip the event, so wxDialog's own OK handling does not run and on_ok()
    // must end the modal loop itself.
    Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { on_ok(); }, wxID_OK);
    Centre();
    focus_when_shown(this, choice_);
}

// Position 2 stores "en-US". Without a valid selection selected_language keeps its earlier value,
// yet the dialog still ends with wxID_OK. The code is stored before EndModal, so it is ready when
// ShowModal returns.
void LanguageSelectionDialog::on_ok() {
    const int at = choice_->GetSelection();
    if (at != wxNOT_FOUND && at < static_cast<int>(std::size(kLanguageChoices)))
        selected_language = kLanguageChoices[at].code;
    EndModal(wxID_OK);
}

}  // namespace lumorel::ui
