// The program's icon in the desktop's notification area: its tooltip sums up the state in one
// line, a click brings the window back, and its menu opens the window, switches offline mode
// or exits.
#pragma once

#include <memory>
#include <string>

#include <wx/icon.h>
#include <wx/taskbar.h>

#include "core/i18n.hpp"
#include "core/ui_thread.hpp"
#include "present/tray_tooltip.hpp"

namespace lumorel::ui {

// What the icon needs of the main window. The three actions are called on the UI thread
// after the event that asked for them (a menu has closed by then).
class TrayWindow {
public:
    virtual ~TrayWindow() = default;
    // The state the tooltip tells (its product name, offline mode, status and unread chats).
    virtual TrayState tray_state() = 0;
    virtual void restore_window() = 0;
    virtual void toggle_offline_mode() = 0;
    virtual void real_exit() = 0;
};

class TrayIcon : public wxTaskBarIcon {
public:
    // Shows the icon with its first tooltip. `language` gives the language setting, read
    // again before each tooltip.
    TrayIcon(TrayWindow& window, UiThread& ui, I18n::LanguageSource language);
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    // Whether the desktop has a notification area the icon can be shown in.
    static bool area_available();

    // Rebuilds the tooltip; the icon is removed and added again with it, so that a screen
    // reader tells only the new text.
    void update_tooltip();
    // After a language change: the tooltip in the new language.
    void refresh_labels();
    // The tooltip last shown.
    const std::string& tooltip() const { return tooltip_; }

protected:
    // Made anew at every right click.
    wxMenu* CreatePopupMenu() override;

private:
    void on_click(wxTaskBarIconEvent& event);
    void on_menu_request(wxTaskBarIconEvent& event);
    std::string build_tooltip();
    // Sets the icon with `tooltip`.
    void show(const std::string& tooltip);

    TrayWindow& window_;
    UiThread& ui_;
    I18n i18n_;
    wxIcon icon_;
    ClickGuard clicks_;
    std::string tooltip_;
    // The menu runs its own loop, in which posted calls run too: removing the icon then would
    // take the menu's window with it, so an update waits until the menu has closed.
    bool menu_shown_ = false;
    bool update_waiting_ = false;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// The icon image: the first of Lumorel.ico in the install folder and in its data folder that
// loads, else generated_icon().
wxIcon load_tray_icon();
// 16 x 16 pixels: the letter L in white, bold, on green (37, 211, 102).
wxIcon generated_icon();

}  // namespace lumorel::ui
