/*
 * Turns a message record into the texts it is announced with: a body, a title and a sender label.
 * body_of picks the wording by message type, and the result is flattened and cut; the title puts a
 * reply or mention prefix before the person's name, or before the participant and group. Names
 * come from saved records first, then from what the message or earlier presence data tells, then
 * from the formatted number. The store's lock is taken in short blocks, and
 * resolve_participant_name ends its own block before it calls saved_name, which takes the lock
 * again.
 */
#include "present/notification_texts.hpp"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

#include "core/i18n.hpp"
#include "core/phone.hpp"
#include "core/text.hpp"
#include "store/jid.hpp"
#include "store/message_record.hpp"

namespace lumorel {

namespace {

// Used when the translation of these keys is empty.
constexpr const char* kUnnamedParticipant = "Participante sem nome";
constexpr const char* kUnnamedGroup = "Grupo sem nome";
// The user's own name in a mention.
constexpr const char* kSelfMention = "eu";

// A number or a numeric text as whole units (fraction cut); nothing for anything else.
std::optional<std::int64_t> whole(const Json& v) {
    // NaN, infinities and values near the 64-bit limit (about 9.22e18) are refused before the
    // conversion, because casting a double that does not fit an int64 is undefined in C++.
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
    }
    return json_integer(v);
}

// Reads a loosely typed flag: true, a non-zero number and a non-empty text count as set; null,
// arrays and objects do not.
bool truthy(const Json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    return false;
}

std::string t(const NotificationTextsEnv& env, const char* key) { return env.texts.t(key); }

std::string t_or(const NotificationTextsEnv& env, const char* key, const char* fallback) {
    std::string v = env.texts.t(key);
    return v.empty() ? std::string(fallback) : v;
}

// The text before the first "@".
std::string before_at(const std::string& id) { return id.substr(0, id.find('@')); }

// The same account: the same identifier, or the same non-empty part before "@".
bool same_account(const std::string& id, const std::string& mine) {
    if (id == mine) return true;
    const std::string part = before_at(id);
    // Ids "123@a" and "123@b" are one account here. The emptiness test keeps two ids that have
    // nothing before "@" from matching each other.
    return !part.empty() && part == before_at(mine);
}

// An empty mapped value counts as missing, so callers can use the result without testing it again.
// The caller holds the store lock during the call; the returned copy stays usable after the lock
// is released.
std::optional<std::string> mapped(const JidMap& map, const std::string& key) {
    auto it = map.find(key);
    if (it == map.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

std::string chat_jid_of(const Json& msg) { return json_str(json_field(msg, "key"), "remoteJid"); }

// The saved name of a chat's person: through the chat record when the chat is stored, else
// the contact record, else a bare record holding only the identifier.
std::optional<std::string> saved_name(const std::string& id, const NotificationTextsEnv& env) {
    // Held until the return, because the chat and contact pointers below refer into the store's
    // own containers.
    auto lk = env.store.lock();
    if (const ChatPtr* chat = env.store.chats().find(id); chat && *chat) return env.names.resolve_contact_name(**chat);
    ChatRecord stand_in;
    // The resolver takes a chat record, so the contact's fields are copied into a temporary one. A
    // contact that is null or not a JSON object is handled like an unknown person.
    if (const RecordPtr* contact = env.store.contacts.find(id); contact && *contact && (*contact)->is_object())
        stand_in.fields = **contact;
    else
        stand_in.fields["remoteJid"] = id;
    return env.names.resolve_contact_name(stand_in);
}

// The sender of a group message; a push name of digits stands in for a missing sender.
std::string group_sender(const Json& msg) {
    std::string sender = json_str(json_field(msg, "key"), "participant");
    if (sender.empty()) sender = json_str(msg, "participant");
    // A group identifier names no person, so it is treated like a missing sender. When the push
    // name does not help either, the empty or group value is returned as it is.
    if (sender.empty() || jid::is_group(sender)) {
        const std::string push = json_str(msg, "pushName");
        if (is_digits_only(push)) sender = push + std::string(jid::kPhone);
    }
    return sender;
}

std::string group_participant(const Json& msg, const NotificationTextsEnv& env) {
    std::string who = resolve_participant_name(group_sender(msg), json_str(msg, "pushName"), env);
    // The resolver gives an empty name for an alias whose phone is unknown and that has no usable
    // push or learned name; the fallback text then fills the participant's place in the title.
    return who.empty() ? t_or(env, "unnamed_participant", kUnnamedParticipant) : who;
}

// The name of a private chat's person.
std::string private_name(const Json& msg, const NotificationTextsEnv& env) {
    const std::string chat_jid = chat_jid_of(msg);
    if (auto n = saved_name(chat_jid, env); n && !n->empty()) return *n;
    if (std::string n = resolve_participant_name(chat_jid, json_str(msg, "pushName"), env); !n.empty()) return n;
    // Reached when the chat is an alias without a known phone: resolve_participant_name returns
    // empty for it, while a private title still needs something to show.
    return format_number(chat_jid);
}

std::string group_name(const std::string& chat_jid, const NotificationTextsEnv& env) {
    std::string name;
    {
        // The lock covers the block in which `chat` may refer to a stored record. `name` is a
        // copy, so the code after the block does without it.
        auto lk = env.store.lock();
        ChatRecord bare;
        // For a group that is not stored, the resolver is still asked, with a record that holds
        // just the identifier.
        bare.fields["remoteJid"] = chat_jid;
        const ChatPtr* stored = env.store.chats().find(chat_jid);
        const ChatRecord& chat = stored && *stored ? **stored : bare;
        name = env.names.resolve_contact_name(chat).value_or(std::string());
        if (name.empty()) name = chat.str("name");
        if (name.empty()) name = chat.str("pushName");
    }
    // Trimming serves the test alone: a name of spaces counts as empty, but a real name is
    // returned with its outer spaces.
    if (trim(name).empty()) return t_or(env, "unknown_group", kUnnamedGroup);
    return name;
}

// Letters, digits and "_" (also Latin, Greek, Cyrillic and other letters beyond ASCII): what
// keeps "@todos" from ending a word.
bool word_char_at(std::string_view text, std::size_t at) {
    // Past the end of the text nothing continues the word, so "@all" as the last thing in a
    // message counts as complete.
    if (at >= text.size()) return false;
    const auto c0 = static_cast<unsigned char>(text[at]);
    if (c0 < 0x80) return std::isalnum(c0) || c0 == '_';
    std::uint32_t cp = 0;
    std::size_t n = 0;
    if ((c0 & 0xE0) == 0xC0) cp = c0 & 0x1F, n = 1;
    else if ((c0 & 0xF0) == 0xE0) cp = c0 & 0x0F, n = 2;
    else if ((c0 & 0xF8) == 0xF0) cp = c0 & 0x07, n = 3;
    else return false;
    for (std::size_t i = 1; i <= n; ++i) {
        if (at + i >= text.size()) return false;
        const auto c = static_cast<unsigned char>(text[at + i]);
        // A broken or cut UTF-8 sequence is no letter, so it ends the word.
        if ((c & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (c & 0x3F);
    }
    struct Range {
        std::uint32_t from, to;
    };
    static constexpr Range kLetters[] = {
        {0xAA, 0xAA},     {0xB5, 0xB5},     {0xBA, 0xBA},     {0xC0, 0xD6},     {0xD8, 0xF6},
        {0xF8, 0x2FF},    {0x370, 0x3FF},   {0x400, 0x52F},   {0x531, 0x58F},   {0x5D0, 0x5EA},
        {0x620, 0x669},   {0x900, 0xDFF},   {0xE00, 0xE7F},   {0x1E00, 0x1FFF}, {0x3040, 0x30FF},
        {0x3400, 0x9FFF}, {0xAC00, 0xD7A3},
    };
    for (const Range& r : kLetters)
        if (cp >= r.from && cp <= r.to) return true;
    return false;
}

// "@all", "@todos" or "@everyone" in any letter case, ending a word.
bool mentions_everybody(const std::string& text) {
    for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + 1)) {
        for (std::string_view word : {"all", "todos", "everyone"}) {
            const std::size_t start = at + 1;
            // `at` is inside the text, so `start` is at most its size and the subtraction cannot
            // wrap.
            if (text.size() - start < word.size()) continue;
            bool same = true;
            for (std::size_t i = 0; i < word.size() && same; ++i)
                same = std::tolower(static_cast<unsigned char>(text[start + i])) == word[i];
            if (same && !word_char_at(text, start + word.size())) return true;
        }
    }
    return false;
}

// The first non-empty `mentionedJid` of the record's context, the message's and the text part's.
const Json* mention_list(const Json& msg) {
    const Json& message = json_field(msg, "message");
    for (const Json* holder : {&json_field(msg, "contextInfo"), &json_field(message, "contextInfo"),
                               &json_field(json_field(message, "extendedTextMessage"), "contextInfo")}) {
        const Json& list = json_field(*holder, "mentionedJid");
        // An empty list does not end the search, since a later holder may have entries. The
        // pointer refers into `msg` and lasts no longer than it does.
        if (list.is_array() && !list.empty()) return &list;
    }
    return nullptr;
}

// Mentions typed as "@" and a number become "@" and the person's name.
std::string with_mention_names(const Json& msg, std::string text, const NotificationTextsEnv& env) {
    const Json* list = mention_list(msg);
    if (!list) return text;
    for (const Json& entry : *list) {
        if (!entry.is_string()) continue;
        const std::string& id = entry.get_ref<const std::string&>();
        // The empty push name matters: the message's push name belongs to its sender, not to the
        // person mentioned.
        const std::string name = env.identity.is_self_jid(id) ? std::string(kSelfMention)
                                                              : resolve_participant_name(id, "", env);
        const std::string local = jid::local_part(id);
        std::optional<std::string> phone_jid;
        // The lock covers just this lookup; the name was resolved before it, as that call takes
        // the lock on its own.
        if (jid::is_lid(id)) {
            auto lk = env.store.lock();
            phone_jid = mapped(env.store.lid_to_phone, id);
        }
        const std::string phone = phone_jid ? jid::local_part(*phone_jid) : before_at(id);

        std::string placeholder;
        // The text may carry the id's own number or the phone mapped to it, so both are tried.
        // With an alias 77 mapped to phone 123, "oi @123" fails on "@77" and matches on "@123".
        if (text.find("@" + local) != std::string::npos) placeholder = local;
        else if (text.find("@" + phone) != std::string::npos) placeholder = phone;
        else continue;
        // One is added to the size for the "@" itself: with the name Ana, "@123 oi" becomes "@Ana
        // oi". A name equal to the number or the whole id would add nothing, so the text is kept.
        if (!name.empty() && name != placeholder && name != id)
            text.replace(text.find("@" + placeholder), placeholder.size() + 1, "@" + name);
    }
    return text;
}

std::string body_of(const Json& msg, const NotificationTextsEnv& env) {
    const Json& type_field = json_field(msg, "messageType");
    const std::string type = type_field.is_null() ? std::string("conversation") : json_str(type_field);
    const Json& message = json_field(msg, "message");
    // A record without a message object ends here whatever its type, so the branches below work on
    // an object.
    if (!message.is_object()) return t(env, "notif_unsupported");
    const Json& part = json_field(message, type);

    if (type == "conversation") return extract_msg_text(msg);
    if (type == "extendedTextMessage") return with_mention_names(msg, extract_msg_text(msg), env);
    if (type == "audioMessage") return t(env, "notif_voice_message") + " (" + notif_duration(json_field(part, "seconds")) + ")";
    if (type == "videoMessage") {
        // A video played as a GIF is announced with the sticker text and without a duration.
        if (truthy(json_field(part, "gifPlayback"))) return t(env, "sticker");
        const std::string duration = notif_duration(json_field(part, "seconds"));
        // "0:00" stands for a missing, unreadable, negative or zero length, which is left out
        // here; a voice message shows it.
        return duration == "0:00" ? t(env, "video") : t(env, "video") + " (" + duration + ")";
    }
    if (type == "imageMessage") {
        std::string caption = trim(json_str(part, "caption"));
        if (is_media_caption_data(caption)) caption.clear();  // a thumbnail stored as caption
        // With a caption the text is built on the "photo" key; without one a separate, complete
        // text is used.
        return caption.empty() ? t(env, "photo_no_caption") : t(env, "photo") + ": " + caption;
    }
    if (type == "documentMessage") {
        std::string name = json_str(part, "fileName");
        if (name.empty()) name = json_str(part, "title");
        if (name.empty()) name = t(env, "document");
        std::string out = t(env, "document") + ": " + name;
        // A size that is not a number gives an empty text and adds no comma; a missing one counts
        // as zero and adds ", 0 B".
        const std::string size = notif_filesize(json_field(part, "fileLength"), t(env, "decimal_separator"));
        if (!size.empty()) out += ", " + size;
        return out;
    }
    if (type == "stickerMessage") return t(env, "sticker");
    if (type == "contactMessage") return format(t(env, "contact_message"), {{"name", json_str(part, "displayName")}});
    if (type == "locationMessage") return t(env, "notif_location");
    if (type == "reactionMessage") return format(t(env, "notif_reaction"), {{"emoji", json_str(part, "text")}});
    return t(env, "notif_unsupported");
}

}  // namespace

std::string notif_duration(const Json& seconds) {
    std::int64_t total = 0;
    if (!seconds.is_null()) {
        auto n = whole(seconds);
        if (!n) return "0:00";
        // Negative lengths become 0, so the divisions below give no negative parts.
        total = *n < 0 ? 0 : *n;
    }
    // 3725 seconds give h = 1, m = 125 / 60 = 2 and s = 5, shown as "1:02:05". 75 seconds give
    // "1:15": minutes are padded when an hour stands before them.
    const std::int64_t h = total / 3600, m = total % 3600 / 60, s = total % 60;
    char buf[48];
    if (h > 0)
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(h), static_cast<long long>(m),
                      static_cast<long long>(s));
    else
        std::snprintf(buf, sizeof buf, "%lld:%02lld", static_cast<long long>(m), static_cast<long long>(s));
    return buf;
}

std::string notif_filesize(const Json& bytes, std::string_view decimal_separator) {
    std::int64_t b = 0;
    if (!bytes.is_null()) {
        auto n = whole(bytes);
        if (!n) return {};
        b = *n;
    }
    // Negative counts also end here and are printed unchanged.
    if (b < 1024) return std::to_string(b) + " B";
    char buf[64];
    const char* unit;
    // 1536 bytes give "1.5 KB" and 5242880 give "5.00 MB". Rounding comes after the unit is
    // chosen, so 1048575 reads "1024.0 KB". MB is the largest unit: 2 GiB is "2048.00 MB".
    if (b < 1048576) {
        std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(b) / 1024.0);
        unit = " KB";
    } else {
        std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(b) / 1048576.0);
        unit = " MB";
    }
    std::string number(buf);
    if (auto dot = number.find('.'); dot != std::string::npos) number.replace(dot, 1, decimal_separator);
    return number + unit;
}

