/*
 * Turns one server message into the program's record and supplies the id, ack and image-data
 * helpers that go with it. The public entry wraps convert, which settles the id, own flag and chat
 * first, then builds the content part from the message type, and last adds reply and mention
 * context to that part. Small readers underneath tell missing, empty and wrong-kind fields apart:
 * most gaps fall to a default or the next source, while a wrong kind usually throws and loses that
 * one message. Nothing is shared between calls; pointers and references passed among the helpers
 * point into the message being converted, which must outlive them.
 */
#include "store/message_record.hpp"

#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <initializer_list>
#include <limits>

namespace lumorel {

using json = nlohmann::json;

namespace {

// Largest doubles that still convert to int64 without overflow.
constexpr double kInt64Lo = -9223372036854775808.0;
// This bound is exclusive. The largest int64 has no exact double, so the next one up, 2^63, stands
// here and is refused, while kInt64Lo is exactly -2^63 and is accepted.
constexpr double kInt64Hi = 9223372036854775808.0;

// Being noreturn, it can end a function that must return a value, as in message_time and
// quoted_id_text, without a dummy return after it.
[[noreturn]] void fail(const std::string& what) { throw MessageFormatError(what); }

// "Non-empty": not null, empty text, 0, false, or an empty list or object.
bool truthy(const json& v) {
    // Only emptiness counts, not meaning: the texts "0" and "false" are non-empty and so pass.
    switch (v.type()) {
        case json::value_t::null:
        case json::value_t::discarded:
            return false;
        case json::value_t::boolean:
            return v.get<bool>();
        case json::value_t::number_integer:
            return v.get<std::int64_t>() != 0;
        case json::value_t::number_unsigned:
            return v.get<std::uint64_t>() != 0;
        case json::value_t::number_float:
            return v.get<double>() != 0.0;
        case json::value_t::string:
            return !v.get_ref<const std::string&>().empty();
        case json::value_t::binary:
            return !v.get_binary().empty();
        default:  // object, array
            return !v.empty();
    }
}

// Returns a pointer into `obj`, valid only while `obj` is unchanged. A field present with null
// comes back as a pointer to that null, so callers can tell null from missing; a non-object simply
// has no fields.
const json* field(const json& obj, const char* name) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(name);
    return it == obj.end() ? nullptr : &*it;
}

// Folds missing and empty into nullptr, which lets callers chain fallbacks. Use field instead
// where 0, false or "" has a meaning of its own, as with `ack` and `fromMe`.
const json* truthy_field(const json& obj, const char* name) {
    const json* v = field(obj, name);
    return v && truthy(*v) ? v : nullptr;
}

// The order of `names` is the order of preference. Kind is not checked here, so a non-empty value
// of the wrong kind still wins over later names and is left for the caller to reject.
const json* first_truthy(const json& obj, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (const json* v = truthy_field(obj, name)) return v;
    }
    return nullptr;
}

// The reference returned points into `v`, so `v` must not be a temporary if the result is kept.
// `name` serves only the error text.
const std::string& require_text(const json& v, const char* name) {
    if (!v.is_string()) fail(std::string("field '") + name + "' is not a text");
    return v.get_ref<const std::string&>();
}

// A non-empty field that must be an object; nullptr when empty or missing.
const json* object_field(const json& obj, const char* name) {
    // An empty value of another kind, such as "" or 0, counts as missing; only a non-empty
    // non-object throws.
    const json* v = truthy_field(obj, name);
    if (v && !v->is_object()) fail(std::string("field '") + name + "' is not an object");
    return v;
}

// A field copied unchanged (text or null); `fallback` only when it is missing.
json copy_text_field(const json& obj, const char* name, const char* fallback) {
    // Uses field, not truthy_field, so a null or "" sent by the server is kept: a sticker with
    // "mimetype": null stores null, and only one without the field gets "image/webp".
    const json* v = field(obj, name);
    if (!v) return fallback;
    if (!v->is_null() && !v->is_string()) fail(std::string("field '") + name + "' is not a text");
    return *v;
}

// The first non-empty of `names`, which must be a text; `fallback` when none is.
std::string first_text(const json& obj, std::initializer_list<const char*> names, const char* fallback) {
    // The first non-empty value decides. If it is not a text the message is refused; later names
    // are not tried.
    for (const char* name : names) {
        if (const json* v = truthy_field(obj, name)) return require_text(*v, name);
    }
    return fallback;
}

