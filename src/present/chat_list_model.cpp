/*
 * Builds the rows of the main and the archived chat list: name, message preview, spoken row text
 * and order. For each chat it first asks the cache for the row of the last computation, and
 * otherwise summarizes the message page, picks a name and a preview, and keeps the result. Kept
 * data lives at three levels: the listed row, the page's summary and the texts made from that
 * summary. Store revision, settings and a hash of the shared sources decide what still holds. Rows
 * that read other chats' names are checked last, once all names are known; sorting and splitting
 * follow. The store must stay locked throughout.
 */
#include "present/chat_list_model.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <numeric>
#include <unordered_set>

#include "core/i18n.hpp"
#include "core/phone.hpp"
#include "core/settings.hpp"
#include "store/jid.hpp"
#include "store/message_record.hpp"
#include "store/store_json_reader.hpp"

namespace lumorel {

namespace {

// Goes byte by byte; the cast is needed because tolower takes no negative values. Serves the sort
// key and the tests for "true".
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A chat name that may be shown: text, not blank, not digits only, not phone-like, no placeholder.
std::optional<std::string> valid_name(const Json& v) {
    if (!v.is_string()) return std::nullopt;
    // The trimmed text is what gets judged and returned; nullopt sends chat_name on to its next
    // source.
    std::string t = trim(v.get<std::string>());
    if (t.empty() || is_digits_only(t) || is_phone_like(t) || is_placeholder_name(t)) return std::nullopt;
    return t;
}

// The callers check the type of what comes back, so a chain that breaks off midway reads as a
// missing value. The reference points into obj and must not outlive it.
const Json& path(const Json& obj, std::initializer_list<const char*> keys) {
    const Json* cur = &obj;
    for (const char* k : keys) cur = &json_field(*cur, k);
    return *cur;
}

// The text of a field, or an empty text; no copy.
const std::string& text_ref(const Json& obj, std::string_view field) {
    // Static, because the returned reference has to outlive the call.
    static const std::string kNone;
    const Json& v = json_field(obj, field);
    return v.is_string() ? v.get_ref<const std::string&>() : kNone;
}

// Anything but a boolean true counts as someone else's message.
bool from_me(const Json& rec) {
    const Json& v = path(rec, {"key", "fromMe"});
    return v.is_boolean() && v.get<bool>();
}

// The type may be stored as a whole number, a floating one or text; 3, 3.0, "3" and "REVOKE" all
// mean a revoke, and a missing type does not.
bool is_revoke(const Json& rec) {
    const Json& type = path(rec, {"message", "protocolMessage", "type"});
    if (type.is_number_integer()) return type.get<std::int64_t>() == 3;
    if (type.is_number()) return type.get<double>() == 3.0;
    if (type.is_string()) {
        std::string t = type.get<std::string>();
        return t == "REVOKE" || t == "revoke" || t == "3";
    }
    return false;
}

// Message types the preview shows (a protocol message only when it is a revoke).
constexpr std::string_view kDisplayableTypes[] = {
    "conversation",        "extendedTextMessage", "imageMessage",           "videoMessage",  "audioMessage",
    "documentMessage",     "stickerMessage",      "contactMessage",         "locationMessage", "liveLocationMessage",
    "pollCreationMessage", "buttonsMessage",      "buttonsResponseMessage", "listMessage",   "listResponseMessage",
    "templateMessage",     "interactiveMessage",  "reactionMessage"};

// The day the previews are written on; "%H:%M" is used for messages of that day.
struct Today {
    // Stays false when the local time cannot be had; time_text then gives no time at all.
    bool known = false;
    int year = 0, yday = 0;
    explicit Today(std::time_t now) {
        std::tm t{};
        if (localtime_r(&now, &t)) known = true, year = t.tm_year, yday = t.tm_yday;
    }
};

// Gives an empty text for a missing time (0 or less), which callers leave out together with its
// space.
std::string time_text(std::int64_t ts, const Today& today, const std::string& datetime_fmt) {
    if (ts <= 0) return {};
    std::time_t t = static_cast<std::time_t>(ts);
    std::tm when{};
    if (!localtime_r(&t, &when) || !today.known) return {};
    // The year counts too, or a message of the same day last year would show only its clock time.
    bool same_day = when.tm_year == today.year && when.tm_yday == today.yday;
    static const std::string kClock = "%H:%M";
    const std::string& fmt = same_day ? kClock : datetime_fmt;
    if (fmt.empty()) return {};
    char buf[128];
    // strftime returns 0 when the result does not fit the buffer, and the text is then empty.
    std::size_t n = std::strftime(buf, sizeof buf, fmt.c_str(), &when);
    return std::string(buf, n);
}


// Looks for the sender's identifier in the record, then in its key, and last takes the key's chat.
// The name comes from the contacts, else from a push name that is not phone-like, else from the
// identifier.
std::string sender_name(const Json& rec, const ChatListContext& ctx) {
    std::string sender = json_str(rec, "participant");
    if (sender.empty()) sender = json_str(path(rec, {"key"}), "participant");
    if (sender.empty()) sender = json_str(path(rec, {"key"}), "remoteJid");
    std::string push = json_str(rec, "pushName");
    // When the identifier found is only the group's, a push name of digits is taken as the
    // sender's phone number and made into an identifier.
    if (jid::is_group(sender) && is_digits_only(push)) sender = push + std::string(jid::kPhone);
    if (auto n = ctx.names.resolve_contact_name(sender)) return *n;
    if (!push.empty() && !is_phone_like(push)) return push;
    return ctx.names.preview_sender_from_jid(sender);
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    // An empty pattern would match at each position without end. The search goes on behind the
    // inserted text, so replacing "@55" by "@55 Ana" does not meet its own result.
    if (from.empty()) return;
    for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
}

// The record's list of mentioned people, or null.
const Json* mention_list(const Json& rec) {
    for (const Json* c : {&path(rec, {"contextInfo", "mentionedJid"}), &path(rec, {"message", "contextInfo", "mentionedJid"}),
                          &path(rec, {"message", "extendedTextMessage", "contextInfo", "mentionedJid"})}) {
        // An empty list is passed over, so a filled one in a later place still counts.
        if (c->is_array() && !c->empty()) return c;
    }
    return nullptr;
}

// Mentions by the names the chat's message rows give them.
std::string with_mentions(const ChatRecord& chat, const Json& rec, std::string text, const ChatListContext& ctx) {
    const Json* list = mention_list(rec);
    if (!list) return text;
    for (const Json& m : *list) {
        if (!m.is_string()) continue;
        std::string id = m.get<std::string>();
        // The user's own mention is written "eu".
        std::string name = ctx.identity.is_self_jid(id) ? "eu" : ctx.names.resolve_member_name(id, chat);
        std::string placeholder = jid::local_part(id);
        // The text may name the person by the identifier's local part or, for a lid, by the mapped
        // phone number. The second form is tried only when the first does not occur.
        if (text.find("@" + placeholder) == std::string::npos) {
            std::string digits;
            if (jid::is_lid(id)) {
                auto it = ctx.store.lid_to_phone.find(id);
                if (it != ctx.store.lid_to_phone.end()) digits = jid::local_part(it->second);
            }
            if (digits.empty()) digits = id.substr(0, id.find('@'));
            // Neither form occurs in the text, so there is nothing to replace for this person.
            if (text.find("@" + digits) == std::string::npos) continue;
            placeholder = digits;
        }
        // A name equal to what already stands there would change nothing.
        if (!name.empty() && name != placeholder && name != id) replace_all(text, "@" + placeholder, "@" + name);
    }
    return text;
}

// Finds the message a reaction refers to among this chat's records and gives its text or the word
// for its type. Without a match the result is empty, and preview_of leaves that piece out.
std::string reacted_text(const ChatRecord& chat, const std::string& id, const ListTexts& tx) {
    if (id.empty()) return {};
    auto text_of = [&](const Json& r) -> std::string {
        std::string type = json_str(r, "messageType");
        if (type == "conversation") return json_str(path(r, {"message"}), "conversation");
        if (type == "extendedTextMessage") return json_str(path(r, {"message", "extendedTextMessage"}), "text");
        if (type == "audioMessage") return tx.message_type_audio;
        if (type == "videoMessage") return tx.video;
        if (type == "imageMessage") return tx.photo;
        if (type == "documentMessage") return tx.document;
        if (type == "stickerMessage") return tx.sticker;
        if (type == "contactMessage") return tx.notif_contact;
        if (type == "locationMessage") return tx.notif_location;
        return tx.notif_unsupported;
    };
    std::string out;
    chat.scan_records([&](const Json& r) {
        const Json& rid = path(r, {"key", "id"});
        if (!rid.is_string() || rid.get_ref<const std::string&>() != id) return false;
        out = text_of(r);
        return true;
    });
    return out;
}

std::string content_text(const ChatRecord& chat, const Json& rec, const std::string& type, const ChatListContext& ctx) {
    const ListTexts& tx = ctx.texts;
    const Json& msg = json_field(rec, "message");
    // The content sits in the member of the message named like its type. For "conversation" that
    // member is the text itself, so it is read from msg.
    const Json& part = json_field(msg, type);
    if (type == "conversation") return json_str(msg, "conversation");
    if (type == "extendedTextMessage") return with_mentions(chat, rec, json_str(part, "text"), ctx);
    if (type == "audioMessage") return tx.message_type_audio + " " + preview_duration(json_field(part, "seconds"));
    if (type == "videoMessage") return tx.video + " " + preview_duration(json_field(part, "seconds"));
    if (type == "imageMessage") {
        std::string caption = trim(json_str(part, "caption"));
        if (is_media_caption_data(caption)) caption.clear();  // a thumbnail stored as caption
        return caption.empty() ? tx.photo : tx.photo + " " + caption;
    }
    if (type == "documentMessage") {
        std::string out = tx.document;
        // The name falls back to the title, and missing pieces are left out with their comma: a
        // file a.pdf of 1,572,864 bytes with "," as separator adds ", a.pdf, 1,5 mb" to the word
        // for a document.
        std::string file = json_str(part, "fileName");
        if (file.empty()) file = json_str(part, "title");
        if (!file.empty()) out += ", " + file;
        std::string size = preview_size(json_field(part, "fileLength"), tx.decimal_separator);
        if (!size.empty()) out += ", " + size;
        return out;
    }
    if (type == "stickerMessage") return tx.sticker;
    if (type == "contactMessage") return format(tx.contact_message, {{"name", json_str(part, "displayName")}});
    if (type == "locationMessage") return tx.notif_location;
    if (type == "pollCreationMessage") {
        std::string name = json_str(part, "name");
        return name.empty() ? "📊 Enquete" : "📊 Enquete: " + name;
    }
    if (type == "buttonsMessage") return "🔘 Botão";
    if (type == "listMessage") return "📋 Lista";
    if (type == "templateMessage") return "📝 Modelo";
    // Other protocol messages do not get this far: displayable_type lets them through only as
    // revokes.
    if (type == "protocolMessage") return "🚫 Mensagem apagada";
    // Also reached by displayable types without a branch of their own, such as live locations and
    // interactive messages.
    return tx.notif_unsupported;
}

std::string one_decimal(double v, const std::string& sep) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    std::string s(buf);
    // "1.5" with "," as separator becomes "1,5".
    if (auto dot = s.find('.'); dot != std::string::npos) s.replace(dot, 1, sep);
    return s;
}

// Two levels of optional: the outer one tells whether the lookup has run, the inner one whether it
// found something. A failed search through the messages is thus remembered as well and not
// repeated.
const std::optional<std::string>& memo(std::optional<std::optional<std::string>>& slot,
                                       const std::function<std::optional<std::string>()>& lookup) {
    if (!slot) slot = lookup();
    return *slot;
}

// The display name of a listed chat; the lookups through its messages kept in `sum`.
std::string chat_name(const std::string& chat_jid, const std::string& remote, const ChatRecord& chat, PageSummary& sum,
                      const ChatListContext& ctx) {
    // The sources go from best to last resort: the contact's name, the chat's push name, a name
    // from its messages, its name field. Only when all fail do the group text or a phone number
    // stand in.
    std::optional<std::string> n = ctx.names.resolve_contact_name(chat);
    if (!n || trim(*n).empty()) n = valid_name(json_field(chat.fields, "pushName"));
    // Not for groups, where the names in the messages are those of the senders.
    if (!n && !jid::is_group(remote))
        n = memo(sum.push_name, [&] { return ctx.names.find_name_through_messages(chat); });
    if (!n || trim(*n).empty()) n = valid_name(json_field(chat.fields, "name"));
    std::string name = n ? trim(*n) : std::string();
    if (name.empty()) {
        if (jid::is_group(chat_jid)) {
            name = ctx.texts.unknown_group;
        } else {
            std::optional<std::string> phone;
            auto it = ctx.store.lid_to_phone.find(chat_jid);
            // The identifier map is asked first; the two searches through the messages run only
            // when it has no number, and their results stay in the summary. The chat's own
            // identifier is the last choice.
            if (it != ctx.store.lid_to_phone.end() && !it->second.empty()) phone = it->second;
            if (!phone) phone = memo(sum.alt_jid, [&] { return ctx.identity.find_alt_jid_from_messages(chat); });
            if (phone) name = format_number(*phone);
            else if (const auto& found = memo(sum.found_jid, [&] { return ctx.names.find_jid_through_messages(chat); }))
                name = *found;
            else name = format_number(chat_jid);
        }
    }
    // Replaces whatever name was found. While the own identifier is still unknown, no chat counts
    // as the user's own.
    if (!jid::is_group(chat_jid) && !ctx.identity.my_jid().empty() && ctx.identity.is_self_jid(chat_jid))
        name = ctx.texts.self_chat_name;
    return name;
}

}  // namespace

