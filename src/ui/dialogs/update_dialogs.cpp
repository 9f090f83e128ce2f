/*
 * Leads the user from the offer of a new release to a started installer. offer_update shows the
 * offer and, on Yes, a progress dialog whose ShowModal starts a worker thread. That thread
 * downloads the archive to a temporary file, extracts it and launches the install script. It
 * reports through posted callbacks, and these, not the worker's own code, touch the widgets and
 * the error text. Both sides share the atomic cancelled_, which the worker checks between steps. A
 * failure ends the dialog with wxID_ABORT, after which offer_update asks whether to try again.
 */
#include "ui/dialogs/update_dialogs.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <unistd.h>
#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "core/app_paths.hpp"
#include "core/failure_report.hpp"
#include "core/i18n.hpp"
#include "core/log.hpp"
#include "platform/accessibility.hpp"
#include "platform/subprocess.hpp"
#include "present/message_rows.hpp"
#include "server/update_install.hpp"
#include "ui/accessible.hpp"
#include "ui/message_box.hpp"

namespace lumorel::ui {

namespace fs = std::filesystem;

namespace {

// Bytes as whole megabytes, rounded up.
std::string megabytes(std::uint64_t bytes) { return std::to_string(bytes / 1'000'000 + (bytes % 1'000'000 != 0)); }

}  // namespace

fs::path failed_install_note() { return data_path("update_failed.txt"); }

UpdateDialog::UpdateDialog(wxWindow* parent, const Texts& texts, const std::string& version,
                           const std::string& changelog)
    : wxDialog(parent, wxID_ANY, utf8(texts.t("update_available_title"))), texts_(texts), changelog_(changelog) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    std::string message = format(texts.t("update_available_msg"), {{"new_version", version}});
    if (!changelog.empty()) message += "\n\n" + changelog;
    message_ = new wxStaticText(this, wxID_ANY, utf8(message));
    message_->Wrap(420);
    sizer->Add(message_, 1, wxEXPAND | wxALL, 12);
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    auto* yes = new wxButton(this, wxID_YES, utf8(texts.t("update_yes")));
    auto* no = new wxButton(this, wxID_NO, utf8(texts.t("update_no")));
    buttons->Add(yes, 0, wxRIGHT, 4);
    buttons->Add(no, 0, wxRIGHT, 4);
    // Without notes there is nothing to open, so the button is left out and the message ends with
    // the question.
    if (!changelog_.empty()) {
        auto* more = new wxButton(this, wxID_MORE, utf8(texts.t("whats_new_btn")));
        buttons->Add(more);
        more->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { show_whats_new(); });
    }
    sizer->Add(buttons, 0, wxALIGN_CENTER_HORIZONTAL | wxLEFT | wxRIGHT | wxBOTTOM, 12);
    yes->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { EndModal(wxID_YES); });
    no->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { EndModal(wxID_NO); });
    yes->SetDefault();
    answer_enter_only_on_buttons(*this);
    // Escape and the window's close answer No.
    SetEscapeId(wxID_NO);
    SetSizerAndFit(sizer);
    // A short message would fit in a narrow box. A fitted width of 300 is raised to 360 with the
    // height kept, and that size is then the smallest the dialog may take.
    if (GetSize().x < 360) SetSize(wxSize(360, GetSize().y));
    SetMinSize(wxSize(360, GetSize().y));
    Centre();
    // Read as a box: the title, the version and the question, then Yes, which has the focus.
    tell_as_box(this, message);
    focus_when_shown(this, yes);
}

// The notes run as a second modal dialog over the offer. Closing them gives no answer to the
// offer, which stays open.
void UpdateDialog::show_whats_new() {
    WhatsNewDialog notes(this, texts_, changelog_);
    notes.ShowModal();
}

