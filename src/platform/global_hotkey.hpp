// One system-wide key combination, whichever program has the keyboard. Keys are given as
// Windows virtual-key codes and the modifier mask Alt 1, Ctrl 2, Shift 4, Win 8, the form the
// settings keep.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace lumorel::platform {

inline constexpr int kHotkeyAlt = 1;
inline constexpr int kHotkeyCtrl = 2;
inline constexpr int kHotkeyShift = 4;
inline constexpr int kHotkeyWin = 8;

class GlobalHotkey {
public:
    virtual ~GlobalHotkey() = default;  // the combination is free again once it returns
};

// Takes the combination for this program: `pressed` runs on the hotkey's own thread at each
// press. Nothing, with the reason in `failure`, when the key has no place on this keyboard,
// another program holds the combination, or the desktop offers no global keys.
std::unique_ptr<GlobalHotkey> register_global_hotkey(int vk, int mod, std::function<void()> pressed,
                                                     std::string& failure);

}  // namespace lumorel::platform
