// The first start's choice of language, before any translation is loaded: fixed texts.
#pragma once

#include <string>

#include <wx/dialog.h>

class wxChoice;

namespace lumorel::ui {

class LanguageSelectionDialog : public wxDialog {
public:
    explicit LanguageSelectionDialog(wxWindow* parent);
    // The chosen code once OK was pressed with a choice; "pt-BR" until then.
    std::string selected_language = "pt-BR";
    wxChoice* choice() const { return choice_; }

private:
    void on_ok();
    wxChoice* choice_ = nullptr;
};

// The languages offered, in order: shown text and code.
struct LanguageChoice {
    const char* shown;
    const char* code;
};
extern const LanguageChoice kLanguageChoices[4];

}  // namespace lumorel::ui
