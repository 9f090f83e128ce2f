// Installs the local server into api/ behind a modal progress dialog; the work runs on a
// worker thread (ServerSetup).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "server/server_layout.hpp"
#include "server/server_setup.hpp"
#include "ui/dialogs/server_progress_dialog.hpp"

class wxStaticText;

namespace lumorel::ui {

class ApiSetupDialog : public ServerProgressDialog, private SetupProgress {
public:
    struct Config {
        ServerLayout layout = ServerLayout();           // the install folder's server layout
        std::string archive_host{kDefaultArchiveHost};  // scheme and host serving the source archives
    };

    // `title_override` empty or absent: the default title. `forced_tag` present: that tag
    // (empty: the main branch) instead of WPPCONNECT_TAG_VERSION. ShowModal gives wxID_OK
    // when the server is built, wxID_CANCEL otherwise.
    ApiSetupDialog(wxWindow* parent, const std::optional<std::string>& title_override,
                   const std::optional<std::string>& forced_tag, Config config);
    ApiSetupDialog(wxWindow* parent, const std::optional<std::string>& title_override = std::nullopt,
                   const std::optional<std::string>& forced_tag = std::nullopt)
        : ApiSetupDialog(parent, title_override, forced_tag, Config{}) {}
    // Cancels a setup still at work and waits for its worker.
    ~ApiSetupDialog() override;

    bool cancelled() const { return cancelled_; }

protected:
    void on_cancel() override;

private:
    // The setup's reports, from its worker thread.
    void setup_status(const std::string& text) override;
    void setup_finished(const WorkerOutcome& outcome) override;
    void set_status(const std::string& text);
    void finish_success();
    void finish_error(const std::string& details = {});

    wxStaticText* status_ = nullptr;
    bool cancelled_ = false;
    std::unique_ptr<ServerSetup> setup_;
};

}  // namespace lumorel::ui
