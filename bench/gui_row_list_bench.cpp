// Replacing every row of the native row list, against wxListBox::Set. Needs a display (run
// under xvfb-run -a); with an accessibility bus and a listener on it, as a screen reader
// makes, the per-row events show. Also an older page put before the rows shown. Usage: gui_row_list_bench [rows...]   (default: 200 5000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include <wx/app.h>
#include <wx/frame.h>
#include <wx/init.h>
#include <wx/sizer.h>

#include "ui/widgets/row_list.hpp"

using Clock = std::chrono::steady_clock;

namespace {

// Until the toolkit has nothing left to do (the rows measured, drawn, told).
void settle() {
    wxTheApp->Yield();
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

std::vector<std::string> rows_of(int n, int variant) {
    std::vector<std::string> rows;
    rows.reserve(n);
    for (int i = 0; i < n; ++i)
        rows.push_back("Contact " + std::to_string(i) + ", " + std::to_string((i + variant) % 7) +
                       " unread messages, Olá, até amanhã às 12:" + std::to_string(10 + i % 50));
    return rows;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty()) sizes = {200, 5000};
    int wx_argc = 1;
    char* wx_argv[] = {argv[0], nullptr};
    wxApp::SetInstance(new wxApp());
    if (!wxEntryStart(wx_argc, wx_argv)) return 1;
    wxTheApp->CallOnInit();
    auto* frame = new wxFrame(nullptr, wxID_ANY, "Row list bench", wxPoint(0, 0), wxSize(500, 600));
    auto* list = new lumorel::ui::RowList(frame, true, "Conversations");
    auto* plain = new wxListBox(frame, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, nullptr, wxLB_EXTENDED);
    auto* sizer = new wxBoxSizer(wxHORIZONTAL);
    sizer->Add(list, 1, wxEXPAND);
    sizer->Add(plain, 1, wxEXPAND);
    frame->SetSizer(sizer);
    frame->Show();
    wxTheApp->Yield();

    constexpr int kRuns = 5;
    for (int n : sizes) {
        double set = 0, idle = 0, wx_set = 0, wx_idle = 0;
        for (int run = 0; run < kRuns; ++run) {
            auto rows = rows_of(n, run);
            auto t = Clock::now();
            list->freeze();
            list->set_items(rows);
            list->thaw();
            set += ms_since(t);
            t = Clock::now();
            wxTheApp->Yield();
            idle += ms_since(t);

            wxArrayString texts;
            for (const auto& r : rows) texts.push_back(wxString::FromUTF8(r));
            t = Clock::now();
            plain->Freeze();
            plain->Set(texts);
            plain->Thaw();
            wx_set += ms_since(t);
            t = Clock::now();
            wxTheApp->Yield();
            wx_idle += ms_since(t);
        }
        std::printf("%5d rows: set_items %7.1f ms (then idle work %6.1f ms) | wxListBox::Set %7.1f ms (idle %6.1f ms)\n",
                    n, set / kRuns, idle / kRuns, wx_set / kRuns, wx_idle / kRuns);
    }
    // An older page of 50 put before the rows shown, the cursor and selection moved onto the row
    // that was first (as the message list pages): handed over as the new rows only, or as every row.
    for (int n : sizes) {
        double only_new = 0, every_row = 0;
        for (int pass = 0; pass < 2; ++pass) {
            std::vector<std::string> shown = rows_of(n, 0);
            list->set_items(shown);
            list->set_focused_row(0);
            list->select_row(0);
            settle();
            std::vector<std::string> page = rows_of(50, 3);
            for (auto& row : page) row = "older " + row;
            auto t = Clock::now();
            list->freeze();
            if (pass == 0) {
                list->insert_rows(0, page);
            } else {
                page.insert(page.end(), shown.begin(), shown.end());
                list->set_items(page);
            }
            list->set_focused_row(50);
            list->select_row(50);
            list->ensure_visible(50);
            list->thaw();
            settle();
            (pass == 0 ? only_new : every_row) = ms_since(t);
        }
        std::printf("%5d rows shown, a page of 50 before them: insert_rows %6.2f ms | set_items of every row %6.2f ms\n",
                    n, only_new, every_row);
    }
    frame->Destroy();
    wxTheApp->Yield();
    wxEntryCleanup();
    return 0;
}
