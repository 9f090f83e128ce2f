/*
 * Converts between key presses and global key combinations in both directions the user meets.
 * hotkey_capture_step decides what a pressed key does and, when it records, packs the modifiers
 * into the same bit mask that hotkey_text unpacks for display. Neither keeps any state.
 */
#include "present/hotkey_text.hpp"

#include <cstdio>

namespace lumorel {

namespace {

// Covers only keys with a fixed name. Null tells hotkey_text to derive the text from the code's
// range: function keys, number pad digits, letters and digits, then the hexadecimal form.
const char* key_name(int vk) {
    switch (vk) {
        case 8: return "Backspace";
        case 9: return "Tab";
        case 13: return "Enter";
        case 27: return "Esc";
        case 32: return "Space";
        case 33: return "PgUp";
        case 34: return "PgDn";
        case 35: return "End";
        case 36: return "Home";
        case 37: return "Left";
        case 38: return "Up";
        case 39: return "Right";
        case 40: return "Down";
        case 45: return "Ins";
        case 46: return "Del";
        case 19: return "Pause";
        case 44: return "Print";
        case 106: return "Num multiply";
        case 107: return "Num plus";
        case 109: return "Num minus";
        case 110: return "Num decimal";
        case 111: return "Num divide";
        // The punctuation keys by the names the X keyboard gives them.
        case 186: return "semicolon";
        case 187: return "equal";
        case 188: return "comma";
        case 189: return "minus";
        case 190: return "period";
        case 191: return "slash";
        case 192: return "grave";
        case 219: return "bracketleft";
        case 220: return "backslash";
        case 221: return "bracketright";
        case 222: return "apostrophe";
        default: return nullptr;
    }
}

}  // namespace

std::string hotkey_text(int vk, int mod) {
    std::string out;
    auto part = [&out](const std::string& p) { out += (out.empty() ? "" : "+") + p; };
    if (mod & 2) part("Ctrl");
    if (mod & 1) part("Alt");
    if (mod & 4) part("Shift");
    if (mod & 8) part("Win");
    if (const char* name = key_name(vk)) {
        part(name);
    } else if (vk >= 112 && vk <= 123) {
        // F1 is 112 and F12 is 123, so subtracting 111 gives the number: 116 becomes "F5".
        part("F" + std::to_string(vk - 111));
    } else if (vk >= 96 && vk <= 105) {
        part("Num " + std::to_string(vk - 96));
    } else if ((vk >= '0' && vk <= '9') || (vk >= 'A' && vk <= 'Z')) {
        // The virtual-key codes of digits and capital letters equal their ASCII codes, so 87 is
        // "W".
        part(std::string(1, static_cast<char>(vk)));
    } else {
        char hex[16];
        std::snprintf(hex, sizeof hex, "#%02X", static_cast<unsigned>(vk));
        part(hex);
    }
    return out;
}

HotkeyCaptureStep hotkey_capture_step(int vk, bool ctrl, bool alt, bool shift) {
    // Tab moves the focus; a modifier alone is no combination yet.
    if (vk == 9 || vk == 0 || vk == 16 || vk == 17 || vk == 18 || vk == 91 || vk == 92) return {};
    // Tested before the modifiers, so Delete and Backspace clear the combination even with Ctrl or
    // Alt held and can't be recorded themselves.
    if (vk == 46 || vk == 8) return {HotkeyCaptureStep::Clear, {}};
    // Escape alone goes on to the dialog, which it closes.
    if (vk == 27 && !ctrl && !alt) return {};
    // Shift alone is not enough: Shift+W is swallowed without changing the combination.
    if (!ctrl && !alt) return {HotkeyCaptureStep::Ignore, {}};
    // Ctrl+Shift+W gives 2 | 4 = 6 with key 87. The Win bit is never set here, as its state is not
    // passed in.
    const int mod = (ctrl ? 2 : 0) | (alt ? 1 : 0) | (shift ? 4 : 0);
    return {HotkeyCaptureStep::Record, {vk, mod}};
}

}  // namespace lumorel
