// A message's data as read-only text, with a close button.
#pragma once

#include <wx/dialog.h>

class wxTextCtrl;

namespace lumorel::ui {

class MessageDataDialog : public wxDialog {
public:
    MessageDataDialog(wxWindow* parent, const wxString& title, const wxString& text, const wxString& close_label);

    wxTextCtrl* text() const { return text_; }

private:
    wxTextCtrl* text_ = nullptr;
};

}  // namespace lumorel::ui