WhatsNewDialog::WhatsNewDialog(wxWindow* parent, const Texts& texts, const std::string& changelog)
    : wxDialog(parent, wxID_ANY, utf8(texts.t("whats_new_title")), wxDefaultPosition, wxSize(520, 400),
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    text_ = new wxTextCtrl(this, wxID_ANY, utf8(changelog), wxDefaultPosition, wxDefaultSize,
                           wxTE_MULTILINE | wxTE_READONLY | wxTE_DONTWRAP | wxHSCROLL);
    text_->SetName(utf8(texts.t("whats_new_title")));
    name_control(text_, texts.t("whats_new_title"));
    sizer->Add(text_, 1, wxEXPAND | wxALL, 8);
    auto* close = new wxButton(this, wxID_CLOSE, utf8(texts.t("whats_new_close")));
    // wxDialog does not end itself for wxID_CLOSE as it does for wxID_CANCEL, so the button needs
    // this handler. Escape goes through the same button by way of SetEscapeId.
    close->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { EndModal(wxID_CLOSE); });
    sizer->Add(close, 0, wxALIGN_CENTER_HORIZONTAL | wxBOTTOM, 8);
    SetSizer(sizer);
    SetMinSize(wxSize(400, 300));
    SetSize(wxSize(520, 400));
    SetEscapeId(wxID_CLOSE);
    Centre();
    focus_when_shown(this, text_);
}

UpdateProgressDialog::UpdateProgressDialog(wxWindow* parent, const Texts& texts, const std::string& version,
                                           const std::string& asset_url, InstallTarget target, UpdateSay say)
    : ServerProgressDialog(parent, utf8(texts.t("update_progress_title"))),
      texts_(texts),
      version_(version),
      asset_url_(asset_url),
      target_(std::move(target)),
      say_(std::move(say)) {
    // Fields the caller left empty or zero are filled in here, before the worker exists, so work()
    // can read target_ without checking for them. If the launched path has no file name, "lumorel"
    // is used.
    if (target_.install_dir.empty()) target_.install_dir = outer_exe_dir();
    if (target_.exe_name.empty()) {
        target_.exe_name = launched_exe_path().filename().string();
        if (target_.exe_name.empty()) target_.exe_name = "lumorel";
    }
    if (target_.pid == 0) target_.pid = ::getpid();
    if (target_.failure_note.empty()) target_.failure_note = failed_install_note();
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    status_ = new wxStaticText(this, wxID_ANY, utf8(texts.t("update_downloading")));
    sizer->Add(status_, 0, wxEXPAND | wxALL, 12);
    finish_layout(sizer, utf8(texts.t("cancel")), 400, std::chrono::milliseconds(1000));
    // The bar shows a measured percentage, so the pulse is stopped before the first value is set.
    stop_pulse();
    gauge_->SetValue(0);
    // Read as a box: the title and what it is doing, then Cancel, the one thing to do here.
    tell_as_box(this, texts.t("update_downloading"));
    focus_when_shown(this, cancel_button_);
}

// Moves the bar at each call but speaks only when a new quarter is reached. At 49 the quarter is
// 1, so 25 is spoken once; a jump from 10 to 80 speaks only 75. At 100 the quarter is 4 and
// nothing is said, as show_installing speaks next.
void UpdateProgressDialog::show_percent(int percent) {
    gauge_->SetValue(percent);
    const int quarter = percent / 25;
    if (quarter <= said_quarter_ || quarter >= 4) return;
    said_quarter_ = quarter;
    if (say_) say_(format(texts_.t("update_progress_percent"), {{"percent", std::to_string(quarter * 25)}}));
}

// The accessible description was set to the download text when the dialog was built, so it has to
// change along with the visible label.
void UpdateProgressDialog::show_installing() {
    const std::string text = texts_.t("update_installing");
    status_->SetLabel(utf8(text));
    platform::set_accessible_description(GetHandle(), text);
    if (say_) say_(text);
}

// The flag is set before the join so that the worker can leave early. The join is needed because
// the worker uses this object's members, and because destroying a joinable std::thread terminates
// the program.
UpdateProgressDialog::~UpdateProgressDialog() {
    cancelled_ = true;
    if (worker_.joinable()) worker_.join();
}

int UpdateProgressDialog::bar_value() const { return gauge_->GetValue(); }

std::string UpdateProgressDialog::status_text() const { return status_->GetLabel().utf8_string(); }

