#include "present/message_rows.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "core/i18n.hpp"
#include "core/phone.hpp"
#include "present/message_kinds.hpp"
#include "store/jid.hpp"
#include "store/message_record.hpp"

namespace lumorel {

namespace {

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

bool is_integral(double d) { return std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9.2e18; }

// Text form of a scalar status value.
std::string value_text(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_integer() || v.is_number_unsigned()) return std::to_string(v.get<std::int64_t>());
    if (v.is_number_float()) {
        double d = v.get<double>();
        return is_integral(d) ? std::to_string(static_cast<std::int64_t>(d)) : v.dump();
    }
    if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
    return {};
}

// A number or numeric text as whole units (fraction cut).
std::optional<std::int64_t> to_whole(const Json& v) {
    if (v.is_number_integer() || v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    if (v.is_string()) {
        std::string s = trim(v.get_ref<const std::string&>());
        if (s.empty()) return std::nullopt;
        try {
            std::size_t used = 0;
            double d = std::stod(s, &used);
            if (used != s.size() || !std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
            // Exact for long integer texts.
            if (s.find_first_of(".eE") == std::string::npos) return std::stoll(s);
            return static_cast<std::int64_t>(d);
        } catch (...) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

// First character upper-cased (ASCII and the accented Latin letters).
std::string upper_first(std::string s) {
    if (s.empty()) return s;
    unsigned char c0 = static_cast<unsigned char>(s[0]);
    if (c0 < 0x80) {
        s[0] = static_cast<char>(std::toupper(c0));
    } else if (c0 == 0xC3 && s.size() > 1) {
        unsigned char c1 = static_cast<unsigned char>(s[1]);
        if (c1 >= 0xA0 && c1 <= 0xBE && c1 != 0xB7) s[1] = static_cast<char>(c1 - 0x20);
    }
    return s;
}

bool usable(const std::string& name) { return !name.empty() && !is_digits_only(name) && !is_phone_like(name); }

// The contact's name, else its push name, trimmed.
std::string contact_name_field(const RecordPtr* contact) {
    if (!contact || !*contact) return {};
    std::string v = trim(json_str(**contact, "name"));
    if (v.empty()) v = trim(json_str(**contact, "pushName"));
    return v;
}

std::string chat_name_field(const ChatPtr* chat) {
    if (!chat || !*chat) return {};
    return trim((*chat)->str("name"));
}

const std::string* find_in(const JidMap& map, const std::string& key) {
    auto it = map.find(key);
    return it == map.end() || it->second.empty() ? nullptr : &it->second;
}

// The phone part of an identifier (before the last "@", cut at the first ":").
std::string phone_part(const std::string& j) { return jid::user(j); }

bool same_item(const std::vector<std::string>& list, const std::string& v) {
    return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

std::string MessageRows::t(const char* key) const { return env_.texts.t(key); }

std::optional<std::string> MessageRows::mapped_phone(const std::string& lid) const {
    auto lk = env_.store.lock();
    if (const std::string* p = find_in(env_.store.lid_to_phone, lid)) return *p;
    return std::nullopt;
}

// ---- Row ----

std::string MessageRows::render_separator(std::int64_t count) const {
    if (count == 1) return t("unread_sep_singular");
    return format(t("unread_sep_plural"), {{"count", std::to_string(count)}});
}

std::string MessageRows::line(const Json& record, bool cut) const {
    if (is_separator(record)) return render_separator(to_whole(json_field(record, "count")).value_or(0));
    auto heard = [&](std::string text) {
        return cut ? cut_to_listen(text, kListenLimit, t("text_cut_mark")) : text;
    };

    std::string row = sender_label(record);
    const Json* context = get_context_info(record);
    if (context) {
        std::string quoted_sender = get_quoted_sender(*context, record);
        if (!quoted_sender.empty()) row += ", " + format(t("replying_to"), {{"name", quoted_sender}});
    }
    row += ": ";
    // Blanks at the ends of a text read as nothing, and one before the comma reads as a pause.
    row += heard(trim(one_line(get_message_content(record))));

    std::string time_text;
    if (auto ts = extract_timestamp(record); ts && *ts != 0) time_text = format_date(*ts);
    if (!time_text.empty()) row += ", " + time_text;

    std::string status = map_status(record);
    if (!status.empty()) row += ", " + status;

    if (context) {
        std::string preview = heard(trim(one_line(get_quoted_preview(json_field(*context, "quotedMessage")))));
        if (!preview.empty()) row += ", " + t("quoted_message_label") + ": " + preview;
    }

    if (const ReactionCounts* counts = state_.reaction_map.find(message_id(record)); counts && !counts->empty()) {
        const std::string total = t("total_label");
        row += ". " + t("reactions_label") + " ";
        bool first = true;
        for (const auto& [emoji, count] : *counts) {
            if (!first) row += ", ";
            first = false;
            row += emoji + ", " + std::to_string(count) + " " + total;
        }
        row += ".";
    }
    return row;
}

// ---- Content ----

std::string MessageRows::get_message_content(const Json& record) const {
    const Json& type_field = json_field(record, "messageType");
    const std::string type = type_field.is_null() ? std::string("conversation") : json_str(type_field);
    const Json& message_field = json_field(record, "message");
    static const Json kEmpty = Json::object();
    const Json& message = message_field.is_null() ? kEmpty : message_field;
    auto unsupported = [&] { return format(t("unsupported_message"), {{"app_name", env_.app_name}}); };
    if (!message.is_object()) return unsupported();
    const Json& part = json_field(message, type);

    if (type == "conversation") return json_str(message, "conversation");
    if (type == "extendedTextMessage") return mention_names(record, message, part, json_str(part, "text"));
    if (type == "audioMessage")
        return t("message_type_audio") + ", " + t("duration") + ": " + format_duration(json_field(part, "seconds"));
    if (type == "documentMessage") {
        const std::string doc = t("document");
        std::string name = json_str(part, "fileName");
        if (name.empty()) name = json_str(part, "title");
        if (name.empty()) name = doc;
        auto progress = state_.download_progress.find(message_id(record));
        if (progress != state_.download_progress.end() && progress->second < 1.0) {
            int pct = static_cast<int>(progress->second * 100);
            return doc + ", " + name + ", " + format(t("downloading_progress"), {{"pct", std::to_string(pct)}});
        }
        std::string out = doc + ", " + name;
        std::string size = format_filesize(json_field(part, "fileLength"));
        if (!size.empty()) out += ", " + size;
        return out;
    }
    if (type == "imageMessage") {
        std::string caption = trim(json_str(part, "caption"));
        if (is_media_caption_data(caption)) caption.clear();  // a thumbnail stored as caption
        return caption.empty() ? t("photo_no_caption") : t("photo") + ", " + caption;
    }
    if (type == "stickerMessage") return t("sticker");
    if (type == "videoMessage") {
        if (json_truthy(json_field(part, "gifPlayback"))) return t("sticker");
        return t("video") + ", " + t("duration") + ": " + format_duration(json_field(part, "seconds"));
    }
    if (type == "buttonsMessage") {
        std::string lead = trim(json_str(part, "contentText"));
        if (lead.empty()) lead = trim(json_str(part, "text"));
        std::vector<std::string> labels;
        const Json& buttons = json_field(part, "buttons");
        if (buttons.is_array())
            for (const Json& b : buttons) {
                if (!b.is_object()) continue;
                std::string label = json_str(json_field(b, "buttonText"), "displayText");
                if (!label.empty()) labels.push_back(std::move(label));
            }
        if (labels.empty()) return lead;
        std::string out = lead + " " + t("options") + ": ";
        for (std::size_t i = 0; i < labels.size(); ++i) out += (i ? ", " : "") + labels[i];
        return out;
    }
    if (type == "listMessage") {
        std::string lead = trim(json_str(part, "title"));
        if (lead.empty()) lead = trim(json_str(part, "description"));
        std::vector<std::string> titles;
        const Json& sections = json_field(part, "sections");
        if (sections.is_array())
            for (const Json& s : sections) {
                if (!s.is_object()) continue;
                const Json& rows = json_field(s, "rows");
                if (!rows.is_array()) continue;
                for (const Json& r : rows) {
                    if (!r.is_object()) continue;
                    std::string title = json_str(r, "title");
                    if (!title.empty()) titles.push_back(std::move(title));
                }
            }
        if (titles.empty()) return lead;
        std::string out = lead + " " + t("options") + ": ";
        for (std::size_t i = 0; i < titles.size(); ++i) out += (i ? ", " : "") + titles[i];
        return out;
    }
    if (type == "contactMessage") return format(t("contact_message"), {{"name", json_str(part, "displayName")}});
    if (type == "pollCreationMessage" || type == "pollCreationMessageV2" || type == "pollCreationMessageV3" ||
        type == "pollUpdateMessage") {
        const Json* poll = nullptr;
        for (const char* name : {"pollCreationMessage", "pollCreationMessageV2", "pollCreationMessageV3"})
            if (message.contains(name)) {
                poll = &json_field(message, name);
                break;
            }
        std::string name = poll ? json_str(*poll, "name") : std::string();
        return name.empty() ? std::string("📊 Enquete") : "📊 Enquete: " + name;
    }
    if (type == "locationMessage" || type == "liveLocationMessage") return "📍 Localização";
    if (type == "templateMessage") return "📝 Modelo";
    if (type == "protocolMessage")
        return is_revoke_type(json_field(part, "type")) ? "🚫 Mensagem apagada" : "⚙️ Mensagem do sistema";
    return unsupported();
}

std::string MessageRows::mention_names(const Json& record, const Json& message, const Json& part,
                                       std::string text) const {
    const Json* list = nullptr;
    for (const Json* holder : {&json_field(record, "contextInfo"), &json_field(message, "contextInfo"),
                               &json_field(part, "contextInfo")}) {
        for (const char* field : {"mentionedJid", "mentionedJidList"}) {
            const Json& v = json_field(*holder, field);
            if (v.is_array() && !v.empty()) {
                list = &v;
                break;
            }
        }
        if (list) break;
    }
    if (!list) return text;

    for (const Json& entry : *list) {
        if (!entry.is_string()) continue;
        const std::string& id = entry.get_ref<const std::string&>();
        if (id.empty()) continue;
        std::string name = env_.identity.is_self_jid(id) ? std::string("eu") : get_participant_name(id);
        std::string local = jid::local_part(id);
        std::string phone;
        std::optional<std::string> mapped = jid::is_lid(id) ? mapped_phone(id) : std::nullopt;
        if (mapped) phone = jid::local_part(*mapped);
        else phone = id.substr(0, id.find('@'));

        std::string placeholder;
        if (text.find("@" + local) != std::string::npos) placeholder = local;
        else if (text.find("@" + phone) != std::string::npos) placeholder = phone;
        else continue;

        if (!name.empty() && name != placeholder && name != id) {
            std::size_t at = text.find("@" + placeholder);
            text.replace(at, placeholder.size() + 1, "@" + name);
        }
    }
    return text;
}

// ---- Status ----

std::string MessageRows::map_status(const Json& record) const {
    if (json_truthy(json_field(record, "_local_pending"))) return t("status_pending");
    if (json_truthy(json_field(record, "_send_failed"))) return t("status_failed");

    std::vector<std::string> texts;
    const Json& updates = json_field(record, "MessageUpdate");
    if (updates.is_array())
        for (const Json& u : updates)
            if (u.is_object()) texts.push_back(upper(value_text(json_field(u, "status"))));
    if (const Json& status = json_field(record, "status"); !status.is_null()) texts.push_back(upper(value_text(status)));
    if (const Json& ack = json_field(record, "ack"); !ack.is_null()) {
        std::string text = value_text(ack);
        if (text.size() == 1 && text[0] >= '1' && text[0] <= '4') text[0] = static_cast<char>(text[0] + 1);
        texts.push_back(upper(text));
    }

    auto any = [&](auto pred) { return std::any_of(texts.begin(), texts.end(), pred); };
    if (any([](const std::string& s) { return contains(s, "PLAYED") || s == "5"; })) return t("status_played");
    if (!json_truthy(json_field(json_field(record, "key"), "fromMe"))) return {};
    if (any([](const std::string& s) { return contains(s, "READ") || s == "4"; })) return t("status_read");
    if (any([](const std::string& s) { return contains(s, "DELIVERED") || contains(s, "DELIVERY_ACK") || s == "3"; }))
        return t("status_delivered");
    if (any([](const std::string& s) { return contains(s, "SENT") || contains(s, "ACK") || s == "2"; }))
        return t("status_sent");
    // Server acks below 1: -7 to -1 a failed send, 0 one still pending.
    if (any([](const std::string& s) { return s.size() == 2 && s[0] == '-' && s[1] >= '1' && s[1] <= '7'; }))
        return t("status_failed");
    // The server took the send: sent until an ack tells more.
    if (json_truthy(json_field(record, "_ui_sent"))) return t("status_sent");
    if (any([](const std::string& s) { return s == "0"; })) return t("status_pending");
    return {};
}

// ---- Sender ----

std::string MessageRows::saved_name(const std::string& id) const {
    std::string stripped = jid::normalize(jid::strip_device(id));
    std::vector<std::string> candidates{stripped};
    if (id != stripped) candidates.push_back(id);

    auto lk = env_.store.lock();
    const ChatStore& store = env_.store;
    if (jid::is_lid(stripped)) {
        if (const std::string* phone = find_in(store.lid_to_phone, stripped)) {
            candidates.push_back(*phone);
            candidates.push_back(jid::to_c_us(*phone));
        }
    } else if (jid::is_phone(stripped)) {
        candidates.push_back(jid::to_c_us(stripped));
        if (const std::string* lid = find_in(store.phone_to_lid, stripped)) candidates.push_back(*lid);
    }
    for (const auto& c : candidates) {
        for (const std::string& name : {contact_name_field(store.contacts.find(c)), chat_name_field(store.chats().find(c))})
            if (usable(name) && !is_placeholder_name(name)) return name;
    }
    for (const auto& c : candidates) {
        if (const std::string* learned = find_in(store.presence_pushname_map, c)) {
            std::string name = trim(*learned);
            if (usable(name)) return name;
        }
    }
    return {};
}

std::string MessageRows::sender_label(const Json& record) const {
    const Json& key = json_field(record, "key");
    if (json_truthy(json_field(key, "fromMe"))) return t("sender_you");

    const std::string participant = json_str(key, "participant");
    const std::string remote = json_str(key, "remoteJid");
    const std::string lookup = participant.empty() ? remote : participant;
    if (!lookup.empty() && !jid::is_group(lookup)) {
        if (std::string name = saved_name(lookup); !name.empty()) return name;
    }

    if (participant.empty() && state_.conversation && !state_.is_group()) {
        const ChatRecord& chat = *state_.conversation;
        if (auto n = open_chat_contact_name(); n && !n->empty()) return *n;
        if (auto n = open_chat_push_name(); n && !n->empty()) return *n;
        auto lk = env_.store.lock();
        for (const char* field : {"name", "pushName"})
            if (std::string v = chat.str(field); !v.empty()) return v;
    }

    std::string push = json_str(record, "pushName");
    if (!push.empty() && !is_phone_like(push)) return push;

    std::string alt = json_str(key, "remoteJidAlt");
    if (jid::is_phone(alt)) return format_number(alt);

    std::string who = lookup;
    if (jid::is_lid(who)) who = mapped_phone(who).value_or(std::string());
    if (!who.empty() && !jid::is_lid(who) && !jid::is_group(who)) return format_number(who);
    return {};
}

MessageRows::ChatScan& MessageRows::chat_scan() const {
    const ChatPtr& chat = state_.conversation;
    std::vector<RecordPtr> tail;
    {
        auto lk = env_.store.lock();
        const auto& records = chat->records();
        RecordPtr last = records.empty() ? nullptr : records.back();
        if (scan_.chat == chat && scan_.page == chat->messages && scan_.count == records.size() && scan_.last == last)
            return scan_;
        const bool appended = scan_.chat == chat && scan_.page == chat->messages && scan_.count > 0 &&
                              records.size() > scan_.count && records[scan_.count - 1] == scan_.last;
        if (appended) {
            tail.assign(records.begin() + static_cast<std::ptrdiff_t>(scan_.count), records.end());
        } else {
            scan_ = ChatScan{};
            scan_.chat = chat;
            scan_.page = chat->messages;
        }
        scan_.count = records.size();
        scan_.last = std::move(last);
    }
    // Only records were appended: a search that found nothing goes on in the new ones.
    if (!tail.empty() && ((scan_.push_name && !*scan_.push_name) || (scan_.alt_jid && !*scan_.alt_jid))) {
        ChatRecord appended;
        {
            auto lk = env_.store.lock();
            appended.fields = chat->fields;
        }
        appended.ensure_page().records() = std::move(tail);
        if (scan_.push_name && !*scan_.push_name) scan_.push_name = env_.names.find_name_through_messages(appended);
        if (scan_.alt_jid && !*scan_.alt_jid) scan_.alt_jid = env_.identity.find_alt_jid_from_messages(appended);
    }
    return scan_;
}

std::optional<std::string> MessageRows::open_chat_push_name() const {
    ChatScan& scan = chat_scan();
    if (!scan.push_name) scan.push_name = env_.names.find_name_through_messages(*state_.conversation);
    return *scan.push_name;
}

// The resolved contact name of the open chat. Only an alias chat without a known phone makes
// the resolver scan the records for the phone; that scan is done once and handed over in a
// stand-in chat.
std::optional<std::string> MessageRows::open_chat_contact_name() const {
    const ChatRecord& chat = *state_.conversation;
    std::string j;
    {
        auto lk = env_.store.lock();
        j = chat.remote_jid();
    }
    if (!jid::is_lid(j) || mapped_phone(j)) return env_.names.resolve_contact_name(chat);
    ChatScan& scan = chat_scan();
    if (!scan.alt_jid) scan.alt_jid = env_.identity.find_alt_jid_from_messages(chat);
    ChatRecord stand_in;
    {
        auto lk = env_.store.lock();
        stand_in.fields = chat.fields;
    }
    if (*scan.alt_jid)
        stand_in.ensure_page().records().push_back(make_record({{"key", {{"remoteJidAlt", **scan.alt_jid}}}}));
    return env_.names.resolve_contact_name(stand_in);
}

// ---- Reply ----

const Json* MessageRows::get_context_info(const Json& record) const {
    auto is_reply = [](const Json& ctx) {
        return ctx.is_object() && (ctx.contains("quotedMessage") || !json_str(ctx, "stanzaId").empty());
    };
    if (const Json& top = json_field(record, "contextInfo"); is_reply(top)) return &top;
    const Json& message = json_field(record, "message");
    for (const char* part : {"extendedTextMessage", "audioMessage", "imageMessage", "videoMessage", "documentMessage",
                             "stickerMessage", "locationMessage", "contactMessage", "buttonsMessage", "listMessage"}) {
        const Json& ctx = json_field(json_field(message, part), "contextInfo");
        if (is_reply(ctx)) return &ctx;
    }
    return nullptr;
}

std::string MessageRows::quoted_chat_name() const {
    if (!state_.conversation) return {};
    const ChatRecord& chat = *state_.conversation;
    if (auto n = open_chat_contact_name(); n && !n->empty()) return *n;
    std::string push, j;
    {
        auto lk = env_.store.lock();
        push = chat.str("pushName");
        j = chat.remote_jid();
    }
    if (!push.empty()) return push;
    if (!j.empty() && !jid::is_group(j) && !jid::is_lid(j)) return format_number(j);
    return {};
}

std::string MessageRows::get_quoted_sender(const Json& context, const Json& record) const {
    const std::string participant = json_str(context, "participant");
    if (participant.empty()) {
        const std::string stanza = json_str(context, "stanzaId");
        if (!stanza.empty()) {
            for (const RecordPtr& row : state_.sorted_messages) {
                if (!row || is_separator(*row) || message_id(*row) != stanza) continue;
                return json_truthy(json_field(json_field(*row, "key"), "fromMe")) ? t("sender_you")
                                                                                    : quoted_chat_name();
            }
        }
        if (json_truthy(json_field(json_field(record, "key"), "fromMe"))) return quoted_chat_name();
        return t("sender_you");
    }

    auto canonical = [this](const std::string& j) {
        std::string s = jid::strip_device(j);
        if (jid::is_lid(s))
            if (auto phone = mapped_phone(s)) return *phone;
        return s;
    };
    const std::string who = phone_part(canonical(participant));
    const std::string my = env_.identity.my_jid();
    const bool is_me = !my.empty() && who == phone_part(my);
    if (state_.conversation && !state_.is_group()) {
        if (is_me) return t("sender_you");
        if (who == phone_part(canonical(state_.open_jid()))) return quoted_chat_name();
        return t("sender_you");
    }
    if (is_me) return t("sender_you");
    return get_participant_name(jid::strip_device(participant));
}

std::string MessageRows::get_quoted_preview(const Json& quoted) const {
    if (!quoted.is_object() || quoted.empty()) return {};
    auto inline_data = [](const std::string& s) { return is_inline_image_data(s) || s.starts_with("/9j/"); };
    if (quoted.contains("conversation")) {
        std::string text = value_text(json_field(quoted, "conversation"));
        return inline_data(text) ? std::string() : text;
    }
    if (quoted.contains("extendedTextMessage")) return json_str(json_field(quoted, "extendedTextMessage"), "text");

    static const std::pair<const char*, const char*> kTypeLabels[] = {
        {"audio", "message_type_audio"}, {"ptt", "message_type_audio"}, {"image", "photo"},
        {"video", "video"},              {"document", "document"},      {"sticker", "sticker"},
        {"contact", "contact_label"}};
    const std::string type = json_str(quoted, "type");
    if (!type.empty()) {
        for (const auto& [name, key] : kTypeLabels) {
            if (type != name) continue;
            std::string label = upper_first(t(key));
            std::string caption = json_str(quoted, "caption");
            if (caption.empty()) caption = json_str(quoted, "body");
            if (!caption.empty() && !inline_data(caption)) return label + ": " + caption;
            return label;
        }
    }
    if (const Json& body = json_field(quoted, "body"); body.is_string() && !inline_data(body.get<std::string>()))
        return body.get<std::string>();
    if (quoted.contains("text")) return value_text(json_field(quoted, "text"));

    static const std::pair<const char*, const char*> kPartLabels[] = {
        {"audioMessage", "message_type_audio"}, {"imageMessage", "photo"},     {"videoMessage", "video"},
        {"documentMessage", "document"},        {"stickerMessage", "sticker"}, {"contactMessage", "contact_label"}};
    for (const auto& [part, key] : kPartLabels)
        if (quoted.contains(part)) return upper_first(t(key));
    return {};
}

// ---- People ----

std::string MessageRows::get_participant_name(const std::string& id, const Json* record) const {
    if (env_.identity.is_self_jid(id)) return t("sender_you");

    std::vector<std::string> candidates{id};
    std::optional<std::string> phone;
    {
        auto lk = env_.store.lock();
        const ChatStore& store = env_.store;
        if (jid::is_lid(id)) {
            if (const std::string* p = find_in(store.lid_to_phone, id)) {
                phone = *p;
                candidates.push_back(*p);
                candidates.push_back(jid::to_c_us(*p));
            }
        } else if (jid::is_phone(id)) {
            candidates.push_back(jid::to_c_us(id));
            if (const std::string* lid = find_in(store.phone_to_lid, id)) candidates.push_back(*lid);
        } else if (jid::is_c_us(id)) {
            candidates.push_back(jid::to_phone(id));
        }
        for (const auto& c : candidates)
            for (const std::string& name : {contact_name_field(store.contacts.find(c)), chat_name_field(store.chats().find(c))})
                if (usable(name)) return name;
    }
    if (record)
        for (const char* field : {"pushName", "pushname", "name", "displayName"})
            if (std::string v = trim(json_str(*record, field)); usable(v)) return v;
    {
        auto lk = env_.store.lock();
        for (const auto& c : candidates)
            if (const std::string* learned = find_in(env_.store.presence_pushname_map, c))
                if (std::string v = trim(*learned); usable(v)) return v;
    }
    for (const RecordPtr& row : state_.sorted_messages) {
        if (!row || !row->is_object()) continue;
        std::string p = json_str(json_field(*row, "key"), "participant");
        if (p.empty()) p = json_str(*row, "participant");
        if (p.empty() || !same_item(candidates, jid::normalize(p))) continue;
        if (std::string v = trim(json_str(*row, "pushName")); usable(v)) return v;
    }
    for (const auto& [name, pid] : state_.group_participants_cache)
        if (!name.empty() && same_item(candidates, pid)) return name;

    if (!jid::is_lid(id)) {
        std::string formatted = format_number(id);
        return formatted.empty() ? id : formatted;
    }
    if (!phone && record) {
        for (const char* field : {"phoneNumber", "pnJid"}) {
            const Json& v = json_field(*record, field);
            std::string found;
            if (v.is_object()) {
                found = json_str(v, "_serialized");
                if (found.empty()) found = json_str(v, "id");
            } else {
                found = json_str(v);
            }
            if (found.empty()) continue;
            phone = jid::normalize(found);
            env_.identity.register_jid_mapping(id, *phone);
            break;
        }
    }
    if (phone) return format_number(*phone);
    return jid::local_part(id);
}

// ---- Formatting ----

std::string MessageRows::format_date(std::int64_t unix_seconds) const {
    if (unix_seconds == 0) return {};
    std::time_t when_t = static_cast<std::time_t>(unix_seconds);
    std::time_t now_t = static_cast<std::time_t>(env_.stamps.now());
    std::tm when{}, today{};
    if (!localtime_r(&when_t, &when) || !localtime_r(&now_t, &today)) return {};
    const bool same_day = when.tm_year == today.tm_year && when.tm_yday == today.tm_yday;
    const std::string pattern = same_day ? std::string("%H:%M") : t("datetime_fmt");
    if (pattern.empty()) return {};
    char buf[256];
    std::size_t n = std::strftime(buf, sizeof buf, pattern.c_str(), &when);
    return std::string(buf, n);
}

std::string MessageRows::format_duration(const Json& seconds) const {
    auto n = to_whole(seconds);
    return n ? format_duration(*n) : std::string();
}

std::string MessageRows::format_duration(std::int64_t total) const {
    auto unit = [this](std::int64_t n, const char* one, const char* many) {
        return std::to_string(n) + " " + t(n == 1 ? one : many);
    };
    auto minutes_and_seconds = [&](std::int64_t m, std::int64_t s) {
        return unit(m, "minute", "minutes") + " " + t("and") + " " + unit(s, "second", "seconds");
    };
    if (total < 60) return unit(total, "second", "seconds");
    if (total < 3600) return minutes_and_seconds(total / 60, total % 60);
    return unit(total / 3600, "hour", "hours") + ", " + minutes_and_seconds(total % 3600 / 60, total % 60);
}

std::string MessageRows::format_filesize(const Json& bytes) const {
    auto n = to_whole(bytes);
    if (!n) return {};
    const std::int64_t b = *n;
    if (b < 1024) return std::to_string(b) + " b";
    char buf[64];
    const char* unit;
    if (b < 1048576) {
        std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(b) / 1024.0);
        unit = " kb";
    } else if (b < 1073741824) {
        std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(b) / 1048576.0);
        unit = " mb";
    } else {
        std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(b) / 1073741824.0);
        unit = " gb";
    }
    std::string number(buf);
    if (auto dot = number.find('.'); dot != std::string::npos) number.replace(dot, 1, t("decimal_separator"));
    return number + unit;
}

// ---- Rows in the list ----

void MessageRows::update_message_download_progress(RowListView& list, const std::string& id, double fraction) {
    state_.download_progress[id] = fraction;
    for (std::size_t i = 0; i < state_.sorted_messages.size(); ++i) {
        const RecordPtr& row = state_.sorted_messages[i];
        if (!row || message_id(*row) != id) continue;
        if (i < list.count()) list.set_item(i, render_message_line(*row));
        return;
    }
}

void MessageRows::refresh_active_conversation_messages(RowListView& list) {
    if (!state_.conversation) return;
    scan_ = ChatScan{};
    list.freeze();
    const std::size_t rows = std::min(state_.sorted_messages.size(), list.count());
    for (std::size_t i = 0; i < rows; ++i) {
        const RecordPtr& row = state_.sorted_messages[i];
        if (!row || is_separator(*row)) continue;
        list.set_item(i, render_message_line(*row));
    }
    list.thaw();
}

}  // namespace lumorel
