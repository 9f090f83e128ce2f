/*
 * Brings the server's chat list, contacts and message pages into the local store without undoing
 * what the user did here, such as reading a chat or deleting messages. prepare_store has to run
 * first: it loads the stored chats and contacts, builds the alias pairs and folds duplicate chats.
 * run_first_sync then fetches the chat list, the contacts and a page of messages per chat, and
 * folds again with the pairs learned on the way. Replies are awaited before the store lock is
 * taken for the merge, so a merge looks the stored chat up afresh instead of relying on what it
 * saw before the request.
 */
#include "chat/chat_sync.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <unordered_set>

#include "chat/local_removals.hpp"
#include "core/log.hpp"
#include "core/settings.hpp"
#include "store/jid.hpp"
#include "store/message_record.hpp"

namespace lumorel {

namespace {

// Used for the message page requests as well as for the two lists.
const auto kListTimeout = std::chrono::seconds(30);

// The line and its newline go out in one call, so lines from different threads do not mix, and the
// flush shows them at once when stdout is buffered.
void print_line(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::string first_200(const std::string& s) { return s.substr(0, 200); }

// An entry's identifier from its `id`: an object's `_serialized` or the text, "@c.us" replaced.
std::string entry_jid(const Json& entry) {
    const Json& id = json_field(entry, "id");
    std::string s = id.is_object() ? json_str(id, "_serialized") : json_str(id);
    return jid::normalize(s);
}

// Accepts a boolean or the text "true" in any case; numbers, null and other texts count as false.
// The lambda takes unsigned char because std::tolower is undefined for negative values.
bool truthy_flag(const Json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_string()) {
        std::string s = v.get<std::string>();
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return s == "true";
    }
    return false;
}

// Fractions are cut toward zero (1.9 gives 1). Null and text give 0, which the mute step of
// get_remote_chats takes as "not muted".
std::int64_t number_or_zero(const Json& v) {
    if (v.is_number_integer() || v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_float()) return static_cast<std::int64_t>(v.get<double>());
    return 0;
}

// An empty result means that the record cannot be matched with another one; the merge in
// sync_chat_messages does not carry such stored records over.
std::string record_id(const RecordPtr& r) { return r ? json_str(json_field(*r, "key"), "id") : std::string(); }

// Whether merging `fetched` (of ids `ids`) into `page` the way a synchronisation does, the fetched
// records first and then the stored ones of other ids, gives the page as it is.
bool merge_keeps(const MessagePage& page, const std::vector<RecordPtr>& fetched, const std::unordered_set<std::string>& ids) {
    // The counters must already hold what sync_chat_messages would write after a merge; otherwise
    // the page would change even with equal records.
    if (!page.has_page || page.total != static_cast<std::int64_t>(page.size()) || page.pages != 1 || page.current_page != 1)
        return false;
    // With fetched [C, D], a page [C, D, A] is kept: the first two are compared by content, and A
    // only needs an id outside {C, D}. A page [A, C, D] fails at its first record, since the merge
    // would reorder it.
    std::size_t i = 0;
    bool same = true;
    page.scan([&](const Json& r) {
        if (i < fetched.size()) {
            same = fetched[i] && *fetched[i] == r;
        } else {
            const std::string id = json_str(json_field(r, "key"), "id");
            same = !id.empty() && !ids.count(id);
        }
        ++i;
        return !same;
    });
    // A page shorter than the fetched list can match in all it has and still lack records: one
    // stored against two fetched ends with i = 1, so the merge would add something.
    return same && i >= fetched.size();
}

// Drops from a fetched page what the user removed on this computer: the messages deleted one
// by one (in `chat` or `also`) and, for a chat cleared or deleted here, what that took.
void drop_removed(std::vector<RecordPtr>& fetched, const ChatRecord* chat, const ChatRecord* also,
                  const std::optional<ChatClearing>& cleared_at) {
    // Two chat records are asked because a snapshot taken before the request does not know of a
    // message deleted while the reply was awaited; the stored chat does. The records must not be
    // null, as they are dereferenced here; convert_page makes each with make_record.
    std::erase_if(fetched, [&](const RecordPtr& r) {
        const std::string id = record_id(r);
        if ((chat && chat->forgot_message(id)) || (also && also->forgot_message(id))) return true;
        return removed_with_chat(*r, cleared_at);
    });
}

}  // namespace

std::optional<ChatClearing> ChatSync::cleared_at(const std::string& jid) const {
    // Without settings no clearing is known, so fetched messages are dropped only when they were
    // deleted one by one.
    if (!settings_) return std::nullopt;
    return chat_cleared_at(*settings_, jid);
}

ChatSync::ChatSync(ChatStore& store, ChatIdentity& identity, ServerApi& api, SettingsStore* settings)
    : store_(store), identity_(identity), api_(api), settings_(settings) {}

// The periodic contacts thread captures `this` and uses the store and the API, so the workers are
// stopped before the members go.
ChatSync::~ChatSync() { workers_.stop(); }

int ChatSync::messages_page_size() const {
    if (!settings_) return 200;
    return settings_->get<int>("user_interface", "messages_page_size", 200);
}

bool ChatSync::convert_allowed() const {
    return store_.owner().event_client_exists();
}

void ChatSync::prepare_store(bool redirect_std_streams) {
    store_.load_key();
    store_.create_basic_files(redirect_std_streams);
    store_.remove_temp_leftovers();
    // Chats and contacts are in place before anything changes: a change asks for a save, which
    // may write the whole file before this ends.
    ChatMap chats = store_.get_chats();
    ContactMap contacts = store_.get_contacts();
    store_.set_chats(std::move(chats));
    {
        auto lk = store_.lock();
        store_.contacts = std::move(contacts);
    }
    {
        auto lk = store_.lock();
        // Sends still queued when the last run ended went with its queue: they were not sent.
        auto is_pending = [](const Json& r) {
            const Json& pending = json_field(r, "_local_pending");
            return pending.is_boolean() && pending.get<bool>();
        };
        for (const auto& jid : store_.chats().keys()) {
            const ChatPtr& chat = *store_.chats().find(jid);
            // Chats without a pending record are not opened for editing, so they are not marked as
            // changed at each start.
            if (!chat || chat->records_if(is_pending).empty()) continue;
            ChatEdit edit = store_.edit(jid);
            for (std::size_t i = 0; i < edit.records().size(); ++i) {
                const RecordPtr& r = edit.records()[i];
                if (!r || !r->is_object() || !is_pending(*r)) continue;
                // A record with `_local_pending` true ends with it false and `_send_failed` true.
                // It no longer matches is_pending then, so the next start leaves it alone.
                Json& changed = edit.change(i);
                changed["_local_pending"] = false;
                changed["_send_failed"] = true;
            }
        }
    }
    // The order matters: the pairs are built from the records loaded above, and deduplicate_chats
    // needs them to tell which alias belongs to which phone. normalize_chats comes after the
    // folding and so works on the chats that remain.
    store_.load_local_lid_cache();
    identity_.build_lid_to_phone_cache();
    identity_.deduplicate_chats();
    normalize_chats();
    // What the last run removed is gone also when it ended before its store write.
    // What it removes reaches the journal with its edits.
    if (settings_) apply_local_removals(store_, *settings_);
    identity_.scan_all_cached_messages_for_mentions();
    auto lk = store_.lock();
    store_.status_updates.clear();
}

// Returns false only when an exception reaches the outer catch, which also reports the failure. An
// HTTP error or an unreadable reply is logged and gives true with the store untouched, so a caller
// that wants to know whether chats arrived has to compare counts, as run_first_sync does.
bool ChatSync::get_remote_chats() {
    try {
        HttpResponse r = api_.get("all-chats", kListTimeout);
        if (!r.ok()) {
            LOG_ERROR("[get_remote_chats] API error " + std::to_string(r.status) + ": " + first_200(r.body));
            return true;
        }
        Json reply;
        try {
            reply = Json::parse(r.body);
        } catch (const nlohmann::json::exception& e) {
            LOG_ERROR(std::string("[get_remote_chats] Failed to parse JSON response: ") + e.what() +
                      ". Response body: " + first_200(r.body));
            return true;
        }
        // A reply without a "response" array counts as an empty list: no chat is changed or
        // removed, and the store is still saved.
        Json entries = Json::array();
        if (reply.is_object()) {
            auto it = reply.find("response");
            if (it != reply.end() && it->is_array()) entries = std::move(*it);
        }
        std::vector<std::pair<std::string, Json>> mutes;
        {
            auto lk = store_.lock();
            for (auto& entry : entries) {
                if (!entry.is_object()) continue;
                std::string id = entry_jid(entry);
                // The identifier from `id` replaces a `remoteJid` sent by the server; without a
                // usable `id` the sent one stays.
                if (!id.empty()) entry["remoteJid"] = id;
                std::string remote = json_str(entry, "remoteJid");
                std::string j = jid::normalize(remote);
                // Noted before the skips below, so broadcast entries and aliases of stored phone
                // chats get their mute state too. The list is applied to the settings once the
                // store lock is released.
                if (!remote.empty()) mutes.emplace_back(remote, json_field(entry, "muteExpiration"));

                // a. The pair in the last message's key.
                const Json& key = json_field(json_field(entry, "lastMessage"), "key");
                std::string k_remote = jid::normalize(json_str(key, "remoteJid"));
                std::string k_alt = jid::normalize(json_str(key, "remoteJidAlt"));
                if (!k_remote.empty() && !k_alt.empty()) {
                    std::string lid, phone;
                    // The pair may come in either order; two phones or two aliases teach nothing.
                    // It is learned before steps c and d because both look the maps up for this
                    // same entry.
                    if (jid::is_lid(k_remote) && jid::is_phone(k_alt)) lid = k_remote, phone = k_alt;
                    else if (jid::is_phone(k_remote) && jid::is_lid(k_alt)) lid = k_alt, phone = k_remote;
                    if (!lid.empty()) {
                        auto it = store_.lid_to_phone.find(lid);
                        if (it == store_.lid_to_phone.end() || it->second != phone) {
                            store_.lid_to_phone[lid] = phone;
                            store_.phone_to_lid[phone] = lid;
                        }
                    }
                }
                // b.
                if (j.empty() || jid::is_broadcast(j)) continue;
                // c. Names into the contacts.
                if (!jid::is_group(j)) {
                    std::string name = json_str(entry, "name");
                    std::string push = json_str(entry, "pushName");
                    auto write_names = [&](const std::string& target) {
                        if (name.empty() && push.empty()) return;
                        // Returns before change_contact when the names given are already held, so
                        // an unchanged contact does not ask for a save. An empty name never
                        // overwrites a held one, and a contact that is missing or not an object
                        // starts anew with its two identifiers.
                        const RecordPtr* held = store_.contacts.find(target);
                        const bool known = held && *held && (*held)->is_object();
                        if (known && (name.empty() || json_str(**held, "name") == name) &&
                            (push.empty() || json_str(**held, "pushName") == push))
                            return;
                        Json& c = store_.change_contact(target);
                        if (!known) c = Json{{"id", target}, {"remoteJid", target}};
                        if (!name.empty()) c["name"] = name;
                        if (!push.empty()) c["pushName"] = push;
                    };
                    write_names(j);
                    // The same names go to the other identifier of the pair, so the person is
                    // named whichever of the two a chat uses.
                    if (jid::is_lid(j)) {
                        if (auto it = store_.lid_to_phone.find(j); it != store_.lid_to_phone.end()) write_names(it->second);
                    } else if (jid::is_phone(j)) {
                        if (auto it = store_.phone_to_lid.find(j); it != store_.phone_to_lid.end()) write_names(it->second);
                    }
                }
                // d. The phone chat stands for its alias.
                if (jid::is_lid(j)) {
                    auto it = store_.lid_to_phone.find(j);
                    // Without a stored phone chat the alias gets a chat of its own below. This
                    // also happens when the alias comes before its phone in the list;
                    // deduplicate_chats folds the two later.
                    if (it != store_.lid_to_phone.end() && store_.chats().contains(it->second)) continue;
                }
                if (ChatEdit chat = store_.edit(j); !chat) {
                    // e. A new chat.
                    ChatPtr added = chat_from_json(std::move(entry));
                    added->fields["remoteJid"] = j;
                    if (!added->messages) added->ensure_page();
                    store_.put_chat(j, std::move(added));
                } else {
                    // f. Server fields into the stored chat; a chat read locally stays read.
                    const Json& fields = chat.chat().fields;
                    // Read before the loop, so that it reflects the stored state. A stored count
                    // of 0 stays 0 when the server says 3, while a stored 2 becomes 3.
                    bool locally_read = chat.chat().integer("unreadCount") == 0;
                    for (auto it = entry.begin(); it != entry.end(); ++it) {
                        // Messages are left to sync_chat_messages, which merges them with the
                        // stored page, and the chat keeps its normalized identifier.
                        if (it.key() == "messages" || it.key() == "remoteJid") continue;
                        if (it.key() == "unreadCount" && locally_read) continue;
                        // Equal values are passed over, so an entry that brings nothing new does
                        // not touch the chat's fields.
                        if (auto held = fields.find(it.key()); held != fields.end() && *held == it.value()) continue;
                        chat.fields()[it.key()] = it.value();
                    }
                }
            }
        }
        // Mute states into the settings (written with the next settings save).
        if (settings_ && !mutes.empty()) {
            std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
            settings_->update([&](Json& doc) {
                if (!doc.is_object()) return;
                Json& muted = doc["muted_chats"];
                if (!muted.is_object()) muted = Json::object();
                for (const auto& [remote, expiration] : mutes) {
                    std::int64_t until = number_or_zero(expiration);
                    // An expiration of -1 is kept whatever the time. With now = 1000, 1500 is
                    // stored and 900 or 0 removes the chat's entry, so mutes that ran out leave
                    // the settings at the next list.
                    if (until == -1 || until > now) muted[remote] = until;
                    else muted.erase(remote);
                }
            });
        }
        store_.save_now();
        return true;
    } catch (const std::exception& e) {
        store_.failures().report({"chat_retrieval_failed", e.what()});
        return false;
    }
}

// Drops null and newsletter chats, gives chats without an unread count a 0, and copies archive
// flags into the settings. It only adds to "archived_chats": a chat that lost its flag stays
// listed there.
void ChatSync::normalize_chats() {
    std::vector<std::string> archived;
    {
        auto lk = store_.lock();
        // Keys are gathered first and applied after the loop, because removing or editing chats
        // while walking the map could invalidate the iteration. A dropped chat skips the other
        // checks, so it is not listed as archived.
        std::vector<std::string> dropped, uncounted;
        for (const auto& [key, chat] : store_.chats()) {
            if (!chat || jid::is_newsletter(key) || jid::is_newsletter(chat->remote_jid())) {
                dropped.push_back(key);
                continue;
            }
            if (json_field(chat->fields, "unreadCount").is_null()) uncounted.push_back(key);
            if (truthy_flag(json_field(chat->fields, "archived")) || truthy_flag(json_field(chat->fields, "archive")))
                archived.push_back(key);
        }
        for (const auto& key : uncounted)
            if (ChatEdit chat = store_.edit(key)) chat.fields()["unreadCount"] = 0;
        for (const auto& key : dropped) store_.remove_chat(key);
    }
    if (settings_ && !archived.empty()) {
        bool changed = false;
        settings_->update([&](Json& doc) {
            if (!doc.is_object()) return;
            Json& list = doc["archived_chats"];
            if (!list.is_array()) list = Json::array();
            for (const auto& key : archived) {
                if (std::find(list.begin(), list.end(), Json(key)) == list.end()) {
                    list.push_back(key);
                    changed = true;
                }
            }
        });
        // Saved only when a key was added, so repeated runs over the same archived chats do not
        // write the settings again. The store lock is already released by then.
        if (changed) settings_->save_settings();
    }
}

// The result holds the contacts named in this reply, not the whole store. It is nullopt only after
// an exception; an HTTP error or an unreadable reply gives an empty map and leaves the stored
// contacts as they are.
std::optional<ContactMap> ChatSync::get_remote_contacts() {
    try {
        Json entries = Json::array();
        HttpResponse r = api_.get("all-contacts", kListTimeout);
        if (!r.ok()) {
            LOG_ERROR("[get_remote_contacts] API error " + std::to_string(r.status) + ": " + first_200(r.body));
        } else {
            try {
                Json reply = Json::parse(r.body);
                if (reply.is_object()) {
                    auto it = reply.find("response");
                    if (it != reply.end() && it->is_array()) entries = std::move(*it);
                }
            } catch (const nlohmann::json::exception& e) {
                LOG_ERROR(std::string("[get_remote_contacts] Failed to parse JSON response: ") + e.what() +
                          ". Response body: " + first_200(r.body));
            }
        }
        ContactMap result;
        {
            auto lk = store_.lock();
            for (auto& entry : entries) {
                if (!entry.is_object()) continue;
                std::string id = entry_jid(entry);
                if (!id.empty()) entry["remoteJid"] = id;
                entry["type"] = "contact";
                std::string j = json_str(entry, "remoteJid");
                // Reached when neither an object's `_serialized` nor a sent `remoteJid` gave an
                // identifier; id_text also accepts the object's inner `id`.
                if (j.empty()) j = id_text(json_field(entry, "id"));
                j = jid::normalize(j);
                if (j.empty() || jid::is_group(j) || jid::is_broadcast(j)) continue;
                entry["remoteJid"] = j;
                const RecordPtr* stored = store_.contacts.find(j);
                if (!stored || !*stored || !(*stored)->is_object()) {
                    store_.put_contact(j, make_record(std::move(entry)));
                } else {
                    const Json& held = **stored;
                    for (auto it = entry.begin(); it != entry.end(); ++it) {
                        const Json& v = it.value();
                        // Null and empty values from the server do not blank what is stored, so a
                        // name learned elsewhere survives a contact entry without one.
                        if (v.is_null() || (v.is_string() && v.get<std::string>().empty())) continue;
                        if (auto cur = held.find(it.key()); cur == held.end() || *cur != v)
                            store_.change_contact(j)[it.key()] = v;
                    }
                }
                // Takes the stored record after the merge, so the caller also sees fields that
                // this reply did not carry.
                result.set(j, *store_.contacts.find(j));
            }
        }
        store_.save_now();
        return result;
    } catch (const std::exception& e) {
        LOG_ERROR(std::string("Exception in get_remote_contacts: ") + e.what());
        store_.failures().report({"contact_retrieval_failed", e.what()});
        return std::nullopt;
    }
}

void ChatSync::start_periodic_contacts_sync() {
    // The atomic exchange lets one caller through, so repeated calls do not start a second thread.
    if (contacts_sync_thread_started_.exchange(true)) return;
    workers_.run([this] {
        for (;;) {
            // The wait comes first, so the first fetch is a whole period after the start;
            // run_first_sync fetches contacts by itself. A false result means the workers are
            // stopping and ends the thread.
            if (!workers_.sleep_for(contacts_period)) return;
            try {
                if (store_.owner().connected()) {
                    get_remote_contacts();
                    store_.owner().rebuild_list();
                }
            } catch (const std::exception& e) {
                print_line(std::string("[periodic_contacts_sync] error: ") + e.what());
            }
        }
    });
}

void ChatSync::sync_remote_chats() {
    // Shallow copies let the requests run without the store lock. A copy still points at the same
    // message page as the stored chat, and sync_chat_messages compares these pointers to see
    // whether the page was replaced meanwhile.
    std::vector<ChatPtr> snapshot;
    {
        auto lk = store_.lock();
        for (const auto& kv : store_.chats())
            if (kv.second) snapshot.push_back(shallow_copy(*kv.second));
    }
    for (const auto& chat : snapshot) {
        if (workers_.stopping()) return;
        try {
            sync_chat_messages(chat);
        } catch (const std::exception&) {
            std::string j;
            {
                auto lk = store_.lock();
                j = chat->remote_jid();
            }
            print_line("[sync_remote_chats] failed to sync " + (j.empty() ? std::string("?") : j) + ", continuing");
        }
    }
}

// An unreadable reply, or one without a "response" array, gives an empty list, which callers
// cannot tell from a chat without messages. A message that fails to convert is left out and the
// rest are kept.
std::vector<RecordPtr> ChatSync::convert_page(const std::string& body, const std::string& j, bool log_failures) {
    std::vector<RecordPtr> out;
    nlohmann::json reply;
    try {
        reply = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception&) {
        return out;
    }
    if (!reply.is_object()) return out;
    auto list = reply.find("response");
    if (list == reply.end() || !list->is_array()) return out;
    for (const auto& m : *list) {
        if (!m.is_object()) continue;
        // Asked again before each message, since the event client can go away during a long page;
        // what was converted so far is still returned.
        if (!convert_allowed()) break;
        try {
            out.push_back(make_record(Json(normalize_wpp_message(m))));
        } catch (const std::exception& e) {
            if (log_failures) LOG_ERROR("[sync_chat_messages] Failed to normalize message in " + j + ": " + e.what());
        }
    }
    return out;
}

namespace {

// The answer get-messages gives when the library holds no chat of that id (every failure of the
// route answers 401 so; without an anchor, the chat's look-up is what fails).
bool holds_no_such_chat(const HttpResponse& r) {
    // The status alone does not tell this case from other refusals, so both texts of the reply
    // must match too; any other 401 is logged as an error.
    if (r.status != 401) return false;
    const Json reply = parse_reply(r.body);
    return json_str(reply, "status") == "error" && json_str(reply, "response") == "Error on open list";
}

}  // namespace

// Returns false when the request fails, and true otherwise, also when there was nothing to store.
// `chat` is usually a snapshot from sync_remote_chats and may itself become the stored chat below.
bool ChatSync::sync_chat_messages(const ChatPtr& chat) {
    if (!chat) return true;
    std::string j;
    {
        ChatEdit stored = store_.edit_holding(*chat);
        j = jid::normalize(chat->remote_jid());
        if (json_str(chat->fields, "remoteJid") != j) {
            // When `chat` is the stored object itself, the change goes through the edit so that
            // the store learns of it; a detached snapshot is written directly.
            if (stored && &stored.chat() == chat.get()) stored.fields()["remoteJid"] = j;
            else chat->fields["remoteJid"] = j;
        }
    }
    std::string form = identity_.server_chat_jid(j);
    std::vector<RecordPtr> fetched;
    try {
        HttpResponse r = api_.get("get-messages/" + path_segment(form) + "?count=" + std::to_string(messages_page_size()),
                                  kListTimeout);
        // The library holds no such chat (a new conversation): it has no history to give.
        if (holds_no_such_chat(r)) return true;
        if (!r.ok()) {
            LOG_ERROR("[sync_chat_messages] API returned error status " + std::to_string(r.status) + " for " + j + ": " +
                      r.body);
            return false;
        }
        fetched = convert_page(r.body, j, true);
    } catch (const std::exception& e) {
        LOG_ERROR("[sync_chat_messages] failed to get messages for " + j + ": " + e.what());
        return false;
    }
    if (fetched.empty()) return true;
    // Pairs are learned before removed messages are dropped, so a message deleted here still helps
    // to link an alias to its phone.
    for (const auto& rec : fetched) identity_.extract_lid_mapping(*rec);
    const std::optional<ChatClearing> cleared = cleared_at(j);

    bool stored_now = false;
    {
        auto lk = store_.lock();
        // Looked up after the request, because the chat may have been changed, replaced or removed
        // while the reply was awaited.
        const ChatPtr* stored = store_.chats().find(j);
        const ChatRecord* stored_chat = stored && *stored ? stored->get() : nullptr;
        drop_removed(fetched, chat.get(), stored_chat, cleared);
        if (fetched.empty()) return true;
        // A message deleted meanwhile is kept deleted in the record that replaces the stored one.
        if (stored_chat) chat->forget_messages_of(*stored_chat);
        std::unordered_set<std::string> ids;
        for (const auto& r : fetched) ids.insert(record_id(r));
        PagePtr stored_container = stored_chat ? stored_chat->messages : nullptr;
        // A page still held as text that the merge would give again stays so, unread.
        const bool unchanged = stored_container && stored_container == chat->messages && stored_container->encoded() &&
                               merge_keeps(*stored_container, fetched, ids);
        // Fetched records come first and win over stored ones of the same id: fetched [C, D] with
        // stored [D, A] gives [C, D, A] and a total of 3. This is gathered before put_chat, which
        // may replace the chat that `stored` points at.
        std::vector<RecordPtr> records = fetched;
        if (stored && *stored && !unchanged) {
            for (const auto& r : (*stored)->records()) {
                std::string id = record_id(r);
                if (!id.empty() && !ids.count(id)) records.push_back(r);
            }
        }
        if (!unchanged) {
            // If the page is missing or was replaced since the snapshot, the whole chat is put in;
            // otherwise the page of the stored chat is edited in place.
            const bool replaced = !stored_container || stored_container != chat->messages;
            ChatEdit edit = replaced ? store_.put_chat(j, chat) : store_.edit(j);
            // Counted before the move, after which `records` no longer holds them.
            const std::size_t count = records.size();
            edit.set_records(std::move(records));
            MessagePage& page = edit.page();
            page.total = static_cast<std::int64_t>(count);
            page.pages = 1;
            page.current_page = 1;
            // An edit in place sets no flag, so it causes neither a list rebuild nor an immediate
            // save here.
            stored_now = replaced;
        }
    }
    // What is left of the page came after the chat's deletion here: it brings the chat back.
    const bool brought_back = cleared && settings_ && bring_back_deleted_chat(*settings_, j);
    if (stored_now || brought_back) {
        StoreOwner& owner = store_.owner();
        // During the initial sync the rebuild is left out, so the list is not built again for each
        // chat.
        if (!owner.initial_sync_running()) owner.rebuild_list();
    }
    if (stored_now) store_.save_now();
    return true;
}

// Asks for messages before `oldest_msg` and puts the new ones in front of the stored records.
// Unlike sync_chat_messages it rethrows failures, so the caller can tell an error from the end of
// the history. The result also holds records the store already had, but not those removed here.
std::vector<RecordPtr> ChatSync::fetch_older_messages(const std::string& remote_jid, const Json& oldest_msg) {
    std::string j = jid::normalize(remote_jid);
    std::string form = identity_.server_chat_jid(j);
    std::string anchor;
    {
        auto lk = store_.lock();
        anchor = identity_.serialized_message_id(oldest_msg, j);
    }
    std::vector<RecordPtr> fetched;
    try {
        HttpResponse r = api_.get("get-messages/" + path_segment(form) + "?count=" + std::to_string(messages_page_size()) +
                                      "&direction=before&id=" + query_component(anchor),
                                  kListTimeout);
        // Turned into an exception so that a bad status takes the same path as a failed
        // connection: logged below and passed on.
        if (!r.ok()) throw std::runtime_error("HTTP " + std::to_string(r.status));
        fetched = convert_page(r.body, j, false);
    } catch (const std::exception& e) {
        LOG_ERROR("[fetch_older_messages] failed to get older messages for " + j + ": " + e.what());
        throw;
    }
    if (fetched.empty()) return {};
    for (const auto& rec : fetched) identity_.extract_lid_mapping(*rec);
    const std::optional<ChatClearing> cleared = cleared_at(j);
    bool changed = false;
    {
        ChatEdit stored = store_.edit(j);
        drop_removed(fetched, stored ? stored.chat_ptr().get() : nullptr, nullptr, cleared);
        if (stored) {
            std::unordered_set<std::string> ids;
            for (const auto& r : stored.records()) ids.insert(record_id(r));
            std::vector<RecordPtr> front;
            for (const auto& r : fetched)
                if (ids.insert(record_id(r)).second) front.push_back(r);
            if (!front.empty()) {
                front.insert(front.end(), stored.records().begin(), stored.records().end());
                const std::size_t count = front.size();
                stored.set_records(std::move(front));
                stored.page().total = static_cast<std::int64_t>(count);
                changed = true;
            }
        }
    }
    if (changed) store_.save_now();
    return fetched;
}

// Returns whether the store holds chats at the end, or false when the workers stop during a wait.
// `waiting` is called before each pause between attempts and `synchronizing` once before the pages
// are fetched; either may be empty.
bool ChatSync::run_first_sync(const std::function<void()>& waiting, const std::function<void()>& synchronizing) {
    bool had_chats = false;
    {
        auto lk = store_.lock();
        had_chats = !store_.chats().empty();
    }
    for (int attempt = 1; attempt <= chat_attempts; ++attempt) {
        std::size_t before = 0;
        {
            auto lk = store_.lock();
            before = store_.chats().size();
        }
        get_remote_chats();
        std::size_t after = 0;
        {
            auto lk = store_.lock();
            after = store_.chats().size();
        }
        // A store that had chats needs one request, even if that brings nothing new. With an empty
        // store, three attempts and replies of 0, 0 and 5 chats, it waits twice and leaves at the
        // third; the last attempt ends the loop without a pause.
        if (had_chats || after > before || attempt == chat_attempts) break;
        if (waiting) waiting();
        if (!workers_.sleep_for(chat_retry_wait)) return false;
    }
    normalize_chats();
    get_remote_contacts();
    if (synchronizing) synchronizing();
    identity_.start_background_lid_resolution();
    sync_remote_chats();
    // Folded after the pages, because their messages may have taught pairs that were unknown when
    // the alias chats were stored.
    identity_.deduplicate_chats();
    get_remote_contacts();
    auto lk = store_.lock();
    return !store_.chats().empty();
}

}  // namespace lumorel