// Texts come out without quotes, which dump would add. The replace handler substitutes invalid
// UTF-8 inside other values, where the default handler would throw.
std::string text_form(const json& v) {
    switch (v.type()) {
        case json::value_t::string:
            return v.get<std::string>();
        case json::value_t::number_integer:
            return std::to_string(v.get<std::int64_t>());
        case json::value_t::number_unsigned:
            return std::to_string(v.get<std::uint64_t>());
        default:
            return v.dump(-1, ' ', false, json::error_handler_t::replace);
    }
}

// Objects are unwrapped by recursion, `_serialized` before `id`. `depth` bounds this: four nested
// objects are opened, and a fifth gives "", so deep nesting in a message cannot exhaust the stack.
std::string clean_jid_at(const json& value, int depth) {
    if (!truthy(value)) return "";
    std::string s;
    if (value.is_object()) {
        const json* inner = first_truthy(value, {"_serialized", "id"});
        if (!inner || depth >= 4) return "";
        s = clean_jid_at(*inner, depth + 1);
    } else {
        s = text_form(value);
    }
    static constexpr std::string_view from = "@c.us";
    static constexpr std::string_view to = "@s.whatsapp.net";
    for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
        s.replace(pos, from.size(), to);
    }
    return s;
}

// Text of a serialized id: a text as it is, an object's `_serialized`, else "".
std::string serialized_id(const json& id) {
    // Unlike clean_jid, this neither falls back to an object's `id` nor rewrites "@c.us". Convert
    // depends on that when it looks for an author still in the "@c.us" form.
    if (id.is_string()) return id.get<std::string>();
    if (id.is_object()) {
        const json* s = field(id, "_serialized");
        if (s && s->is_string()) return s->get<std::string>();
    }
    return "";
}

// The checks must come before the cast, since casting a NaN, an infinity or an out-of-range double
// to an integer is undefined behaviour. The fraction is cut toward zero, so -1.9 gives -1, and
// `out` is left alone on failure.
bool double_to_int64(double d, std::int64_t& out) {
    if (!std::isfinite(d)) return false;
    d = std::trunc(d);
    if (d < kInt64Lo || d >= kInt64Hi) return false;
    out = static_cast<std::int64_t>(d);
    return true;
}

// Accepts a text only when the whole of it, apart from outer blanks, is a number. "12.9" gives 12
// and "1e3" gives 1000, while "12s" fails.
bool parse_number_text(std::string_view s, std::int64_t& out) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    // std::from_chars takes a leading minus but not a plus.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    const char* end = s.data() + s.size();
    std::int64_t i = 0;
    // The integer reading goes first because a double cannot hold each whole number above 2^53. It
    // must reach the end of the text: for "12.9" it stops at the point, and the double reading
    // below takes over.
    auto ri = std::from_chars(s.data(), end, i);
    if (ri.ec == std::errc() && ri.ptr == end) {
        out = i;
        return true;
    }
    double d = 0;
    auto rd = std::from_chars(s.data(), end, d);
    return rd.ec == std::errc() && rd.ptr == end && double_to_int64(d, out);
}

// A whole number read from a number or a numeric text, fraction dropped.
bool to_whole_number(const json& v, std::int64_t& out) {
    // Null, booleans, lists and objects are refused, so true is not read as 1.
    switch (v.type()) {
        case json::value_t::number_integer:
            out = v.get<std::int64_t>();
            return true;
        case json::value_t::number_unsigned: {
            auto u = v.get<std::uint64_t>();
            // A larger value would turn negative in the cast to int64.
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
            out = static_cast<std::int64_t>(u);
            return true;
        }
        case json::value_t::number_float:
            return double_to_int64(v.get<double>(), out);
        case json::value_t::string:
            return parse_number_text(v.get_ref<const std::string&>(), out);
        default:
            return false;
    }
}