ListTexts ListTexts::load(const Translate& t) {
    // Without a translator the keys themselves serve as the texts.
    auto tr = [&](const char* k) { return t ? t(k) : std::string(k); };
    ListTexts x;
    x.unknown_group = tr("unknown_group");
    x.self_chat_name = tr("self_chat_name");
    x.unread_messages = tr("unread_messages");
    x.unread_message = tr("unread_message");
    x.conv_preview_you = tr("conv_preview_you");
    x.send_failed = tr("status_failed");
    x.muted = tr("chat_row_muted");
    x.reaction_preview_you = tr("reaction_preview_you");
    x.reaction_preview_them = tr("reaction_preview_them");
    x.message_type_audio = tr("message_type_audio");
    x.video = tr("video");
    x.photo = tr("photo");
    x.document = tr("document");
    x.sticker = tr("sticker");
    x.cut_mark = tr("text_cut_mark");
    x.notif_contact = tr("notif_contact");
    x.notif_location = tr("notif_location");
    x.notif_unsupported = tr("notif_unsupported");
    x.contact_message = tr("contact_message");
    x.datetime_fmt = tr("datetime_fmt");
    x.decimal_separator = tr("decimal_separator");
    return x;
}

ChatListSettings ChatListSettings::read(const SettingsStore& settings) {
    ChatListSettings s;
    auto fill = [&](const char* key, JidSet& out) {
        // A missing or malformed setting leaves the set empty, and entries that are not text are
        // skipped.
        auto v = settings.get_top<SettingsStore::Json>(key, SettingsStore::Json::array());
        if (!v.is_array()) return;
        for (const auto& e : v)
            if (e.is_string()) out.insert(e.get<std::string>());
    };
    fill("deleted_chats", s.deleted);
    fill("archived_chats", s.archived);
    fill("pinned_chats", s.pinned);
    // Must be set before the mutes are read, since they are compared with it; it also fixes the
    // day the previews are written for.
    s.now = std::time(nullptr);
    const auto muted = settings.get_top<SettingsStore::Json>("muted_chats", SettingsStore::Json::object());
    // An end of -1 mutes for good, any other value until that time. With now at 1000, an end of
    // 1000 is over and 1001 still holds. Expired mutes never enter the set, so the set alone shows
    // that one ran out.
    if (muted.is_object())
        for (const auto& [jid, until] : muted.items())
            if (until.is_number() && (until.get<long long>() == -1 || until.get<long long>() > s.now))
                s.muted.insert(jid);
    return s;
}

