/*
 * Keeps track of which "@lid" alias and which phone jid belong to the same person, and gives both
 * a name. Pairs come from message keys, from the server's contact look-ups and from the user's own
 * identity; they land in the store's two maps, and chats filed under an alias are then merged into
 * the chat of the phone. The store's lock guards the maps, the contacts and the user's own two
 * identifiers, and methods ending in _locked expect the caller to hold it. Look-ups block on the
 * network, so they run outside that lock, mostly on workers, and save and redraw once they have
 * learned something. A pair that ties the user's own identity to somebody else is turned away at
 * most entry points, because it would mix two people's chats.
 */
#include "chat/chat_identity.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <unordered_set>

#include "core/log.hpp"
#include "core/phone.hpp"
#include "core/settings.hpp"
#include "net/phone_target.hpp"
#include "store/jid.hpp"
#include "store/message_ids.hpp"
#include "store/message_record.hpp"

namespace lumorel {

namespace {

constexpr std::string_view kNoName = "Contato sem nome";
// Bounds each server look-up made here, so that a silent server cannot hold a worker for long.
const auto kLookupTimeout = std::chrono::seconds(10);

// A contact whose name is missing, empty or the placeholder of the server.
bool lacks_name(const RecordPtr& contact) {
    if (!contact) return true;
    std::string name = json_str(*contact, "name");
    return name.empty() || name == kNoName;
}

// Looser than lacks_name: the placeholder counts as a name here and pushName is enough. It decides
// whether a name is worth asking the server for, while lacks_name decides whether a contact may be
// overwritten by a copy.
bool has_name_or_pushname(const RecordPtr& contact) {
    if (!contact) return false;
    return !json_str(*contact, "name").empty() || !json_str(*contact, "pushName").empty();
}

}  // namespace

// Reads an identifier the server may send as plain text or as an object; in an object
// "_serialized" is preferred to "id". Any other type, null included, gives an empty string, which
// callers take as "not given".
std::string id_text(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_object()) {
        std::string s = json_str(v, "_serialized");
        if (!s.empty()) return s;
        return json_str(v, "id");
    }
    return {};
}

// The first non-empty field decides. If it holds the placeholder or something like a phone number
// the result is empty, and the later fields are not tried.
std::string profile_name(const Json& profile) {
    for (const char* field : {"name", "pushname", "pushName", "displayName"}) {
        const Json& v = json_field(profile, field);
        if (v.is_string() && !v.get<std::string>().empty()) {
            std::string name = v.get<std::string>();
            if (name == kNoName || is_phone_like(name)) return {};
            return name;
        }
    }
    return {};
}

ChatIdentity::ChatIdentity(ChatStore& store, ServerApi* api, SettingsStore* settings)
    : store_(store), api_(api), settings_(settings) {}

// The jobs capture this, so they are stopped before the members they use are destroyed.
ChatIdentity::~ChatIdentity() { workers_.stop(); }

std::string ChatIdentity::normalize_jid(std::string_view jid) { return jid::normalize(jid); }

// Returns a copy made under the store's lock, since resolve_self_lid may replace the identifier
// from a worker.
std::string ChatIdentity::my_jid() const {
    auto lk = store_.lock();
    return my_jid_;
}
std::string ChatIdentity::my_lid() const {
    auto lk = store_.lock();
    return my_lid_;
}
void ChatIdentity::set_my_jid(std::string jid) {
    auto lk = store_.lock();
    my_jid_ = std::move(jid);
}
void ChatIdentity::set_my_lid(std::string lid) {
    auto lk = store_.lock();
    my_lid_ = std::move(lid);
}

bool ChatIdentity::is_self_jid(const std::string& jid) const {
    auto lk = store_.lock();
    return is_self_locked(jid);
}

// The caller holds the store's lock. Says no for an empty jid, for a group and as long as the
// user's own jid is unknown. An alias with a known pair is judged by its phone, one without a pair
// by its own digits.
bool ChatIdentity::is_self_locked(const std::string& j) const {
    if (j.empty() || jid::is_group(j) || my_jid_.empty()) return false;
    std::string target = j;
    if (jid::is_lid(j)) {
        auto it = store_.lid_to_phone.find(j);
        if (it != store_.lid_to_phone.end()) target = it->second;
    }
    // Just the user parts are compared, so the same number matches whichever server suffix it
    // carries.
    std::string u = jid::user(target);
    if (u == jid::user(my_jid_)) return true;
    return !my_lid_.empty() && u == jid::user(my_lid_);
}

// True when exactly one side of the pair is the user. With own phone 551 and own alias 77, the
// pair 77 and 552 crosses, 88 and 551 crosses, while 77 and 551 or 88 and 552 do not. Until the
// own jid is known no pair is held back.
bool ChatIdentity::pair_crosses_own_account_locked(const std::string& lid, const std::string& phone) const {
    if (my_jid_.empty()) return false;
    // The alias is judged by the own alias alone: through the pair map a wrong pair would vouch for itself.
    bool own_alias = !my_lid_.empty() && jid::user(lid) == jid::user(my_lid_);
    return own_alias != is_self_locked(phone);
}

