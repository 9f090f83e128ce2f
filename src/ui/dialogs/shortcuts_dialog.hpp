// The keyboard commands in a read-only text, read line by line; Escape or Close ends it.
#pragma once

#include <wx/dialog.h>

class wxTextCtrl;

namespace lumorel {
class Texts;
}

namespace lumorel::ui {

class ShortcutsDialog : public wxDialog {
public:
    ShortcutsDialog(wxWindow* parent, const Texts& texts);
    wxTextCtrl* text() const { return text_; }

private:
    wxTextCtrl* text_ = nullptr;
};

}  // namespace lumorel::ui