// Prefers `timestamp`, where 0 or "" counts as missing, then `t`, where only null does: "t": 0
// stays 0 and does not become the current time. The result is json because it may be a number or
// the unchanged text of `t`. An unreadable `timestamp` throws without trying `t`.
json message_time(const json& msg, std::int64_t now_seconds) {
    std::int64_t out = 0;
    if (const json* ts = truthy_field(msg, "timestamp")) {
        if (!to_whole_number(*ts, out)) fail("field 'timestamp' is not a time");
        return out;
    }
    const json* t = field(msg, "t");
    if (!t || t->is_null()) return now_seconds;
    if (to_whole_number(*t, out)) return out;
    // A text that is no number is kept as it came; readers take it as no time.
    if (t->is_string()) return *t;
    fail("field 't' is not a time");
}

// Audio and video length in whole seconds; 0 when missing or unreadable.
std::int64_t media_seconds(const json& msg) {
    // A zero `duration` falls through to `seconds`, then to `mediaData.duration`. An unreadable
    // one does not: "abc" gives 0 even when `seconds` holds a number. Unlike message_time, a bad
    // value here does not cost the message.
    const json* v = first_truthy(msg, {"duration", "seconds"});
    if (!v) {
        if (const json* md = field(msg, "mediaData"); md && md->is_object()) v = truthy_field(*md, "duration");
    }
    std::int64_t out = 0;
    if (!v || v->is_boolean() || !to_whole_number(*v, out)) return 0;
    return out;
}

// An explicit `fromMe` outranks the id's first piece, which is consulted only when the field is
// missing or null. Texts compare without regard to case, so "True" counts; numbers and other kinds
// give false.
bool read_from_me(const json& msg, const std::vector<std::string>& pieces) {
    const json* v = field(msg, "fromMe");
    if (!v || v->is_null()) return !pieces.empty() && pieces.front() == "true";
    if (v->is_boolean()) return v->get<bool>();
    if (!v->is_string()) return false;
    std::string s = v->get<std::string>();
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s == "true";
}

// `type` normally repeats the name of the single member in `message`, and place_context finds the
// part through that match. When build_content finds nothing to store, `message` stays empty and
// `type` is the server's own word.
struct Content {
    std::string type;  // messageType
    json message = json::object();
};

// A photo's caption is `caption`, else `body`; a video's only `caption`. Image data (the
// thumbnail the server puts in `body`) is no caption.
json caption_text(const json& msg, bool body_too) {
    // The two branches differ on null: an image's caption is always a text, while a video's may be
    // null, hence the is_string test below. For an image with an empty `caption` and a thumbnail
    // in `body`, first_text picks the thumbnail and the next line clears it.
    json caption = body_too ? json(first_text(msg, {"caption", "body"}, "")) : copy_text_field(msg, "caption", "");
    if (caption.is_string() && is_media_caption_data(caption.get_ref<const std::string&>())) caption = "";
    return caption;
}

// Picks the content part by the server's type. `body` is the already checked text of the message,
// while media branches read their fields from `msg` directly and may throw on a wrong kind.
Content build_content(const json& msg, const std::string& type, const std::string& body) {
    Content c;
    // Sets the type and the member name together so that they cannot drift apart.
    auto part = [&](const char* name, json fields) {
        c.type = name;
        c.message[name] = std::move(fields);
    };
    if (type == "chat") {
        c.type = "conversation";
        c.message["conversation"] = body;
    } else if (type == "audio" || type == "ptt") {
        part("audioMessage", {{"url", copy_text_field(msg, "clientUrl", "")}, {"seconds", media_seconds(msg)}});
    } else if (type == "image") {
        part("imageMessage", {{"caption", caption_text(msg, true)},
                              {"url", copy_text_field(msg, "clientUrl", "")},
                              {"mimetype", copy_text_field(msg, "mimetype", "image/jpeg")}});
    } else if (type == "video") {
        const json* gif = first_truthy(msg, {"isGif", "gifPlayback"});
        part("videoMessage", {{"caption", caption_text(msg, false)},
                              {"seconds", media_seconds(msg)},
                              {"gifPlayback", gif != nullptr},
                              {"url", copy_text_field(msg, "clientUrl", "")},
                              {"mimetype", copy_text_field(msg, "mimetype", "video/mp4")}});
    } else if (type == "document") {
        // Kept as json so that a length sent as text stays text. `size` is preferred; a zero or
        // empty one passes on to `fileLength`, and 0 remains when neither has a value.
        json length = 0;
        for (const char* name : {"size", "fileLength"}) {
            if (const json* v = truthy_field(msg, name)) {
                // Copied as it came: a number, or a text.
                if (!v->is_number() && !v->is_string()) fail(std::string("field '") + name + "' is not a number");
                length = *v;
                break;
            }
        }
        part("documentMessage", {{"fileName", first_text(msg, {"filename", "fileName", "title"}, "Document")},
                                 {"fileLength", std::move(length)},
                                 {"url", copy_text_field(msg, "clientUrl", "")},
                                 {"mimetype", copy_text_field(msg, "mimetype", "")}});
    } else if (type == "sticker") {
        part("stickerMessage", {{"url", copy_text_field(msg, "clientUrl", "")},
                                {"mimetype", copy_text_field(msg, "mimetype", "image/webp")}});
    } else if (type == "vcard") {
        part("contactMessage", {{"displayName", first_text(msg, {"displayName", "body"}, "Contato")}});
    } else if (type == "pollCreation") {
        part("pollCreationMessage", {{"name", first_text(msg, {"pollName", "body"}, "")}});
    } else if (type == "buttons") {
        part("buttonsMessage", json::object());
    } else if (type == "list") {
        part("listMessage", json::object());
    } else if (type == "template") {
        part("templateMessage", json::object());
    } else if (type == "revoked") {
        part("protocolMessage", {{"type", 3}});
    } else if (!body.empty() && !is_inline_image_data(body)) {
        // An unlisted type with readable text is stored as plain conversation, losing its type
        // name. With no body, or only image data in it, the type name is kept beside an empty
        // message.
        c.type = "conversation";
        c.message["conversation"] = body;
    } else {
        c.type = type;
    }
    return c;
}

