/*
 * Builds the text lines and participant rows that describe a person or a group from server
 * replies, and answers related questions about members, held media and contact names. Missing or
 * oddly typed values mostly lead to a fallback or an omitted line. Group members may be listed by
 * alias instead of phone, so the participant functions share helpers that read the identifier and
 * map it through the caller's `phone_of`. Nothing is kept between calls; creation dates pass
 * through a strict time parser before they are formatted in local time.
 */
#include "present/conversation_data_model.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>

#include "core/i18n.hpp"
#include "core/phone.hpp"
#include "core/text.hpp"
#include "present/message_rows.hpp"
#include "store/jid.hpp"

namespace lumorel {

namespace {

// A value the server may send as a number or a text, as text.
std::string scalar_text(const Json& v) {
    // Fractions are cut off, so 12.9 gives "12". Booleans, null, arrays and objects give "", which
    // the caller treats as no value.
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
    if (v.is_number()) return std::to_string(static_cast<std::int64_t>(v.get<double>()));
    return {};
}

std::string labelled(const Texts& texts, std::string_view key, const std::string& value) {
    return texts.t(key) + ": " + value;
}

bool all_digits(std::string_view s) {
    // The empty text is refused explicitly, since std::all_of is true for an empty range.
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// A participant's identifier: a text, or an object with "_serialized".
std::string participant_id(const Json& p) {
    const Json& id = json_field(p, "id");
    return id.is_string() ? id.get<std::string>() : json_str(id, "_serialized");
}

// The phone a participant's alias maps to, else the identifier given.
std::string participant_phone_jid(const std::string& id, const PhoneOfAlias& phone_of) {
    // An alias without a mapping, or mapped to an empty text, comes back unchanged, so callers
    // must still be ready for an alias.
    if (jid::is_lid(id))
        if (auto phone = phone_of(id); phone && !phone->empty()) return *phone;
    return id;
}

}  // namespace

std::vector<std::string> person_lines(const Json& reply, const std::string& display_name, const std::string& jid,
                                      const std::string& presence, const Texts& texts) {
    // A reply with an empty `response` (the server found nobody) has no profile; its own
    // members are no profile either.
    static const Json kNone = Json::object();
    const Json& response = json_field(reply, "response");
    // Three cases: an object in `response` is the profile; a `response` of another type means no
    // profile; a reply without that member is itself the profile. The empty object is static
    // because `profile` is a reference to it.
    const Json& profile = response.is_object() ? response : reply.is_object() && reply.contains("response") ? kNone : reply;
    std::vector<std::string> lines;
    const std::string name = trim(json_str(profile, "name"));
    lines.push_back(labelled(texts, "conversations", name.empty() ? display_name : name));
    // An alias is not a phone number, so no phone line is made from it.
    if (!jid::is_lid(jid))
        if (const std::string number = format_number(jid); !number.empty())
            lines.push_back(labelled(texts, "phone_label", number));
    // The status can arrive as a number: 42 is shown as "42".
    if (const std::string about = trim(scalar_text(json_field(profile, "status"))); !about.empty())
        lines.push_back(labelled(texts, "about_label", about));
    if (!presence.empty()) lines.push_back(presence);
    return lines;
}

std::string presence_line(const std::string& last_known_presence, const Json& last_seen, const Texts& texts,
                          const std::function<std::string(const Json&)>& format_last_seen) {
    // Typing and recording count as being online. An unavailable contact gets a line only with a
    // last-seen value and a formatter; any other state gives "", and person_lines then adds no
    // line.
    if (last_known_presence == "available" || last_known_presence == "composing" || last_known_presence == "recording")
        return texts.t("online_status");
    if (last_known_presence == "unavailable" && !last_seen.is_null() && format_last_seen)
        return format_last_seen(last_seen);
    return {};
}

// Reads a date with an optional time and zone from left to right, `at` marking the next unread
// character. "2024-05-01T12:30+02:00" gives an offset of 7200 seconds and so the moment 10:30
// universal time. A date alone means midnight. Any field out of range or text left over gives
// nullopt.
std::optional<std::int64_t> parse_iso_time(std::string_view text) {
    std::size_t at = 0;
    // `n` digits as a number, or -1.
    auto digits = [&](std::size_t n) -> int {
        // On failure `at` stays where it was; it moves only after all `n` digits were read.
        if (at + n > text.size()) return -1;
        int v = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const char c = text[at + i];
            if (c < '0' || c > '9') return -1;
            v = v * 10 + (c - '0');
        }
        at += n;
        return v;
    };
    // Consumes `c` only if it is next, so a failed attempt can be followed by a test for another
    // character.
    auto take = [&](char c) {
        if (at >= text.size() || text[at] != c) return false;
        ++at;
        return true;
    };
    std::tm tm{};
    const int year = digits(4);
    if (year < 0 || !take('-')) return std::nullopt;
    const int month = digits(2);
    if (month < 1 || month > 12 || !take('-')) return std::nullopt;
    const int day = digits(2);
    static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // The table allows 29 days in February and the leap test refuses the 29th in other years: 2000
    // has it, 1900 does not.
    if (day < 1 || day > kDays[month - 1] || (month == 2 && day == 29 && !leap)) return std::nullopt;
    int hour = 0, minute = 0, second = 0;
    if (take('T') || take('t') || take(' ')) {
        hour = digits(2);
        if (hour < 0 || hour > 23 || !take(':')) return std::nullopt;
        minute = digits(2);
        if (minute < 0 || minute > 59) return std::nullopt;
        if (take(':')) {
            second = digits(2);
            // 60 is accepted for a leap second; timegm carries it into the next minute.
            if (second < 0 || second > 60) return std::nullopt;
            if (take('.') || take(',')) {
                const std::size_t from = at;
                while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
                // The fraction is checked for at least one digit and then dropped, as the result
                // is in whole seconds.
                if (at == from) return std::nullopt;
            }
        }
    }
    // Without a zone the time is taken as universal time, as the server writes it.
    std::int64_t offset = 0;
    if (take('Z') || take('z')) {
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        const int sign = text[at] == '-' ? -1 : 1;
        ++at;
        const int oh = digits(2);
        if (oh < 0 || oh > 23) return std::nullopt;
        // The colon is optional and so are the minutes: "+02", "+0230" and "+02:30" are all
        // accepted.
        take(':');
        const int om = at < text.size() ? digits(2) : 0;
        if (om < 0 || om > 59) return std::nullopt;
        offset = sign * (oh * 3600 + om * 60);
    }
    if (at != text.size()) return std::nullopt;
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // A zone ahead of universal time has a positive offset, so it is subtracted. timegm reads the
    // fields as universal time, independent of the machine's zone.
    return static_cast<std::int64_t>(timegm(&tm)) - offset;
}

std::string format_creation_time(const Json& iso, const std::string& pattern) {
    if (!iso.is_string() || pattern.empty()) return {};
    const std::optional<std::int64_t> seconds = parse_iso_time(trim(iso.get<std::string>()));
    if (!seconds) return {};
    const std::time_t when = static_cast<std::time_t>(*seconds);
    std::tm local{};
    if (!localtime_r(&when, &local)) return {};
    char buf[256];
    // strftime returns 0 when the result does not fit the buffer, which gives an empty text, and
    // the caller then leaves the line out.
    const std::size_t n = std::strftime(buf, sizeof buf, pattern.c_str(), &local);
    return std::string(buf, n);
}

std::vector<std::string> group_overview_lines(const Json& group, const std::string& display_name, const Texts& texts) {
    std::vector<std::string> lines;
    std::string subject = trim(json_str(group, "subject"));
    // "name" is used only when "subject" is missing or blank; the caller's display name comes
    // last.
    if (subject.empty()) subject = trim(json_str(group, "name"));
    lines.push_back(labelled(texts, "conversations", subject.empty() ? display_name : subject));
    if (const std::string desc = trim(json_str(group, "description")); !desc.empty())
        lines.push_back(labelled(texts, "about_label", desc));
    if (const std::string created = format_creation_time(json_field(group, "createdAt"), texts.t("datetime_fmt"));
        !created.empty())
        lines.push_back(format(texts.t("created_at"), {{"date", created}}));
    const Json& participants = json_field(group, "participants");
    // The size line is always added, with 0 when the reply has no participant array.
    const std::size_t size = participants.is_array() ? participants.size() : 0;
    lines.push_back(format(texts.t("group_size"), {{"count", std::to_string(size)}}));
    return lines;
}

// Makes one row for each participant that is an object. The name is looked up by the identifier as
// listed, while the phone and the row's `jid` use the mapped phone when there is one.
std::vector<ParticipantRow> participant_rows(const Json& group, const PhoneOfAlias& phone_of,
                                             const std::function<std::string(const std::string&)>& resolve_name) {
    std::vector<ParticipantRow> rows;
    const Json& participants = json_field(group, "participants");
    if (!participants.is_array()) return rows;
    for (const Json& p : participants) {
        if (!p.is_object()) continue;
        const std::string id = participant_id(p);
        ParticipantRow row;
        const std::string phone_jid = participant_phone_jid(id, phone_of);
        // An alias that could not be mapped shows its local part instead of a formatted number.
        row.phone = jid::is_lid(phone_jid) ? jid::local_part(phone_jid) : format_number(phone_jid);
        row.name = resolve_name ? resolve_name(id) : std::string();
        std::string bare = row.name;
        std::erase_if(bare, [](char c) { return c == '+' || c == '-' || c == ' '; });
        // A "name" that is only a number is replaced by the formatted phone, so both fields agree:
        // "+55 11 5555-0000" without plus, hyphen and blanks is all digits.
        if (row.name.empty() || row.name == row.phone || all_digits(row.name) || all_digits(bare)) row.name = row.phone;
        row.admin = json_truthy(json_field(p, "isAdmin"));
        row.jid = phone_jid;
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<std::string> unmapped_participant_aliases(const Json& group, const PhoneOfAlias& phone_of) {
    std::vector<std::string> out;
    const Json& participants = json_field(group, "participants");
    if (!participants.is_array()) return out;
    for (const Json& p : participants) {
        const std::string id = participant_id(p);
        // Each alias is reported once, in the order of the list. The linear search makes this
        // quadratic in the number of unmapped aliases.
        if (jid::is_lid(id) && !phone_of(id) && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
    }
    return out;
}

bool can_add_members(const Json& group, const std::string& my_jid, const PhoneOfAlias& phone_of) {
    // An unknown own identifier counts as allowed here, although user_is_admin answers false for
    // it.
    return my_jid.empty() || user_is_admin(group, my_jid, phone_of);
}

bool user_is_admin(const Json& group, const std::string& my_jid, const PhoneOfAlias& phone_of) {
    if (my_jid.empty()) return false;
    const Json& participants = json_field(group, "participants");
    if (!participants.is_array()) return false;
    const std::string my_user = jid::user(my_jid);
    for (const Json& p : participants) {
        if (!json_truthy(json_field(p, "isAdmin"))) continue;
        const std::string id = participant_id(p);
        // Comparing the user parts also matches identifiers of the same user that differ
        // elsewhere.
        if (id == my_jid || jid::user(id) == my_user) return true;
        // A group that lists its members by alias.
        if (jid::is_lid(id) && phone_of)
            if (auto phone = phone_of(id); phone && !phone->empty() && jid::user(*phone) == my_user) return true;
    }
    return false;
}

std::optional<std::string> participant_chat_to_open(const std::string& jid) {
    // Groups and aliases that were not mapped to a phone cannot be opened as a participant's chat.
    if (jid.empty() || jid::is_group(jid) || jid::is_lid(jid)) return std::nullopt;
    return jid;
}

std::size_t held_media_count(const std::vector<RecordPtr>& records,
                             const std::function<bool(const Json& record)>& file_held) {
    std::size_t n = 0;
    for (const RecordPtr& r : records) {
        if (!r) continue;
        const std::string type = json_str(*r, "messageType");
        // Only these four types count; voice messages and other audio are left out even when their
        // file is held.
        if (type != "imageMessage" && type != "videoMessage" && type != "stickerMessage" && type != "documentMessage")
            continue;
        if (file_held(*r)) ++n;
    }
    return n;
}

// The first word becomes the first part and the rest the second: "Ana Maria Silva" gives "Ana" and
// "Maria Silva". A single word leaves the second part empty, and a blank name leaves both empty.
std::pair<std::string, std::string> split_contact_name(const std::string& name) {
    const std::string s = trim(name);
    std::size_t cut = 0;
    while (cut < s.size() && !std::isspace(static_cast<unsigned char>(s[cut]))) ++cut;
    std::size_t rest = cut;
    while (rest < s.size() && std::isspace(static_cast<unsigned char>(s[rest]))) ++rest;
    return {s.substr(0, cut), s.substr(rest)};
}

std::string contact_phone_prefill(const std::string& jid, const PhoneOfAlias& phone_of) {
    if (jid::is_group(jid)) return {};
    if (jid::is_lid(jid)) {
        const auto phone = phone_of(jid);
        // The mapping's result must itself be a phone identifier; otherwise the field starts empty
        // rather than with an alias's digits.
        return phone && !phone->empty() && !jid::is_lid(*phone) ? format_number(*phone) : std::string();
    }
    return format_number(jid);
}

}  // namespace lumorel
