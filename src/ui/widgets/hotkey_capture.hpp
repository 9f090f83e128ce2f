// A one-line field that records a key combination instead of text: Ctrl or Alt with a key
// records it, Delete or Backspace removes it, Tab moves on, typing never edits the text. Screen
// readers read its name, its combination as the value and its hint as the description.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include <wx/textctrl.h>

#include "present/hotkey_text.hpp"

namespace lumorel::ui {

// The virtual-key code of a toolkit key code; 0 for keys without one.
int virtual_key_of(int wx_key_code);

class HotkeyCapture : public wxTextCtrl {
public:
    HotkeyCapture(wxWindow* parent, const std::string& accessible_name = "", const std::string& hint = "");

    void SetAccessibleName(const std::string& name);
    // The hint shown while empty and read as the description.
    void set_hint(const std::string& hint);
    // Shows a stored combination (vk 0: none).
    void set_hotkey(Hotkey hotkey);
    Hotkey hotkey() const { return hotkey_; }
    // Told the field's new text (empty for none) when a key records or removes a combination: a
    // screen reader does not read a text the field changed itself.
    void on_key_changed(std::function<void(const std::string&)> say) { say_ = std::move(say); }

    // A key press, as the field takes it; true when it went no further (tests).
    bool handle_key(int wx_key_code, bool ctrl, bool alt, bool shift);

private:
    void name_field();

    Hotkey hotkey_;
    std::string name_;
    std::string hint_;
    std::function<void(const std::string&)> say_;
};

}  // namespace lumorel::ui
