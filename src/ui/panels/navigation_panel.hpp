// The list of views on the left of the main window.
#pragma once

#include <functional>
#include <string>

#include <wx/panel.h>

class wxStaticText;

namespace lumorel {

class NavigationHost;
namespace ui {
class RowList;
}

class NavigationPanel : public wxPanel {
public:
    NavigationPanel(NavigationHost& host, wxWindow* parent);

    NavigationHost& host;
    wxWindow* parent;
    wxStaticText* nav_label = nullptr;
    ui::RowList* nav_list = nullptr;

    void init_UI();
    void refresh_labels();
    // Row 0 conversations, 1 archived, 2 status, 3 settings.
    void on_nav_item_selected(int row);

private:
    void _on_nav_key_down(wxKeyEvent& event);
    std::string row_text(int row) const;
};

}  // namespace lumorel
