/*
 * Turns presence and group data into the short note of the open chat. refine_header_note queries
 * the source when the note is refined, while live_presence_note works from an entry handed to it
 * and makes no request. Both word a last-seen time through fmt_last_seen and fall back to the
 * plain name when that gives an empty text. shown_header_note is a separate display step that
 * leaves the note's content alone and only puts a label before a phone number.
 */
#include "present/header_note.hpp"

#include "chat/chat_identity.hpp"
#include "core/i18n.hpp"
#include "core/phone.hpp"
#include "store/jid.hpp"

namespace lumorel {

namespace {

bool is_online(const std::string& state) {
    return state == "available" || state == "composing" || state == "recording";
}

std::string strftime_text(const char* pattern, const std::tm& when) {
    if (!*pattern) return {};
    char buf[256];
    // strftime returns 0 when the text does not fit in the buffer and leaves its contents
    // unspecified, so the string is built from the returned length and comes out empty in that
    // case.
    std::size_t n = std::strftime(buf, sizeof buf, pattern, &when);
    return std::string(buf, n);
}

bool same_day(const std::tm& a, const std::tm& b) {
    return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday;
}

}  // namespace

std::string fmt_last_seen(const Json& ts, const NoteTexts& t, std::time_t now) {
    try {
        auto seconds = json_integer(ts);
        if (!seconds || *seconds <= 0) return {};
        const std::time_t at = static_cast<std::time_t>(*seconds);
        std::tm when{}, today{};
        if (!localtime_r(&at, &when) || !localtime_r(&now, &today)) return {};
        // Yesterday is found by calendar day, not by subtracting 24 hours. On 1 March the day
        // becomes 0, which mktime turns into the last day of February. At 00:10 a time of 23:50,
        // only 20 minutes old, therefore reads as yesterday.
        std::tm yesterday = today;
        yesterday.tm_mday -= 1;
        // A negative value makes mktime work out daylight saving for that day instead of reusing
        // today's setting.
        yesterday.tm_isdst = -1;
        std::time_t before = std::mktime(&yesterday);
        if (before == static_cast<std::time_t>(-1) || !localtime_r(&before, &yesterday)) return {};
        const std::string time = strftime_text("%H:%M", when);
        if (same_day(when, today)) return format(t("last_seen_today"), {{"time", time}});
        if (same_day(when, yesterday)) return format(t("last_seen_yesterday"), {{"time", time}});
        // Reached by older days and also by times on a future day, since only today and yesterday
        // are matched above.
        const std::string date = strftime_text(t("date_fmt").c_str(), when);
        return format(t("last_seen_date"), {{"date", date}, {"time", time}});
    } catch (...) {
        return {};
    }
}

std::string shown_header_note(const std::string& chat_jid, const std::string& note, const NoteTexts& t) {
    if (!jid::is_group(chat_jid) && is_phone_like(note)) return t("phone_label") + ": " + note;
    return note;
}

std::string live_presence_note(const std::string& name, const std::optional<PresenceEntry>& entry,
                               const NoteTexts& t, std::time_t now) {
    if (!entry) return name;
    if (is_online(entry->last_known_presence)) return t("online_status");
    // The time counts only with the state "unavailable"; any other state that is not online gives
    // the name.
    if (entry->last_known_presence == "unavailable" && json_truthy(entry->last_seen)) {
        std::string seen = fmt_last_seen(entry->last_seen, t, now);
        if (!seen.empty()) return seen;
    }
    return name;
}

std::string refine_header_note(const std::string& chat_jid, const std::string& name, HeaderNoteSource& source,
                               const NoteTexts& t, std::time_t now) {
    source.subscribe_presence(chat_jid);
    try {
        if (jid::is_group(chat_jid)) {
            const Json info = source.group_info(chat_jid);
            std::int64_t size = 0;
            // A size that is missing or 0 gives way to the length of the participant list, so size
            // 0 with three participants shows 3. With neither, the count stays 0.
            if (auto n = json_integer(json_field(info, "size")); n && *n != 0) size = *n;
            else if (const Json& list = json_field(info, "participants"); list.is_array())
                size = static_cast<std::int64_t>(list.size());
            return name + ", " + format(t("group_size"), {{"count", std::to_string(size)}});
        }
        std::string person = ChatIdentity::normalize_jid(chat_jid);
        if (jid::is_lid(person)) {
            // The profile is requested only while the alias has no phone, and the map is read
            // again afterwards because the request may have filled it. If it is still unmapped,
            // presence is looked up under the alias itself.
            if (!source.mapped_phone(person)) source.contact_profile(person);
            if (auto phone = source.mapped_phone(person)) person = *phone;
        }
        const std::optional<PresenceEntry> entry = source.presence(person);
        if (!entry) return name;
        if (is_online(entry->last_known_presence)) return t("online_status");
        // Unlike live_presence_note, this accepts a last-seen time with any state that is not
        // online.
        if (json_truthy(entry->last_seen)) {
            std::string seen = fmt_last_seen(entry->last_seen, t, now);
            if (!seen.empty()) return seen;
        }
    } catch (...) {
    }
    return name;
}

}  // namespace lumorel