// Reply and mention context gathered from the payload.
struct Context {
    // Set when the payload shows a sign of a quote, even if the id, author and text below all end
    // up empty.
    bool reply = false;
    std::string stanza_id;
    std::string participant;
    std::string quoted_text;
    const json* quoted_message = nullptr;  // the quoted message, when it came as an object
    json mentions = json::array();
};

// An empty value leaves the slot open for a later source, so the order of calls in read_context is
// the order of preference.
void keep_first(std::string& slot, std::string value) {
    if (slot.empty()) slot = std::move(value);
}

// An object without a text `_serialized` yields "", which still lets the quoted message's own id
// fill the slot; another kind, such as a number, throws.
std::string quoted_id_text(const json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_object()) return serialized_id(v);
    fail("quoted id is neither a text nor an object");
}

// Fills whatever the quote still lacks from one quoted object. It may run twice for a message, for
// `quotedMsg` and then `quotedMsgObj`, and the second run adds only what the first left empty.
void read_quoted_object(const json& q, Context& ctx) {
    const json* t = nullptr;
    for (const char* name : {"body", "caption", "conversation"}) {
        const json* v = truthy_field(q, name);
        // A thumbnail in `body` is passed over so that `caption` can supply the text. A non-text
        // value is still chosen here, and require_text then refuses it.
        if (v && !(v->is_string() && is_inline_image_data(v->get_ref<const std::string&>()))) {
            t = v;
            break;
        }
    }
    if (!t) {
        if (const json* ext = object_field(q, "extendedTextMessage")) t = truthy_field(*ext, "text");
    }
    keep_first(ctx.quoted_text, t ? require_text(*t, "quoted text") : std::string());
    if (const json* id = field(q, "id")) keep_first(ctx.stanza_id, clean_msg_id(serialized_id(*id)));
    const json* author = truthy_field(q, "author");
    if (!author) {
        if (const json* sender = object_field(q, "sender")) author = truthy_field(*sender, "id");
    }
    if (author) keep_first(ctx.participant, clean_jid(*author));
}

// The payload's `contextInfo`, else the first one held by a content part of `message`.
const json* payload_context(const json& msg) {
    // The first non-empty `contextInfo` ends the search even if it is not an object; the result is
    // then nullptr, with no look at the remaining parts.
    const json* found = truthy_field(msg, "contextInfo");
    if (!found) {
        const json* m = field(msg, "message");
        if (m && m->is_object()) {
            for (const char* name :
                 {"extendedTextMessage", "imageMessage", "videoMessage", "audioMessage", "documentMessage"}) {
                const json* p = field(*m, name);
                if (p && p->is_object() && (found = truthy_field(*p, "contextInfo"))) break;
            }
        }
    }
    return found && found->is_object() ? found : nullptr;
}

