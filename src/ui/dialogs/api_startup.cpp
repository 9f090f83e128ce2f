/*
 * A worker probes the local port until it accepts a connection or the deadline passes, then posts
 * the ending to the UI thread. The shared done flag lets the first ending win and stops the probe
 * before its next attempt.
 */
#include "ui/dialogs/api_startup.hpp"

#include <wx/sizer.h>

#include "server/port_probe.hpp"

namespace lumorel::ui {

ApiStartupDialog::ApiStartupDialog(wxWindow* parent, const Translator& t, int port, Timing timing)
    : ServerProgressDialog(parent, utf8(t("api_startup_title"))), state_(std::make_shared<State>()), timing_(timing) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);

    // The probe ends before its next probe once the flag is set, and its wait is cut short when
    // the dialog goes.
    std::shared_ptr<State> state = state_;
    auto deadline = std::chrono::steady_clock::now() + timing_.timeout;
    std::weak_ptr<int> alive = alive_token();
    probe_.run([this, alive, state, port, deadline, interval = timing_.poll_interval] {
        // The deadline is tested only between probes: with the default 120 s, a probe begun at
        // 119.9 s may still succeed after it and count as success.
        while (std::chrono::steady_clock::now() < deadline) {
            if (state->done) return;
            if (port_accepts("127.0.0.1", port, std::chrono::milliseconds(1000))) {
                if (!state->done) post(alive, [this] { finish_success(); });
                return;
            }
            if (!probe_.sleep_for(interval)) return;
        }
        if (!state->done) post(alive, [this] { finish_timeout(); });
    });

    finish_layout(sizer, utf8(t("cancel")), 380, timing_.pulse);
}

ApiStartupDialog::~ApiStartupDialog() {
    state_->done = true;
    probe_.stop();
}

void ApiStartupDialog::finish(int result) {
    if (state_->done) return;
    // EndModal needs a running modal loop. The flag stays false here, or the retry would return at
    // once.
    if (!modal_loop_running()) {
        when_modal([this, result] { finish(result); }, timing_.retry);
        return;
    }
    state_->done = true;
    stop_pulse();
    EndModal(result);
}

void ApiStartupDialog::on_cancel() {
    // Read before the flag is set, so a cancel after another ending is not recorded.
    if (!state_->done) cancelled_ = true;
    state_->done = true;
    stop_pulse();
    end_modal_if_running(wxID_CANCEL);
}

}  // namespace lumorel::ui
