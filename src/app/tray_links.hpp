// The frame as its notification-area icon sees it.
#pragma once

#include "ui/widgets/tray_icon.hpp"

namespace lumorel {

class MainWindow;

class TrayLinks : public ui::TrayWindow {
public:
    explicit TrayLinks(MainWindow& window) : w_(window) {}
    TrayState tray_state() override;
    void restore_window() override;
    void toggle_offline_mode() override;
    void real_exit() override;

private:
    MainWindow& w_;
};

}  // namespace lumorel
