// A global key combination as the user reads and records it: its display text, and what a key
// pressed in the recording field does. Virtual-key codes and the mask Alt 1, Ctrl 2, Shift 4,
// Win 8.
#pragma once

#include <optional>
#include <string>

namespace lumorel {

struct Hotkey {
    int vk = 0;
    int mod = 0;
    bool operator==(const Hotkey&) const = default;
};

// "Ctrl", "Alt", "Shift", "Win" as held, then the key's name ("comma", "F5", "Left", "Num 7"), its
// digit or capital letter, or, for a key without a name, "#" and its code in hexadecimal (two
// digits at least); joined with "+", e.g. "Ctrl+Shift+W", "Ctrl+comma", "Ctrl+#C1".
std::string hotkey_text(int vk, int mod);

// What a key pressed in the recording field does.
struct HotkeyCaptureStep {
    enum Kind {
        PassOn,  // the key goes on (Tab, a modifier alone, Escape alone to the dialog)
        Ignore,  // nothing changes; the key goes no further
        Clear,   // the combination is removed
        Record,  // `combination` is the new one
    } kind = PassOn;
    Hotkey combination;
};
HotkeyCaptureStep hotkey_capture_step(int vk, bool ctrl, bool alt, bool shift);

}  // namespace lumorel