int UpdateProgressDialog::ShowModal() {
    // Assigning to a std::thread that is still joinable terminates the program, so a repeated call
    // keeps the worker of the first.
    if (!worker_.joinable()) worker_ = std::thread([this] { work(); });
    return ServerProgressDialog::ShowModal();
}

// The dialog ends at once without waiting for the worker. The wait happens in the destructor, so
// closing can take until the worker next looks at cancelled_.
void UpdateProgressDialog::on_cancel() {
    cancelled_ = true;
    end_modal_if_running(wxID_CANCEL);
}

// Called from the worker. The error is stored before the dialog is ended, so error_text() is
// already filled when ShowModal returns to the caller.
void UpdateProgressDialog::finish(int code, const std::string& error) {
    auto alive = alive_token();
    post(alive, [this, code, error] {
        error_ = error;
        when_modal([this, code] { end_modal_if_running(code); });
    });
}

void UpdateProgressDialog::work() {
    auto alive = alive_token();
    // What this run leaves in the temporary folder, removed however it ends; the
    // extraction folder goes to the installer script once that runs.
    struct Leftovers {
        fs::path archive, extracted;
        ~Leftovers() {
            std::error_code ec;
            if (!archive.empty()) fs::remove(archive, ec);
            if (!extracted.empty()) fs::remove_all(extracted, ec);
        }
    };
    try {
        // Declared inside the try block so that its destructor runs on each early return, and on a
        // throw before the handler below reports the failure.
        Leftovers leftovers;
        std::string error;
        std::string pattern = (fs::temp_directory_path() / "lumorel_upd_XXXXXX.zip").string();
        // The 4 is the length of the ".zip" suffix, which mkstemps leaves alone while it replaces
        // the X characters in place. Only the name is needed from here on, so the descriptor is
        // closed.
        int fd = ::mkstemps(pattern.data(), 4);
        if (fd < 0) throw std::runtime_error(pattern + ": " + std::strerror(errno));
        ::close(fd);
        const fs::path archive = pattern;
        leftovers.archive = archive;
        // Posts only when the whole percentage changes, so many small reads within one percent
        // cause one update. Starting at -1 lets the first 0 through.
        auto progress = [this, alive, last = -1](std::uint64_t done, std::uint64_t total) mutable {
            const int percent = download_percent(done, total);
            if (percent == last) return;
            last = percent;
            post(alive, [this, percent] { show_percent(percent); });
        };
        if (!download_release_archive(asset_url_, archive, cancelled_, progress, error, target_.read_timeout)) {
            // A cancelled download also comes back as false, but it is no error. Nothing is
            // posted, because on_cancel or the destructor has already taken over.
            if (cancelled_) return;
            throw std::runtime_error(error);
        }
        if (cancelled_) return;
        std::string folder_pattern = (fs::temp_directory_path() / "lumorel_ext_XXXXXX").string();
        if (!::mkdtemp(folder_pattern.data())) throw std::runtime_error(folder_pattern + ": " + std::strerror(errno));
        const fs::path extracted = folder_pattern;
        leftovers.extracted = extracted;
        post(alive, [this] { show_installing(); });
        const ReleaseExtraction extraction =
            extract_release_archive(archive, extracted, cancelled_, target_.size_ceiling);
        using Kind = ReleaseExtraction::Kind;
        // Cancelling leaves quietly, while the other failures become exceptions whose text reaches
        // the error box. The two size cases name the needed and the available megabytes.
        switch (extraction.kind) {
            case Kind::Done:
                break;
            case Kind::Cancelled:
                return;
            case Kind::Failed:
                throw std::runtime_error(extraction.error);
            case Kind::TooLarge:
                throw std::runtime_error(format(texts_.t("update_too_large"), {{"size", megabytes(extraction.declared)},
                                                                               {"limit", megabytes(extraction.room)}}));
            case Kind::NoSpace:
                throw std::runtime_error(
                    format(texts_.t("update_no_space"), {{"size", megabytes(extraction.declared)},
                                                         {"free", megabytes(extraction.room)},
                                                         {"folder", extracted.parent_path().string()}}));
        }
        std::error_code ec;
        // Frees the archive's disk space as soon as its contents are unpacked. Leftovers tries the
        // same path again later, which does no harm because removing an absent file is not an
        // error.
        fs::remove(archive, ec);
        const fs::path source = release_source_folder(extracted);
        // The last look at cancelled_ before the script is built and launched.
        if (cancelled_) return;
        post(alive, [this] { gauge_->SetValue(100); });

        InstallScript script{source, target_.install_dir, target_.exe_name,     target_.pid,
                             "",     extracted,           target_.failure_note, version_};
        // A target folder that needs administrator rights is only usable through pkexec. Without
        // that program the update stops here with a message naming the folder, before any script
        // is launched.
        if (folder_needs_admin(target_.install_dir)) {
            const fs::path pkexec = find_program("pkexec");
            if (pkexec.empty())
                throw std::runtime_error(
                    format(texts_.t("update_no_permission"), {{"folder", target_.install_dir.string()}}));
            script.elevate = pkexec.string();
        }
        launch_install_script(script, new_private_file(".sh"));
        // The script now needs the extracted files, so Leftovers must forget them. This comes
        // after the launch so that an exception from it still has the folder removed.
        leftovers.extracted.clear();
        LOG_INFO("Auto-updater: installer started for version " + version_);
        finish(wxID_OK);
    } catch (...) {
        const std::string text = failure_text();
        LOG_ERROR("Auto-updater: Exception during update installation: " + text);
        std::string message;
        // Rethrowing inside the handler tells the exception types apart. The user sees the plain
        // what() text of a std::exception, while the log has the text from failure_text; for other
        // types both are the same.
        try {
            throw;
        } catch (const std::exception& e) {
            message = e.what();
        } catch (...) {
            message = text;
        }
        finish(wxID_ABORT, message);
    }
}