// Each of the payload's own fields outranks its counterpart in `contextInfo`, and the choice is
// made field by field, so id and author may come from different places.
Context read_context(const json& msg) {
    Context ctx;
    const json* info = payload_context(msg);
    // Stands in for a missing context so that lookups on `ci` find nothing. It is a named local
    // because `ci` refers to it for the rest of the function.
    const json none = json::object();
    const json& ci = info ? *info : none;

    const json* quoted_id = first_truthy(msg, {"quotedStanzaID", "quotedStanzaId"});
    if (!quoted_id) quoted_id = truthy_field(ci, "stanzaId");
    const json* quoted_author = truthy_field(msg, "quotedParticipant");
    if (!quoted_author) quoted_author = truthy_field(ci, "participant");
    const json* quoted_msg = truthy_field(msg, "quotedMsg");
    if (!quoted_msg) quoted_msg = truthy_field(ci, "quotedMessage");
    const json* quoted_obj = truthy_field(msg, "quotedMsgObj");

    // A quoted message of another kind (a number) is no reply and gives nothing.
    const bool quoted_msg_usable = quoted_msg && (quoted_msg->is_object() || quoted_msg->is_string());
    ctx.reply = quoted_id || quoted_author || quoted_msg_usable || quoted_obj;
    if (quoted_id) keep_first(ctx.stanza_id, clean_msg_id(quoted_id_text(*quoted_id)));
    if (quoted_author) keep_first(ctx.participant, clean_jid(*quoted_author));
    if (quoted_msg) {
        if (quoted_msg->is_object()) {
            ctx.quoted_message = quoted_msg;
            read_quoted_object(*quoted_msg, ctx);
        } else if (quoted_msg->is_string()) {
            // A quoted message sent as text is taken as its serialized id, not its wording, so it
            // leaves `quoted_text` empty.
            keep_first(ctx.stanza_id, clean_msg_id(quoted_msg->get_ref<const std::string&>()));
        } else if (!quoted_msg->is_number()) {
            fail("quoted message is neither a text nor an object");
        }
    }
    if (quoted_obj) {
        if (!quoted_obj->is_object()) fail("field 'quotedMsgObj' is not an object");
        read_quoted_object(*quoted_obj, ctx);
    }

    if (const json* list = truthy_field(msg, "mentionedJidList")) {
        if (!list->is_array()) fail("field 'mentionedJidList' is not a list");
        for (const json& entry : *list) {
            std::string jid = clean_jid(entry);
            if (!jid.empty()) ctx.mentions.push_back(std::move(jid));
        }
    }
    return ctx;
}

// Runs after build_content, as it changes the part built there. The quoted message is stored as
// the server's whole object when there is one, else as a conversation made from the gathered text.
// Types not listed below, polls for instance, keep no context.
void place_context(const Context& ctx, const std::string& body, Content& content) {
    if (!ctx.reply && ctx.mentions.empty()) return;
    json info = json::object();
    if (ctx.reply) {
        info["stanzaId"] = ctx.stanza_id;
        info["participant"] = ctx.participant;
        info["quotedMessage"] =
            ctx.quoted_message ? *ctx.quoted_message : json{{"conversation", ctx.quoted_text}};
    }
    if (!ctx.mentions.empty()) info["mentionedJid"] = ctx.mentions;

    // A conversation is a bare string with no room for context, so it is rebuilt as an
    // extendedTextMessage around the same body. The contains test is needed because a server type
    // spelled "conversation" with no body arrives here with an empty message.
    if (content.type == "conversation" && content.message.contains("conversation")) {
        content.type = "extendedTextMessage";
        content.message = {{"extendedTextMessage", {{"text", body}, {"contextInfo", std::move(info)}}}};
        return;
    }
    static constexpr std::array<std::string_view, 8> kContextParts = {
        "extendedTextMessage", "imageMessage", "videoMessage",   "audioMessage",
        "documentMessage",     "stickerMessage", "locationMessage", "contactMessage"};
    for (std::string_view name : kContextParts) {
        if (content.type != name) continue;
        // The type may be a name the server sent, such as "locationMessage", with no member built
        // for it; the lookup guards that case.
        auto it = content.message.find(content.type);
        if (it != content.message.end() && it->is_object()) (*it)["contextInfo"] = std::move(info);
        return;
    }
}