// Returns false when the alias already has this phone, so that callers can skip the save and the
// list rebuild. It makes no check of its own: shape and ownership of the pair are up to the
// caller.
bool ChatIdentity::record_pair_locked(const std::string& lid, const std::string& phone) {
    auto it = store_.lid_to_phone.find(lid);
    if (it != store_.lid_to_phone.end() && it->second == phone) return false;
    store_.lid_to_phone[lid] = phone;
    store_.phone_to_lid[phone] = lid;
    return true;
}

// Gives an alias the contact data of its phone when the alias has no contact or one without a real
// name; an alias that already has a name keeps its own record.
void ChatIdentity::copy_contacts_to_aliases_locked() {
    for (const auto& [lid, phone] : store_.lid_to_phone) {
        const RecordPtr* phone_contact = store_.contacts.find(phone);
        if (!phone_contact || !*phone_contact || !(*phone_contact)->is_object() || (*phone_contact)->empty()) continue;
        const RecordPtr* alias_contact = store_.contacts.find(lid);
        if (alias_contact && !lacks_name(*alias_contact)) continue;
        // The phone's record is copied rather than changed, and both identifiers are rewritten, so
        // the phone's contact keeps its own jid.
        Json copy = **phone_contact;
        copy["id"] = lid;
        copy["remoteJid"] = lid;
        store_.put_contact(lid, make_record(std::move(copy)));
    }
}

// pushName is read just when name is blank: a placeholder or a phone-like text in name makes the
// contact unnamed even if pushName holds something better.
bool ChatIdentity::contact_has_no_usable_name_locked(const std::string& j) const {
    const RecordPtr* c = store_.contacts.find(jid::normalize(j));
    if (!c || !*c) return true;
    std::string name = trim(json_str(**c, "name"));
    if (name.empty()) name = trim(json_str(**c, "pushName"));
    return name.empty() || name == kNoName || is_phone_like(name);
}

// Adds to lids the mentioned aliases with no known phone, and to phones the mentioned numbers
// without a usable name. Both lists are appended to without duplicates, so a caller can pass the
// same two lists for many messages.
void ChatIdentity::collect_mentions_locked(const Json& msg, std::vector<std::string>& lids,
                                           std::vector<std::string>& phones) const {
    const Json* list = nullptr;
    auto try_context = [&](const Json& holder) {
        // The first non-empty mention list wins; the later places are then not looked at. The
        // pointer leads into msg, which must outlive the loop below.
        if (list) return;
        const Json& mentioned = json_field(json_field(holder, "contextInfo"), "mentionedJid");
        if (mentioned.is_array() && !mentioned.empty()) list = &mentioned;
    };
    try_context(msg);
    const Json& content = json_field(msg, "message");
    // The content sits under a key named after the message's type, so its first entry is taken
    // whatever the name. The emptiness test matters, since begin() of an empty object must not be
    // read. The first entry need not be the one with the context, hence the further try by name.
    if (content.is_object() && !content.empty()) try_context(content.begin().value());
    try_context(json_field(content, "extendedTextMessage"));
    if (!list) return;
    for (const auto& item : *list) {
        if (!item.is_string()) continue;
        std::string j = item.get<std::string>();
        if (jid::is_lid(j)) {
            if (!store_.lid_to_phone.count(j) && std::find(lids.begin(), lids.end(), j) == lids.end()) lids.push_back(j);
        } else if (jid::is_phone(j) || jid::is_c_us(j)) {
            if (contact_has_no_usable_name_locked(j) && std::find(phones.begin(), phones.end(), j) == phones.end())
                phones.push_back(j);
        }
    }
}

// Learns from one message: pairs are taken from its key under the lock, then unknown mentions are
// handed to workers. Anything but an object with an object key is ignored.
void ChatIdentity::extract_lid_mapping(const Json& msg) {
    if (!msg.is_object()) return;
    const Json& key = key_of(msg);
    if (!key.is_object()) return;
    std::string remote = json_str(key, "remoteJid");
    std::string alt = json_str(key, "remoteJidAlt");
    std::string participant = json_str(key, "participant");
    bool from_me = json_field(key, "fromMe").is_boolean() && json_field(key, "fromMe").get<bool>();

    std::vector<std::string> lids, phones;
    bool recorded = false;
    {
        auto lk = store_.lock();
        bool self_remote = is_self_locked(remote);
        bool self_alt = is_self_locked(alt);
        bool self_part = is_self_locked(participant);
        // When one of the three identifiers is the user, alt and participant are kept only if they
        // fall on the same side as remote. If remote is another person's phone and alt the user's
        // own alias, alt is emptied, so the two are not paired. Just the local copies change, not
        // the message.
        if (self_remote || self_alt || self_part) {
            if (!alt.empty() && self_alt != self_remote) alt.clear();
            if (!participant.empty() && self_part != self_remote) participant.clear();
        }
        if (jid::is_phone(alt) && jid::is_lid(remote)) recorded |= record_pair_locked(remote, alt);
        else if (jid::is_lid(alt) && jid::is_phone(remote)) recorded |= record_pair_locked(alt, remote);
        // In the user's own message the participant does not speak for the other side of the chat,
        // so it is no evidence for a pair. A group as remote is neither alias nor phone and gives
        // none either.
        if (!from_me) {
            if (jid::is_lid(remote) && jid::is_phone(participant)) recorded |= record_pair_locked(remote, participant);
            else if (jid::is_phone(remote) && jid::is_lid(participant))
                recorded |= record_pair_locked(participant, remote);
        }
        if (recorded) copy_contacts_to_aliases_locked();
        collect_mentions_locked(msg, lids, phones);
    }
    // Happens after the block that holds the lock, and only if a pair was new, so ordinary
    // messages cost no save.
    if (recorded) {
        store_.save_now();
        store_.owner().rebuild_list();
    }
    // The list is captured by value: the local one is gone by the time the worker runs.
    if (!lids.empty() && api_) workers_.run([this, lids] { resolve_lid_jids_via_api(lids); });
    if (!phones.empty() && api_) {
        workers_.run([this, phones] {
            if (name_phones(phones, "[Contact Resolution] Error resolving ", false)) {
                store_.save_now();
                store_.owner().rebuild_list();
                store_.owner().refresh_rows();
            }
        });
    }
}

