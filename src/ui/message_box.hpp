// Modal message boxes. Under tests (LUMOREL_TEST_BOX_LOG set) the box is written to that
// file instead of shown, and answered with LUMOREL_TEST_BOX_ANSWER ("ok", "yes", "no", "cancel",
// or a list of them, one per box in turn).
#pragma once

#include <wx/string.h>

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

}  // namespace lumorel::ui