json convert(const json& msg, std::int64_t now_seconds) {
    if (!msg.is_object()) fail("message is not an object");

    // Id, own flag and chat.
    const json* id = field(msg, "id");
    std::string serialized = id ? serialized_id(*id) : std::string();
    std::vector<std::string> pieces = split_serialized_id(serialized);
    std::string msg_id = clean_msg_id(serialized);
    bool from_me = read_from_me(msg, pieces);

    std::string chat;
    std::string participant;
    const json* to = field(msg, "to");
    const json* is_status = field(msg, "isStatus");
    bool status = (to && clean_jid(*to).find("broadcast") != std::string::npos) ||
                  (is_status && is_status->is_boolean() && is_status->get<bool>());
    if (status) {
        chat = "status@broadcast";
        // A status's chat is fixed, so the poster has to be kept as participant. This is a first
        // value: an author found further down replaces it.
        if (const json* from = field(msg, "from")) participant = clean_jid(*from);
    } else {
        // The chat comes from the id when possible: its `remote`, then its second piece. `second`
        // is declared outside the block below because `source` points to it until clean_jid has
        // run.
        const json* source = id && id->is_object() ? truthy_field(*id, "remote") : nullptr;
        json second;
        if (!source && pieces.size() >= 2 && !pieces[1].empty()) {
            second = pieces[1];
            source = &second;
        }
        // The chat is the other side of the talk: the receiver of an own message, the sender of a
        // received one.
        if (!source) source = truthy_field(msg, from_me ? "to" : "from");
        if (source) chat = clean_jid(*source);
    }

    json timestamp = message_time(msg, now_seconds);

    // Content.
    std::string type = "chat";
    // A missing or null type is read as "chat", the plain text case.
    if (const json* t = field(msg, "type"); t && !t->is_null()) type = require_text(*t, "type");
    std::string body;
    if (const json* b = field(msg, "body"); b && !b->is_null()) body = require_text(*b, "body");
    Content content = build_content(msg, type, body);

    json updates = json::array();
    // Read with field so that an ack of 0 is recorded as status "0"; without an ack the list stays
    // empty.
    if (const json* ack = field(msg, "ack"); ack && !ack->is_null()) {
        updates.push_back({{"status", history_ack_status(*ack)}});
    }

    // Sender.
    const json* sender = object_field(msg, "sender");
    std::string push_name;
    if (const json* p = sender ? truthy_field(*sender, "pushname") : nullptr) {
        push_name = require_text(*p, "pushname");
    } else if (const json* n = truthy_field(msg, "notifyName")) {
        push_name = require_text(*n, "notifyName");
    }
    // Tried in order: `author`, `participant`, `key.participant`, then the sender's id. The
    // pointer is kept because the library author below needs the value before clean_jid rewrites
    // it.
    const json* author = first_truthy(msg, {"author", "participant"});
    if (!author) {
        if (const json* key = object_field(msg, "key")) author = truthy_field(*key, "participant");
    }
    if (!author && sender) author = truthy_field(*sender, "id");
    if (author) participant = clean_jid(*author);

    Context ctx = read_context(msg);
    // Must come before the record is filled in, since it can replace both the content's type and
    // its message.
    place_context(ctx, body, content);

    json key = {{"remoteJid", chat}, {"fromMe", from_me}, {"id", msg_id}};
    if (!participant.empty()) key["participant"] = participant;
    // The library keys a group's or a status's message under the author as it names it; a phone
    // stays so even once the phone's alias is known.
    if (chat.ends_with("@g.us") || chat.ends_with("@broadcast")) {
        std::string named = pieces.size() >= 4 ? pieces[3] : std::string();
        if (named.empty() && author) named = serialized_id(*author);
        if (named.ends_with("@c.us")) key["libraryAuthor"] = named;
    }

    json record = json::object();
    record["key"] = std::move(key);
    record["pushName"] = push_name;
    record["message"] = std::move(content.message);
    record["messageTimestamp"] = timestamp;
    record["messageType"] = content.type;
    record["MessageUpdate"] = std::move(updates);
    return record;
}

}  // namespace

