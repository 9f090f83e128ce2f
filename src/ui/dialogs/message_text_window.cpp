/*
 * Shows a text in a frame that owns itself, with its whole behaviour wired up in the constructor.
 * The button and Escape both call Close(), so they meet in the one wxEVT_CLOSE_WINDOW handler,
 * which restores the focus and then destroys the frame. Whoever creates it must not delete it.
 */
#include "ui/dialogs/message_text_window.hpp"

#include <wx/button.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>

#include "platform/accessibility.hpp"
#include "ui/accessible.hpp"

namespace lumorel::ui {

MessageTextWindow::MessageTextWindow(wxWindow* parent, const wxString& title, const wxString& text,
                                     const wxString& close_label)
    : wxFrame(parent, wxID_ANY, title, wxDefaultPosition, wxSize(480, 320),
              wxDEFAULT_FRAME_STYLE | wxFRAME_NO_TASKBAR),
      return_to_(wxWindow::FindFocus()) {
    auto* panel = new wxPanel(this);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    text_ = new wxTextCtrl(panel, wxID_ANY, text, wxDefaultPosition, wxDefaultSize,
                           wxTE_MULTILINE | wxTE_READONLY | wxTE_DONTWRAP | wxHSCROLL);
    text_->SetName(title);
    name_control(text_, title.utf8_string());
    sizer->Add(text_, 1, wxALL | wxEXPAND, 8);
    auto* close = new wxButton(panel, wxID_CLOSE, close_label);
    sizer->Add(close, 0, wxLEFT | wxRIGHT | wxBOTTOM | wxALIGN_RIGHT, 8);
    panel->SetSizer(sizer);
    close->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Close(); });
    // The hook sees keys before the focused control does. Without Skip() the other keys would stop
    // here and the text could not be scrolled or left with Tab.
    Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& event) {
        if (event.GetKeyCode() == WXK_ESCAPE) Close();
        else event.Skip();
    });
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) {
        // The weak reference turns null if that window was destroyed in the meantime, and then no
        // focus is moved.
        if (wxWindow* back = return_to_.get()) {
            wxGetTopLevelParent(back)->Raise();
            back->SetFocus();
        }
        Destroy();
    });
    // A frame (not modal, its own window) that screen readers meet as the dialog it is.
    platform::announce_as_dialog(GetHandle());
    CentreOnScreen(wxBOTH);
    focus_when_shown(this, text_);
}

}  // namespace lumorel::ui