// Fills both name fields, so that lacks_name and has_name_or_pushname agree about the contact
// afterwards, and keeps the presence name in step. The caller holds the lock and passes the jid in
// the form used as contact key.
void ChatIdentity::learn_name_locked(const std::string& j, const std::string& name) {
    Json& contact = store_.change_contact(j);
    contact["name"] = name;
    contact["pushName"] = name;
    store_.presence_pushname_map[j] = name;
}

// Blocking: asks for the phones one after the other and returns whether at least one name was
// learned, which tells the caller if saving and redrawing are worth it. An exception costs just
// the phone it happened on.
bool ChatIdentity::name_phones(const std::vector<std::string>& phones, const char* error_prefix, bool pause) {
    bool learned = false;
    for (const auto& phone : phones) {
        if (workers_.stopping()) break;
        try {
            Json reply = get_contact_profile(phone);
            // get_contact_profile answers with an empty object when it fails, so a missing
            // "response" covers failures too.
            const Json& profile = json_field(reply, "response");
            if (profile.is_object()) {
                std::string name = profile_name(profile);
                if (!name.empty()) {
                    auto lk = store_.lock();
                    // Mentions may carry the "@c.us" form; contacts are looked up by the
                    // normalized one.
                    learn_name_locked(jid::normalize(phone), name);
                    learned = true;
                }
            }
        } catch (const std::exception& e) {
            LOG_ERROR(std::string(error_prefix) + phone + ": " + e.what());
        }
        // A false answer from the pause ends the loop, but names already learned are still
        // reported.
        if (pause && !workers_.sleep_for(lookup_pause)) break;
    }
    return learned;
}

namespace {

// The alias-to-phone pairs the records' keys show, in record order.
std::vector<std::pair<std::string, std::string>> pairs_of(const ChatRecord& chat) {
    std::vector<std::pair<std::string, std::string>> out;
    chat.scan_records([&](const Json& rec) {
        const Json& key = key_of(rec);
        std::string remote = jid::normalize(json_str(key, "remoteJid"));
        std::string alt = jid::normalize(json_str(key, "remoteJidAlt"));
        if (jid::is_phone(alt)) {
            std::string participant = json_str(key, "participant");
            // One key can give two pairs: with a phone as alt, an alias in remote and another in
            // participant both go to that phone. alt is copied here because the next line may
            // still need it before moving it away.
            if (jid::is_lid(remote)) out.emplace_back(std::move(remote), alt);
            if (jid::is_lid(participant)) out.emplace_back(std::move(participant), std::move(alt));
        } else if (jid::is_lid(alt) && jid::is_phone(remote)) {
            out.emplace_back(std::move(alt), std::move(remote));
        }
        // false keeps the scan going to the last record; find_alt_jid_from_messages returns true
        // to stop early.
        return false;
    });
    return out;
}

}  // namespace