std::vector<std::string> ChatLists::main_names() const {
    std::vector<std::string> out;
    out.reserve(main.size());
    for (const auto& r : main) out.push_back(r.name);
    return out;
}

// Takes a boolean, or text such as "True" in any case; numbers count as false, 1 included.
bool truthy_field(const Json& fields, const char* name) {
    const Json& v = json_field(fields, name);
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_string()) return lower(v.get<std::string>()) == "true";
    return false;
}

std::string preview_duration(const Json& seconds) {
    auto s = timestamp_of(seconds);
    if (!s) return "0:00";
    // Negative lengths count as 0. 75 seconds give "1:15", and 3,725 give "1:02:05", the hours
    // appearing from 3,600 on.
    std::int64_t total = std::max<std::int64_t>(*s, 0);
    char buf[48];
    if (total < 3600)
        std::snprintf(buf, sizeof buf, "%lld:%02lld", static_cast<long long>(total / 60), static_cast<long long>(total % 60));
    else
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(total / 3600),
                      static_cast<long long>(total / 60 % 60), static_cast<long long>(total % 60));
    return buf;
}

// A missing, unreadable or zero length gives no text, so the caller adds no comma. 1,536 gives
// "1.5 kb" with "." as separator; below 1,024 the bytes are shown whole.
std::string preview_size(const Json& length, const std::string& sep) {
    if (length.is_null()) return {};
    auto v = timestamp_of(length);
    if (!v || *v == 0) return {};
    double b = static_cast<double>(*v);
    if (*v < 1024) return std::to_string(*v) + " b";
    if (*v < 1048576) return one_decimal(b / 1024.0, sep) + " kb";
    if (*v < 1073741824) return one_decimal(b / 1048576.0, sep) + " mb";
    return one_decimal(b / 1073741824.0, sep) + " gb";
}

