// The system-wide key under the test display: a press reaches the program whatever has the
// keyboard, in every lock state; a combination already held is refused; released, it can be taken
// again. The field that records a combination, driven by real key presses.
#include "platform/global_hotkey.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/sizer.h>
#include <wx/timer.h>
#include <wx/uiaction.h>

#include "child_process.hpp"
#include "panel_fixture.hpp"
#include "platform/accessibility.hpp"
#include "ui/widgets/hotkey_capture.hpp"
#include "wx_environment.hpp"

using namespace lumorel;
using namespace std::chrono_literals;

namespace {

[[maybe_unused]] ::testing::Environment* const g_wx =
    ::testing::AddGlobalTestEnvironment(new test::WxEnvironment("global_hotkey_test"));

bool within(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

constexpr int kCtrlAlt = platform::kHotkeyCtrl | platform::kHotkeyAlt;

TEST(GlobalHotkey, APressReachesUsInEveryLockStateAndAHeldCombinationIsRefused) {
    std::atomic<int> presses{0};
    std::string failure;
    auto hotkey = platform::register_global_hotkey('K', kCtrlAlt, [&] { ++presses; }, failure);
    ASSERT_TRUE(hotkey) << failure;
    EXPECT_TRUE(failure.empty());

    test::run_capture("xdotool key ctrl+alt+k");
    EXPECT_TRUE(within([&] { return presses == 1; })) << presses;
    // With NumLock and CapsLock on, X counts them as modifiers: still ours.
    test::run_capture("xdotool key Num_Lock Caps_Lock ctrl+alt+k Caps_Lock Num_Lock");
    EXPECT_TRUE(within([&] { return presses == 2; })) << presses;
    // Other combinations are not.
    test::run_capture("xdotool key ctrl+k alt+k ctrl+alt+j");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(presses, 2);

    // Another client holding it: refused, with the reason.
    std::string refused;
    EXPECT_FALSE(platform::register_global_hotkey('K', kCtrlAlt, [] {}, refused));
    EXPECT_NE(refused.find("held by another program"), std::string::npos) << refused;

    // Let go of, it can be taken again at once.
    hotkey.reset();
    std::atomic<int> again_presses{0};
    auto again = platform::register_global_hotkey('K', kCtrlAlt, [&] { ++again_presses; }, failure);
    ASSERT_TRUE(again) << failure;
    test::run_capture("xdotool key ctrl+alt+k");
    EXPECT_TRUE(within([&] { return again_presses == 1; }));
    EXPECT_EQ(presses, 2);
}

TEST(GlobalHotkey, KeysWithoutAPlaceAreRefused) {
    std::string failure;
    EXPECT_FALSE(platform::register_global_hotkey(255, kCtrlAlt, [] {}, failure));
    EXPECT_FALSE(failure.empty());
    // F5, the OEM keys and the keypad have their places.
    for (int vk : {116, 186, 188, 96, 46}) {
        std::string why;
        EXPECT_TRUE(platform::register_global_hotkey(vk, kCtrlAlt, [] {}, why)) << vk << " " << why;
    }
}

class HotkeyFieldTest : public ::testing::Test {
protected:
    void SetUp() override {
        dialog = new wxDialog(nullptr, wxID_ANY, "hotkey");
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        field = new ui::HotkeyCapture(dialog, "Global key", "Press a combination with Ctrl or Alt");
        sizer->Add(field, 0, wxEXPAND | wxALL, 5);
        other = new wxButton(dialog, wxID_OK, "OK");
        sizer->Add(other, 0, wxALL, 5);
        dialog->SetSizerAndFit(sizer);
        dialog->Show();
        test::pump();
        dialog->Raise();
        field->SetFocus();
        ASSERT_TRUE(test::pump_until([&] { return wxWindow::FindFocus() == field; }));
    }
    void TearDown() override {
        dialog->Destroy();
        test::pump();
    }
    void press(int key, int modifiers = wxMOD_NONE) {
        wxUIActionSimulator sim;
        sim.KeyDown(key, modifiers);
        sim.KeyUp(key, modifiers);
        test::pump();
        std::this_thread::sleep_for(50ms);
        test::pump();
    }
    std::string text() const { return field->GetValue().utf8_string(); }

    wxDialog* dialog = nullptr;
    ui::HotkeyCapture* field = nullptr;
    wxButton* other = nullptr;
};

TEST_F(HotkeyFieldTest, RecordsCombinationsWithCtrlOrAltAndNothingElse) {
    press('W', wxMOD_CONTROL | wxMOD_SHIFT);
    EXPECT_EQ(text(), "Ctrl+Shift+W");
    EXPECT_EQ(field->hotkey(), (Hotkey{87, 6}));
    // Shift+W, W and Enter change nothing and close nothing.
    for (auto [key, mods] : {std::pair{int('W'), int(wxMOD_SHIFT)}, std::pair{int('W'), int(wxMOD_NONE)},
                             std::pair{int(WXK_RETURN), int(wxMOD_NONE)}})
        press(key, mods);
    EXPECT_EQ(text(), "Ctrl+Shift+W");
    EXPECT_TRUE(dialog->IsShown());
    // Each key is recorded and read by its own name.
    const struct {
        int key, mods;
        const char* text;
        Hotkey hotkey;
    } keys[] = {{WXK_F5, wxMOD_ALT, "Alt+F5", {116, 1}},          {',', wxMOD_CONTROL, "Ctrl+comma", {188, 2}},
                {'.', wxMOD_CONTROL, "Ctrl+period", {190, 2}},     {'/', wxMOD_ALT, "Alt+slash", {191, 1}},
                {'-', wxMOD_CONTROL, "Ctrl+minus", {189, 2}},      {WXK_LEFT, wxMOD_CONTROL, "Ctrl+Left", {37, 2}},
                {WXK_F12, wxMOD_CONTROL | wxMOD_SHIFT, "Ctrl+Shift+F12", {123, 6}}};
    for (const auto& k : keys) {
        press(k.key, k.mods);
        EXPECT_EQ(text(), k.text);
        EXPECT_EQ(field->hotkey(), k.hotkey) << k.text;
    }
    // Delete removes it.
    press(WXK_DELETE);
    EXPECT_EQ(text(), "");
    EXPECT_EQ(field->hotkey(), Hotkey{});
    // Tab moves on without recording.
    press(WXK_TAB);
    EXPECT_TRUE(test::pump_until([&] { return wxWindow::FindFocus() == other; }));
    EXPECT_EQ(field->hotkey(), Hotkey{});
}

TEST_F(HotkeyFieldTest, EscapeInTheFieldClosesTheDialog) {
    press(',', wxMOD_CONTROL);
    ASSERT_EQ(text(), "Ctrl+comma");
    press(WXK_ESCAPE);
    EXPECT_TRUE(test::pump_until([&] { return !dialog->IsShown(); }));
    EXPECT_EQ(field->hotkey(), (Hotkey{188, 2}));
}

// Every combination the field records has a name, and a place on the keyboard for the global key.
TEST(GlobalHotkey, EveryKeyTheFieldRecordsIsNamedAndTaken) {
    int recorded = 0;
    for (int code = 1; code < WXK_SPECIAL20 + 1; ++code) {
        const int vk = ui::virtual_key_of(code);
        if (!vk || hotkey_capture_step(vk, true, true, false).kind != HotkeyCaptureStep::Record) continue;
        ++recorded;
        EXPECT_EQ(hotkey_text(vk, kCtrlAlt).find('#'), std::string::npos) << code << " " << hotkey_text(vk, kCtrlAlt);
        std::string why;
        EXPECT_TRUE(platform::register_global_hotkey(vk, kCtrlAlt, [] {}, why)) << code << " " << why;
    }
    EXPECT_GT(recorded, 80);
}

TEST_F(HotkeyFieldTest, TheReaderHearsItsNameAndItsHint) {
    EXPECT_EQ(platform::accessible_name(field->GetHandle()), "Global key");
    EXPECT_EQ(platform::accessible_description(field->GetHandle()), "Press a combination with Ctrl or Alt");
    field->SetAccessibleName("Atalho global");
    EXPECT_EQ(platform::accessible_name(field->GetHandle()), "Atalho global");
    // A combination stored earlier reads by its key's name.
    field->set_hotkey({186, 2});
    EXPECT_EQ(text(), "Ctrl+semicolon");
}

}  // namespace
