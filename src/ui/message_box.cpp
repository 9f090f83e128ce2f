#include "ui/message_box.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <wx/app.h>
#include <wx/msgdlg.h>

namespace lumorel::ui {

namespace {

bool g_gui_ready = false;

int logged_box(const char* log, const wxString& text, const wxString& title) {
    {
        std::ofstream out(log, std::ios::app | std::ios::binary);
        out << "[" << title.utf8_string() << "]\n" << text.utf8_string() << "\n---\n";
    }
    // A list ("yes,no") answers the boxes in turn; its last answer stays.
    static std::size_t shown = 0;
    const char* answer = std::getenv("LUMOREL_TEST_BOX_ANSWER");
    std::string list = answer ? answer : "ok";
    std::string a;
    std::size_t from = 0;
    for (std::size_t i = 0; i <= shown; ++i) {
        std::size_t comma = list.find(',', from);
        a = list.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    ++shown;
    if (a == "yes") return wxID_YES;
    if (a == "no") return wxID_NO;
    if (a == "cancel") return wxID_CANCEL;
    return wxID_OK;
}

}  // namespace

void set_gui_ready(bool ready) { g_gui_ready = ready; }

bool boxes_are_logged() {
    const char* log = std::getenv("LUMOREL_TEST_BOX_LOG");
    return log && *log;
}

int message_box(wxWindow* parent, const wxString& text, const wxString& title, long style) {
    if (boxes_are_logged()) return logged_box(std::getenv("LUMOREL_TEST_BOX_LOG"), text, title);
    wxMessageDialog dialog(parent, text, title, style);
    return dialog.ShowModal();
}

void system_error_box(const wxString& title, const wxString& text) {
    if (boxes_are_logged()) {
        logged_box(std::getenv("LUMOREL_TEST_BOX_LOG"), text, title);
        return;
    }
    if (!g_gui_ready || !wxTheApp) {
        std::fprintf(stderr, "%s\n%s\n", title.utf8_str().data(), text.utf8_str().data());
        return;
    }
    wxMessageDialog dialog(nullptr, text, title, wxOK | wxICON_ERROR);
    dialog.ShowModal();
}

}  // namespace lumorel::ui