namespace {

// The two fields the scan reads, found in one pass over the record's members.
struct ScanFields {
    // Both point into the scanned record; null means that the member is missing.
    const Json* timestamp = nullptr;
    const Json* type = nullptr;
};

// The record must be an object, which Summarizer::add has checked: get_ref throws on anything
// else.
ScanFields scan_fields(const Json& rec) {
    static constexpr std::string_view kTimestamp = "messageTimestamp", kType = "messageType";
    ScanFields f;
    for (const auto& [k, v] : rec.get_ref<const Json::object_t&>()) {
        if (k.size() == kTimestamp.size() && k == kTimestamp) f.timestamp = &v;
        else if (k.size() == kType.size() && k == kType) f.type = &v;
    }
    return f;
}

// A protocol message is judged by its content, the others by the table alone.
bool displayable_type(const Json* type, const Json& rec) {
    if (!type || !type->is_string()) return false;
    const std::string& t = type->get_ref<const std::string&>();
    if (t == "protocolMessage") return is_revoke(rec);
    for (std::string_view d : kDisplayableTypes)
        if (t == d) return true;
    return false;
}

// One pass over the records: the newest activity and the record the preview shows (none
// when a displayable record's time is no number).
class Summarizer {
public:
    // Takes one record in; true when it is the one the preview shows so far.
    bool add(const Json& r) {
        if (!r.is_object()) return false;
        ScanFields f = scan_fields(r);
        // A missing time counts as 0, so such a record can still be the preview when nothing newer
        // exists. A time that is present but no number gives nullopt.
        auto ts = f.timestamp ? timestamp_of(*f.timestamp) : std::optional<std::int64_t>(0);
        // Records the preview never shows count as activity too, so a chat can move up the list
        // while its preview stays the same.
        if (ts) sum_.activity = std::max(sum_.activity, *ts);
        if (unreadable_ || !displayable_type(f.type, r)) return false;
        if (!ts) {
            // Holds for the rest of the scan and costs the chat its preview, while the activity
            // goes on being collected.
            unreadable_ = true;
            return false;
        }
        // On equal times the record met first stays.
        if (sum_.best && *ts <= sum_.best_ts) return false;
        sum_.best = &r;
        sum_.best_ts = *ts;
        return true;
    }
    // A record read from a page's text, kept when the preview shows it.
    void add_read(Json& r) {
        if (!add(r)) return;
        // add left best pointing at r, which lasts only for this callback. The record is moved
        // into storage of the summary's own, and best is pointed there.
        sum_.kept = make_record(std::move(r));
        sum_.best = sum_.kept.get();
    }
    // Also takes back a record chosen before the unreadable one was met. The summary is moved out,
    // so this is called once, at the end.
    PageSummary take() {
        if (unreadable_) {
            sum_.best = nullptr;
            sum_.kept.reset();
        }
        return std::move(sum_);
    }

private:
    PageSummary sum_;
    bool unreadable_ = false;
};

PageSummary summarize(const ChatRecord& chat) {
    Summarizer s;
    // For records already read, best points into the chat's own record, which must outlive the
    // summary; for a page held as text the summary owns its record.
    const MessagePage* page = chat.messages.get();
    if (page && page->has_page && page->encoded()) {
        // A page held as text is looked through, not read.
        read_each(*page->encoded(), [&](Json& r) {
            s.add_read(r);
            return false;
        });
    } else {
        for (const auto& r : chat.records())
            if (r) s.add(*r);
    }
    return s.take();
}

// Declared ahead because last_msg_preview stands before the definition.
std::string preview_of(const ChatRecord& chat, const std::string& remote, const PageSummary& sum, const ChatListContext& ctx,
                       const Today& today);

}  // namespace

// The summaries of one computation: kept ones while still valid, the rest made again.
class SummaryPass {
public:
    // Under the store lock.
    SummaryPass(ChatSummaryCache* cache, std::uint64_t world, const ChatStore& store, const ChatListSettings& settings)
        : cache_(cache), settings_(settings) {
        // Without a cache nothing is locked or kept, and every request is computed anew.
        if (!cache_) return;
        // Held until the pass is destroyed, so the references into the cache that this class hands
        // out cannot be cleared away by another thread.
        lock_ = std::unique_lock(cache_->mutex_);
        // A new number for this computation. Entries used get stamped with it, and the destructor
        // drops those with an older one.
        ++cache_->pass_;
        // The chats the store changed since the kept rows were made.
        revision_ = store.revision();
        // With the same revision the list stays empty, and no chat counts as changed.
        if (revision_ != cache_->revision_) changed_ = store.changed_since(cache_->revision_);
        // Up to 8 changed chats are searched one by one; a longer list goes into a set.
        if (changed_.size() > kFewChanged) changed_set_ = {changed_.begin(), changed_.end()};
        // The time is not compared: expired mutes are already missing from the muted set, and a
        // new day changes the world value. On the first pass there are no earlier settings, so
        // this is false.
        settings_same_ = cache_->settings_ && cache_->settings_->deleted == settings.deleted &&
                         cache_->settings_->archived == settings.archived &&
                         cache_->settings_->pinned == settings.pinned && cache_->settings_->muted == settings.muted;
        // What every row reads besides its chat changed: no kept row holds.
        if (cache_->world_ != world) {
            // The page summaries stay, for they come from the page's own records alone.
            for (auto& [page, e] : cache_->entries_) e.row.reset();
            cache_->listed_.clear();
        }
        cache_->world_ = world;
    }
    ~SummaryPass() {
        if (!cache_) return;
        // Stored at the end, as the point from which the next pass asks the store for changes.
        cache_->revision_ = revision_;
        if (!settings_same_) cache_->settings_ = settings_;
        // seen_ counts each used entry once, so equal numbers mean that nothing is stale and the
        // sweep can be skipped. Otherwise entries of pages no longer used go, and with them their
        // hold on the page.
        if (seen_ != cache_->entries_.size())
            std::erase_if(cache_->entries_, [&](const auto& kv) { return kv.second.pass != cache_->pass_; });
        if (listed_seen_ != cache_->listed_.size())
            std::erase_if(cache_->listed_, [&](const auto& kv) { return kv.second.pass != cache_->pass_; });
    }

