// The dialog for a failure that escaped an event handler: the report, a copy button and close.
#pragma once

#include <functional>

#include <wx/dialog.h>

namespace lumorel::ui {

struct ErrorDialogTexts {
    wxString title;
    wxString message;
    wxString details_label;
    wxString copy_label;
    wxString close_label;
};

class ErrorDialog : public wxDialog {
public:
    ErrorDialog(const ErrorDialogTexts& texts, const wxString& report, std::function<void()> on_copy);
};

}  // namespace lumorel::ui