// Neighbouring and trailing separators give empty pieces, so positions hold: "a__b" splits into
// "a", "" and "b", and "a_" into "a" and "".
std::vector<std::string> split_serialized_id(std::string_view serialized_id) {
    std::vector<std::string> pieces;
    if (serialized_id.empty()) return pieces;
    std::size_t start = 0;
    while (true) {
        std::size_t pos = serialized_id.find('_', start);
        // On the last piece `pos` is npos, and the count is then far beyond the end; substr cuts
        // it to the rest of the text.
        pieces.emplace_back(serialized_id.substr(start, pos - start));
        if (pos == std::string_view::npos) break;
        start = pos + 1;
    }
    return pieces;
}

std::string clean_msg_id(std::string_view serialized_id) {
    std::vector<std::string> pieces = split_serialized_id(serialized_id);
    if (pieces.size() >= 3) return pieces[2];
    if (!pieces.empty()) return pieces.back();
    return "";
}

std::string clean_jid(const nlohmann::json& value) { return clean_jid_at(value, 0); }

// Outer blanks are ignored, but one inside the text rules out base64, which keeps ordinary
// sentences from being taken for data.
bool is_inline_image_data(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    if (s.starts_with("data:")) return true;
    // Base64: its alphabet only, padded to whole groups of four; a text that long without a
    // blank mixes upper and lower case and digits only when it is encoded data.
    if (s.size() < 64 || s.size() % 4 != 0) return false;
    bool upper = false, lower = false, digit = false;
    std::size_t pad = 0;
    for (char c : s) {
        // Padding may stand only at the end, so another character after "=" settles it as ordinary
        // text.
        if (pad && c != '=') return false;
        if (c >= 'A' && c <= 'Z') upper = true;
        else if (c >= 'a' && c <= 'z') lower = true;
        else if (c >= '0' && c <= '9') digit = true;
        else if (c == '=') ++pad;
        else if (c != '+' && c != '/') return false;
    }
    // All three character classes are required: a run of 64 lower-case letters has a fitting
    // length and alphabet but still counts as text.
    return pad <= 2 && upper && lower && digit;
}

bool is_media_caption_data(std::string_view s) {
    if (is_inline_image_data(s)) return true;
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    // Only leading blanks were trimmed, as these tests look at the start alone. There is no length
    // or alphabet check, so this looser rule is kept to captions and not applied to message
    // bodies.
    for (std::string_view start : {"/9j/", "iVBORw0KGgo", "UklGR"})
        if (s.starts_with(start)) return true;
    return false;
}

std::string history_ack_status(const nlohmann::json& ack) {
    std::int64_t n = 0;
    // Must be tested before is_number_integer, which is also true for unsigned values;
    // get<std::int64_t> would wrap a very large one.
    if (ack.is_number_unsigned()) {
        auto u = ack.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::to_string(u);
        n = static_cast<std::int64_t>(u);
    } else if (ack.is_number_integer()) {
        n = ack.get<std::int64_t>();
    } else if (ack.is_number_float()) {
        double d = ack.get<double>();
        // A whole float counts as its integer, so 2.0 gives "3", while 2.5 keeps its own text
        // "2.5".
        if (d != std::trunc(d) || !double_to_int64(d, n)) return ack.dump();
    } else if (ack.is_string()) {
        return ack.get<std::string>();  // not a mapped value: its own text
    } else {
        fail("field 'ack' is not a number");
    }
    // The shift applies to numbers only: an ack of 3 gives "4", but the text "3" has already been
    // returned as "3".
    if (n >= 1 && n <= 4) return std::to_string(n + 1);
    return std::to_string(n);
}

// Turns the json library's own exceptions into MessageFormatError, so callers need to catch one
// type for a bad message. Errors raised by fail are not json exceptions and pass through with
// their wording unchanged.
nlohmann::json normalize_wpp_message(const nlohmann::json& wpp_msg, std::int64_t now_seconds) {
    try {
        return convert(wpp_msg, now_seconds);
    } catch (const nlohmann::json::exception& e) {
        throw MessageFormatError(std::string("unreadable message: ") + e.what());
    }
}

// Reads the system clock on each call, so a message without a time is stamped with the moment of
// conversion. Pass `now_seconds` to the other overload when several messages must share one time.
nlohmann::json normalize_wpp_message(const nlohmann::json& wpp_msg) {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return normalize_wpp_message(wpp_msg, static_cast<std::int64_t>(now.count()));
}

}  // namespace lumorel