// Rebuilds the alias map from what is already known plus the pairs shown by the messages of all
// chats, then derives the reverse map. Pairs are remembered per message page, so a repeated call
// scans again just the pages that changed.
void ChatIdentity::build_lid_to_phone_cache() {
    auto lk = store_.lock();
    JidMap result = store_.lid_to_phone;
    // Pairs recorded before the own identity was known may cross it, so the old map is sifted
    // before it is built upon.
    std::erase_if(result, [this](const auto& pair) { return pair_crosses_own_account_locked(pair.first, pair.second); });
    const std::uint64_t pass = ++pairs_pass_;
    for (const auto& [chat_jid, chat] : store_.chats()) {
        if (!chat || !chat->messages) continue;
        const MessagePage& page = *chat->messages;
        // A page held as text stays so: it is looked through, not read.
        static const std::vector<RecordPtr> unread;
        const std::vector<RecordPtr>& records = page.encoded() ? unread : chat->records();
        PagePairs& kept = page_pairs_[&page];
        // Neither owner comes before the other when both pointers share ownership of the same
        // text, or when both are empty. That settles identity without comparing the text itself.
        const bool same_text = !kept.text.owner_before(page.encoded()) && !page.encoded().owner_before(kept.text);
        // The scan is repeated if the page object, its version, its text or its list of records
        // differs from what was seen last time; otherwise the kept pairs are still right.
        if (kept.page != chat->messages || kept.version != page.version || !same_text ||
            kept.records != records) {
            kept.page = chat->messages;
            kept.version = page.version;
            kept.text = page.encoded();
            kept.records = records;
            kept.pairs = pairs_of(*chat);
        }
        // Marks the entry as used in this pass. An entry left with an older number, say 4 when the
        // pass is 5, belongs to a page no chat holds any more and is erased after the loop.
        kept.pass = pass;
        // Checked here and not when the pairs are kept, because the own identity may become known
        // or change while a page stays the same. For an alias seen with several phones the last
        // one read wins.
        for (const auto& [lid, phone] : kept.pairs)
            if (!pair_crosses_own_account_locked(lid, phone)) result[lid] = phone;
    }
    std::erase_if(page_pairs_, [pass](const auto& entry) { return entry.second.pass != pass; });
    store_.lid_to_phone = std::move(result);
    // Rebuilt as a whole, so that phones of pairs dropped above do not linger in the reverse map.
    store_.rebuild_phone_to_lid();
    // The saved presence names are read once; the flag is set even without settings, so later
    // calls skip this step.
    if (!store_.presence_pushname_loaded) {
        store_.presence_pushname_loaded = true;
        if (settings_) {
            Json map = settings_->get_top<Json>("presence_pushname_map", Json::object());
            if (map.is_object())
                for (auto it = map.begin(); it != map.end(); ++it)
                    if (it.value().is_string()) store_.presence_pushname_map[it.key()] = it.value().get<std::string>();
        }
    }
}

// Returns the phone shown by the first record that has one, without its device part, or nothing.
// It does not check the phone against the own identity; deduplicate_chats does that with the
// result.
std::optional<std::string> ChatIdentity::find_alt_jid_from_messages(const ChatRecord& chat) const {
    // deduplicate_chats calls this while already holding the lock, so the store's lock has to
    // allow being taken again by the same thread.
    auto lk = store_.lock();
    std::optional<std::string> found;
    chat.scan_records([&](const Json& rec) {
        const Json& key = key_of(rec);
        std::string remote = jid::strip_device(jid::normalize(json_str(key, "remoteJid")));
        std::string alt = jid::strip_device(jid::normalize(json_str(key, "remoteJidAlt")));
        if (jid::is_phone(alt)) found = alt;
        else if (jid::is_phone(remote) && jid::is_lid(alt)) found = remote;
        return found.has_value();
    });
    return found;
}

// Appends to dest the records of source whose message id dest does not have yet. With ids A and B
// in dest and B and C in source, just C is added.
void ChatIdentity::merge_records(ChatEdit& dest, const ChatRecord& source) {
    dest.forget_messages_of(source);
    const auto& src = source.records();
    // Two chats may share one message page; there is nothing to add then, and appending would
    // change the list being walked.
    if (src.empty() || dest.chat().messages == source.messages) return;
    std::unordered_set<std::string> ids;
    for (const auto& r : dest.records())
        if (r) ids.insert(json_str(key_of(*r), "id"));
    for (const auto& r : src) {
        if (!r) continue;
        std::string id = json_str(key_of(*r), "id");
        // insert() also reports an id seen earlier in source itself, so duplicates inside source
        // collapse as well.
        if (ids.insert(id).second) dest.append(r);
    }
}

