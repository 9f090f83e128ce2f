// The settings dialog's side of the window.
#include <cstdio>

#include "app/main_window.hpp"
#include "core/i18n.hpp"
#include "platform/autostart.hpp"
#include "present/message_playback.hpp"
#include "ui/dialogs/settings_dialog.hpp"
#include "ui/panels/conversations_panel.hpp"
#include "ui/panels/message_player.hpp"
#include "ui/widgets/tray_icon.hpp"

namespace lumorel {

// Carries the settings dialog's requests to the window that opened it; the only state is the
// reference back to that window. open_settings puts this object on the stack and shows the dialog
// modally, so it outlives the calls the dialog makes while it is open. Changes to the tray icon,
// the playback speed or the language are applied to the running window, without a restart.
class SettingsLinks final : public ui::SettingsHost {
public:
    explicit SettingsLinks(MainWindow& w) : w_(w) {}
    std::string t(std::string_view key) const override { return w_.t(key); }
    SettingsStore& settings() override { return *w_.settings; }
    std::string error_title() const override { return w_.error_title(); }
    int port_in_use() const override { return w_.wpp_port; }
    bool autostart_enabled() const override { return is_autostart_enabled(); }
    void apply_autostart(bool enable) override { w_._apply_autostart(enable); }
    void apply_tray_icon() override {
        // A missing setting counts as on. _init_tray returns early when there is an icon already,
        // so applying an unchanged setting makes no second one.
        if (w_.settings->get("general", "show_tray_icon", true)) {
            w_._init_tray();
        } else if (w_.tray_icon) {
            w_.tray_icon->RemoveIcon();
            w_.tray_icon.reset();
        }
    }
    void apply_playback_speed() override {
        if (!w_.conversations_panel) return;
        try {
            w_.conversations_panel->player().playback().follow_speed_setting();
        } catch (const std::exception&) {
        }
    }
    void set_global_hotkey(int vk, int mod) override { w_.set_global_hotkey(vk, mod); }
    void apply_language() override {
        // The cached language is dropped before it is asked for again, and the widgets are
        // relabelled last, when t() can answer in the new language.
        I18n::invalidate_cache();
        w_.i18n->get_language();
        w_.apply_language_changes();
    }
    void say(const std::string& text) override { w_.output(text); }

private:
    MainWindow& w_;
};

void MainWindow::open_settings() {
    SettingsLinks links(*this);
    ui::SettingsDialog dialog(this, links);
    dialog.ShowModal();
}

}  // namespace lumorel
