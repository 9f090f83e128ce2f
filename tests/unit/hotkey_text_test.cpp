/*
 * Checks how a hotkey is written as text and what a key press does in the field that records one.
 * Both use the same pair of key code and modifier bits, so {87, 6} is what the field records for
 * Ctrl+Shift+W and what the text is made from.
 */
#include "present/hotkey_text.hpp"

#include <gtest/gtest.h>

namespace lumorel {
namespace {

TEST(HotkeyText, ModifiersInTheirOrderThenTheKey) {
    struct Case {
        // mod is a sum of bits: 1 Alt, 2 Ctrl, 4 Shift, 8 Win. So 6 is Ctrl+Shift and 15 all four,
        // written in the fixed order Ctrl, Alt, Shift, Win.
        int vk, mod;
        const char* text;
    };
    // Unnamed codes appear as two upper-case hexadecimal digits: 10 is #0A and 193 is #C1.
    const Case cases[] = {{87, 6, "Ctrl+Shift+W"}, {116, 1, "Alt+F5"},          {123, 15, "Ctrl+Alt+Shift+Win+F12"},
                          {49, 3, "Ctrl+Alt+1"},   {46, 2, "Ctrl+Del"},         {32, 1, "Alt+Space"},
                          {112, 0, "F1"},          {34, 2, "Ctrl+PgDn"},        {37, 1, "Alt+Left"},
                          {40, 2, "Ctrl+Down"},    {188, 2, "Ctrl+comma"},      {190, 6, "Ctrl+Shift+period"},
                          {191, 1, "Alt+slash"},   {189, 2, "Ctrl+minus"},      {186, 2, "Ctrl+semicolon"},
                          {187, 3, "Ctrl+Alt+equal"}, {192, 2, "Ctrl+grave"},   {219, 2, "Ctrl+bracketleft"},
                          {220, 2, "Ctrl+backslash"}, {221, 2, "Ctrl+bracketright"}, {222, 2, "Ctrl+apostrophe"},
                          {96, 2, "Ctrl+Num 0"},   {105, 1, "Alt+Num 9"},       {107, 2, "Ctrl+Num plus"},
                          {19, 2, "Ctrl+Pause"},   {44, 1, "Alt+Print"},
                          // A code no key of the field gives keeps its number.
                          {10, 2, "Ctrl+#0A"},     {193, 2, "Ctrl+#C1"}};
    for (const Case& c : cases) EXPECT_EQ(hotkey_text(c.vk, c.mod), c.text) << c.vk << " " << c.mod;
}

TEST(HotkeyText, TheFieldRecordsOnlyCombinationsWithCtrlOrAlt) {
    using K = HotkeyCaptureStep;
    struct Case {
        int vk;
        bool ctrl, alt, shift;
        K::Kind kind;
        Hotkey combination;
    };
    // Shift alone does not make a combination. Escape is passed on when alone but recorded with
    // Ctrl+Alt, while Backspace clears the field even with Ctrl held.
    const Case cases[] = {
        {87, true, false, true, K::Record, {87, 6}},   // Ctrl+Shift+W
        {116, false, true, false, K::Record, {116, 1}},  // Alt+F5
        {87, false, false, true, K::Ignore, {}},        // Shift+W
        {87, false, false, false, K::Ignore, {}},       // W
        {13, false, false, false, K::Ignore, {}},       // Enter alone: the dialog does not close
        {27, false, false, false, K::PassOn, {}},       // Escape alone goes on to the dialog
        {27, true, true, false, K::Record, {27, 3}},    // Ctrl+Alt+Esc
        {9, false, false, true, K::PassOn, {}},         // Shift+Tab moves on
        {17, true, false, false, K::PassOn, {}},        // Ctrl alone
        {91, false, false, false, K::PassOn, {}},       // Win alone
        {46, false, false, false, K::Clear, {}},        // Delete
        {8, true, false, false, K::Clear, {}},          // Ctrl+Backspace
    };
    for (const Case& c : cases) {
        const HotkeyCaptureStep step = hotkey_capture_step(c.vk, c.ctrl, c.alt, c.shift);
        EXPECT_EQ(step.kind, c.kind) << c.vk;
        // Compared for the other kinds too: a step that records nothing must carry an empty
        // Hotkey.
        EXPECT_EQ(step.combination, c.combination) << c.vk;
    }
}

}  // namespace
}  // namespace lumorel