// Brings chats that stand for one person under a single key. The order matters: "@c.us" keys are
// made canonical first, then pairs are gathered from all chats, and only then are alias chats
// moved, so that they can meet the phone's chat under its final key.
void ChatIdentity::deduplicate_chats() {
    auto lk = store_.lock();
    const ChatMap& chats = store_.chats();
    // 1. "@c.us" keys.
    for (const auto& key : chats.keys()) {
        if (!jid::is_c_us(key)) continue;
        // The pointer is copied before the removal, which keeps the chat alive once its entry is
        // gone. The loop goes over a list of keys since the map changes inside it.
        ChatPtr chat = *chats.find(key);
        store_.remove_chat(key);
        if (!chat) continue;
        std::string canonical = jid::normalize(key);
        // If the canonical chat exists the records are merged into it; otherwise this chat itself
        // moves to the canonical key, with its remoteJid changed to match.
        if (ChatEdit dest = store_.edit(canonical); dest && dest.chat_ptr()) {
            merge_records(dest, *chat);
        } else {
            chat->fields["remoteJid"] = canonical;
            store_.put_chat(canonical, chat);
        }
    }
    // 2. Pairs found in the stored message keys.
    JidMap pairs;
    for (const auto& [k, chat] : chats) {
        if (!chat) continue;
        chat->scan_records([&](const Json& rec) {
            const Json& key = key_of(rec);
            std::string remote = json_str(key, "remoteJid");
            std::string alt = json_str(key, "remoteJidAlt");
            std::string participant = json_str(key, "participant");
            auto pair = [&](const std::string& lid, const std::string& phone) {
                if (!pair_crosses_own_account_locked(lid, phone)) pairs[lid] = phone;
            };
            if (jid::is_phone(alt)) {
                if (jid::is_lid(remote)) pair(remote, alt);
                if (jid::is_lid(participant)) pair(participant, alt);
            } else if (jid::is_lid(alt) && jid::is_phone(remote)) {
                pair(alt, remote);
            }
            return false;
        });
    }
    // 3. Alias keys.
    for (const auto& key : chats.keys()) {
        if (!jid::is_lid(key)) continue;
        ChatPtr chat = *chats.find(key);
        if (!chat) continue;
        // The phone is sought in three places in turn: the chat's own messages, the pairs gathered
        // in step 2, the store's map. A phone from the messages that crosses the own account
        // counts as not found.
        std::string phone;
        if (auto alt = find_alt_jid_from_messages(*chat)) phone = *alt;
        if (phone.empty() || pair_crosses_own_account_locked(key, phone)) {
            if (auto it = pairs.find(key); it != pairs.end()) phone = it->second;
            else if (auto it2 = store_.lid_to_phone.find(key); it2 != store_.lid_to_phone.end()) phone = it2->second;
            else phone.clear();
        }
        // Needed once more because the store's map was not sifted above. An alias chat without an
        // acceptable phone stays under its alias.
        if (phone.empty() || pair_crosses_own_account_locked(key, phone)) continue;
        store_.remove_chat(key);
        if (ChatEdit dest = store_.edit(phone); dest && dest.chat_ptr()) {
            merge_records(dest, *chat);
            // Each chat counted its own unread messages, so the numbers add up: 2 under the phone
            // and 3 under the alias make 5.
            dest.fields()["unreadCount"] = dest.chat().integer("unreadCount") + chat->integer("unreadCount");
        } else {
            chat->fields["remoteJid"] = phone;
            store_.put_chat(phone, chat);
        }
    }
}

// Moves a single alias chat to the phone the caller already settled on; it does nothing if there
// is no chat under the alias. Neither the shape of the jids nor the own identity is checked here.
void ChatIdentity::merge_lid_into_phone(const std::string& lid_jid, const std::string& phone_jid) {
    auto lk = store_.lock();
    const ChatPtr* alias = store_.chats().find(lid_jid);
    if (!alias) return;
    // alias points into the chat map, so the chat is taken out of it before remove_chat drops the
    // entry.
    ChatPtr chat = *alias;
    store_.remove_chat(lid_jid);
    if (ChatEdit dest = store_.edit(phone_jid); dest && dest.chat_ptr()) {
        if (chat) merge_records(dest, *chat);
    } else if (chat) {
        chat->fields["remoteJid"] = phone_jid;
        store_.put_chat(phone_jid, chat);
    }
}

// The checked way to record a pair: it refuses empty or misplaced jids and pairs with only one
// side belonging to the user. It saves and rebuilds the list itself, and returns early without
// either when the pair is already known.
void ChatIdentity::register_jid_mapping(const std::string& lid_jid, const std::string& phone_jid) {
    if (lid_jid.empty() || phone_jid.empty() || !jid::is_lid(lid_jid) || !jid::is_phone(phone_jid)) return;
    {
        auto lk = store_.lock();
        // The alias is judged through its current pair. If it is mapped to another person's phone,
        // the right own pair is refused too, which is why resolve_self_lid clears such entries
        // first.
        if (is_self_locked(lid_jid) != is_self_locked(phone_jid)) {
            LOG_WARNING("[LID Mapping] Blocked corrupt self-mapping attempt: " + lid_jid + " <-> " + phone_jid);
            return;
        }
        if (!record_pair_locked(lid_jid, phone_jid)) return;
        // A known phone overrides an earlier failed look-up, so the mark is taken off.
        store_.unresolvable_lids.erase(lid_jid);
        const RecordPtr* phone_contact = store_.contacts.find(phone_jid);
        if (phone_contact && *phone_contact && (*phone_contact)->is_object() && !(*phone_contact)->empty()) {
            const RecordPtr* alias_contact = store_.contacts.find(lid_jid);
            if (!alias_contact || lacks_name(*alias_contact)) {
                Json copy = **phone_contact;
                copy["id"] = lid_jid;
                copy["remoteJid"] = lid_jid;
                store_.put_contact(lid_jid, make_record(std::move(copy)));
            }
        }
    }
    store_.save_now();
    store_.owner().rebuild_list();
}

