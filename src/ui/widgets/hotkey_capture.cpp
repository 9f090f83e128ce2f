/*
 * Turns key presses into a key combination and shows it as the field's text. A press reaches
 * handle_key from the char hook, ahead of ordinary character handling; virtual_key_of maps its
 * code, and hotkey_capture_step decides whether it is passed on, swallowed, clears the field or is
 * recorded. Clearing and recording both go through set_hotkey, which keeps hotkey_ and the visible
 * text in step, and then say_ gets the new text.
 */
#include "ui/widgets/hotkey_capture.hpp"

#include "platform/accessibility.hpp"

namespace lumorel::ui {

int virtual_key_of(int code) {
    // Both cases of a letter give the upper-case code: 'a' is 97 - 97 + 65 = 65, the same as 'A'.
    if (code >= 'a' && code <= 'z') return code - 'a' + 'A';
    if ((code >= 'A' && code <= 'Z') || (code >= '0' && code <= '9')) return code;
    // WXK_F5 gives 112 + 4 = 116; keys past F12 fall through to 0.
    if (code >= WXK_F1 && code <= WXK_F12) return 112 + (code - WXK_F1);
    if (code >= WXK_NUMPAD0 && code <= WXK_NUMPAD9) return 96 + (code - WXK_NUMPAD0);
    switch (code) {
        case WXK_BACK: return 8;
        case WXK_TAB: return 9;
        case WXK_RETURN:
        case WXK_NUMPAD_ENTER: return 13;
        case WXK_SHIFT: return 16;
        case WXK_CONTROL: return 17;
        case WXK_ALT: return 18;
        case WXK_PAUSE: return 19;
        case WXK_ESCAPE: return 27;
        case WXK_SPACE: return 32;
        case WXK_PAGEUP: return 33;
        case WXK_PAGEDOWN: return 34;
        case WXK_END: return 35;
        case WXK_HOME: return 36;
        case WXK_LEFT: return 37;
        case WXK_UP: return 38;
        case WXK_RIGHT: return 39;
        case WXK_DOWN: return 40;
        case WXK_PRINT:
        case WXK_SNAPSHOT: return 44;
        case WXK_INSERT: return 45;
        case WXK_DELETE:
        case WXK_NUMPAD_DELETE: return 46;
        case WXK_WINDOWS_LEFT: return 91;
        case WXK_WINDOWS_RIGHT: return 92;
        case WXK_NUMPAD_MULTIPLY: return 106;
        case WXK_NUMPAD_ADD: return 107;
        case WXK_NUMPAD_SUBTRACT: return 109;
        case WXK_NUMPAD_DECIMAL: return 110;
        case WXK_NUMPAD_DIVIDE: return 111;
        // Punctuation is matched by the exact character, so ':' is not taken for ';' and gives 0.
        case ';': return 186;
        case '=': return 187;
        case ',': return 188;
        case '-': return 189;
        case '.': return 190;
        case '/': return 191;
        case '`': return 192;
        case '[': return 219;
        case '\\': return 220;
        case ']': return 221;
        case '\'': return 222;
        default: return 0;
    }
}

HotkeyCapture::HotkeyCapture(wxWindow* parent, const std::string& accessible_name, const std::string& hint)
    : wxTextCtrl(parent, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxTE_PROCESS_ENTER),
      name_(accessible_name),
      hint_(hint) {
    if (!hint_.empty()) SetHint(wxString::FromUTF8(hint_));
    name_field();
    Bind(wxEVT_SET_FOCUS, [this](wxFocusEvent& event) {
        SelectAll();
        // Skip lets the text control's own focus handling run as well.
        event.Skip();
    });
    // Typing never edits the text; Tab goes on.
    Bind(wxEVT_CHAR, [](wxKeyEvent& event) {
        if (event.GetKeyCode() == WXK_TAB) event.Skip();
    });
    // Ahead of the dialog, so Escape and Enter do not close it.
    Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& event) {
        // A handled key ends here: without Skip, no character event follows it.
        if (!handle_key(event.GetKeyCode(), event.ControlDown(), event.AltDown(), event.ShiftDown())) event.Skip();
    });
    // Enter stays in the field.
    Bind(wxEVT_TEXT_ENTER, [](wxCommandEvent&) {});
}

void HotkeyCapture::SetAccessibleName(const std::string& name) {
    // Kept because set_hint applies the name again through name_field.
    name_ = name;
    SetName(wxString::FromUTF8(name));
    name_field();
}

void HotkeyCapture::set_hint(const std::string& hint) {
    hint_ = hint;
    SetHint(wxString::FromUTF8(hint_));
    name_field();
}

void HotkeyCapture::name_field() {
    // The hint is read once, as the description, not again as the empty field's placeholder.
    platform::keep_placeholder_unread(GetHandle());
    // A field without a name is announced by its hint.
    platform::set_accessible_name(GetHandle(), name_.empty() ? hint_ : name_);
    platform::set_accessible_description(GetHandle(), hint_);
}

void HotkeyCapture::set_hotkey(Hotkey hotkey) {
    // A combination without a key is stored as empty, so modifiers alone are dropped.
    hotkey_ = hotkey.vk ? hotkey : Hotkey{};
    // ChangeValue, unlike SetValue, sends no text-changed event.
    ChangeValue(hotkey_.vk ? wxString::FromUTF8(hotkey_text(hotkey_.vk, hotkey_.mod)) : wxString());
}

bool HotkeyCapture::handle_key(int wx_key_code, bool ctrl, bool alt, bool shift) {
    const HotkeyCaptureStep step = hotkey_capture_step(virtual_key_of(wx_key_code), ctrl, alt, shift);
    switch (step.kind) {
        case HotkeyCaptureStep::PassOn: return false;
        // Swallowed: the stored combination stays and say_ is not called.
        case HotkeyCaptureStep::Ignore: return true;
        case HotkeyCaptureStep::Clear:
            set_hotkey({});
            break;
        case HotkeyCaptureStep::Record:
            set_hotkey(step.combination);
            break;
    }
    // Reached only after Clear or Record, so a combination set by the program through set_hotkey
    // stays silent.
    if (say_) say_(GetValue().utf8_string());
    return true;
}

}  // namespace lumorel::ui
