// The release check's side of the frame: its start 2 seconds after an interactive start,
// Help's command, and the dialogs held until the window is built.
#include "app/main_window.hpp"

#include "core/app_paths.hpp"
#include "core/config.hpp"
#include "core/i18n.hpp"
#include "core/log.hpp"
#include "server/update_install.hpp"
#include "ui/dialogs/update_dialogs.hpp"
#include "ui/message_box.hpp"
#include "ui/widgets/wx_timers.hpp"

namespace lumorel {

// Runs the release checker and ties it to the window. The delayed start and the Help command both
// end in _start_update_checker, which builds the source, the prompts and the checker once and then
// starts it or forces a check. The window's readiness arrives in either order: _window_built keeps
// it for a checker made later, and _on_window_built passes it to one that exists. The timer links
// only forward to the toolkit's timers.
MainWindow::UpdateTimerLinks::UpdateTimerLinks() : timers(std::make_unique<WxTimers>()) {}
MainWindow::UpdateTimerLinks::~UpdateTimerLinks() = default;

std::uint64_t MainWindow::UpdateTimerLinks::start(std::chrono::milliseconds delay, std::function<void()> action) {
    return timers->start(delay, std::move(action));
}

void MainWindow::UpdateTimerLinks::stop(std::uint64_t timer) { timers->stop(timer); }

void MainWindow::_arm_update_check() {
    if (!update_timers) update_timers = std::make_unique<UpdateTimerLinks>();
    _update_start_timer = update_timers->start(std::chrono::seconds(2), [this] {
        // The timer has fired, so its id is spent; zero stands for no pending start.
        _update_start_timer = 0;
        _start_update_checker(false);
    });
}

void MainWindow::_start_update_checker(bool force) {
    // A forced check passes over the setting, so the Help command works with automatic checks
    // switched off.
    if (!force && !settings->get("general", "updates_enabled", true)) return;
    // The checker is handed references to the source, the timers and the prompts, so these are
    // made first and must outlive it. As this runs once, a changed updates_api_host takes effect
    // only at the next start of the program.
    if (!_update_checker) {
        ReleaseSourceOptions options;
        options.api_base = settings->get("general", "updates_api_host", std::string(kDefaultReleaseApi));
        options.repository = github_repo();
        options.program_version = LUMOREL_VERSION;
        release_source = std::make_unique<HttpReleaseSource>(std::move(options));
        if (!update_timers) update_timers = std::make_unique<UpdateTimerLinks>();
        update_prompts = std::make_unique<ui::UpdatePromptDialogs>(
            this, *this, [this] { real_exit(); }, [this] { play(SoundCue::error); }, ui::InstallTarget{},
            [this](const std::string& text) { speak(text, false); });
        _update_checker =
            std::make_unique<UpdateChecker>(*release_source, LUMOREL_VERSION, ui_thread, *update_timers, *update_prompts);
        if (_window_built) _update_checker->set_window_ready();
    }
    if (force)
        _update_checker->force_check();
    else
        _update_checker->start();
}

void MainWindow::_on_force_update() { _start_update_checker(true); }

void MainWindow::_on_window_built() {
    _window_built = true;
    if (!background_mode) _tell_failed_install();
    if (_update_checker) _update_checker->set_window_ready();
}

void MainWindow::_tell_failed_install() {
    auto failed = take_failed_install_note(ui::failed_install_note());
    if (!failed) return;
    LOG_WARNING("Auto-updater: the installation of version " + failed->version + " did not copy its files" +
                (failed->kept.empty() ? std::string()
                                      : "; the previous version's files not put back are in " + failed->kept.string()));
    // Deferred so that _on_window_built can finish and tell the checker the window is ready before
    // the modal box opens. The note is captured by value, because the local one is gone by then.
    // An empty kept path selects the plain text; otherwise the message also names the folder
    // holding the files not put back.
    CallAfter([this, failed = *failed] {
        play(SoundCue::error);
        const std::string text =
            failed.kept.empty()
                ? format(t("update_install_failed_msg"),
                         {{"version", failed.version}, {"folder", outer_exe_dir().string()}})
                : format(t("update_install_mixed_msg"), {{"version", failed.version},
                                                         {"folder", outer_exe_dir().string()},
                                                         {"kept", failed.kept.string()}});
        ui::message_box(this, ui::utf8(text), ui::utf8(t("update_install_failed_title")), wxOK | wxICON_ERROR);
    });
}

}  // namespace lumorel
