// The notification-area icon's one-line summary and its click guard. Widget-free.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/name_resolution.hpp"
#include "store/chat_store.hpp"

namespace lumorel {

// A chat with unread messages: its name and how many.
struct UnreadChat {
    std::string name;
    std::int64_t count = 0;
};

// What the tooltip tells.
struct TrayState {
    std::string product;  // the program's name, first
    bool offline_mode = false;
    std::string status;  // the window's status text; empty: none
    std::vector<UnreadChat> unread;
};

// The longest tooltip, in characters.
inline constexpr std::size_t kTrayTooltipLength = 127;

// Every chat of the store, in store order, whose unread count (missing: 0) is above 0, with
// its name: the saved contact name, else a name found in its messages, its name, its push
// name, the number found in its messages, else its identifier before "@". Archived and muted
// chats count too. Takes the store lock.
std::vector<UnreadChat> unread_chats(const ChatStore& store, const NameResolver& names);

// One name alone; two as "a <and> b"; more as "a, b, c <and> d".
std::string join_names(const std::vector<std::string>& names, const std::string& and_word);

// The product name, the offline-mode text when offline, the status when there is one and the
// unread summary, joined by " | ", cut to its first kTrayTooltipLength characters.
std::string tray_tooltip(const TrayState& state, const std::function<std::string(const std::string&)>& t);

// The first `count` characters (code points) of UTF-8 text.
std::string first_characters(std::string_view text, std::size_t count);

// Clicks on the icon: one less than `gap` after the last accepted one is ignored, so that a
// double click acts once.
class ClickGuard {
public:
    using Clock = std::chrono::steady_clock;
    explicit ClickGuard(Clock::duration gap = std::chrono::milliseconds(400)) : gap_(gap) {}
    // Whether a click at `now` is taken; a taken click becomes the last one.
    bool accept(Clock::time_point now);

private:
    Clock::duration gap_;
    std::optional<Clock::time_point> last_;
};

}  // namespace lumorel
