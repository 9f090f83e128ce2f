/*
 * Starts the program: names and logging first, then the single-instance check, then the toolkit,
 * and last the main window, whose constructor does the rest of the start. Until the main loop
 * runs, exceptions end here, as an exit code or a crash report; afterwards LumorelApp handles
 * them.
 */
#include <cstdlib>
#include <cstring>
#include <string>

#include <wx/app.h>

#include "app/gui_app.hpp"
#include "app/main_window.hpp"
#include "core/app_paths.hpp"
#include "core/exit_request.hpp"
#include "core/failure_report.hpp"
#include "core/log.hpp"
#include "platform/accessibility.hpp"
#include "platform/app_identity.hpp"
#include "platform/single_instance.hpp"
#include "platform/toolkit_errors.hpp"
#include "ui/message_box.hpp"

int main(int argc, char** argv) {
    using namespace lumorel;
    set_launch_argv0(argc > 0 && argv[0] ? argv[0] : "");
    platform::set_app_user_model_id("Lumorel");
    logging::setup_logging();

    bool background = false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--background") == 0) background = true;

    // Lets tests run beside a real instance of the same user.
    if (const char* name = std::getenv("LUMOREL_INSTANCE_NAME"); name && *name) {
        // Both names must be set before the instance check and the clearing of private files
        // below.
        set_single_instance_name(name);
        set_private_files_name(std::string("lumorel-") + name);
    }

    int code = 0;
    try {
        if (!acquire_single_instance_mutex()) {
            // A second start brings the running window forward, except a background one, which
            // ends silently.
            if (!background) activate_existing_window();
            return 0;
        }
        // Copies that an earlier run handed to other programs are no longer in use.
        clear_private_files();
        // Set before wxEntryStart, so that the toolkit uses this object as its application.
        wxApp::SetInstance(new LumorelApp());
        if (!wxEntryStart(argc, argv)) throw std::runtime_error("The window system could not be opened.");
        ui::set_gui_ready(true);
        platform::announce_dialogs_as_dialogs();
        platform::tell_each_focus_once();
        platform::log_lost_display_connection();
        wxTheApp->CallOnInit();
        // The toolkit owns top-level windows, so nothing here deletes it.
        new MainWindow(background);
    } catch (const ExitRequest& exit) {
        std::exit(exit.code);
    } catch (...) {
        code = report_startup_failure(failure_report());
        std::exit(code);
    }
    wxTheApp->OnRun();
    wxTheApp->OnExit();
    wxEntryCleanup();
    return 0;
}
