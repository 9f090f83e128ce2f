/*
 * Chats with unread messages are gathered from the store under its lock into plain name and count
 * pairs, and the tooltip text is then built from those copies without touching the store. The
 * texts come through the function `t`, so the wording follows whatever that lookup returns. The
 * click guard is separate and holds only the time of the last accepted click.
 */
#include "present/tray_tooltip.hpp"

#include "core/i18n.hpp"
#include "core/json_text.hpp"

namespace lumorel {

namespace {

std::string chat_name(const ChatRecord& chat, const NameResolver& names) {
    // A name that is present but empty counts as missing, so the search goes on to the next
    // source.
    auto usable = [](const std::optional<std::string>& n) { return n && !n->empty(); };
    if (auto n = names.resolve_contact_name(chat); usable(n)) return *n;
    if (auto n = names.find_name_through_messages(chat); usable(n)) return *n;
    if (auto n = chat.str("name"); !n.empty()) return n;
    if (auto n = chat.str("pushName"); !n.empty()) return n;
    if (auto n = names.find_jid_through_messages(chat); usable(n)) return *n;
    const std::string jid = chat.remote_jid();
    // Without an "@" find gives npos, and the whole identifier is returned.
    return jid.substr(0, jid.find('@'));
}

}  // namespace

std::vector<UnreadChat> unread_chats(const ChatStore& store, const NameResolver& names) {
    std::vector<UnreadChat> out;
    // Held over the whole loop, because chat_name reads the chat's record and messages as well.
    auto lock = store.lock();
    for (const auto& [jid, chat] : store.chats()) {
        if (!chat) continue;
        const std::int64_t count = chat->integer("unreadCount", 0);
        if (count > 0) out.push_back({chat_name(*chat, names), count});
    }
    return out;
}

std::string join_names(const std::vector<std::string>& names, const std::string& and_word) {
    if (names.empty()) return {};
    std::string out;
    // Stops before the last name, which follows the and-word: a, b, c gives "a, b", then " and ",
    // then "c".
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        if (i) out += ", ";
        out += names[i];
    }
    if (names.size() > 1) out += " " + and_word + " ";
    return out + names.back();
}

std::string tray_tooltip(const TrayState& state, const std::function<std::string(const std::string&)>& t) {
    std::string text = state.product;
    if (state.offline_mode) text += " | " + t("tray_offline_mode");
    if (!state.status.empty()) text += " | " + state.status;
    std::int64_t total = 0;
    std::vector<std::string> names;
    for (const auto& chat : state.unread) {
        total += chat.count;
        names.push_back(chat.name);
    }
    const std::string listed = join_names(names, t("and"));
    // The form depends on the number of messages, not chats: one chat with 5 unread messages takes
    // the plural text with a single name.
    std::string summary;
    if (total == 0) summary = t("tray_no_unread");
    else if (total == 1) summary = format(t("tray_unread_singular"), {{"names", listed}});
    else summary = format(t("tray_unread_plural"), {{"count", std::to_string(total)}, {"names", listed}});
    // The cut falls at the end, so a long list of names is shortened before the product name or
    // status is.
    return first_characters(text + " | " + summary, kTrayTooltipLength);
}

std::string first_characters(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    // Moves by whole code points, so the cut never splits a multi-byte character.
    for (std::size_t n = 0; n < count && i < text.size(); ++n) next_utf8_code_point(text, i);
    return std::string(text.substr(0, i));
}

bool ClickGuard::accept(Clock::time_point now) {
    // An ignored click leaves `last_` alone. With a gap of 400 ms, clicks at 0, 300 and 500 ms are
    // taken, ignored and taken.
    if (last_ && now - *last_ < gap_) return false;
    last_ = now;
    return true;
}

}  // namespace lumorel
