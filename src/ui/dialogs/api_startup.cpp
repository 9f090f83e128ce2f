#include "ui/dialogs/api_startup.hpp"

#include <thread>

#include <wx/sizer.h>

#include "server/port_probe.hpp"

namespace lumorel::ui {

ApiStartupDialog::ApiStartupDialog(wxWindow* parent, const Translator& t, int port, Timing timing)
    : ServerProgressDialog(parent, utf8(t("api_startup_title"))), state_(std::make_shared<State>()), timing_(timing) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);

    // The probe thread shares only the flag; it ends before its next probe once the flag is set.
    std::shared_ptr<State> state = state_;
    auto deadline = std::chrono::steady_clock::now() + timing_.timeout;
    std::weak_ptr<int> alive = alive_token();
    std::thread([this, alive, state, port, deadline, interval = timing_.poll_interval] {
        while (std::chrono::steady_clock::now() < deadline) {
            if (state->done) return;
            if (port_accepts("127.0.0.1", port, std::chrono::milliseconds(1000))) {
                if (!state->done) post(alive, [this] { finish_success(); });
                return;
            }
            std::this_thread::sleep_for(interval);
        }
        if (!state->done) post(alive, [this] { finish_timeout(); });
    }).detach();

    finish_layout(sizer, utf8(t("cancel")), 380, timing_.pulse);
}

ApiStartupDialog::~ApiStartupDialog() { state_->done = true; }

void ApiStartupDialog::finish(int result) {
    if (state_->done) return;
    if (!modal_loop_running()) {
        when_modal([this, result] { finish(result); }, timing_.retry);
        return;
    }
    state_->done = true;
    stop_pulse();
    EndModal(result);
}

void ApiStartupDialog::on_cancel() {
    state_->done = true;
    stop_pulse();
    end_modal_if_running(wxID_CANCEL);
}

}  // namespace lumorel::ui
