// The program's own update: the offer of a newer release, its notes, the download and
// installation behind a progress bar, and the window's side of the release check.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include <sys/types.h>
#include <wx/dialog.h>

#include "server/update_checker.hpp"
#include "server/update_install.hpp"
#include "ui/dialogs/server_progress_dialog.hpp"

class wxStaticText;
class wxTextCtrl;

namespace lumorel {
class Texts;
}

namespace lumorel::ui {

// What the progress of an update says aloud.
using UpdateSay = std::function<void(const std::string& text)>;

// The offer: ShowModal gives wxID_YES or wxID_NO (also for Escape and the window's close). The
// version, the notes and the question are in a read-only text that has the focus first.
class UpdateDialog : public wxDialog {
public:
    UpdateDialog(wxWindow* parent, const Texts& texts, const std::string& version, const std::string& changelog);
    // Opens the release notes over the offer.
    void show_whats_new();
    // The version, the question and the release notes after a blank line.
    wxStaticText* message() const { return message_; }

private:
    const Texts& texts_;
    std::string changelog_;
    wxStaticText* message_ = nullptr;
};

// The whole release body, read-only, line by line.
class WhatsNewDialog : public wxDialog {
public:
    WhatsNewDialog(wxWindow* parent, const Texts& texts, const std::string& changelog);
    wxTextCtrl* text() const { return text_; }

private:
    wxTextCtrl* text_ = nullptr;
};

// Where the new files go and what the installer waits for.
struct InstallTarget {
    std::filesystem::path install_dir;  // empty: the program's own folder
    std::string exe_name;               // empty: the launched program's file name
    pid_t pid = 0;                      // 0: this process
    std::chrono::milliseconds read_timeout{60'000};
    std::uint64_t size_ceiling = kReleaseSizeCeiling;  // the most the archive may unpack to
    std::filesystem::path failure_note{};              // empty: failed_install_note()
};

// Where the installer script tells the next start that its copy failed.
std::filesystem::path failed_install_note();

// Downloads the release, extracts it and starts the installer script on a worker.
// ShowModal gives wxID_OK (the installer runs once this process ends), wxID_CANCEL, or
// wxID_ABORT with the failure in error_text(). The status is a read-only text that has the focus;
// `say` tells each quarter of the download and the installation.
class UpdateProgressDialog : public ServerProgressDialog {
public:
    UpdateProgressDialog(wxWindow* parent, const Texts& texts, const std::string& version,
                         const std::string& asset_url, InstallTarget target = {}, UpdateSay say = {});
    // Stops the worker at its next check and waits for it.
    ~UpdateProgressDialog() override;
    int ShowModal() override;
    const std::string& error_text() const { return error_; }
    int bar_value() const;
    std::string status_text() const;

protected:
    void on_cancel() override;

private:
    void work();
    void finish(int code, const std::string& error = {});
    void show_percent(int percent);
    void show_installing();

    const Texts& texts_;
    std::string version_;
    std::string asset_url_;
    InstallTarget target_;
    std::atomic<bool> cancelled_{false};
    std::string error_;
    UpdateSay say_;
    int said_quarter_ = 0;
    wxStaticText* status_ = nullptr;
    std::thread worker_;
};

// The window's side of the release check: the boxes, the offer and the install loop.
class UpdatePromptDialogs final : public UpdatePrompts {
public:
    // `installed` ends the program once the installer waits for it; `error_sound` comes
    // before an error box.
    UpdatePromptDialogs(wxWindow* parent, const Texts& texts, std::function<void()> installed,
                        std::function<void()> error_sound, InstallTarget target = {}, UpdateSay say = {});
    void show_no_update() override;
    void show_check_failed() override;
    bool offer_update(const ReleaseOffer& offer) override;

private:
    wxWindow* parent_;
    const Texts& texts_;
    std::function<void()> installed_;
    std::function<void()> error_sound_;
    InstallTarget target_;
    UpdateSay say_;
};

}  // namespace lumorel::ui
