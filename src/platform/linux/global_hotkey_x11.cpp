// The combination is grabbed on the X root window over a connection of its own, read by a thread
// of its own. The grab is checked, so a combination another client holds is a failure of this
// call, not an error in the toolkit's connection. NumLock and CapsLock are grabbed in every
// state, since X counts them as modifiers.
#include "platform/global_hotkey.hpp"

#include <atomic>
#include <cstdlib>
#include <poll.h>
#include <thread>
#include <vector>

#include <X11/keysym.h>
#include <xcb/xcb.h>

namespace lumorel::platform {

namespace {

// The X key symbol of a virtual-key code; 0 for codes without one.
xcb_keysym_t keysym_of(int vk) {
    // Letters map to the lower-case symbols, which the unshifted key gives: 66 ('B') becomes XK_a
    // + 1, which is XK_b.
    if (vk >= 'A' && vk <= 'Z') return XK_a + static_cast<xcb_keysym_t>(vk - 'A');
    if (vk >= '0' && vk <= '9') return XK_0 + static_cast<xcb_keysym_t>(vk - '0');
    // Both sides number these keys consecutively, so an offset is enough: 123 gives XK_F1 + 11,
    // which is XK_F12.
    if (vk >= 112 && vk <= 123) return XK_F1 + static_cast<xcb_keysym_t>(vk - 112);
    if (vk >= 96 && vk <= 105) return XK_KP_0 + static_cast<xcb_keysym_t>(vk - 96);
    switch (vk) {
        case 8: return XK_BackSpace;
        case 9: return XK_Tab;
        case 13: return XK_Return;
        case 19: return XK_Pause;
        case 27: return XK_Escape;
        case 32: return XK_space;
        case 33: return XK_Prior;
        case 34: return XK_Next;
        case 35: return XK_End;
        case 36: return XK_Home;
        case 37: return XK_Left;
        case 38: return XK_Up;
        case 39: return XK_Right;
        case 40: return XK_Down;
        case 44: return XK_Print;
        case 45: return XK_Insert;
        case 46: return XK_Delete;
        case 106: return XK_KP_Multiply;
        case 107: return XK_KP_Add;
        case 109: return XK_KP_Subtract;
        case 110: return XK_KP_Decimal;
        case 111: return XK_KP_Divide;
        case 186: return XK_semicolon;
        case 187: return XK_equal;
        case 188: return XK_comma;
        case 189: return XK_minus;
        case 190: return XK_period;
        case 191: return XK_slash;
        case 192: return XK_grave;
        case 219: return XK_bracketleft;
        case 220: return XK_backslash;
        case 221: return XK_bracketright;
        case 222: return XK_apostrophe;
        default: return 0;
    }
}

// Takes Alt as Mod1 and the Win key as Mod4, the usual X layout; other bits are ignored. Ctrl with
// Shift gives 0x4 | 0x1 = 0x5.
std::uint16_t x_modifiers(int mod) {
    std::uint16_t m = 0;
    if (mod & kHotkeyAlt) m |= XCB_MOD_MASK_1;
    if (mod & kHotkeyCtrl) m |= XCB_MOD_MASK_CONTROL;
    if (mod & kHotkeyShift) m |= XCB_MOD_MASK_SHIFT;
    if (mod & kHotkeyWin) m |= XCB_MOD_MASK_4;
    return m;
}

// The key codes that give `sym` on this keyboard.
std::vector<xcb_keycode_t> keycodes_of(xcb_connection_t* c, xcb_keysym_t sym) {
    std::vector<xcb_keycode_t> out;
    const xcb_setup_t* setup = xcb_get_setup(c);
    // Both ends are included: key codes 8 to 255 make 248, which still fits the 8-bit count of the
    // request.
    const int count = setup->max_keycode - setup->min_keycode + 1;
    xcb_get_keyboard_mapping_reply_t* reply = xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, setup->min_keycode, static_cast<std::uint8_t>(count)), nullptr);
    if (!reply) return out;
    // The symbols lie in one flat array, `per` for each key code. With 7 per key code, the row for
    // k = 2 starts at index 14.
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
    const int per = reply->keysyms_per_keycode;
    for (int k = 0; k < count; ++k)
        for (int i = 0; i < per; ++i)
            if (syms[k * per + i] == sym) {
                // One match is enough: a symbol found in several columns of a row must not list
                // its key code twice.
                out.push_back(static_cast<xcb_keycode_t>(setup->min_keycode + k));
                break;
            }
    std::free(reply);
    return out;
}

