// A message's whole text, wrapped, in a read-only field of a window of its own: not modal and
// without a taskbar button. Its close button, closing it and Escape anywhere in it destroy it.
#pragma once

#include <wx/frame.h>

class wxTextCtrl;

namespace lumorel::ui {

class MessageTextWindow : public wxFrame {
public:
    MessageTextWindow(wxWindow* parent, const wxString& title, const wxString& text, const wxString& close_label);

    wxTextCtrl* text() const { return text_; }

private:
    wxTextCtrl* text_ = nullptr;
};

}  // namespace lumorel::ui