UpdatePromptDialogs::UpdatePromptDialogs(wxWindow* parent, const Texts& texts, std::function<void()> installed,
                                         std::function<void()> error_sound, InstallTarget target, UpdateSay say)
    : parent_(parent),
      texts_(texts),
      installed_(std::move(installed)),
      error_sound_(std::move(error_sound)),
      target_(std::move(target)),
      say_(std::move(say)) {}

void UpdatePromptDialogs::show_no_update() {
    message_box(parent_, utf8(texts_.t("update_not_available")), utf8(texts_.t("update_not_available_title")),
                wxOK | wxICON_INFORMATION);
}

void UpdatePromptDialogs::show_check_failed() {
    if (error_sound_) error_sound_();
    message_box(parent_, utf8(texts_.t("update_check_failed")), utf8(texts_.t("update_check_failed_title")),
                wxOK | wxICON_ERROR);
}

// Returns true only once the installer has been launched and the installed_ callback, if set, has
// run. Declining the offer, cancelling the download or refusing another try gives false.
bool UpdatePromptDialogs::offer_update(const ReleaseOffer& offer) {
    int answer;
    {
        UpdateDialog dialog(parent_, texts_, offer.version, offer.changelog);
        answer = dialog.ShowModal();
    }
    if (answer != wxID_YES) return false;
    // Each pass is one complete attempt with a new dialog and worker, started from the unchanged
    // target_. Only a Yes in the error box leads to another pass.
    for (;;) {
        int result;
        std::string error;
        {
            UpdateProgressDialog progress(parent_, texts_, offer.version, offer.asset_url, target_, say_);
            result = progress.ShowModal();
            // Copied out because the dialog is destroyed at the end of this block. Its destructor
            // waits for the worker, so no attempt is still running when the result is handled.
            error = progress.error_text();
        }
        if (result == wxID_OK) {
            if (installed_) installed_();
            return true;
        }
        if (result == wxID_CANCEL) return false;
        if (error_sound_) error_sound_();
        int again = message_box(parent_, utf8(format(texts_.t("update_error_msg"), {{"error", error}})),
                                utf8(texts_.t("update_error_title")), wxYES_NO | wxICON_ERROR);
        if (again != wxID_YES) return false;
    }
}

}  // namespace lumorel::ui