    // What the chat gave the last computation, when it holds still: the store has not changed the
    // chat since and its settings read the same. Null otherwise (or without a cache).
    const ChatSummaryCache::Listed* listed(const std::string& chat_jid, const ChatPtr& chat) {
        if (!cache_) return nullptr;
        // The entry holds the chat pointer it is filed under, so the address cannot pass to
        // another chat while the entry exists.
        auto it = cache_->listed_.find(chat.get());
        if (it == cache_->listed_.end()) return nullptr;
        ChatSummaryCache::Listed& l = it->second;
        if (l.chat != chat || l.jid != chat_jid || changed(chat_jid)) return nullptr;
        // A changed setting costs only the chats whose own flags differ: pinning one chat leaves
        // the other rows kept. Deleted chats are skipped by the caller before this is asked.
        if (!settings_same_) {
            const std::string remote = l.entry ? l.entry->row.jid : json_str(json_field(chat->fields, "remoteJid"));
            if (l.pinned != (settings_.pinned.count(remote) != 0) ||
                l.muted != (settings_.muted.count(remote) != 0 || settings_.muted.count(chat_jid) != 0) ||
                l.archived != (settings_.archived.count(chat_jid) != 0))
                return nullptr;
        }
        mark_listed(l);
        // Its page summary is still the chat's.
        if (chat->messages)
            if (auto e = cache_->entries_.find(chat->messages.get()); e != cache_->entries_.end()) {
                // The page entry is stamped although nothing reads it now; otherwise the
                // destructor would drop a summary that still holds.
                if (e->second.pass != cache_->pass_) ++seen_;
                e->second.pass = cache_->pass_;
            }
        return &l;
    }
    // Keeps what the chat gives this computation (no entry: not listed).
    void keep_listed(const std::string& chat_jid, const ChatPtr& chat, const std::string& remote,
                     std::optional<ListedRow> entry, std::uint64_t names, bool reads_others) {
        if (!cache_) return;
        const ChatListSettings& settings = settings_;
        // Stored without an entry as well, so a chat that is not listed need not be examined again
        // until it changes.
        ChatSummaryCache::Listed& l = cache_->listed_[chat.get()];
        l.chat = chat;
        l.jid = chat_jid;
        l.names = names;
        l.reads_others = reads_others;
        // The names of the other chats are not summed up yet, so the entry is noted here and
        // completed by made_from.
        if (reads_others) fresh_others_.push_back(&l);
        l.pinned = settings.pinned.count(remote) != 0;
        l.muted = settings.muted.count(remote) != 0 || settings.muted.count(chat_jid) != 0;
        l.archived = settings.archived.count(chat_jid) != 0;
        l.entry = std::move(entry);
        mark_listed(l);
    }
    // The rows made this computation that read other chats' names were made from `others`.
    void made_from(std::uint64_t others) {
        // Called after the last row is made; the sum stored here is what the next computation
        // compares with its own.
        for (ChatSummaryCache::Listed* l : fresh_others_) l->others = others;
        fresh_others_.clear();
    }
    SummaryPass(const SummaryPass&) = delete;
    SummaryPass& operator=(const SummaryPass&) = delete;

    // The pointer says whether a row may be kept at all; the optional behind it, whether one is.
    struct Kept {
        PageSummary& summary;
        std::optional<KeptRow>* row;  // null: not kept
    };
    // Valid until the next call.
    Kept of(const ChatRecord& chat) {
        // Without a cache, or for a chat without records, the summary goes into local_, which the
        // next such call overwrites.
        if (!cache_ || chat.record_count() == 0) {
            local_ = summarize(chat);
            return {local_, nullptr};
        }
        // While the page is held as text, the text pointer stands for its content; an empty list
        // is compared in place of the records, so they need not be read.
        static const std::vector<RecordPtr> unread;
        const EncodedPtr& text = chat.messages->encoded();
        const auto& records = text ? unread : chat.records();
        auto& e = cache_->entries_[chat.messages.get()];
        // A new entry differs in its page already. A changed version, text or record list means
        // that the summary may be wrong, and the row made from it goes too.
        if (e.page != chat.messages || e.version != chat.messages->version || e.text != text || e.records != records) {
            e.page = chat.messages;
            e.version = chat.messages->version;
            e.text = text;
            // Copying the record pointers keeps the record alive that summary.best may point to.
            e.records = records;
            e.summary = summarize(chat);
            e.row.reset();
        }
        // Compared before stamping, so that a page asked for twice in one pass is counted once.
        if (e.pass != cache_->pass_) ++seen_;
        e.pass = cache_->pass_;
        return {e.summary, &e.row};
    }

private:
    static constexpr std::size_t kFewChanged = 8;
    // Empty in the common case where the store has not moved on since the last pass.
    bool changed(const std::string& chat_jid) const {
        if (changed_.empty()) return false;
        if (changed_.size() > kFewChanged) return changed_set_.count(chat_jid) != 0;
        return std::find(changed_.begin(), changed_.end(), chat_jid) != changed_.end();
    }
    // A chat can come here twice in one pass, first through listed and again when its row is
    // remade; the stamp keeps the count right.
    void mark_listed(ChatSummaryCache::Listed& l) {
        if (l.pass != cache_->pass_) ++listed_seen_;
        l.pass = cache_->pass_;
    }

    ChatSummaryCache* cache_;
    std::unique_lock<std::mutex> lock_;
    std::size_t seen_ = 0;         // entries used by this computation
    std::size_t listed_seen_ = 0;  // listed chats likewise
    std::vector<ChatSummaryCache::Listed*> fresh_others_;
    // A reference: the settings must outlive the pass, whose destructor still copies them.
    const ChatListSettings& settings_;
    std::uint64_t revision_ = 0;
    std::vector<std::string> changed_;
    std::unordered_set<std::string> changed_set_;
    bool settings_same_ = false;
    PageSummary local_;
};

