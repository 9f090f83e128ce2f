/*
 * Builds the lists of people and groups offered for choosing, and turns chosen or typed entries
 * into phone numbers. The list builders hold the store's lock for their whole run and return
 * entries of a display name, an identifier and, where there is one, the chat. search_people then
 * filters such lists without the store. One person can be stored under a phone and under an alias
 * (lid), so several functions map between the two to avoid listing someone twice. The last
 * functions report how adding members to a group went.
 */
#include "present/people_model.hpp"

#include <algorithm>
#include <unordered_set>

#include "chat/name_resolution.hpp"
#include "core/i18n.hpp"
#include "core/json_text.hpp"
#include "core/phone.hpp"
#include "core/text.hpp"
#include "present/mention_model.hpp"
#include "present/message_list.hpp"
#include "present/message_rows.hpp"
#include "store/chat_store.hpp"
#include "store/jid.hpp"

namespace lumorel {

// Keeps just the digits 0 to 9 in their order, so "+1 (23) 4-5" gives "12345". Text without digits
// gives an empty string.
std::string phone_digits(std::string_view text) {
    std::string out;
    for (char c : ascii_digits(text))
        if (c >= '0' && c <= '9') out.push_back(c);
    return out;
}

bool has_letters(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = next_utf8_code_point(text, i);
        // is_letter_or_digit accepts digits too, so decimal digits are ruled out first. The loop
        // has no step of its own: next_utf8_code_point moves `i` forward.
        if (decimal_digit_value(c) < 0 && is_letter_or_digit(c)) return true;
    }
    return false;
}

std::string typed_phone_jid(std::string_view text) {
    // Must come before the digits are taken: phone_digits drops letters, so a text such as "room
    // 12345678" would otherwise pass as a number. An empty result means the text is no phone
    // number.
    if (has_letters(text)) return {};
    const std::string digits = phone_digits(text);
    if (digits.size() < kMinPhoneDigits) return {};
    return digits + std::string(jid::kPhone);
}

std::string contact_full_name(std::string_view name, std::string_view surname) {
    // The outer trim removes the joining space when one part is empty: " Ana " and "" give "Ana".
    return trim(trim(name) + " " + trim(surname));
}

std::vector<PersonEntry> search_people(std::string_view query, const std::vector<PersonEntry>& chats,
                                       const std::vector<PersonEntry>& contacts) {
    const std::string trimmed = trim(query);
    std::vector<PersonEntry> out;
    // A blank query lists nobody; searching for an empty text would match every entry.
    if (trimmed.empty()) return out;
    // The query and the names go through the same folding, so letter case and the script of the
    // digits make no difference.
    const std::u32string q = lower_case(ascii_digits(trimmed));
    std::unordered_set<std::string> listed;
    auto matches = [&q](const PersonEntry& e) {
        return lower_case(ascii_digits(e.name)).find(q) != std::u32string::npos ||
               lower_case(format_number(e.jid)).find(q) != std::u32string::npos;
    };
    // Chats go first, so a person found in both lists appears once, with the chat attached.
    for (const auto* group : {&chats, &contacts})
        for (const PersonEntry& e : *group)
            if (!listed.count(e.jid) && matches(e)) {
                // Marked as listed on a match, not when merely seen: a person whose chat name does
                // not match can still be found by the name in the contacts.
                listed.insert(e.jid);
                out.push_back(e);
            }
    const std::string typed = typed_phone_jid(trimmed);
    // A typed number that was not found is offered last, with no chat, so an unknown person can be
    // chosen too.
    if (!typed.empty() && !listed.count(typed)) out.push_back({format_number(typed), typed, nullptr});
    return out;
}

namespace {

// The list is built before the call, so all the names are worked out even when the first is taken.
// Order the arguments by preference, not by cost.
std::string first_of(std::initializer_list<std::string> names) {
    for (const std::string& n : names)
        if (!n.empty()) return n;
    return {};
}

std::string contact_label(const RecordPtr& contact) {
    if (!contact) return {};
    return first_of({json_str(*contact, "name"), json_str(*contact, "pushName")});
}

}  // namespace

std::vector<PersonEntry> chat_entries(ChatStore& store, const NameResolver& names) {
    auto lock = store.lock();
    std::vector<PersonEntry> out;
    out.reserve(store.chats().size());
    for (const auto& [key, chat] : store.chats()) {
        if (!chat) continue;
        // The names run from best to weakest and end with the formatted number. The entry's
        // identifier is the store key, not the record's own remote_jid.
        out.push_back({first_of({names.resolve_contact_name(*chat).value_or(""),
                                 names.find_name_through_messages(*chat).value_or(""), chat->str("pushName"),
                                 names.find_jid_through_messages(*chat).value_or(""),
                                 format_number(chat->remote_jid())}),
                       key, chat});
    }
    return out;
}

std::vector<PersonEntry> contact_entries(ChatStore& store) {
    auto lock = store.lock();
    std::vector<PersonEntry> out;
    out.reserve(store.contacts.size());
    for (const auto& [key, contact] : store.contacts)
        out.push_back({first_of({contact_label(contact), format_number(key)}), key, nullptr});
    return out;
}

