/*
 * Runs a ServerSetup behind a modal progress dialog. The setup reports from its worker, and each
 * report is posted to the UI thread before it touches a control or reads cancelled_. An ending
 * waits for the modal loop, stops the pulse, shows a box and closes with OK or Cancel; a cancel
 * sets cancelled_, which makes later endings do nothing.
 */
#include "ui/dialogs/api_setup.hpp"

#include <wx/sizer.h>
#include <wx/stattext.h>

#include "ui/message_box.hpp"

namespace lumorel::ui {

ApiSetupDialog::ApiSetupDialog(wxWindow* parent, const std::optional<std::string>& title_override,
                               const std::optional<std::string>& forced_tag, Config config)
    : ServerProgressDialog(parent, utf8(title_override && !title_override->empty()
                                            ? *title_override
                                            : "Lumorel | Instalando e configurando os módulos necessários para o "
                                              "funcionamento do programa")) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    status_ = new wxStaticText(this, wxID_ANY,
                               utf8("Aguarde enquanto os módulos necessários para o funcionamento do Lumorel são "
                                    "instalados e configurados."));
    sizer->Add(status_, 0, wxALL | wxEXPAND, 12);

    ServerSetupOptions options;
    options.archive_host = config.archive_host;
    options.forced_tag = forced_tag;
    setup_ = std::make_unique<ServerSetup>(config.layout, options, static_cast<SetupProgress&>(*this));
    // status_ is created before the start because the worker's status reports end in a write to
    // it.
    setup_->start();
    finish_layout(sizer, utf8("Cancelar"), 520, std::chrono::milliseconds(80));
}

// The setup goes first, while the dialog is still whole: until its worker has ended, it can call
// back into this object.
ApiSetupDialog::~ApiSetupDialog() { setup_.reset(); }

void ApiSetupDialog::setup_status(const std::string& text) {
    post([this, text] { set_status(text); });
}

void ApiSetupDialog::setup_finished(const WorkerOutcome& outcome) {
    post([this, outcome] {
        if (cancelled_) return;
        if (outcome.kind == WorkerOutcome::Kind::Success)
            finish_success();
        else
            finish_error(outcome.details);
    });
}

void ApiSetupDialog::set_status(const std::string& text) {
    status_->SetLabel(utf8(text));
    Layout();
}

void ApiSetupDialog::finish_success() {
    when_modal([this] {
        // Tested again because the user may cancel between the posted report and the moment the
        // modal loop lets this run.
        if (cancelled_) return;
        stop_pulse();
        message_box(this,
                    utf8("O WPPConnect Server foi configurado com sucesso!\n\nO Lumorel irá agora iniciar a API."),
                    utf8("Configuração concluída"), wxOK | wxICON_INFORMATION);
        end_modal_if_running(wxID_OK);
    });
}

void ApiSetupDialog::finish_error(const std::string& details) {
    when_modal([this, details] {
        if (cancelled_) return;
        stop_pulse();
        std::string text = "Ocorreu um erro durante a configuração do WPPConnect Server.";
        if (!details.empty()) text += "\n\n" + details;
        message_box(this, utf8(text), utf8("Erro de configuração"), wxOK | wxICON_ERROR);
        end_modal_if_running(wxID_CANCEL);
    });
}

void ApiSetupDialog::on_cancel() {
    if (cancelled_) return;
    // Set before the setup is told to stop, so that an ending already posted finds the flag and
    // shows no box.
    cancelled_ = true;
    stop_pulse();
    setup_->cancel();
    end_modal_if_running(wxID_CANCEL);
}

}  // namespace lumorel::ui