// Blocking: finds the phone and the name of each alias, one at a time. An alias is claimed before
// its requests and released after them, and what could not be found is marked so that it is not
// asked for again. Must be called without the store's lock, as it waits on the network.
void ChatIdentity::resolve_lid_jids_via_api(const std::vector<std::string>& jids) {
    if (!api_) return;
    for (const auto& alias : jids) {
        if (!jid::is_lid(alias)) continue;
        bool want_phone = false, want_name = false;
        std::string canonical;
        {
            auto lk = store_.lock();
            // Phone and name have separate failure marks: an alias whose phone cannot be found may
            // still get a name, and the other way round.
            want_phone = !store_.lid_to_phone.count(alias) && !store_.unresolvable_lids.count(alias);
            const RecordPtr* c = store_.contacts.find(alias);
            want_name = !has_name_or_pushname(c ? *c : nullptr) && !store_.unresolvable_names.count(alias);
            if (auto it = store_.lid_to_phone.find(alias); it != store_.lid_to_phone.end()) canonical = it->second;
        }
        if (!want_phone && !want_name) continue;
        {
            std::lock_guard rl(store_.lid_resolution_lock);
            // insert() fails when another thread is already working on this alias, which is then
            // skipped instead of being asked for twice.
            if (!store_.resolving_lids.insert(alias).second) continue;
        }
        try {
            Json pair_contact;
            if (want_phone) {
                HttpResponse r = api_->get("contact/pn-lid/" + path_segment(alias), kLookupTimeout);
                if (r.ok()) {
                    Json reply = parse_reply(r.body);
                    const Json& resp = json_field(reply, "response");
                    // The fields may come wrapped in "response" or at the top level; both forms
                    // are read alike from here on.
                    const Json& obj = resp.is_object() ? resp : reply;
                    pair_contact = json_field(obj, "contact");
                    std::string phone = id_text(json_field(obj, "phoneNumber"));
                    if (phone.empty()) phone = json_str(obj, "pnJid");
                    if (!phone.empty()) {
                        canonical = jid::normalize(phone);
                        if (jid::is_phone(canonical)) register_jid_mapping(alias, canonical);
                    }
                }
            }
            // The phone is the better key once it is known; the alias is used just while there is
            // none.
            std::string target = canonical.empty() ? alias : canonical;
            if (!phone_target::kept_without_lid_flag(target)) {
                // contact/:phone reads its path without isLid: for this alias it would answer with
                // the contact of the phone number of its digits. The pair look-up's contact names it.
                std::string name = pair_contact.is_object() ? profile_name(pair_contact) : std::string();
                if (want_name && !name.empty()) {
                    auto lk = store_.lock();
                    learn_name_locked(alias, name);
                }
            } else {
                HttpResponse r = api_->get("contact/" + path_segment(target), kLookupTimeout);
                if (want_name || (want_phone && !canonical.empty())) {
                    if (r.ok()) {
                        Json reply = parse_reply_object(r.body);
                        const Json& resp = json_field(reply, "response");
                        Json profile = resp.is_object() ? resp : (reply.is_object() ? reply : Json::object());
                        std::string phone;
                        std::string id = json_str(json_field(profile, "id"), "_serialized");
                        // The id may be the alias itself, so it counts as a phone only if it has
                        // the form of one. The other fields are tried in turn until one is filled.
                        if (jid::is_c_us(id) || jid::is_phone(id)) phone = id;
                        if (phone.empty()) phone = id_text(json_field(profile, "phoneNumber"));
                        if (phone.empty()) phone = json_str(profile, "pnJid");
                        if (phone.empty()) phone = json_str(profile, "phone");
                        if (!phone.empty()) {
                            std::string p = jid::normalize(phone);
                            if (jid::is_phone(p)) {
                                register_jid_mapping(alias, p);
                                if (canonical.empty()) canonical = p;
                            }
                        }
                        std::string name = profile_name(profile);
                        if (!name.empty()) {
                            auto lk = store_.lock();
                            // Stored under both jids, so that the name shows whether a message
                            // refers to the person by alias or by phone.
                            learn_name_locked(alias, name);
                            if (!canonical.empty()) learn_name_locked(canonical, name);
                        }
                    } else {
                        LOG_ERROR("[LID Resolution] fetchProfile API error " + std::to_string(r.status) + " for " + target +
                                  ": " + r.body);
                    }
                }
            }
        } catch (const std::exception& e) {
            LOG_ERROR("[LID Resolution] Exception during resolution of " + alias + ": " + e.what());
        }
        {
            auto lk = store_.lock();
            // Where both locks are needed the store's is taken first; code that takes them
            // together must keep this order to avoid a deadlock.
            std::lock_guard rl(store_.lid_resolution_lock);
            // Reached after an exception as well, since the catch above falls through to here.
            // Without it the alias would stay claimed and be skipped from then on.
            store_.resolving_lids.erase(alias);
            // Judged by what the store holds now, not by the replies, so a pair learned meanwhile
            // by another path is no failure. A failed request leaves the mark too.
            if (want_phone && !store_.lid_to_phone.count(alias)) store_.unresolvable_lids.insert(alias);
            const RecordPtr* c = store_.contacts.find(alias);
            if (want_name && !has_name_or_pushname(c ? *c : nullptr)) store_.unresolvable_names.insert(alias);
        }
        // Leaves the loop but not the method: what was learned before the stop is still saved
        // below.
        if (!workers_.sleep_for(lookup_pause)) break;
    }
    if (!jids.empty()) {
        store_.save_now();
        store_.owner().rebuild_list();
        store_.owner().refresh_rows();
    }
}