std::vector<std::pair<std::string, Json>> card_contacts(ChatStore& store) {
    auto lock = store.lock();
    std::vector<std::pair<std::string, Json>> out;
    JidSet listed;
    for (const auto& [key, contact] : store.contacts) {
        std::string person = key;
        if (jid::is_lid(key)) {
            // A contact stored under an alias is listed under its phone. It is skipped when no
            // phone is known, or when that phone has a contact of its own, which is then the one
            // to list.
            const auto phone = store.lid_to_phone.find(key);
            if (phone == store.lid_to_phone.end() || phone->second.empty() || store.contacts.find(phone->second))
                continue;
            person = phone->second;
        }
        // Two aliases of the same phone would give two cards; the first one met is kept.
        if (!listed.insert(person).second) continue;
        // A missing record becomes an empty object, so callers get JSON they can read fields from.
        out.emplace_back(person, contact ? *contact : Json::object());
    }
    return out;
}

std::vector<PersonEntry> group_candidates(ChatStore& store, const NameResolver& names) {
    auto lock = store.lock();
    std::vector<PersonEntry> out;
    for (const auto& [key, chat] : store.chats()) {
        if (jid::is_group(key) || jid::is_broadcast(key)) continue;
        const RecordPtr* contact = store.contacts.find(key);
        // Unlike chat_entries, this keeps a chat whose record is null, hence the checks; the raw
        // key is then the last name left.
        out.push_back({first_of({contact ? contact_label(*contact) : std::string(),
                                 chat ? chat->str("pushName") : std::string(),
                                 chat ? names.resolve_contact_name(*chat).value_or("") : std::string(), key}),
                       key, chat});
    }
    return out;
}

namespace {

// The forms under which `id` names a person: "p" and the digits of its phone, "l" and those of
// its alias, each when known. Under the store lock.
std::vector<std::string> member_forms(const ChatStore& store, const std::string& id) {
    std::vector<std::string> out;
    // The device part is removed first, so a member given with a device compares equal to the
    // contact without one.
    const std::string bare = jid::strip_device(id);
    std::string phone, alias;
    if (jid::is_lid(bare)) {
        alias = bare;
        // A mapping that leads to another alias gives no phone and is not used as one.
        if (auto it = store.lid_to_phone.find(bare); it != store.lid_to_phone.end() && !jid::is_lid(it->second))
            phone = it->second;
    } else if (jid::is_phone(bare) || jid::is_c_us(bare)) {
        phone = bare;
        // The alias may be recorded under either notation of the phone, so both are looked up;
        // when both have one, the second wins.
        for (const std::string& form : {jid::to_phone(bare), jid::to_c_us(jid::to_phone(bare))})
            if (auto it = store.phone_to_lid.find(form); it != store.phone_to_lid.end()) alias = it->second;
    }
    // An alias 77 known to belong to phone 123 gives "p123" and "l77". The letters keep an alias
    // and a phone with equal digits apart.
    if (!phone.empty()) out.push_back("p" + jid::user(phone));
    if (!alias.empty()) out.push_back("l" + jid::user(alias));
    return out;
}

}  // namespace

std::vector<PersonEntry> member_candidates(ChatStore& store, const std::vector<std::string>& members) {
    auto lock = store.lock();
    std::unordered_set<std::string> in_group;
    // All known forms of the members are gathered, so a member given by alias also rules out the
    // contact stored under that person's phone.
    for (const std::string& m : members)
        for (std::string& form : member_forms(store, m)) in_group.insert(std::move(form));
    std::vector<PersonEntry> out;
    for (const auto& [key, contact] : store.contacts) {
        if (key.empty() || jid::is_group(key)) continue;
        const std::vector<std::string> forms = member_forms(store, key);
        // One shared form is enough to leave the contact out. A contact that has no forms matches
        // nobody and stays in the list.
        if (std::any_of(forms.begin(), forms.end(), [&](const std::string& f) { return in_group.count(f) > 0; }))
            continue;
        out.push_back({first_of({contact_label(contact), format_number(key)}), key, nullptr});
    }
    return out;
}

std::optional<std::vector<std::string>> group_member_ids(const Json& group_info) {
    const Json& list = json_field(group_info, "participants");
    // No participant array gives nullopt, meaning the members are unknown; an empty array gives an
    // empty list, meaning there are none.
    if (!list.is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const Json& p : list) {
        const Json& id = json_field(p, "id");
        // An id comes either as plain text or as an object with the text in "_serialized".
        // Participants without a readable id are dropped.
        std::string text = id.is_string() ? id.get<std::string>() : json_str(id, "_serialized");
        if (!text.empty()) out.push_back(std::move(text));
    }
    return out;
}

