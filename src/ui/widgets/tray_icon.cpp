#include "ui/widgets/tray_icon.hpp"

#include <memory>
#include <system_error>

#include <wx/bitmap.h>
#include <wx/dcmemory.h>
#include <wx/image.h>
#include <wx/imagbmp.h>
#include <wx/log.h>
#include <wx/menu.h>

#include "core/app_paths.hpp"
#include "platform/toolkit_errors.hpp"
#include "ui/accessible.hpp"
#include "ui/wx_text.hpp"

namespace lumorel::ui {

namespace {


enum MenuId { kOpen = wxID_HIGHEST + 1, kOfflineMode, kExit };

}  // namespace

TrayIcon::TrayIcon(TrayWindow& window, UiThread& ui, I18n::LanguageSource language)
    : window_(window), ui_(ui), i18n_(std::move(language)), icon_(load_tray_icon()) {
    platform::pass_over_errors_of_gone_windows();
    // A release and a double click both come here (on GTK each click arrives as the
    // latter); the guard makes a double click act once.
    Bind(wxEVT_TASKBAR_LEFT_UP, &TrayIcon::on_click, this);
    Bind(wxEVT_TASKBAR_LEFT_DCLICK, &TrayIcon::on_click, this);
    Bind(wxEVT_TASKBAR_CLICK, &TrayIcon::on_menu_request, this);
    // The window's calls do not need the icon: they run even when it is gone by then.
    TrayWindow* w = &window_;
    Bind(wxEVT_MENU, [this, w](wxCommandEvent&) { ui_.post([w] { w->restore_window(); }); }, kOpen);
    Bind(wxEVT_MENU, [this, w](wxCommandEvent&) { ui_.post([w] { w->toggle_offline_mode(); }); }, kOfflineMode);
    Bind(wxEVT_MENU, [this, w](wxCommandEvent&) { ui_.post([w] { w->real_exit(); }); }, kExit);
    show(build_tooltip());
}

bool TrayIcon::area_available() { return wxTaskBarIcon::IsAvailable(); }

std::string TrayIcon::build_tooltip() {
    i18n_.get_language();
    tooltip_ = tray_tooltip(window_.tray_state(), [this](const std::string& key) { return i18n_.t(key); });
    return tooltip_;
}

void TrayIcon::update_tooltip() {
    if (menu_shown_) {
        update_waiting_ = true;
        return;
    }
    const std::string text = build_tooltip();
    RemoveIcon();
    show(text);
}

void TrayIcon::refresh_labels() { show(build_tooltip()); }

void TrayIcon::show(const std::string& tooltip) {
    SetIcon(icon_, W(tooltip));
    // The area's socket destroyed by another program takes the icon's window with it: the icon is
    // removed and added anew (it docks again in the area, if the area still runs).
    std::weak_ptr<int> alive = alive_;
    platform::keep_icon_windows_whose_socket_goes([this, alive] {
        ui_.post([this, alive] {
            if (alive.lock()) update_tooltip();
        });
    });
}

wxMenu* TrayIcon::CreatePopupMenu() {
    i18n_.get_language();
    auto* menu = new wxMenu();
    menu->Append(kOpen, W(i18n_.t("tray_open")));
    menu->AppendCheckItem(kOfflineMode, W(i18n_.t("tray_offline_mode")))->Check(window_.tray_state().offline_mode);
    menu->AppendSeparator();
    menu->Append(kExit, W(i18n_.t("tray_exit")));
    // What the tooltip tells, heard as the menu opens: the tooltip is on no accessible object.
    name_menu(menu, build_tooltip());
    return menu;
}

void TrayIcon::on_menu_request(wxTaskBarIconEvent&) {
    if (menu_shown_) return;
    std::unique_ptr<wxMenu> menu(CreatePopupMenu());
    menu_shown_ = true;
    PopupMenu(menu.get());
    menu_shown_ = false;
    if (update_waiting_) {
        update_waiting_ = false;
        update_tooltip();
    }
}

void TrayIcon::on_click(wxTaskBarIconEvent&) {
    if (!clicks_.accept(ClickGuard::Clock::now())) return;
    ui_.post([w = &window_] { w->restore_window(); });
}

wxIcon load_tray_icon() {
    if (!wxImage::FindHandler(wxBITMAP_TYPE_ICO)) wxImage::AddHandler(new wxICOHandler);
    for (const auto& path : {resource_path("Lumorel.ico"), data_path("Lumorel.ico")}) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(path, ec)) continue;
        // A broken file is passed over without the toolkit's error box.
        wxLogNull quiet;
        wxImage image;
        if (!image.LoadFile(W(path.string()), wxBITMAP_TYPE_ICO) || !image.IsOk()) continue;
        wxIcon icon;
        icon.CopyFromBitmap(wxBitmap(image));
        if (icon.IsOk()) return icon;
    }
    return generated_icon();
}

wxIcon generated_icon() {
    wxBitmap bitmap(16, 16, 24);
    {
        wxMemoryDC dc(bitmap);
        dc.SetBackground(wxBrush(wxColour(37, 211, 102)));
        dc.Clear();
        dc.SetFont(wxFontInfo(9).Family(wxFONTFAMILY_SWISS).Bold());
        dc.SetTextForeground(*wxWHITE);
        const wxString letter = "L";
        const wxSize size = dc.GetTextExtent(letter);
        dc.DrawText(letter, (16 - size.x) / 2, (16 - size.y) / 2);
    }
    wxIcon icon;
    icon.CopyFromBitmap(bitmap);
    return icon;
}

}  // namespace lumorel::ui