// Blocking. Returns the server's whole reply, whose "response" callers read themselves, or an
// empty object on failure. An alias is replaced by its phone where one is known.
Json ChatIdentity::get_contact_profile(const std::string& given) {
    if (!api_) return Json::object();
    std::string used = given;
    try {
        if (jid::is_lid(given)) {
            bool unresolvable = false;
            {
                auto lk = store_.lock();
                if (auto it = store_.lid_to_phone.find(given); it != store_.lid_to_phone.end()) used = it->second;
                unresolvable = store_.unresolvable_lids.count(given) != 0;
            }
            // An alias without a phone is resolved on the spot, unless an earlier try has marked
            // it. The map is then read again, as resolve_lid_jids_via_api returns nothing itself.
            if (used == given && !unresolvable) {
                resolve_lid_jids_via_api({given});
                auto lk = store_.lock();
                if (auto it = store_.lid_to_phone.find(given); it != store_.lid_to_phone.end()) used = it->second;
            }
        }
        // Asked through the path, an alias of 14 characters or fewer would name a phone number.
        if (!phone_target::kept_without_lid_flag(used)) return Json::object();
        HttpResponse r = api_->get("contact/" + path_segment(used), kLookupTimeout);
        if (!r.ok()) return Json::object();
        Json reply = parse_reply_object(r.body);
        if (!reply.is_object()) return Json::object();
        // The question went out under the alias, so the reply's id may reveal the phone; if it
        // does, the pair is kept for next time.
        if (jid::is_lid(given) && used == given) {
            std::string phone = jid::normalize(json_str(json_field(json_field(reply, "response"), "id"), "_serialized"));
            if (jid::is_phone(phone)) {
                {
                    auto lk = store_.lock();
                    record_pair_locked(given, phone);
                }
                store_.owner().rebuild_list();
                store_.save_now();
            }
        }
        return reply;
    } catch (const std::exception& e) {
        LOG_ERROR("[get_contact_profile] Error querying for " + given + ": " + e.what());
        return Json::object();
    }
}

// Asks the server for the user's own alias and records the pair. Nothing is done while the own jid
// is unknown, or when the own alias is already paired.
void ChatIdentity::resolve_self_lid() {
    std::string me;
    {
        auto lk = store_.lock();
        if (my_jid_.empty()) return;
        if (!my_lid_.empty() && store_.lid_to_phone.count(my_lid_)) return;
        // Copied under the lock for the worker, which runs after it has been released.
        me = my_jid_;
    }
    if (!api_) return;
    workers_.run([this, me] {
        try {
            HttpResponse r = api_->get("contact/pn-lid/" + path_segment(me), kLookupTimeout);
            if (!r.ok()) return;
            Json reply = parse_reply_object(r.body);
            // {lid, phoneNumber, contact} at the top level, each of them may be missing.
            std::string lid = id_text(json_field(reply, "lid"));
            std::string phone = id_text(json_field(reply, "phoneNumber"));
            if (lid.empty() || phone.empty()) return;
            lid = jid::normalize(lid);
            phone = jid::normalize(phone);
            {
                auto lk = store_.lock();
                // Both own identifiers are set before the pair is registered: register_jid_mapping
                // then sees the user on both sides and lets it pass.
                my_jid_ = phone;
                my_lid_ = lid;
                // With own phone 551 and alias 77, a stored pair of 77 and 552 would make the
                // alias look like somebody else's and block the right pair. It is removed from
                // both maps, the reverse entry first because the iterator is needed to find it.
                if (auto it = store_.lid_to_phone.find(lid); it != store_.lid_to_phone.end() && it->second != phone) {
                    LOG_WARNING("[Self LID Resolution] Cleaned corrupt mapping: " + lid + " was mapped to " + it->second);
                    store_.phone_to_lid.erase(it->second);
                    store_.lid_to_phone.erase(it);
                }
                // The same from the other side: an alias wrongly tied to the own phone would pass
                // for the user in is_self_locked.
                if (auto it = store_.phone_to_lid.find(phone); it != store_.phone_to_lid.end() && it->second != lid) {
                    LOG_WARNING("[Self LID Resolution] Cleaned corrupt mapping: " + phone + " was mapped to " + it->second);
                    store_.lid_to_phone.erase(it->second);
                    store_.phone_to_lid.erase(it);
                }
            }
            register_jid_mapping(lid, phone);
        } catch (const std::exception& e) {
            LOG_ERROR(std::string("[Self LID Resolution] Error resolving self LID: ") + e.what());
        }
    });
}

