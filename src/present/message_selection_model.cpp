/*
 * Works out what can be done with a selected message from its JSON record: the links in its text,
 * the controls shown for it, its menu entries and its plain text. The message type chooses the
 * path in most of these, and it also names the field under "message" that holds the type's own
 * data. The functions keep no state and change nothing they are given; they return keys, commands
 * and texts for the caller to act on.
 */
#include "present/message_selection_model.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "core/text.hpp"
#include "present/key_tables.hpp"

namespace lumorel {

namespace {

// The length of the white-space character at `i` (ASCII and the Unicode spaces in UTF-8), or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
    // Compared as unsigned, since plain char may be signed and would then never equal values such
    // as 0xC2.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f)) return 1;
    // Reads 0 past the end, so a multi-byte space cut off by the end of the text does not match.
    auto byte = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    if (c == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;
    if (c == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;  // U+1680
    if (c == 0xE2 && byte(1) == 0x80 &&
        ((byte(2) >= 0x80 && byte(2) <= 0x8A) || byte(2) == 0xA8 || byte(2) == 0xA9 || byte(2) == 0xAF))
        return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
    if (c == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;  // U+3000
    // UTF-8 continuation bytes also end here, because only ASCII and lead bytes are tested above.
    // That lets run_end step one byte at a time without finding a space inside a character.
    return 0;
}

// The end of the run of non-space characters from `i`.
std::size_t run_end(std::string_view s, std::size_t i) {
    while (i < s.size() && space_at(s, i) == 0) ++i;
    return i;
}

// Sentence punctuation and closing marks taken off the end of a link, one at a time, so a link
// followed by ")." loses both. The same characters inside a link stay.
constexpr std::string_view kTrailing = ".,;:!?)'\"\\>]";

}  // namespace

// Scans for the prefixes, which are case-sensitive, and takes each link up to the next white
// space. Links come back in the order they are met, each text once.
std::vector<std::string> extract_links(const std::string& text) {
    std::vector<std::string> links;
    const std::string_view s = text;
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t head = 0;
        const std::string_view rest = s.substr(i);
        if (rest.starts_with("http://")) head = 7;
        else if (rest.starts_with("https://")) head = 8;
        else if (rest.starts_with("www.")) head = 4;
        const std::size_t end = head ? run_end(s, i + head) : i;
        if (!head || end == i + head) {
            // "http://" followed by white space may still be "www." further on; step on.
            ++i;
            continue;
        }
        std::string link(s.substr(i, end - i));
        while (!link.empty() && kTrailing.find(link.back()) != std::string_view::npos) link.pop_back();
        if (!link.empty() && std::find(links.begin(), links.end(), link) == links.end()) links.push_back(link);
        i = end;
    }
    return links;
}

std::optional<std::string> link_open_target(const std::string& link) {
    if (link.starts_with("http://") || link.starts_with("https://")) return link;
    if (link.starts_with("www.")) return "http://" + link;
    return std::nullopt;
}

// A record without a type counts as plain conversation text, so callers can compare the result
// directly.
std::string message_type_of(const Json& record) {
    const Json& type = json_field(record, "messageType");
    return type.is_null() ? std::string("conversation") : json_str(type);
}

bool is_gif_video(const Json& record) {
    return message_type_of(record) == "videoMessage" &&
           json_truthy(json_field(json_field(json_field(record, "message"), "videoMessage"), "gifPlayback"));
}

// Prefers the digits after "waid=" and falls back to the phone number of a TEL line. For example,
// "waid=123:" gives 123 plus the suffix, whatever the TEL value after it says.
std::optional<std::string> jid_from_vcard(const std::string& vcard) {
    if (vcard.empty()) return std::nullopt;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    for (std::size_t at = vcard.find("waid="); at != std::string::npos; at = vcard.find("waid=", at + 1)) {
        std::size_t end = at + 5;
        while (end < vcard.size() && digit(vcard[end])) ++end;
        // A "waid=" without digits is passed over and the next one is tried.
        if (end > at + 5) return vcard.substr(at + 5, end - at - 5) + "@s.whatsapp.net";
    }
    for (std::size_t at = vcard.find("TEL"); at != std::string::npos; at = vcard.find("TEL", at + 1)) {
        const std::size_t colon = vcard.find(':', at + 3);
        // With no colon after this TEL, a later one cannot have one either.
        if (colon == std::string::npos) break;
        std::size_t i = colon + 1;
        if (i < vcard.size() && vcard[i] == '+') ++i;
        std::string digits;
        bool any = false;
        for (; i < vcard.size(); ++i) {
            const char c = vcard[i];
            // Spaces, hyphens and parentheses are dropped and any other character ends the number:
            // "+1 (23) 4-5" gives 12345.
            if (digit(c)) digits += c;
            else if (!std::isspace(static_cast<unsigned char>(c)) && c != '-' && c != '(' && c != ')') break;
            any = true;
        }
        if (any) return digits.empty() ? std::nullopt : std::optional<std::string>(digits + "@s.whatsapp.net");
    }
    return std::nullopt;
}

// `cached` matters only for documents and videos that are not GIFs, which offer either open and
// save or a download. An image can be opened and saved in both cases. Types not listed keep the
// default controls.
SelectionControls selection_controls(const Json& record, bool cached) {
    SelectionControls c;
    const std::string type = message_type_of(record);
    const Json& part = json_field(json_field(record, "message"), type);
    auto open_and_save = [&](const char* key) {
        c.open_key = key;
        c.save_as = true;
    };
    if (type == "conversation" || type == "extendedTextMessage") {
        c.text_type = true;
    } else if (type == "documentMessage") {
        if (cached) open_and_save("open");
        else c.download = true;
    } else if (type == "imageMessage") {
        c.thumbnail = true;
        open_and_save("open_image");
    } else if (type == "stickerMessage") {
        c.thumbnail = true;
    } else if (type == "videoMessage") {
        c.thumbnail = true;
        // A GIF video gets its thumbnail only, with neither open nor download.
        if (!is_gif_video(record)) {
            if (cached) open_and_save("open");
            else c.download = true;
        }
    } else if (type == "buttonsMessage") {
        const Json& buttons = json_field(part, "buttons");
        if (buttons.is_array())
            for (const Json& b : buttons) {
                if (!b.is_object()) continue;
                std::string label = trim(json_str(json_field(b, "buttonText"), "displayText"));
                // Blank labels are left out, so a place in `options` need not be the button's
                // place in the record: labels "A", " ", "B" give A at 0 and B at 1.
                if (!label.empty()) c.options.push_back(std::move(label));
            }
    } else if (type == "listMessage") {
        const Json& sections = json_field(part, "sections");
        if (sections.is_array())
            for (const Json& section : sections) {
                const Json& rows = json_field(section, "rows");
                if (!rows.is_array()) continue;
                for (const Json& row : rows) {
                    // Rows of all sections go into one flat list, in record order; section borders
                    // are not kept.
                    if (!row.is_object()) continue;
                    std::string title = trim(json_str(row, "title"));
                    if (!title.empty()) c.options.push_back(std::move(title));
                }
            }
    } else if (type == "contactMessage") {
        c.contact_jid = jid_from_vcard(json_str(part, "vcard"));
    }
    return c;
}

std::string message_data_text(const std::string& sender, const std::string& content, const std::string& time,
                              const std::string& status) {
    // An empty time or status drops its whole line, so no blank line is left.
    std::string text = sender + ": " + content;
    if (!time.empty()) text += "\n" + time;
    if (!status.empty()) text += "\nStatus: " + status;
    return text;
}

// Sums each emoji over all messages and returns the `count` largest. Equal totals keep first-met
// order, which is why the sort must be stable: A 1, B 2, then A 1 again gives A before B.
std::vector<std::string> most_used_reactions(const OrderedMap<ReactionCounts>& reaction_map, std::size_t count) {
    std::vector<std::pair<std::string, std::int64_t>> totals;  // first-met order
    for (const auto& [id, counts] : reaction_map)
        for (const auto& [emoji, n] : counts) {
            auto it = std::find_if(totals.begin(), totals.end(), [&](const auto& t) { return t.first == emoji; });
            if (it == totals.end()) totals.emplace_back(emoji, n);
            else it->second += n;
        }
    // Done after summing, so a zero in one message does not remove an emoji counted in another.
    std::erase_if(totals, [](const auto& t) { return t.second <= 0; });
    std::stable_sort(totals.begin(), totals.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::vector<std::string> out;
    for (std::size_t i = 0; i < totals.size() && i < count; ++i) out.push_back(totals[i].first);
    return out;
}

// Each entry has two conditions: `shown` says whether it suits this message, `ready` whether it
// appears without `all`. Setting `all` overrides only `ready`, so an unsuitable entry stays out
// either way.
std::vector<MessageMenuEntry> message_menu(const MessageMenuFacts& f, bool all) {
    using Kind = MessageMenuEntry::Kind;
    std::vector<MessageMenuEntry> menu;
    const bool text = f.type == "conversation" || f.type == "extendedTextMessage";
    const bool media = f.type == "imageMessage" || f.type == "videoMessage" || f.type == "documentMessage";
    const bool private_reply = f.group_chat && !f.from_me && f.has_participant;
    // The limit is exclusive: a difference of 10799 still allows editing, 10800 does not. A
    // message without a timestamp cannot be edited.
    const bool editable = f.from_me && text && f.timestamp && f.now - *f.timestamp < 10800;
    // Each entry shows the key of its command inside the open chat.
    auto item = [&](bool shown, bool ready, const char* key, ViewCommand command) {
        // The result tells the caller whether the entry was added, so a separator can depend on
        // it. The visit rewraps the command because the shortcut lookup takes a Command.
        if (shown && (ready || all))
            menu.push_back({Kind::Item, key,
                            shortcut_text(conversation_key_table(), std::visit([](auto c) { return Command{c}; }, command)),
                            command});
        return shown && (ready || all);
    };
    auto separator = [&] { menu.push_back({Kind::Separator, "", "", std::nullopt}); };

    if (item(f.has_reply_context, false, "goto_quoted", MessageCommand::GoToQuoted)) separator();
    if (!f.reactions.empty()) {
        menu.push_back({Kind::Reactions, "most_used_reactions", "", std::nullopt});
        separator();
    }
    item(true, true, "message_data", PanelCommand::MessageData);
    separator();
    // Text and media types exclude each other, so at most one of the two copy entries appears, and
    // both can share one command.
    item(text, true, "copy_message_text", PanelCommand::CopyMessage);
    item(media, true, "copy_file", PanelCommand::CopyMessage);
    item(true, false, "reply_message", MessageCommand::Reply);
    item(private_reply, false, "reply_private", MessageCommand::ReplyPrivately);
    item(private_reply, false, "converse_with", MessageCommand::ConversePrivately);
    item(true, false, "react_to_message", PanelCommand::ReactToMessage);
    item(text, true, "show_msg_text", PanelCommand::ShowMessageText);
    item(true, false, "forward_message", MessageCommand::Forward);
    item(true, true, "star_message", PanelCommand::StarMessage);
    if (media && f.media_cached) {
        separator();
        item(true, true, "save_as", PanelCommand::SaveFileAs);
    }
    item(editable, false, "edit_message", MessageCommand::Edit);
    // Without `all` neither edit nor delete is added, and a separator here would be left dangling
    // at the end of the menu.
    if (all) separator();
    item(true, false, "delete_message", MessageCommand::Delete);
    return menu;
}

// Returns the text as stored, untrimmed, and empty for any type other than the two text types.
std::string stored_message_text(const Json& record) {
    const std::string type = message_type_of(record);
    const Json& message = json_field(record, "message");
    if (type == "conversation") return json_str(message, "conversation");
    if (type == "extendedTextMessage") return json_str(json_field(message, "extendedTextMessage"), "text");
    return {};
}

}  // namespace lumorel
