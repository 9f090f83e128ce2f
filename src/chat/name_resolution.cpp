/*
 * Finds a text to show for a chat or person by trying sources from most to least trusted: saved
 * contacts, names learned from presence, push names in messages, and last a formatted number. The
 * same person may be known by a phone identifier, its "@c.us" form or an alias, so a lookup that
 * fails under one form is repeated under the others through the two maps between phones and
 * aliases. The public methods differ in which names they accept and in what they fall back to.
 * They call each other while holding the store lock, so that lock has to be one the same thread
 * can take again.
 */
#include "chat/name_resolution.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include "core/phone.hpp"
#include "store/jid.hpp"

namespace lumorel {

namespace {

// Works byte by byte; the unsigned char parameter matters because std::tolower is undefined for
// negative values, which bytes of accented UTF-8 text can be.
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Trimmed text when non-empty and not digits only (phone-like texts pass).
std::optional<std::string> plain_name(const Json& record, const char* field) {
    std::string v = trim(json_str(record, field));
    if (v.empty() || is_digits_only(v)) return std::nullopt;
    return v;
}

// Falls through to `pushName` when `name` is missing, blank or digits only, not just when it is
// absent.
std::optional<std::string> first_plain_name(const Json& record) {
    if (auto n = plain_name(record, "name")) return n;
    return plain_name(record, "pushName");
}

}  // namespace

// The first two are looked for anywhere in the text, the others must be all of it: "Unnamed 2" is
// a placeholder, "Unknown Artist" is not.
bool is_placeholder_name(std::string_view name) {
    std::string l = lower(trim(name));
    return l.find("sem nome") != std::string::npos || l.find("unnamed") != std::string::npos || l == "no name" ||
           l == "unknown" || l == "desconhecido";
}

bool is_digits_only(std::string_view text) {
    // The empty check is needed since std::all_of is true for an empty range.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

std::optional<std::string> usable_contact_name(const Json& contact) {
    for (const char* field : {"name", "pushName"}) {
        const Json& v = json_field(contact, field);
        // The type is checked first because get_ref throws on a value that is not a string.
        if (!v.is_string() || v.get_ref<const std::string&>().empty()) continue;
        std::string t = trim(v.get_ref<const std::string&>());
        if (t.empty() || is_digits_only(t) || is_phone_like(t) || is_placeholder_name(t)) continue;
        return t;
    }
    return std::nullopt;
}

// Turns 5511912345678 (13 digits, a 9 at index 4) into 551112345678, and that one back by putting
// a 9 after the first four digits. A 13-digit number with another digit at index 4 has no other
// form, nor has one that does not start with 55. The suffix is cut off for the test and put back
// on the result.
std::optional<std::string> brazilian_alternative(const std::string& phone_jid) {
    if (!jid::is_phone(phone_jid)) return std::nullopt;
    const std::size_t n = phone_jid.size() - jid::kPhone.size();
    if (n != 12 && n != 13) return std::nullopt;
    std::string digits = phone_jid.substr(0, n);
    if (!is_digits_only(digits) || digits.rfind("55", 0) != 0) return std::nullopt;
    if (digits.size() == 13 && digits[4] == '9') return digits.substr(0, 4) + digits.substr(5) + std::string(jid::kPhone);
    if (digits.size() == 12) return digits.substr(0, 4) + "9" + digits.substr(4) + std::string(jid::kPhone);
    return std::nullopt;
}

RecordPtr NameResolver::tolerant_contact(const std::string& j) const {
    if (j.empty()) return nullptr;
    auto lk = store_.lock();
    // The exact identifier wins over the other form. An entry holding a null pointer counts as
    // missing, so the other form is still tried.
    if (const RecordPtr* c = store_.contacts.find(j); c && *c) return *c;
    if (auto other = brazilian_alternative(j)) {
        if (const RecordPtr* c = store_.contacts.find(*other); c && *c) return *c;
    }
    return nullptr;
}

std::optional<std::string> NameResolver::contact_name(const std::string& j) const {
    if (j.empty()) return std::nullopt;
    auto lk = store_.lock();
    // Contacts are looked up without the device part, so an identifier with a colon is stripped of
    // it first.
    RecordPtr c = j.find(':') == std::string::npos ? tolerant_contact(j) : tolerant_contact(jid::strip_device(j));
    if (!c) return std::nullopt;
    return usable_contact_name(*c);
}

std::optional<std::string> NameResolver::learned_name(const std::string& j) const {
    if (j.empty()) return std::nullopt;
    auto lk = store_.lock();
    auto it = store_.presence_pushname_map.find(j);
    if (it == store_.presence_pushname_map.end()) return std::nullopt;
    std::string v = trim(it->second);
    // The map's texts are filtered again on reading, so a number stored there is never shown as a
    // name. The lookup is exact: unlike contacts, the other Brazilian form is not tried.
    if (v.empty() || is_digits_only(v) || is_phone_like(v)) return std::nullopt;
    return v;
}

std::optional<std::string> NameResolver::mapped_phone(const std::string& lid) const {
    auto lk = store_.lock();
    auto it = store_.lid_to_phone.find(lid);
    // An empty mapping counts as none, so callers never get an empty identifier to look up.
    if (it == store_.lid_to_phone.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

std::optional<std::string> NameResolver::mapped_lid(const std::string& phone) const {
    auto lk = store_.lock();
    auto it = store_.phone_to_lid.find(phone);
    if (it == store_.phone_to_lid.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

std::optional<std::string> NameResolver::resolve_contact_name(const std::string& remote_jid) const {
    ChatRecord stub;
    stub.fields["remoteJid"] = remote_jid;
    return resolve_contact_name(stub);
}

std::optional<std::string> NameResolver::resolve_contact_name(const ChatRecord& chat) const {
    auto lk = store_.lock();
    const std::string j = chat.remote_jid();
    if (j.empty() || jid::is_group(j)) return std::nullopt;
    std::optional<std::string> r;
    if (jid::is_phone(j)) {
        // Each branch assigns `r` inside its conditions and stops at the first hit, so the order
        // of the terms is the order of preference: contacts under every form come before any
        // learned name.
        if ((r = contact_name(j)) || (r = contact_name(jid::to_c_us(j)))) return r;
        if (auto lid = mapped_lid(jid::strip_device(j)); lid && (r = contact_name(*lid))) return r;
        if ((r = learned_name(j))) return r;
    } else if (jid::is_c_us(j)) {
        std::string phone = jid::to_phone(j);
        if ((r = contact_name(j)) || (r = contact_name(phone))) return r;
        if (auto lid = mapped_lid(jid::strip_device(phone)); lid && (r = contact_name(*lid))) return r;
        if ((r = learned_name(j)) || (r = learned_name(phone))) return r;
    } else if (jid::is_lid(j)) {
        std::optional<std::string> phone = mapped_phone(j);
        // An alias missing from the map may still have its phone in the chat's own messages.
        if (!phone) phone = identity_.find_alt_jid_from_messages(chat);
        if ((r = contact_name(j))) return r;
        if (phone && ((r = contact_name(*phone)) || (r = contact_name(jid::to_c_us(*phone))))) return r;
        if ((r = learned_name(j))) return r;
        if (phone && (r = learned_name(*phone))) return r;
    } else {
        if ((r = contact_name(j))) return r;
    }
    // Last resort, after every branch that found nothing: the name stored on the chat itself, held
    // to the same tests as a contact's name.
    std::string own = trim(chat.str("name"));
    if (!own.empty() && !is_digits_only(own) && !is_phone_like(own) && !is_placeholder_name(own)) return own;
    return std::nullopt;
}

std::optional<std::string> NameResolver::find_name_through_messages(const ChatRecord& chat) const {
    auto lk = store_.lock();
    if (jid::is_group(chat.remote_jid())) return std::nullopt;
    std::optional<std::string> found;
    chat.scan_records([&](const Json& rec) {
        const Json& from_me = json_field(json_field(rec, "key"), "fromMe");
        // A message whose `fromMe` is missing or not a boolean is taken as the other party's.
        // Returning true ends the scan, so the first accepted name wins.
        if (from_me.is_boolean() && from_me.get<bool>()) return false;
        std::string push = json_str(rec, "pushName");
        if (!push.empty() && !is_phone_like(push)) found = std::move(push);
        return found.has_value();
    });
    return found;
}

std::optional<std::string> NameResolver::find_jid_through_messages(const ChatRecord& chat) const {
    auto lk = store_.lock();
    std::optional<std::string> found;
    chat.scan_records([&](const Json& rec) {
        const Json& key = json_field(rec, "key");
        const Json& from_me = json_field(key, "fromMe");
        if (from_me.is_boolean() && from_me.get<bool>()) return false;
        std::string alt = json_str(key, "remoteJidAlt");
        std::string remote = json_str(key, "remoteJid");
        // A phone in `remoteJidAlt` is preferred within a record. The plain `remoteJid` serves
        // only when it is neither an alias nor a group, as those hold no number to show.
        if (jid::is_phone(alt)) found = format_number(alt);
        else if (!remote.empty() && !jid::is_lid(remote) && !jid::is_group(remote)) found = format_number(remote);
        return found.has_value();
    });
    return found;
}

std::string NameResolver::conversation_display_name(const ChatRecord& chat) const {
    // The chat's fields are read under the store lock, as everywhere.
    auto lk = store_.lock();
    if (auto n = resolve_contact_name(chat); n && !n->empty()) return *n;
    if (auto n = find_name_through_messages(chat); n && !n->empty()) return *n;
    // Reached when the stricter searches failed, so the chat's own names are taken here as they
    // stand, even if they look like a number.
    if (auto n = chat.str("name"); !n.empty()) return n;
    if (auto n = chat.str("pushName"); !n.empty()) return n;
    if (auto n = find_jid_through_messages(chat); n && !n->empty()) return *n;
    std::string jid = chat.remote_jid();
    // A mapped alias is shown as its phone number; without a mapping the alias itself is
    // formatted.
    if (jid::is_lid(jid))
        if (auto phone = mapped_phone(jid)) jid = *phone;
    return format_number(jid);
}

// The identifier as given comes first, so callers that go through the list in order prefer it.
// `phone` is set only for a mapped alias and otherwise keeps the caller's value.
std::vector<std::string> NameResolver::name_candidates(const std::string& j, std::optional<std::string>& phone) const {
    auto lk = store_.lock();
    std::vector<std::string> candidates{j};
    if (jid::is_phone(j)) {
        candidates.push_back(jid::to_c_us(j));
        if (auto lid = mapped_lid(j)) candidates.push_back(*lid);
    } else if (jid::is_c_us(j)) {
        candidates.push_back(jid::to_phone(j));
    } else if (jid::is_lid(j)) {
        phone = mapped_phone(j);
        if (phone) {
            candidates.push_back(*phone);
            candidates.push_back(jid::to_c_us(*phone));
        }
    }
    return candidates;
}

std::string NameResolver::resolve_member_name(const std::string& j, const ChatRecord& group) const {
    auto lk = store_.lock();
    std::optional<std::string> phone;
    const std::vector<std::string> candidates = name_candidates(j, phone);
    // Turns a name that looks like a phone number into nothing, so the search goes on to a better
    // source instead of stopping at it.
    const auto no_number = [](std::optional<std::string> n) { return n && !is_phone_like(*n) ? n : std::nullopt; };
    // For each form the contact is tried before the chat, and both before the next form. Learned
    // names wait until every form has failed.
    for (const auto& c : candidates) {
        if (c.empty()) continue;
        if (RecordPtr contact = tolerant_contact(c)) {
            if (auto n = no_number(first_plain_name(*contact))) return *n;
        }
        if (const ChatPtr* chat = store_.chats().find(c); chat && *chat) {
            if (auto n = no_number(first_plain_name((*chat)->fields))) return *n;
        }
    }
    for (const auto& c : candidates)
        if (auto n = learned_name(c)) return *n;
    std::optional<std::string> named;
    group.scan_records([&](const Json& rec) {
        std::string author = json_str(json_field(rec, "key"), "participant");
        if (author.empty()) author = json_str(rec, "participant");
        if (author.empty()) return false;
        // Stripped and normalized to match the candidates' form. As these include the mapped phone
        // or alias, a message sent under the member's other identifier counts as theirs too.
        author = jid::normalize(jid::strip_device(author));
        if (std::find(candidates.begin(), candidates.end(), author) == candidates.end()) return false;
        // A message of the member without a usable push name leaves `named` empty and the scan
        // goes on to the next.
        named = no_number(plain_name(rec, "pushName"));
        return named.has_value();
    });
    if (named) return *named;
    // Starts over with the looser filter, so a saved name that looks like a phone number, refused
    // above, can be the answer now.
    return resolve_jid_name(j);
}

std::string NameResolver::resolve_jid_name(const std::string& j) const {
    auto lk = store_.lock();
    std::optional<std::string> phone;
    const std::vector<std::string> candidates = name_candidates(j, phone);
    for (const auto& c : candidates) {
        if (c.empty()) continue;
        if (RecordPtr contact = tolerant_contact(c)) {
            if (auto n = first_plain_name(*contact)) return *n;
        }
        if (const ChatPtr* chat = store_.chats().find(c); chat && *chat) {
            if (auto n = first_plain_name((*chat)->fields)) return *n;
        }
    }
    for (const auto& c : candidates)
        if (auto n = learned_name(c)) return *n;
    // Without any name, an alias shows its phone if mapped, and a person's identifier is formatted
    // as a number. Groups and unmapped aliases hold no phone number, so their local part is shown.
    if (jid::is_lid(j) && phone) return format_number(*phone);
    if (!jid::is_group(j) && !jid::is_lid(j)) return format_number(j);
    return jid::local_part(j);
}

std::string NameResolver::preview_sender_from_jid(const std::string& j) const {
    if (j.empty()) return {};
    auto lk = store_.lock();
    RecordPtr contact = tolerant_contact(j);
    std::optional<std::string> phone = jid::is_lid(j) ? mapped_phone(j) : std::nullopt;
    bool used_phone = false;
    // The alias's phone is tried only when there is no contact under the alias itself;
    // `used_phone` then lets the learned name of that phone be tried below as well.
    if (!contact && phone) {
        contact = tolerant_contact(*phone);
        used_phone = true;
    }
    if (contact) {
        for (const char* field : {"name", "pushName"}) {
            std::string v = trim(json_str(*contact, field));
            if (!v.empty() && !is_phone_like(v)) return v;
        }
    }
    if (auto n = learned_name(j)) return *n;
    if (used_phone)
        if (auto n = learned_name(*phone)) return *n;
    // An unmapped alias or a group gets a translated text here, where resolve_jid_name would show
    // the bare local part.
    if (jid::is_lid(j)) return phone ? format_number(*phone) : store_.owner().t("unnamed_participant");
    if (jid::is_group(j)) return store_.owner().t("unknown_group");
    return format_number(j);
}

}  // namespace lumorel