// Lists the aliases that still miss a phone or a name, those with a chat before those known just
// as contacts. Sorting each part makes the order independent of the maps.
std::vector<std::string> ChatIdentity::background_candidates() const {
    auto lk = store_.lock();
    // Mirrors the test at the start of resolve_lid_jids_via_api; if the two differ, aliases are
    // queued for nothing or left out.
    auto wanted = [&](const std::string& alias) {
        if (!store_.lid_to_phone.count(alias) && !store_.unresolvable_lids.count(alias)) return true;
        const RecordPtr* c = store_.contacts.find(alias);
        return !has_name_or_pushname(c ? *c : nullptr) && !store_.unresolvable_names.count(alias);
    };
    std::vector<std::string> from_chats, from_contacts;
    for (const auto& kv : store_.chats())
        if (jid::is_lid(kv.first) && wanted(kv.first)) from_chats.push_back(kv.first);
    std::unordered_set<std::string> seen(from_chats.begin(), from_chats.end());
    for (const auto& kv : store_.contacts)
        if (jid::is_lid(kv.first) && !store_.chats().contains(kv.first) && !seen.count(kv.first) && wanted(kv.first))
            from_contacts.push_back(kv.first);
    std::sort(from_chats.begin(), from_chats.end());
    std::sort(from_contacts.begin(), from_contacts.end());
    from_chats.insert(from_chats.end(), from_contacts.begin(), from_contacts.end());
    return from_chats;
}

// Waits on a worker for the connection, then resolves the candidates in batches with pauses
// between them.
void ChatIdentity::start_background_lid_resolution() {
    workers_.run([this] {
        const StoreOwner& owner = store_.owner();
        bool connected = owner.connected();
        // The state is tested once at the start and at most connect_checks times more,
        // connect_check apart. If there is still no connection the job ends, and a new call is
        // needed to try again.
        for (int i = 0; !connected && i < connect_checks; ++i) {
            if (!workers_.sleep_for(connect_check)) return;
            connected = owner.connected();
        }
        if (!connected) return;
        std::vector<std::string> candidates = background_candidates();
        for (std::size_t start = 0; start < candidates.size(); start += batch_size) {
            // A failed look-up marks its alias as unresolvable, so starting a batch while offline
            // would cost those aliases their later tries.
            if (!owner.connected() || workers_.stopping()) return;
            try {
                std::vector<std::string> batch(candidates.begin() + static_cast<std::ptrdiff_t>(start),
                                               candidates.begin() + static_cast<std::ptrdiff_t>(
                                                                        std::min(candidates.size(), start + batch_size)));
                resolve_lid_jids_via_api(batch);
            } catch (const std::exception& e) {
                LOG_ERROR(std::string("[start_background_lid_resolution] Error JID batch: ") + e.what());
            }
            if (!workers_.sleep_for(batch_pause)) return;
        }
    });
}

// Goes through the stored messages on a worker after a delay, collecting pairs and unknown
// mentions first and acting on them once the scan is over.
void ChatIdentity::scan_all_cached_messages_for_mentions() {
    workers_.run([this] {
        if (!workers_.sleep_for(scan_delay)) return;
        // Holding the pointers keeps the chats alive even if they are removed from the store
        // during the scan.
        std::vector<ChatPtr> chats;
        {
            auto lk = store_.lock();
            for (const auto& kv : store_.chats())
                if (kv.second) chats.push_back(kv.second);
        }
        std::vector<std::pair<std::string, std::string>> pairs;
        std::vector<std::string> lids, phones;
        // A chat at a time: pages held as text are looked through, not read.
        for (const auto& chat : chats) {
            if (workers_.stopping()) return;
            // Taken anew for each chat, so that other threads get a turn between chats.
            auto lk = store_.lock();
            chat->scan_records([&](const Json& rec) {
                const Json& key = key_of(rec);
                std::string remote = json_str(key, "remoteJid");
                std::string alt = json_str(key, "remoteJidAlt");
                if (jid::is_phone(alt) && jid::is_lid(remote)) {
                    auto it = store_.lid_to_phone.find(remote);
                    // Only pairs that are new or differ from the map are collected, which keeps
                    // the list short on a store already learned.
                    if (it == store_.lid_to_phone.end() || it->second != alt) pairs.emplace_back(remote, alt);
                } else if (jid::is_lid(alt) && jid::is_phone(remote)) {
                    auto it = store_.lid_to_phone.find(alt);
                    if (it == store_.lid_to_phone.end() || it->second != remote) pairs.emplace_back(alt, remote);
                }
                collect_mentions_locked(rec, lids, phones);
                return false;
            });
        }
        // Done before the look-ups: an alias whose pair is registered here no longer needs its
        // phone asked for, since resolve_lid_jids_via_api tests each alias afresh.
        for (const auto& [lid, phone] : pairs) register_jid_mapping(lid, phone);
        if (!lids.empty()) resolve_lid_jids_via_api(lids);
        if (name_phones(phones, "[Mentions Scan] Error resolving phone ", true)) {
            store_.save_now();
            store_.owner().rebuild_list();
            store_.owner().refresh_rows();
        }
    });
}

std::string ChatIdentity::server_chat_jid(const std::string& j) const { return library_jid(store_, j); }

std::string ChatIdentity::serialized_message_id(const Json& record, const std::string& chat_jid) const {
    auto lk = store_.lock();
    // The lock is held because my_jid_ is read directly. The namespace is spelled out since this
    // method hides the free function of the same name.
    return lumorel::serialized_message_id(store_, key_of(record), chat_jid, my_jid_);
}

}  // namespace lumorel