// The result points into `record`, so the record must outlive its use. An empty context object is
// passed over, which lets a later part supply the context.
const Json* extract_context_info(const Json& record) {
    if (const Json& top = json_field(record, "contextInfo"); top.is_object() && !top.empty()) return &top;
    const Json& message = json_field(record, "message");
    for (const char* part : {"extendedTextMessage", "audioMessage", "imageMessage", "videoMessage", "documentMessage",
                             "stickerMessage", "contactMessage", "locationMessage"}) {
        const Json& context = json_field(json_field(message, part), "contextInfo");
        if (context.is_object() && !context.empty()) return &context;
    }
    return nullptr;
}

std::string extract_msg_text(const Json& record) {
    const Json& message = json_field(record, "message");
    if (std::string text = json_str(message, "conversation"); !text.empty()) return text;
    return json_str(json_field(message, "extendedTextMessage"), "text");
}

std::string resolve_participant_name(const std::string& id, const std::string& push_name,
                                     const NotificationTextsEnv& env) {
    std::vector<std::string> candidates;
    std::optional<std::string> phone;
    {
        // Collects the forms under which the person may be stored, the given one first, as this is
        // the order of the lookups below. An alias adds its phone in both notations, a phone adds
        // its other notation and its alias, and the other notation adds the phone.
        auto lk = env.store.lock();
        if (!id.empty()) candidates.push_back(id);
        if (jid::is_lid(id)) {
            phone = mapped(env.store.lid_to_phone, id);
            if (phone) {
                candidates.push_back(*phone);
                candidates.push_back(jid::to_c_us(*phone));
            }
        } else if (jid::is_phone(id)) {
            candidates.push_back(jid::to_c_us(id));
            if (auto lid = mapped(env.store.phone_to_lid, id)) candidates.push_back(*lid);
        } else if (jid::is_c_us(id)) {
            candidates.push_back(jid::to_phone(id));
        }
    }
    // Runs after the lock's block because saved_name takes the lock for each candidate.
    for (const auto& c : candidates)
        if (auto n = saved_name(c, env); n && !n->empty()) return *n;
    // A push name that looks like a phone number is no name; skipping it lets a learned name or
    // the formatted number be used instead.
    if (!push_name.empty() && !is_phone_like(push_name)) return push_name;
    {
        auto lk = env.store.lock();
        for (const auto& c : candidates) {
            auto learned = mapped(env.store.presence_pushname_map, c);
            if (!learned) continue;
            std::string name = trim(*learned);
            // Learned names pass a stricter test than the push name: they are trimmed, and plain
            // digits are refused as well.
            if (!name.empty() && !is_digits_only(name) && !is_phone_like(name)) return name;
        }
    }
    if (id.empty()) return {};
    if (!jid::is_lid(id)) return format_number(id);
    // An alias's digits are not a phone number, so they are not formatted as one. Without a known
    // phone the result is empty, and callers put their own text.
    return phone ? format_number(*phone) : std::string();
}

