/*
 * Runs a real wxWidgets application inside one test: two queued calls throw, a third ends the
 * loop, and the collected reports are checked after the loop returns.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include <wx/app.h>
#include <wx/frame.h>
#include <wx/timer.h>

#include "app/gui_app.hpp"

// A failure escaping a posted call reaches the handler with its report, and the loop goes on.
TEST(LumorelApp, FailureInAHandlerIsReportedAndTheLoopGoesOn) {
    // On the heap because wxEntryCleanup deletes the application object; set as the instance first
    // so that wxEntryStart uses it instead of creating its own.
    auto* app = new lumorel::LumorelApp();
    wxApp::SetInstance(app);
    int argc = 1;
    char name[] = "app_exception_test";
    char* argv[] = {name, nullptr};
    ASSERT_TRUE(wxEntryStart(argc, argv));
    app->CallOnInit();

    std::vector<std::string> reports;
    app->set_exception_handler([&](const std::string& report) { reports.push_back(report); });
    bool after = false;
    auto* frame = new wxFrame(nullptr, wxID_ANY, "test");
    frame->Bind(wxEVT_MENU, [](wxCommandEvent&) { throw std::runtime_error("menu command broke"); }, wxID_EXIT);
    frame->CallAfter([frame] {
        wxCommandEvent command(wxEVT_MENU, wxID_EXIT);
        frame->HandleWindowEvent(command);  // as a menu click arrives
    });
    lumorel::call_after_guarded(frame, [] { throw std::logic_error("posted call broke"); });
    // Queued last, so it runs only if the loop outlives both failures; without its exit call OnRun
    // would not return.
    frame->CallAfter([&] {
        after = true;
        frame->Destroy();
        wxTheApp->ExitMainLoop();
    });
    app->OnRun();

    // Checked before indexing; the reports stand in queue order, menu command first.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_NE(reports[0].find("std::runtime_error: menu command broke"), std::string::npos) << reports[0];
    EXPECT_NE(reports[1].find("std::logic_error: posted call broke"), std::string::npos) << reports[1];
    EXPECT_NE(reports[0].find("Call trace"), std::string::npos);
    EXPECT_TRUE(after);
    wxEntryCleanup();
}
