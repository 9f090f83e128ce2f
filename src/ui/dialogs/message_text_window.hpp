// A message's whole text, wrapped, in a read-only field of a window of its own: not modal and
// without a taskbar button. Its close button, closing it and Escape anywhere in it destroy it,
// and the focus goes back to where it was when the window opened.
#pragma once

#include <wx/frame.h>
#include <wx/weakref.h>

class wxTextCtrl;

namespace lumorel::ui {

class MessageTextWindow : public wxFrame {
public:
    MessageTextWindow(wxWindow* parent, const wxString& title, const wxString& text, const wxString& close_label);

    wxTextCtrl* text() const { return text_; }

private:
    wxTextCtrl* text_ = nullptr;
    wxWeakRef<wxWindow> return_to_;
};

}  // namespace lumorel::ui
