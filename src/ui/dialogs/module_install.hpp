// Reinstalls the local server's packages behind a modal progress dialog; the work runs on
// a worker thread (ModuleInstaller).
#pragma once

#include <memory>
#include <string>

#include "server/module_installer.hpp"
#include "server/server_layout.hpp"
#include "ui/dialogs/server_progress_dialog.hpp"

namespace lumorel::ui {

class ModuleInstallDialog : public ServerProgressDialog, private SetupEnding {
public:
    // ShowModal gives wxID_OK when the packages are installed, wxID_CANCEL otherwise.
    // `app_name` titles the result boxes.
    ModuleInstallDialog(wxWindow* parent, const Translator& t, std::string app_name = "Lumorel",
                        ServerLayout layout = ServerLayout());
    ~ModuleInstallDialog() override;

    bool cancelled() const { return cancelled_; }

protected:
    void on_cancel() override;

private:
    // The installer's ending, from its worker thread.
    void setup_finished(const WorkerOutcome& outcome) override;
    void finish_success();
    void finish_error(const std::string& details = {});

    Translator t_;
    std::string app_name_;
    bool cancelled_ = false;
    std::unique_ptr<ModuleInstaller> installer_;
};

}  // namespace lumorel::ui
