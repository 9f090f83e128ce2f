/*
 * Brings the local server to a usable state or ends the start. Each check asks the supervisor for
 * the present state, returns at once when nothing is needed, and otherwise repairs, opens a modal
 * dialog or gives up through request_exit. The code after those calls relies on request_exit not
 * returning. The checks keep no result of their own, so the order comes from the caller: the
 * version and the port mean little before the installation is complete.
 */
#include "app/gui_server_checks.hpp"

#include <wx/defs.h>

#include "core/exit_request.hpp"
#include "ui/dialogs/api_setup.hpp"
#include "ui/dialogs/api_startup.hpp"
#include "ui/dialogs/api_version_check.hpp"
#include "ui/dialogs/module_install.hpp"
#include "ui/message_box.hpp"

namespace lumorel {

using ui::utf8;

ServerChecks::ServerChecks(ServerSupervisor& supervisor, ServerChecksConfig config)
    : supervisor_(supervisor), config_(std::move(config)) {}

// Without a lookup the key itself is shown.
std::string ServerChecks::t(std::string_view key) const { return config_.t ? config_.t(key) : std::string(key); }

void ServerChecks::ensure_api_modules_installed() {
    if (!supervisor_.runtime_present()) {
        ui::message_box(config_.parent,
                        utf8("O Node.js não foi encontrado.\n\nEste arquivo é essencial para o funcionamento do "
                             "Lumorel. Por favor, instale o Node.js no sistema ou reinstale o programa."),
                        utf8("Node.js não encontrado"), wxOK | wxICON_ERROR);
        request_exit(1);
    }
    supervisor_.remove_foreign_node_modules();
    InstallState state = supervisor_.install_state();
    if (state == InstallState::Complete) return;
    // Damaged packages are repaired without asking, so this also works in background mode.
    if (state == InstallState::RepairPackages) {
        supervisor_.repair_packages();
        return;
    }
    // What is left needs a dialog, which a background start cannot show; it ends with code 0, not
    // as a failure.
    if (config_.background_mode) request_exit(0);

    int result;
    if (state == InstallState::NotBuilt) {
        // No title and no minimum version here, as this is a first build; the update in
        // ensure_wpp_version passes both.
        ui::ApiSetupDialog dialog(config_.parent, std::nullopt, std::nullopt,
                                  {supervisor_.layout(), config_.archive_host});
        result = dialog.ShowModal();
    } else {
        ui::ModuleInstallDialog dialog(config_.parent, config_.t, config_.app_name, supervisor_.layout());
        result = dialog.ShowModal();
    }
    if (result != wxID_OK) request_exit(0);
}

void ServerChecks::ensure_wpp_version() {
    if (config_.background_mode) return;
    auto minimum = supervisor_.outdated_minimum();
    if (!minimum) return;
    int choice;
    {
        // The inner block destroys this dialog before the next one opens.
        ui::ApiVersionOutdatedDialog dialog(config_.parent, config_.t, supervisor_.installed_version(), *minimum);
        choice = dialog.ShowModal();
    }
    if (choice == ui::ApiVersionOutdatedDialog::RESULT_EXIT) request_exit(0);
    // Any answer other than exit or continue goes on to the update.
    if (choice == ui::ApiVersionOutdatedDialog::RESULT_CONTINUE) return;
    int result;
    {
        ui::ApiSetupDialog dialog(config_.parent, t("api_update_dialog_title"), *minimum,
                                  {supervisor_.layout(), config_.archive_host});
        result = dialog.ShowModal();
    }
    if (result != wxID_OK) request_exit(0);
}

void ServerChecks::ensure_wpp_running() {
    if (supervisor_.is_wpp_running()) return;
    // A server that cannot be started from here is not waited for, and the start goes on without
    // it.
    if (!supervisor_.can_start()) return;
    supervisor_.clear_wpp_log_path();
    supervisor_.start_wpp_background();

    if (config_.background_mode) {
        // No dialog in this mode, so the wait blocks the calling thread for up to start_timeout.
        if (!supervisor_.wait_until_running(config_.start_timeout, config_.background_poll)) request_exit(1);
        return;
    }
    int result;
    bool cancelled;
    {
        ui::ApiStartupDialog::Timing timing;
        timing.timeout = config_.start_timeout;
        timing.poll_interval = config_.startup_poll;
        ui::ApiStartupDialog dialog(config_.parent, config_.t ? config_.t : [](std::string_view k) {
            return std::string(k);
        }, supervisor_.connection().port, timing);
        // Both answers are copied out, as the dialog is gone when the message is built.
        result = dialog.ShowModal();
        cancelled = dialog.cancelled();
    }
    if (result == wxID_OK) return;
    // A start the user cancelled did not fail: what the server printed so far tells nothing.
    std::string message = t(cancelled ? "api_startup_cancelled" : "api_startup_warning");
    // After a real failure the end of the server's log, at most 40 lines, is added to the message.
    std::string details = cancelled ? std::string() : supervisor_.log_tail(40);
    if (!details.empty()) message += "\n\n" + details;
    ui::message_box(config_.parent, utf8(message), utf8(config_.app_name), wxOK | wxICON_ERROR);
    request_exit(1);
}

}  // namespace lumorel