void ChatSummaryCache::clear() {
    std::lock_guard lk(mutex_);
    entries_.clear();
}

// Counts the page summaries, not the listed rows.
std::size_t ChatSummaryCache::size() const {
    std::lock_guard lk(mutex_);
    return entries_.size();
}

std::string last_msg_preview(const ChatRecord& chat, const ChatListContext& ctx, std::time_t now) {
    // The temporary summary lives until the whole call is done, so its record pointer stays valid
    // inside preview_of.
    return preview_of(chat, chat.remote_jid(), summarize(chat), ctx, Today(now));
}

namespace {

// The usual form is sender, content, time and failure mark: with "You:" as the own prefix, a
// failed "Hello" reads "You: Hello 14:05, " and then the failure text. Without a record to show,
// the result is empty.
std::string preview_of(const ChatRecord& chat, const std::string& remote, const PageSummary& sum, const ChatListContext& ctx,
                       const Today& today) {
    if (!sum.best) return {};
    const Json& rec = *sum.best;
    const ListTexts& tx = ctx.texts;
    std::string when = time_text(sum.best_ts, today, tx.datetime_fmt);
    const std::string& type = text_ref(rec, "messageType");
    bool own = from_me(rec);
    if (type == "reactionMessage") {
        const Json& part = path(rec, {"message", "reactionMessage"});
        std::string emoji = json_str(part, "text");
        std::string label = own ? format(tx.reaction_preview_you, {{"emoji", emoji}})
                                : format(tx.reaction_preview_them, {{"name", sender_name(rec, ctx)}, {"emoji", emoji}});
        std::string out;
        // What was reacted to and the time may both be missing; skipping empty pieces avoids
        // double spaces.
        for (const std::string& piece : {label, reacted_text(chat, json_str(path(part, {"key"}), "id"), tx), when}) {
            if (piece.empty()) continue;
            if (!out.empty()) out += ' ';
            out += piece;
        }
        return out;
    }
    std::string prefix;
    if (own) {
        prefix = tx.conv_preview_you + " ";
    } else if (jid::is_group(remote)) {
        std::string name = sender_name(rec, ctx);
        if (!name.empty()) prefix = name + ": ";
    }
    // Only the content is cut to the listening limit; the sender and the time stay whole.
    std::string out = prefix + cut_to_listen(trim(content_text(chat, rec, type, ctx)), kListenLimit, tx.cut_mark);
    if (!when.empty()) out += " " + when;
    if (own && rec.is_object()) {
        // Only a boolean true marks a failure; a missing mark or any other value does not.
        const auto failed = rec.find("_send_failed");
        if (failed != rec.end() && *failed == true) out += ", " + tx.send_failed;
    }
    return out;
}

}  // namespace

std::string compose_row_text(const ChatRow& row, const ListTexts& tx, const std::string& presence_label) {
    // Name, unread count, preview, mute and presence follow in this order, each left out when it
    // has nothing to say. The kept rows are made without a presence label.
    std::string text = row.name;
    if (row.unread > 0)
        text += " " + std::to_string(row.unread) + " " + (row.unread > 1 ? tx.unread_messages : tx.unread_message);
    if (!row.preview.empty()) text += " " + row.preview;
    if (row.muted) text += ", " + tx.muted;
    if (!presence_label.empty()) text += " " + presence_label;
    return one_line(text);
}

namespace {

// The chat fields the list reads, found in one pass (null when missing).
struct ChatFields {
    const Json *unread, *remote, *last_message, *t, *archived, *archive;
};

ChatFields chat_fields(const Json& fields) {
    // Missing fields point here, so callers can read through all six pointers without a null test.
    static const Json none;
    ChatFields f{&none, &none, &none, &none, &none, &none};
    if (!fields.is_object()) return f;
    static const std::pair<std::string_view, const Json* ChatFields::*> kNames[] = {
        {"unreadCount", &ChatFields::unread}, {"remoteJid", &ChatFields::remote}, {"lastMessage", &ChatFields::last_message},
        {"t", &ChatFields::t},                {"archived", &ChatFields::archived}, {"archive", &ChatFields::archive}};
    for (const auto& [k, v] : fields.get_ref<const Json::object_t&>()) {
        for (const auto& [name, member] : kNames) {
            if (k == name) {
                // The first member of a name wins if it occurs more than once.
                if (f.*member == &none) f.*member = &v;
                break;
            }
        }
    }
    return f;
}

// The rule of truthy_field for a value already found by chat_fields.
bool truthy(const Json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_string()) return lower(v.get_ref<const std::string&>()) == "true";
    return false;
}

}  // namespace