// Owns the connection from construction on. grab() comes first and start() only after it succeeds,
// so the thread never reads the connection while the grabs are being checked.
class X11Hotkey final : public GlobalHotkey {
public:
    X11Hotkey(xcb_connection_t* c, xcb_window_t root, std::vector<xcb_keycode_t> keys, std::uint16_t mods,
              std::function<void()> pressed)
        : c_(c), root_(root), keys_(std::move(keys)), mods_(mods), pressed_(std::move(pressed)) {}

    // The thread is joined before the connection it reads is closed, which can take one poll
    // interval. It must not run on that thread, so `pressed` may not destroy the hotkey. After a
    // failed grab() there is no thread, hence the joinable() test.
    ~X11Hotkey() override {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        // One request per key code releases the grabs for all modifier states, including the lock
        // variants.
        for (xcb_keycode_t key : keys_) xcb_ungrab_key(c_, key, root_, XCB_MOD_MASK_ANY);
        xcb_flush(c_);
        xcb_disconnect(c_);
    }

    // Every grab, in every lock state; the first refusal, or empty.
    std::string grab() {
        // All requests are sent before any answer is awaited. Ctrl (0x4) gives the masks 0x4, 0x6,
        // 0x14 and 0x16 for each key code, so a symbol on two keys makes eight grabs.
        std::vector<xcb_void_cookie_t> cookies;
        for (xcb_keycode_t key : keys_)
            for (const int locks : {0, int(XCB_MOD_MASK_LOCK), int(XCB_MOD_MASK_2), XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2})
                cookies.push_back(xcb_grab_key_checked(c_, 1, root_, static_cast<std::uint16_t>(mods_ | locks), key,
                                                       XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        std::string failure;
        // The loop goes on after a refusal so that each cookie is checked and each error freed;
        // only the first one is reported.
        for (xcb_void_cookie_t cookie : cookies)
            if (xcb_generic_error_t* error = xcb_request_check(c_, cookie)) {
                if (failure.empty())
                    failure = error->error_code == XCB_ACCESS ? "the combination is held by another program"
                                                              : "X error " + std::to_string(error->error_code);
                std::free(error);
            }
        return failure;
    }

    void start() {
        thread_ = std::thread([this] { run(); });
    }

private:
    void run() {
        // This descriptor is only waited on; xcb does the reading.
        pollfd fd{xcb_get_file_descriptor(c_), POLLIN, 0};
        while (!stop_) {
            // The stop flag is looked at every 200 ms.
            if (::poll(&fd, 1, 200) < 0) continue;
            // Runs after a timeout too, because xcb may already have queued events while reading
            // other replies, and those no longer make the descriptor readable.
            while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
                // The top bit only marks events sent by another client, so it is masked off before
                // the comparison.
                const bool press = (event->response_type & 0x7f) == XCB_KEY_PRESS;
                std::free(event);
                // Called on this thread, not on the one that registered the hotkey; the callback
                // has to pass work on to the UI itself.
                if (press && pressed_) pressed_();
            }
            if (xcb_connection_has_error(c_)) break;
        }
    }

    xcb_connection_t* c_;
    xcb_window_t root_;
    std::vector<xcb_keycode_t> keys_;
    std::uint16_t mods_;
    std::function<void()> pressed_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

// Returns null with the reason in `failure`, or a running hotkey with `failure` emptied.
// Destroying the result ends the registration.
std::unique_ptr<GlobalHotkey> register_global_hotkey(int vk, int mod, std::function<void()> pressed,
                                                     std::string& failure) {
    // Only DISPLAY decides: a Wayland session that also offers an X display goes on through X.
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
        failure = std::getenv("WAYLAND_DISPLAY") ? "a Wayland desktop has no global keys for programs"
                                                 : "no X display";
        return nullptr;
    }
    const xcb_keysym_t sym = keysym_of(vk);
    if (!sym) {
        failure = "key code " + std::to_string(vk) + " has no X key";
        return nullptr;
    }
    int screen_number = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen_number);
    // xcb_connect returns an object even when it fails, and that object still has to be released
    // with xcb_disconnect.
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        failure = "the X display cannot be reached";
        return nullptr;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    // The display name can select a screen, as ":0.1" selects number 1. If the list ends first,
    // `rem` is 0 and `data` must not be read.
    for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
    std::vector<xcb_keycode_t> keys = keycodes_of(c, sym);
    if (keys.empty() || !it.rem) {
        xcb_disconnect(c);
        failure = "the key is not on this keyboard";
        return nullptr;
    }
    // From here the hotkey owns the connection; the earlier exits had to close it themselves.
    auto hotkey = std::make_unique<X11Hotkey>(c, it.data->root, std::move(keys), x_modifiers(mod), std::move(pressed));
    failure = hotkey->grab();
    if (!failure.empty()) return nullptr;  // the destructor lets go of the grabs that were taken
    hotkey->start();
    return hotkey;
}

}  // namespace lumorel::platform
