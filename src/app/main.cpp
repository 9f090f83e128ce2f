#include <wx/wx.h>

#include "app/app_paths.hpp"

int main(int argc, char** argv) {
    lumorel::set_launch_argv0(argc > 0 ? argv[0] : "");
    wxApp::SetInstance(new wxApp());
    wxEntryStart(argc, argv);
    wxTheApp->CallOnInit();
    auto* frame = new wxFrame(nullptr, wxID_ANY, "Lumorel");
    frame->Show();
    wxTheApp->OnRun();
    wxEntryCleanup();
    return 0;
}