namespace {

// Spreads each input bit over the whole result, so that sums of mixed values seldom agree by
// chance. Each step can be undone, so two different inputs never give the same output.
std::uint64_t mix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// std::hash need not give the same value in another run of the program, so these hashes are good
// only for comparisons within one run.
std::uint64_t hash_text(std::string_view text) { return mix(std::hash<std::string_view>{}(text)); }

std::uint64_t hash_field(const Json& obj, std::string_view field) {
    const Json& v = json_field(obj, field);
    // Values that are not text differ only by their type, as the names are taken from text alone.
    return v.is_string() ? hash_text(v.get_ref<const std::string&>()) : mix(static_cast<std::uint64_t>(v.type()));
}

// What another chat's row may read of this chat's fields (a member's name).
std::uint64_t name_fields_hash(const Json& fields) {
    // The factor makes the two fields unequal in weight: a value moving from one to the other
    // changes the hash.
    return mix(hash_field(fields, "name") * 31 + hash_field(fields, "pushName"));
}

// What every row's name and preview read besides their own chat: the texts, the day, the own
// identifiers, the contacts' names, the learned names and the identifier maps. Entries are
// summed, so that the order of a map does not count.
std::uint64_t shared_sources(const ChatListContext& ctx, const Today& today) {
    const ListTexts& t = ctx.texts;
    // Year and day sit in separate bit ranges; the day of the year, at most 365, stays far below
    // bit 20.
    std::uint64_t h = mix(static_cast<std::uint64_t>(today.known) << 40 ^ static_cast<std::uint64_t>(today.year) << 20 ^
                          static_cast<std::uint64_t>(today.yday));
    // Chained, so the order counts here: two texts that trade places give another hash. A change
    // of language thereby drops the kept rows.
    for (const std::string* text :
         {&t.unknown_group, &t.self_chat_name, &t.unread_messages, &t.unread_message, &t.conv_preview_you,
          &t.reaction_preview_you, &t.reaction_preview_them, &t.message_type_audio, &t.video, &t.photo, &t.document,
          &t.sticker, &t.notif_contact, &t.notif_location, &t.notif_unsupported, &t.contact_message, &t.datetime_fmt,
          &t.decimal_separator, &t.send_failed, &t.cut_mark})
        h = mix(h ^ hash_text(*text));
    h = mix(h ^ hash_text(ctx.identity.my_jid()));
    h = mix(h ^ hash_text(ctx.identity.my_lid()));
    std::uint64_t sum = 0;
    for (const auto& [jid, contact] : ctx.store.contacts) {
        std::uint64_t e = hash_text(jid);
        // A null contact still counts through its identifier.
        if (contact) e = mix(e ^ hash_field(*contact, "name")) + hash_field(*contact, "pushName");
        sum += mix(e);
    }
    h = mix(h ^ sum ^ ctx.store.contacts.size());
    // Each map is mixed in separately, so an entry moving from one map to another is noticed;
    // within an entry the factor keeps key and value apart.
    for (const JidMap* map : {&ctx.store.presence_pushname_map, &ctx.store.lid_to_phone, &ctx.store.phone_to_lid}) {
        sum = 0;
        for (const auto& [k, v] : *map) sum += mix(hash_text(k) * 31 + hash_text(v));
        h = mix(h ^ sum ^ map->size());
    }
    return h;
}

// What a preview reads of its record (its time is the summary's).
constexpr std::string_view kPreviewFields[] = {"messageType", "message", "key",          "participant",
                                               "pushName",    "contextInfo", "_send_failed"};

// Whether the row kept for a chat was made from what the chat holds now (its summary is the
// kept one).
bool kept_row_holds(const KeptRow& kept, const std::string& chat_jid, const ChatRecord& chat, const std::string& remote,
                    const PageSummary& sum) {
    if (kept.chat_jid != chat_jid || kept.remote != remote || kept.best_ts != sum.best_ts) return false;
    // The name fields are compared by value, since chat_name falls back on them.
    if (kept.name_field != json_field(chat.fields, "name") || kept.push_field != json_field(chat.fields, "pushName"))
        return false;
    // A discarded value stands for a row made without a preview record; it holds only while there
    // still is none.
    if (!sum.best) return kept.best.is_discarded();
    if (kept.best.is_discarded()) return false;
    // A record read from the page's text for the summary alone is no one else's to change.
    if (sum.best == sum.kept.get()) return true;
    // Compared by value and not by address, so a record changed in place, for example one newly
    // marked as failed, is noticed.
    for (std::size_t i = 0; i < std::size(kPreviewFields); ++i)
        if (kept.best[i] != json_field(*sum.best, kPreviewFields[i])) return false;
    return true;
}

// The record's fields a preview reads, in the order of kPreviewFields.
Json preview_fields(const Json& rec) {
    Json out = Json::array();
    // A missing field takes its place as well, or the positions would no longer match those
    // kept_row_holds compares.
    for (std::string_view name : kPreviewFields) out.push_back(json_field(rec, name));
    return out;
}

// A preview that reads nothing but its record and the shared sources (no other record of the
// chat, no member names).
bool preview_keepable(const PageSummary& sum) {
    if (!sum.best) return true;
    // A reaction quotes another record, and mentions are written with member names from elsewhere;
    // neither shows in the fields kept_row_holds compares.
    return text_ref(*sum.best, "messageType") != "reactionMessage" && !mention_list(*sum.best);
}

}  // namespace

