/*
 * Runs an installer from the moment the dialog is constructed and turns its outcome into one
 * message box and a modal result. The outcome arrives in setup_finished on the worker thread, is
 * posted to the dialog, and goes on to finish_success or finish_error. The flag cancelled_ is
 * tested at each of these stages, so an outcome that comes after a cancel is dropped.
 */
#include "ui/dialogs/module_install.hpp"

#include <wx/sizer.h>

#include "ui/message_box.hpp"

namespace lumorel::ui {

ModuleInstallDialog::ModuleInstallDialog(wxWindow* parent, const Translator& t, std::string app_name,
                                         ServerLayout layout)
    : ServerProgressDialog(parent, utf8(t("module_install_title"))), t_(t), app_name_(std::move(app_name)) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    installer_ = std::make_unique<ModuleInstaller>(std::move(layout), static_cast<SetupEnding&>(*this));
    installer_->start();
    finish_layout(sizer, utf8(t("cancel")), 420, std::chrono::milliseconds(80));
}

// The installer holds a reference to this object as its SetupEnding, so it is released while the
// override and the other members still exist.
ModuleInstallDialog::~ModuleInstallDialog() { installer_.reset(); }

void ModuleInstallDialog::setup_finished(const WorkerOutcome& outcome) {
    post([this, outcome] {
        if (cancelled_) return;
        if (outcome.kind == WorkerOutcome::Kind::Success)
            finish_success();
        else
            finish_error(outcome.details);
    });
}

// Installation starts in the constructor, before ShowModal can have been called, so the ending
// goes through when_modal instead of running at once. A cancel may come in between, hence the
// second test.
void ModuleInstallDialog::finish_success() {
    when_modal([this] {
        if (cancelled_) return;
        stop_pulse();
        message_box(this, utf8(t_("module_install_success")), utf8(app_name_), wxOK | wxICON_INFORMATION);
        end_modal_if_running(wxID_OK);
    });
}

void ModuleInstallDialog::finish_error(const std::string& details) {
    when_modal([this, details] {
        if (cancelled_) return;
        stop_pulse();
        std::string text = t_("module_install_error");
        if (!details.empty()) text += "\n\n" + details;
        message_box(this, utf8(text), utf8(app_name_), wxOK | wxICON_ERROR);
        end_modal_if_running(wxID_CANCEL);
    });
}

void ModuleInstallDialog::on_cancel() {
    if (cancelled_) return;
    // Set before the installer is stopped, so that an ending already posted finds it and does
    // nothing.
    cancelled_ = true;
    stop_pulse();
    // Returns once npm has ended, so no partial package folder is left behind.
    installer_->cancel_and_clean();
    end_modal_if_running(wxID_CANCEL);
}

}  // namespace lumorel::ui
