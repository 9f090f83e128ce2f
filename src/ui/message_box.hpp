// Modal message boxes. Under tests (LUMOREL_TEST_BOX_LOG set) the box is written to that
// file instead of shown, and answered with LUMOREL_TEST_BOX_ANSWER ("ok", "yes", "no", "cancel",
// or a list of them, one per box in turn).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <wx/dialog.h>
#include <wx/string.h>

class wxButton;
class wxStaticText;
class wxWindow;

namespace lumorel::ui {

// `style` as for wxMessageDialog; returns wxID_OK, wxID_YES, wxID_NO or wxID_CANCEL.
int message_box(wxWindow* parent, const wxString& text, const wxString& title, long style);

// The system box of a failed start: works before (and without) the application's windows.
void system_error_box(const wxString& title, const wxString& text);

// Set by the entry point once the toolkit has a display.
void set_gui_ready(bool ready);

// True while boxes go to the test log.
bool boxes_are_logged();

// The boxes' button labels in the program's language: the text of "box_yes", "box_no", "ok" and
// "cancel". Without it (before the window, after it) they are in English.
void set_box_texts(std::function<std::string(std::string_view)> translate);

// Enter in `dialog` answers only where the focus is on a button; elsewhere (a read-only text)
// it does nothing, whatever the default button.
void answer_enter_only_on_buttons(wxDialog& dialog);

// The box message_box shows: the message, then the buttons, whose labels follow set_box_texts.
// A screen reader reads the title and the whole message as the box opens, then the first button
// (Yes or OK), which has the focus. Enter answers only on a button; Escape answers No, or Cancel
// when there is one, or OK.
class MessageBoxDialog : public wxDialog {
public:
    MessageBoxDialog(wxWindow* parent, const wxString& text, const wxString& title, long style);
    wxStaticText* message() const { return message_; }
    wxButton* default_button() const { return default_; }

private:
    wxStaticText* message_ = nullptr;
    wxButton* default_ = nullptr;
};

}  // namespace lumorel::ui
