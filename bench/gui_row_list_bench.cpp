// Replacing every row of the native row list, against wxListBox::Set. Needs a display (run
// under xvfb-run -a); with an accessibility bus and a listener on it, as a screen reader
// makes, the per-row events show. Usage: gui_row_list_bench [rows...]   (default: 200 5000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/frame.h>
#include <wx/init.h>
#include <wx/sizer.h>

#include "ui/widgets/row_list.hpp"

using Clock = std::chrono::steady_clock;

namespace {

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
    frame->Destroy();
    wxTheApp->Yield();
    wxEntryCleanup();
    return 0;
}