ChatLists compute_chat_lists(const ChatMap& chats, const ChatListSettings& settings, const ChatListContext& ctx) {
    using Entry = ListedRow;
    // Filled in the order of the chats; deferred rows are later replaced at their place, so
    // nothing may be removed before that is done.
    std::vector<Entry> entries;
    entries.reserve(chats.size());
    const Today today(settings.now);
    // The hash of the shared sources runs over all contacts and maps, so it is left out when there
    // is no cache to compare it with.
    SummaryPass summaries(ctx.summaries, ctx.summaries ? shared_sources(ctx, today) : 0, ctx.store, settings);
    // The chat's row made again (none: not listed).
    auto make = [&](const std::string& chat_jid, const ChatPtr& chat, std::uint64_t names) -> std::optional<Entry> {
        const ChatFields f = chat_fields(chat->fields);
        std::int64_t unread = 0;
        // An unread count that is no number counts as 0.
        if (auto u = timestamp_of(*f.unread)) unread = *u;
        std::string remote = json_str(*f.remote);
        bool pinned = settings.pinned.count(remote) != 0;
        bool has_last = !f.last_message->is_null();
        // A chat with no records, no last message, nothing unread and no pin is not shown. That
        // outcome is kept too, with false for reading others, so a deferred row always has an
        // entry.
        if (chat->record_count() == 0 && !has_last && unread == 0 && !pinned) {
            summaries.keep_listed(chat_jid, chat, remote, std::nullopt, names, false);
            return std::nullopt;
        }

        auto [sum, kept] = summaries.of(*chat);
        Entry e;
        e.row.chat = chat;
        e.row.jid = std::move(remote);
        e.row.unread = unread;
        e.row.is_group = jid::is_group(chat_jid);
        // The setting may name the chat by its key or by its remoteJid.
        e.row.muted = settings.muted.count(e.row.jid) != 0 || settings.muted.count(chat_jid) != 0;
        // Three steps: the chat has a slot, the slot is filled, and its row matches what the chat
        // holds now.
        if (kept && *kept && kept_row_holds(**kept, chat_jid, *chat, e.row.jid, sum)) {
            KeptRow& k = **kept;
            e.row.name = k.name;
            e.row.preview = k.preview;
            // The unread count and the mute appear only in the row text, so name and preview can
            // stay while the text is put together again.
            if (k.unread != unread || k.muted != e.row.muted) {
                k.unread = unread;
                k.muted = e.row.muted;
                k.text = compose_row_text(e.row, ctx.texts);
            }
            e.row.text = k.text;
            e.key = k.key;
        } else {
            e.row.name = chat_name(chat_jid, e.row.jid, *chat, sum, ctx);
            e.row.preview = preview_of(*chat, e.row.jid, sum, ctx, today);
            e.row.text = compose_row_text(e.row, ctx.texts);
            // The key is kept with the row, so sorting does not lower the names again on every
            // comparison.
            e.key = lower(e.row.name);
            if (kept && preview_keepable(sum)) {
                KeptRow& k = kept->emplace();
                k.chat_jid = chat_jid;
                k.remote = e.row.jid;
                k.name_field = json_field(chat->fields, "name");
                k.push_field = json_field(chat->fields, "pushName");
                // Left unset without a preview record, which kept_row_holds reads as a discarded
                // value.
                if (sum.best) k.best = preview_fields(*sum.best);
                k.best_ts = sum.best_ts;
                k.name = e.row.name;
                k.preview = e.row.preview;
                k.unread = unread;
                k.muted = e.row.muted;
                k.text = e.row.text;
                k.key = e.key;
            } else if (kept) {
                // This row depends on more than kept_row_holds can check, so an older row in the
                // slot must not remain.
                kept->reset();
            }
        }
        e.pinned = pinned;
        // The later of the chat's own time and its newest record; a missing or unreadable time
        // counts as 0.
        e.activity = std::max(timestamp_of(*f.t).value_or(0), sum.activity);
        // The user's setting or either spelling of the chat's field is enough.
        e.archived = settings.archived.count(chat_jid) || truthy(*f.archived) || truthy(*f.archive);
        summaries.keep_listed(chat_jid, chat, e.row.jid, e, names, !preview_keepable(sum));
        return e;
    };
    // What every chat's name fields read, as a whole.
    std::uint64_t names_sum = 0;
    // Kept rows that read other chats' names: their places, checked once every name is read.
    struct Deferred {
        // The index in entries; the pointers below lead into the chats map, which does not change
        // during the computation.
        std::size_t at;
        const std::string* jid;
        const ChatPtr* chat;
        std::uint64_t names, others;
    };
    std::vector<Deferred> deferred;
    for (const auto& [chat_jid, chat] : chats) {
        // Deleted chats do not count in the names sum either, so deleting one makes the rows that
        // read other chats' names be checked anew.
        if (!chat || settings.deleted.count(chat_jid)) continue;
        if (const auto* l = summaries.listed(chat_jid, chat)) {
            // A sum, so the order in which the chats are visited does not matter.
            names_sum += l->names;
            // Noted before the push, so the size is the index the row is about to get.
            if (l->reads_others) deferred.push_back({entries.size(), &chat_jid, &chat, l->names, l->others});
            if (l->entry) entries.push_back(*l->entry);
            continue;
        }
        // Without a cache nothing compares the sum, so the hashing is spared.
        const std::uint64_t names = ctx.summaries ? name_fields_hash(chat->fields) : 0;
        names_sum += names;
        if (std::optional<Entry> e = make(chat_jid, chat, names)) entries.push_back(std::move(*e));
    }
    // Made again when a chat's names changed since.
    std::vector<bool> gone(entries.size(), false);
    for (const Deferred& d : deferred) {
        // The same sum means that the other chats' names are as they were when this row was made.
        // Otherwise it is remade in place, which also notes it again for made_from.
        if (d.others == names_sum) continue;
        if (std::optional<Entry> e = make(*d.jid, *d.chat, d.names)) entries[d.at] = std::move(*e);
        else gone[d.at] = true;
    }
    // Comes after the second round, so that the rows remade there receive the new sum too.
    summaries.made_from(names_sum);
    // Rows that fell away are removed only now, as removing them earlier would have shifted the
    // places of the deferred ones.
    if (std::find(gone.begin(), gone.end(), true) != gone.end()) {
        std::vector<Entry> kept;
        kept.reserve(entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i)
            if (!gone[i]) kept.push_back(std::move(entries[i]));
        entries = std::move(kept);
    }
    // Indexes are sorted instead of the entries, whose texts then need not be moved about.
    std::vector<std::size_t> order(entries.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const Entry& x = entries[a];
        const Entry& y = entries[b];
        // Pinned chats come first, then the latest activity, then the name: a pinned chat with
        // activity 5 stands before an unpinned one with 9. Full ties keep the order of the chats
        // map.
        if (x.pinned != y.pinned) return x.pinned;
        if (x.activity != y.activity) return x.activity > y.activity;
        return x.key < y.key;
    });
    ChatLists out;
    // Counted beforehand, so both lists get their exact size at once.
    std::size_t archived = std::count_if(entries.begin(), entries.end(), [](const Entry& e) { return e.archived; });
    out.archived.reserve(archived);
    out.main.reserve(entries.size() - archived);
    // Each index occurs once in order, so no row is moved from twice; both lists keep the sorted
    // order.
    for (std::size_t i : order) (entries[i].archived ? out.archived : out.main).push_back(std::move(entries[i].row));
    return out;
}

ChatLists ChatListModel::compute_chat_lists() {
    // Settings, texts and the identifier map are prepared before the store lock is taken; the
    // lists are then computed and numbered under it.
    ChatListSettings settings = ChatListSettings::read(settings_);
    ChatListContext ctx{store_, identity_, names_, ListTexts::load(translate_), &summaries_};
    identity_.build_lid_to_phone_cache();
    auto lk = store_.lock();
    // The qualified name is needed, because the member function of the same name hides the free
    // one.
    ChatLists lists = lumorel::compute_chat_lists(store_.chats(), settings, ctx);
    // Numbered while the lock is still held, so no other computation can slip in between the
    // result and its number.
    lists.seq = seq_.next();
    return lists;
}

}  // namespace lumorel