std::vector<PersonEntry> group_entries(ChatStore& store, const NameResolver& names, const JidSet& deleted) {
    auto lock = store.lock();
    std::vector<PersonEntry> out;
    for (const auto& [key, chat] : store.chats()) {
        if (!chat || !jid::is_group(key) || deleted.count(key)) continue;
        // The last name is the part of the identifier before "@", as a group's identifier is not
        // formatted as a phone number.
        out.push_back({first_of({names.resolve_contact_name(*chat).value_or(""),
                                 names.find_name_through_messages(*chat).value_or(""), chat->str("pushName"),
                                 jid::local_part(key)}),
                       key, chat});
    }
    return out;
}

GroupNumbers group_numbers(const std::vector<std::string>& chosen, std::string_view extra,
                           const JidMap& lid_to_phone) {
    GroupNumbers out;
    // Keeps the order of first appearance and skips repeats, so a number both chosen and typed is
    // listed once.
    auto add = [&out](std::string digits) {
        if (std::find(out.numbers.begin(), out.numbers.end(), digits) == out.numbers.end())
            out.numbers.push_back(std::move(digits));
    };
    for (const std::string& id : chosen) {
        std::string phone = jid::strip_device(id);
        if (jid::is_lid(phone)) {
            auto it = lid_to_phone.find(phone);
            // An alias without a known phone becomes empty here, has no digits below, and so ends
            // in left_out under the id it was chosen by.
            phone = it != lid_to_phone.end() && !jid::is_lid(it->second) ? it->second : std::string();
        }
        std::string digits = phone_digits(jid::user(phone));
        if (digits.empty()) out.left_out.push_back(id);
        else add(std::move(digits));
    }
    std::size_t start = 0;
    // With "12,ab" (size 5) the pieces start at 0 and 3; then start = 6 ends the loop. The same
    // step past the end stops it when the text is empty.
    while (start <= extra.size()) {
        std::size_t end = extra.find_first_of(",\r\n", start);
        if (end == std::string_view::npos) end = extra.size();
        const std::string_view piece = extra.substr(start, end - start);
        std::string digits = phone_digits(piece);
        // Letters are tested before the digits, so "ana123" is reported as refused and not read as
        // a number. A piece without letters but with too few digits goes into neither list.
        if (has_letters(piece)) out.refused.push_back(trim(piece));
        else if (digits.size() >= kMinPhoneDigits) add(std::move(digits));
        start = end + 1;
    }
    return out;
}

namespace {

std::string member_reason(const MemberAddition& a, const Texts& texts) {
    switch (a.outcome) {
        case MemberAddOutcome::Added: return {};
        case MemberAddOutcome::AlreadyMember: return texts.t("member_already");
        case MemberAddOutcome::Restricted: return texts.t("member_restricted");
        case MemberAddOutcome::AwaitingApproval: return texts.t("member_approval");
        case MemberAddOutcome::Refused:
            // Code 0 has a text of its own, so no meaningless number is shown.
            if (a.code == 0) return texts.t("member_no_answer");
            return format(texts.t("member_refused"), {{"code", std::to_string(a.code)}});
        case MemberAddOutcome::NotOnWhatsApp: return texts.t("member_not_found");
        case MemberAddOutcome::PhoneUnknown: return texts.t("member_no_phone");
        case MemberAddOutcome::Failed: return format(texts.t("member_failed"), {{"error", a.detail}});
    }
    // Reached just for a value outside the listed outcomes.
    return {};
}

}  // namespace

std::string member_additions_text(const std::vector<MemberAddition>& additions,
                                  const std::function<std::string(const std::string&)>& name_of, const Texts& texts) {
    std::string added, others;
    for (const MemberAddition& a : additions) {
        // name_of may be an empty function, and calling that would throw; no name or an empty one
        // falls back to the formatted number.
        std::string name = name_of ? name_of(a.member) : std::string();
        if (name.empty()) name = format_number(a.member);
        // Added names are joined by commas. The others use semicolons, as each carries its reason:
        // "Leo (reason); Rui (reason)".
        if (a.outcome == MemberAddOutcome::Added) added += (added.empty() ? "" : ", ") + name;
        else others += (others.empty() ? "" : "; ") + name + " (" + member_reason(a, texts) + ")";
    }
    std::string text;
    if (!added.empty()) text = format(texts.t("member_added"), {{"names", added}});
    // The line break is put in when both sentences are present; with no additions at all the text
    // is empty.
    if (!others.empty()) text += (text.empty() ? "" : "\n") + format(texts.t("member_not_added"), {{"names", others}});
    return text;
}

bool member_additions_all_failed(const std::vector<MemberAddition>& additions) {
    // all_of is true for an empty list, so that case is ruled out first. Refused or Restricted
    // members do not count as Failed.
    return !additions.empty() && std::all_of(additions.begin(), additions.end(), [](const MemberAddition& a) {
        return a.outcome == MemberAddOutcome::Failed;
    });
}

bool member_additions_any_failed(const std::vector<MemberAddition>& additions) {
    return std::any_of(additions.begin(), additions.end(),
                       [](const MemberAddition& a) { return a.outcome == MemberAddOutcome::Failed; });
}

}  // namespace lumorel