std::string build_notif_prefix(const Json& msg, const NotificationTextsEnv& env) {
    const Json* context = extract_context_info(msg);
    if (!context) return {};
    const std::string me = env.identity.my_jid();
    // A non-empty stanzaId marks a quoted message. This test comes first, so a reply to the user
    // that also mentions them gets the reply text.
    if (!json_str(*context, "stanzaId").empty() && !me.empty()) {
        std::string author = json_str(*context, "participant");
        if (author.empty()) author = json_str(*context, "quotedParticipant");
        // When the quoted author is not named, a private chat counts as a reply to the user and a
        // group does not. A reply to someone else goes on to the mention checks.
        const bool to_me = author.empty() ? !jid::is_group(chat_jid_of(msg)) : same_account(author, me);
        if (to_me) return t(env, "notif_replied_to_you");
    }
    const Json& mentioned = json_field(*context, "mentionedJid");
    if (!mentioned.is_array() || mentioned.empty()) return {};
    if (mentions_everybody(extract_msg_text(msg))) return t(env, "notif_mentioned_all");
    if (!me.empty())
        for (const Json& entry : mentioned)
            if (entry.is_string() && same_account(entry.get_ref<const std::string&>(), me))
                return t(env, "notif_mentioned_you");
    return {};
}

std::string format_notification_body(const Json& msg, const NotificationTextsEnv& env) {
    // Lines are joined before the cut, so the limit applies to the text in its one-line form.
    return cut_to_listen(one_line(body_of(msg, env)), kListenLimit, t(env, "text_cut_mark"));
}

std::string format_notification_title(const Json& msg, const NotificationTextsEnv& env) {
    const std::string chat_jid = chat_jid_of(msg);
    std::string base;
    if (jid::is_group(chat_jid))
        base = format(t(env, "notif_in_group"), {{"participant", group_participant(msg, env)},
                                                 {"group", group_name(chat_jid, env)}});
    else
        base = private_name(msg, env);
    const std::string prefix = build_notif_prefix(msg, env);
    // The space is added with the prefix, so a title without one does not start with a blank.
    return prefix.empty() ? base : prefix + " " + base;
}

std::string format_foreground_sender(const Json& msg, const NotificationTextsEnv& env) {
    // Uses the same name as the title, but without the group name and the prefix.
    return jid::is_group(chat_jid_of(msg)) ? group_participant(msg, env) : private_name(msg, env);
}

}  // namespace lumorel
