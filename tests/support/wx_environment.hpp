// The toolkit started once for a widget test program: a plain app object, no main loop; dialogs
// told to screen readers as the program tells them. On request a private accessibility bus first,
// so that the test reads its windows as a screen reader does.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <wx/app.h>
#include <wx/init.h>

#include "a11y_bus.hpp"
#include "platform/accessibility.hpp"

namespace lumorel::test {

inline std::unique_ptr<A11yBus>& widget_test_bus() {
    static std::unique_ptr<A11yBus> bus;
    return bus;
}

inline void start_wx(const char* program, bool on_a11y_bus = false) {
    if (on_a11y_bus) widget_test_bus() = std::make_unique<A11yBus>();
    static std::string name;
    static char* argv[2];
    name = program;
    argv[0] = name.data();
    argv[1] = nullptr;
    int argc = 1;
    wxApp::SetInstance(new wxApp());
    ASSERT_TRUE(wxEntryStart(argc, argv));
    wxTheApp->CallOnInit();
    lumorel::platform::announce_dialogs_as_dialogs();
    lumorel::platform::tell_each_focus_once();
}

inline void stop_wx() {
    wxEntryCleanup();
    widget_test_bus().reset();
}

// Runs the toolkit's pending work once.
inline void pump_wx() {
    if (wxTheApp) wxTheApp->ProcessPendingEvents();
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

// What the bus shows of this process's window named `title` (start_wx on the bus); an object with
// the script's messages under "error" when it cannot be read.
inline nlohmann::json dump_window(const std::string& title) {
    pump_wx();
    std::string error;
    auto dump = atspi_dump(title, pump_wx, std::chrono::seconds(20), &error);
    return dump ? *dump : nlohmann::json{{"error", error}};
}

// The control of `dump` with this role and name; null when there is none.
inline const nlohmann::json* control_named(const nlohmann::json& dump, const std::string& role, const std::string& name) {
    const auto controls = dump.find("controls");
    if (controls == dump.end() || !controls->is_array()) return nullptr;
    for (const auto& control : *controls)
        if (control.value("role", "") == role && control.value("name", "") == name) return &control;
    return nullptr;
}

class WxEnvironment : public ::testing::Environment {
public:
    explicit WxEnvironment(const char* program, bool on_a11y_bus = false) : program_(program), on_bus_(on_a11y_bus) {}
    void SetUp() override { start_wx(program_, on_bus_); }
    void TearDown() override { stop_wx(); }

private:
    const char* program_;
    bool on_bus_;
};

}  // namespace lumorel::test
