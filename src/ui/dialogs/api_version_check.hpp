// Offered when the installed local server is older than the minimum version: update it,
// leave the program, or go on with the old server.
#pragma once

#include <string>

#include <wx/dialog.h>

#include "ui/dialogs/server_progress_dialog.hpp"

namespace lumorel::ui {

class ApiVersionOutdatedDialog : public wxDialog {
public:
    static constexpr int RESULT_UPDATE = 1;
    static constexpr int RESULT_EXIT = 2;
    static constexpr int RESULT_CONTINUE = 3;

    // ShowModal gives one of the three results; the window's close command gives RESULT_EXIT.
    ApiVersionOutdatedDialog(wxWindow* parent, const Translator& t, const std::string& current,
                             const std::string& required);
};

}  // namespace lumorel::ui
