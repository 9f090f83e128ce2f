/*
 * Shows a four-row list and turns a choice into a call on the host: rows 0 to 2 are passed on as
 * view numbers, row 3 opens the settings. The list's activation callback and the Space key handler
 * meet in on_nav_item_selected. One function makes the row texts for the first fill and for
 * refresh_labels, which rewrites them in place.
 */
#include "ui/panels/navigation_panel.hpp"

#include <wx/sizer.h>
#include <wx/stattext.h>

#include "ui/panels/panel_host.hpp"
#include "ui/widgets/row_list.hpp"

namespace lumorel {

NavigationPanel::NavigationPanel(NavigationHost& h, wxWindow* parent_panel)
    : wxPanel(parent_panel), host(h), parent(parent_panel) {
    init_UI();
}

std::string NavigationPanel::row_text(int row) const {
    switch (row) {
        case 0: return host.t("conversations") + " alt+1";
        case 1: return host.t("archived_chats_nav");
        case 2: return host.t("status_nav");
        default: return host.t("settings") + " " + host.t("settings_shortcut");
    }
}

void NavigationPanel::init_UI() {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    nav_label = new wxStaticText(this, wxID_ANY, wxString::FromUTF8(host.t("main_nav")));
    nav_list = new ui::RowList(this, false, host.t("main_nav"));
    nav_list->SetMinSize(wxSize(180, -1));
    sizer->Add(nav_label, 0, wxLEFT | wxTOP, 5);
    sizer->Add(nav_list, 1, wxEXPAND | wxALL, 5);
    SetSizer(sizer);
    nav_list->set_items({row_text(0), row_text(1), row_text(2), row_text(3)});
    nav_list->on_row_activated = [this](int row) { on_nav_item_selected(row); };
    nav_list->Bind(wxEVT_KEY_DOWN, &NavigationPanel::_on_nav_key_down, this);
    // The list starts with a focused row, so Space has something to act on at once.
    nav_list->set_focused_row(0);
    nav_list->select_row(0);
}

void NavigationPanel::refresh_labels() {
    nav_label->SetLabel(wxString::FromUTF8(host.t("main_nav")));
    nav_list->set_accessible_name(host.t("main_nav"));
    for (int row = 0; row < 4; ++row) nav_list->set_item(static_cast<std::size_t>(row), row_text(row));
}

// Selects the focused row before acting on it, as Space is handled here and goes no further. With
// a modifier, or with no focused row (a negative index), the event is passed on.
void NavigationPanel::_on_nav_key_down(wxKeyEvent& event) {
    if (event.GetKeyCode() == WXK_SPACE && !event.HasAnyModifiers()) {
        const int row = nav_list->focused_row();
        if (row >= 0) {
            nav_list->select_row(row);
            on_nav_item_selected(row);
            return;
        }
    }
    event.Skip();
}

void NavigationPanel::on_nav_item_selected(int row) {
    if (row == 3) {
        host.open_settings();
        return;
    }
    host.show_view(row, true);
}

}  // namespace lumorel
