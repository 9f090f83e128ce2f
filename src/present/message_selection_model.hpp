// What a selected message offers, as data: its links, the controls of its type, the lines of
// its data window, the most used reactions of the chat and the entries of its context menu.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "present/commands.hpp"
#include "present/conversation_state.hpp"
#include "store/store_types.hpp"

namespace lumorel {

// Web addresses in a text ("http://", "https://" or "www." and what follows up to white
// space), without trailing punctuation, each once, in the order met.
std::vector<std::string> extract_links(const std::string& text);

// The address a link opens: "www." links get "http://" in front; only http and https
// addresses are opened, anything else gives nothing.
std::optional<std::string> link_open_target(const std::string& link);

// The message's type ("conversation" when the record has none).
std::string message_type_of(const Json& record);

// A video shown as a GIF (gifPlayback set).
bool is_gif_video(const Json& record);

// The controls shown below the message list for a selected message.
struct SelectionControls {
    bool thumbnail = false;            // the inline JPEG of jpegThumbnail
    std::string open_key;              // label key of the Open button; empty: no Open
    bool save_as = false;
    bool download = false;
    std::vector<std::string> options;  // labels of the option buttons
    std::optional<std::string> contact_jid;  // the contact card's person: the converse button
    bool text_type = false;            // conversation or extendedTextMessage
};
// `cached`: the message's media file is in the cache.
SelectionControls selection_controls(const Json& record, bool cached);

// A contact card's person: the first "waid=<digits>", else the digits of the first TEL value.
std::optional<std::string> jid_from_vcard(const std::string& vcard);

// The message-data window's text: "sender: content", the time and "Status: " the status word,
// the last two only when not empty.
std::string message_data_text(const std::string& sender, const std::string& content, const std::string& time,
                              const std::string& status);

// The five emojis with the highest totals over every message's reactions, highest first;
// equal totals keep the order the emojis were first met.
std::vector<std::string> most_used_reactions(const OrderedMap<ReactionCounts>& reaction_map, std::size_t count = 5);

// What the context menu needs to know about its message.
struct MessageMenuFacts {
    std::string type;
    bool has_reply_context = false;
    bool group_chat = false;
    bool from_me = false;
    bool has_participant = false;
    bool media_cached = false;
    std::optional<std::int64_t> timestamp;
    std::int64_t now = 0;
    std::vector<std::string> reactions;  // the most used ones
};

struct MessageMenuEntry {
    enum class Kind { Item, Separator, Reactions };
    Kind kind = Kind::Item;
    std::string key;       // label key (the submenu's too)
    std::string shortcut;  // shown after a tab; empty: none
    std::optional<ViewCommand> command;
};

// The context menu of a message in its order. `all`: also the entries whose commands have no
// handler yet (reply, forward, delete, edit, react, go to quoted, the private two).
std::vector<MessageMenuEntry> message_menu(const MessageMenuFacts& facts, bool all = false);

// The recorded text of a text message: conversation, or extendedTextMessage.text; else empty.
std::string stored_message_text(const Json& record);

}  // namespace lumorel
