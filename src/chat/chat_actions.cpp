/*
 * Carries out what the user does to a chat or group, keeping the local state and the server in
 * step. Read marks, mutes and archiving change the store or the settings first, redraw the list
 * and then send the request from a worker. A refused mute or archive is put back unless the user
 * has changed it again meanwhile, and the failure is reported through the store. Pins, deletions,
 * clearing and marking as unread stay local, while blocking and group calls run in the caller's
 * thread and return their result. Store locks are released before network calls, so a slow server
 * does not hold up the store.
 */
#include "chat/chat_actions.hpp"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <optional>

#include "chat/local_removals.hpp"
#include "core/log.hpp"
#include "core/settings.hpp"
#include "net/phone_target.hpp"
#include "store/jid.hpp"

namespace lumorel {

using namespace std::chrono_literals;
using SJson = SettingsStore::Json;

namespace {

// Group creation and member additions pass their own longer limits, 30 and 15 seconds.
constexpr auto kActionTimeout = 10s;

std::string head(const std::string& text, std::size_t n) { return text.substr(0, std::min(n, text.size())); }

// Wall-clock time and not a steady clock, because mute ends are saved in the settings and must
// still make sense after a restart.
long long now_secs() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A body naming `jid` in `phone`, with the flags that keep it as it is through the server.
template <typename Phone>
Json phone_body(const Phone& phone, const std::string& jid) {
    Json body = {{"phone", phone}};
    phone_target::add_flags(body, jid);
    return body;
}

// A failed answer (status 400 or more) as a short text, or "" for success.
std::string refusal(const HttpResponse& r) {
    if (r.ok()) return {};
    return r.failure_text();
}

}  // namespace

ChatActions::ChatActions(ChatStore& store, ChatIdentity& identity, ServerApi& api, SettingsStore& settings)
    : store_(store), identity_(identity), api_(api), settings_(settings) {}

// The jobs capture `this` and use the store, the settings and the archive queue, so the workers
// are stopped before any member is destroyed.
ChatActions::~ChatActions() { workers_.stop(); }

void ChatActions::post_set_chats() const { store_.owner().rebuild_list_now(); }

// A missing key, or a value that is not an array, counts as an empty list.
bool ChatActions::list_contains(const char* key, const std::string& jid) const {
    SJson list = settings_.get_top<SJson>(key, SJson::array());
    return list.is_array() && std::find(list.begin(), list.end(), SJson(jid)) != list.end();
}

// Adding an id twice leaves one entry. A value of another type is replaced by an empty array
// first, since push_back would throw on it.
void ChatActions::list_add(const char* key, const std::string& jid) {
    settings_.update([&](SJson& doc) {
        SJson& list = doc[key];
        if (!list.is_array()) list = SJson::array();
        if (std::find(list.begin(), list.end(), SJson(jid)) == list.end()) list.push_back(jid);
    });
    settings_.save_settings();
}

// Takes out every copy of the id, should the saved list hold duplicates. A missing key becomes an
// empty array.
void ChatActions::list_remove(const char* key, const std::string& jid) {
    settings_.update([&](SJson& doc) {
        SJson& list = doc[key];
        if (!list.is_array()) list = SJson::array();
        list.erase(std::remove(list.begin(), list.end(), SJson(jid)), list.end());
    });
    settings_.save_settings();
}

// The local count goes to 0 at once and stays there even if the request fails; a failure is only
// logged. `force` sends the request also for a chat that was already read here.
void ChatActions::mark_conversation_as_read(const std::string& remote_jid, bool force) {
    std::int64_t before = 0;
    {
        // The edit ends with this block, before the list is rebuilt, so the rebuild does not run
        // while the chat is still held for editing.
        ChatEdit chat = store_.edit(remote_jid);
        if (!chat) return;
        before = chat.chat().integer("unreadCount", 0);
        chat.fields()["unreadCount"] = 0;
    }
    store_.owner().rebuild_list();
    // With 3 unread the request goes out; with 0 it is skipped unless forced, which spares the
    // server a call for each chat opened.
    if (before == 0 && !force) return;
    std::string target = identity_.server_chat_jid(remote_jid);
    workers_.run([this, target] {
        try {
            // The ids go as a list, here of one, while the flags are worked out from the plain id.
            HttpResponse r = api_.post_json("send-seen", phone_body(Json::array({target}), target), kActionTimeout);
            if (r.status >= 400)
                LOG_WARNING("[mark_as_read] API error " + std::to_string(r.status) + " for " + target + ": " + head(r.body, 200));
        } catch (const std::exception& e) {
            LOG_WARNING("[mark_as_read] Request failed for " + target + ": " + e.what());
        }
    });
}

void ChatActions::mark_all_as_read() {
    // The ids are collected under the lock and handled after it is released: marking a chat edits
    // the store, which must not happen while its chats are being walked.
    std::vector<std::string> unread;
    {
        auto lk = store_.lock();
        for (const auto& [jid, chat] : store_.chats())
            if (chat && chat->integer("unreadCount", 0) > 0) unread.push_back(jid);
    }
    for (const auto& jid : unread) mark_conversation_as_read(jid);
}

// Local only: no request is sent, and any real count is replaced by 1.
void ChatActions::mark_conversation_as_unread(const std::string& remote_jid) {
    {
        ChatEdit chat = store_.edit(remote_jid);
        if (!chat) return;
        chat.fields()["unreadCount"] = 1;
    }
    post_set_chats();
}

// An entry is -1 for a mute without end, or the second at which it ends. With an end of 1000 the
// chat is muted at 999 and no longer at 1000. An entry that has run out is not removed here; it
// just stops counting.
bool ChatActions::is_chat_muted(const std::string& jid) const {
    SJson muted = settings_.get_top<SJson>("muted_chats", SJson::object());
    if (!muted.is_object() || !muted.contains(jid) || !muted[jid].is_number()) return false;
    long long until = muted[jid].get<long long>();
    return until == -1 || now_secs() < until;
}

// The server takes whole hours. 28800 s gives 8 and 5400 s gives 1, as the division rounds down;
// 600 s would give 0, so the lower bound lifts it to 1. A mute without end (-1) goes as 8766
// hours, or 365.25 days.
long long ChatActions::mute_hours(long long duration_secs) {
    if (duration_secs == 0) return 0;
    if (duration_secs == -1) return 8766;
    return std::max<long long>(1, duration_secs / 3600);
}

namespace {

// One muted_chats entry, null when there is none.
SJson mute_entry_of(const SettingsStore& settings, const std::string& jid) {
    SJson muted = settings.get_top<SJson>("muted_chats", SJson::object());
    return muted.is_object() && muted.contains(jid) ? muted[jid] : SJson();
}

// Sets or removes one muted_chats entry, saved at once.
void set_mute_entry(SettingsStore& settings, const std::string& jid, const SJson& value) {
    settings.update([&](SJson& doc) {
        SJson& muted = doc["muted_chats"];
        if (!muted.is_object()) muted = SJson::object();
        if (value.is_null())
            muted.erase(jid);
        else
            muted[jid] = value;
    });
    settings.save_settings();
}

}  // namespace

// Both the old and the new entry are kept, so that a refusal can be undone exactly, and only while
// the new one still stands. At time 1000 a mute of 3600 s stores 4600.
void ChatActions::mute_chat(const std::string& jid, long long duration_secs) {
    const SJson before = mute_entry_of(settings_, jid);
    const SJson after = duration_secs == -1 ? SJson(-1) : SJson(now_secs() + duration_secs);
    set_mute_entry(settings_, jid, after);
    post_set_chats();
    sync_mute_to_server(jid, duration_secs, before, after);
}

// A null entry means "remove", both for set_mute_entry() and for the comparison after a refusal;
// duration 0 makes the request an unmute.
void ChatActions::unmute_chat(const std::string& jid) {
    const SJson before = mute_entry_of(settings_, jid);
    set_mute_entry(settings_, jid, nullptr);
    post_set_chats();
    sync_mute_to_server(jid, 0, before, nullptr);
}

void ChatActions::sync_mute_to_server(const std::string& jid, long long duration_secs, const SJson& before,
                                      const SJson& after) {
    // `target` is who the server is asked about, while `jid` stays the key in the settings. An
    // alias is swapped for its phone id if the store knows one; otherwise it stays and the worker
    // decides whether it can be sent.
    std::string target = jid;
    if (jid::is_lid(jid)) {
        auto lk = store_.lock();
        if (auto it = store_.lid_to_phone.find(jid); it != store_.lid_to_phone.end() && !it->second.empty())
            target = it->second;
    }
    // Everything is captured by value, because the caller's references may be gone when the job
    // runs.
    workers_.run([this, jid, target, duration_secs, before, after] {
        std::string failure;
        if (!phone_target::kept_without_lid_flag(target)) {
            // The route rewrites the id again without isLid: it would mute the phone number of the
            // alias's digits. The choice holds here only.
            LOG_WARNING("[mute_chat] no phone number known for the alias " + target + ": kept here only");
            // The entry is left in place and the user is told that it holds only here.
            store_.failures().tell({"mute_only_here", ""});
            return;
        } else {
            Json body = phone_body(target, target);
            // The library mutes until now + a number `time`; any other `time` unmutes.
            if (duration_secs != 0) {
                body["time"] = mute_hours(duration_secs);
                body["type"] = "hours";
            }
            try {
                // A refused answer and a thrown error end up in the same text, so the steps below
                // treat them alike; an empty text means success.
                failure = refusal(api_.post_json("send-mute", body, kActionTimeout));
            } catch (const std::exception& e) {
                failure = e.what();
            }
        }
        if (failure.empty()) return;
        LOG_WARNING("[mute_chat] server refused the mute of " + target + ": " + failure);
        // The server keeps the chat as it was, and so does the list, unless it was changed again
        // meanwhile.
        bool put_back = false;
        // The comparison and the restoring happen in one update, so that no other settings change
        // can slip between them. Say a mute stored 4600 and the user then unmuted: the entry is
        // now null, not 4600, so it is left alone and the older failure does not undo the newer
        // choice.
        settings_.update([&](SJson& doc) {
            SJson& muted = doc["muted_chats"];
            if (!muted.is_object()) muted = SJson::object();
            const SJson now = muted.contains(jid) ? muted[jid] : SJson();
            if (now != after) return;
            put_back = true;
            if (before.is_null())
                muted.erase(jid);
            else
                muted[jid] = before;
        });
        // Saving and redrawing wait until the update has ended, and are skipped when nothing was
        // put back.
        if (put_back) {
            settings_.save_settings();
            post_set_chats();
        }
        // Told even when the entry was not put back, since the request itself still failed.
        store_.failures().tell({duration_secs == 0 ? "unmute_failed" : "mute_failed", ""});
    });
}

// The saved list wins; the chat's own fields are asked only when the id is not in it. Either field
// is enough, as a boolean or as the text "true" in any case.
bool ChatActions::is_chat_archived(const std::string& jid) const {
    if (list_contains("archived_chats", jid)) return true;
    auto lk = store_.lock();
    const ChatPtr* chat = store_.chats().find(jid);
    if (!chat || !*chat) return false;
    for (const char* field : {"archived", "archive"}) {
        const Json& v = json_field((*chat)->fields, field);
        if (v.is_boolean() && v.get<bool>()) return true;
        if (v.is_string()) {
            std::string t = v.get<std::string>();
            // The cast to unsigned char is needed: std::tolower is undefined for negative values,
            // which a plain char can hold.
            std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (t == "true") return true;
        }
    }
    return false;
}

void ChatActions::archive_chat(const std::string& jid) { set_archived(jid, true); }

void ChatActions::unarchive_chat(const std::string& jid) { set_archived(jid, false); }

// Shows the change at once and queues the request. One sender at a time works through the queue,
// so quick archive and unarchive clicks reach the server in the order they were made.
void ChatActions::set_archived(const std::string& jid, bool archive) {
    if (archive)
        list_add("archived_chats", jid);
    else
        list_remove("archived_chats", jid);
    set_archive_fields(jid, archive);
    post_set_chats();
    bool start = false;
    {
        std::lock_guard lk(archive_mutex_);
        archive_changes_.emplace_back(jid, archive);
        // The push and the flag share one lock with the sender's check for an empty queue. A
        // running sender therefore either sees this entry or has already cleared the flag, in
        // which case a new one starts; no entry is left waiting without a sender.
        start = !archive_sending_;
        archive_sending_ = true;
    }
    if (start) workers_.run([this] { send_archive_changes(); });
}

void ChatActions::send_archive_changes() {
    for (;;) {
        std::pair<std::string, bool> change;
        {
            std::lock_guard lk(archive_mutex_);
            // At shutdown the entries still waiting are dropped unsent. The flag is cleared under
            // the same lock as the check, as set_archived() relies on.
            if (archive_changes_.empty() || workers_.stopping()) {
                archive_changes_.clear();
                archive_sending_ = false;
                return;
            }
            // Moved out of the queue so that the request runs without the lock and the user can go
            // on queueing changes.
            change = std::move(archive_changes_.front());
            archive_changes_.pop_front();
        }
        const auto& [jid, archive] = change;
        if (api_archive_chat(jid, archive)) continue;
        // Two signs show that the user has moved the chat again: the list no longer matches this
        // change, or a later change for the chat is waiting. The list alone is not enough: after
        // archive, unarchive, archive it matches the first change again, yet two requests are
        // still to come and will settle the state.
        bool moved_again = list_contains("archived_chats", jid) != archive;
        {
            std::lock_guard lk(archive_mutex_);
            for (const auto& later : archive_changes_) moved_again = moved_again || later.first == jid;
        }
        if (!moved_again) {
            // The server keeps the chat where it was, and so does the list.
            if (archive)
                list_remove("archived_chats", jid);
            else
                list_add("archived_chats", jid);
            set_archive_fields(jid, !archive);
            post_set_chats();
        }
        store_.failures().tell({archive ? "archive_failed" : "unarchive_failed", ""});
    }
}

// Updates only fields the chat already has and adds none; for a chat without them the settings
// list alone decides. A text "true" is not equal to the boolean, so it is rewritten as one.
void ChatActions::set_archive_fields(const std::string& jid, bool archive) {
    ChatEdit chat = store_.edit(jid);
    if (!chat) return;
    for (const char* field : {"archived", "archive"}) {
        auto it = chat.chat().fields.find(field);
        if (it != chat.chat().fields.end() && *it != archive) chat.fields()[field] = archive;
    }
}

// Turns exceptions into false, so that the sender's loop goes on to the next change instead of
// ending with its flag still set.
bool ChatActions::api_archive_chat(const std::string& jid, bool archive) {
    try {
        Json body = phone_body(jid, jid);
        body["value"] = archive;
        HttpResponse r = api_.post_json("archive-chat", body, kActionTimeout);
        if (r.status >= 400) {
            std::cout << "[archive_chat] API error " << r.status << " for " << jid << ": " << head(r.body, 200) << std::endl;
            return false;
        }
        return r.ok();
    } catch (const std::exception& e) {
        std::cout << "[archive_chat] Request failed for " << jid << ": " << e.what() << std::endl;
        return false;
    }
}

void ChatActions::delete_chat_local(const std::string& jid) {
    {
        // What the chat held stays deleted should it come back with a new message.
        auto lk = store_.lock();
        // The chat may be unknown to the store; a null pointer is then passed on. This must come
        // before remove_chat(), while its contents can still be read.
        const ChatPtr* chat = store_.chats().find(jid);
        note_chat_cleared(settings_, jid, chat ? chat->get() : nullptr);
    }
    // list_add() also saves the settings, which is why there is no separate save here as there is
    // in clear_chat_messages_local().
    list_add("deleted_chats", jid);
    store_.remove_chat(jid);
    post_set_chats();
}

void ChatActions::clear_chat_messages_local(const std::string& jid) {
    {
        ChatEdit chat = store_.edit(jid);
        if (!chat) return;
        // The note is made from the chat as it is now, so it has to come before the records are
        // emptied.
        note_chat_cleared(settings_, jid, &chat.chat());
        chat.set_records({});
    }
    settings_.save_settings();
}

bool ChatActions::is_chat_pinned(const std::string& jid) const { return list_contains("pinned_chats", jid); }

void ChatActions::pin_chat(const std::string& jid) {
    list_add("pinned_chats", jid);
    post_set_chats();
}

void ChatActions::unpin_chat(const std::string& jid) {
    list_remove("pinned_chats", jid);
    post_set_chats();
}

// Any action other than "block" unblocks. The call waits for the server, and false covers both a
// refusal and a failed request.
bool ChatActions::block_contact(const std::string& jid, const std::string& action) {
    const char* op = action == "block" ? "block-contact" : "unblock-contact";
    try {
        HttpResponse r = api_.post_json(op, phone_body(jid, jid), kActionTimeout);
        if (r.ok()) return true;
        LOG_WARNING(std::string("[block_contact] ") + op + " " + refusal(r));
    } catch (const std::exception& e) {
        LOG_WARNING(std::string("[block_contact] ") + op + " failed: " + e.what());
    }
    return false;
}

Json ChatActions::get_contact_profile(const std::string& jid) { return identity_.get_contact_profile(jid); }

// Returns an empty object for a refusal, a failed request or a reply without a "response" object,
// so callers can look up fields without a null check.
Json ChatActions::get_group_info(const std::string& jid) {
    try {
        HttpResponse r = api_.get("group-info/" + path_segment(jid), kActionTimeout);
        if (!r.ok()) return Json::object();
        Json resp = json_field(parse_reply_object(r.body), "response");
        return resp.is_object() ? resp : Json::object();
    } catch (const std::exception& e) {
        LOG_ERROR(std::string("[get_group_info] error: ") + e.what());
        return Json::object();
    }
}

bool ChatActions::leave_group(const std::string& jid) {
    bool left = false;
    try {
        HttpResponse r = api_.post_json("leave-group", Json{{"groupId", jid}}, kActionTimeout);
        left = r.ok();
        if (!left) LOG_WARNING("[leave_group] " + jid + " " + refusal(r));
    } catch (const std::exception& e) {
        LOG_WARNING("[leave_group] " + jid + " failed: " + e.what());
    }
    // Archived only once the server has confirmed the leaving; after a failure the chat stays
    // where it was.
    if (left) archive_chat(jid);
    return left;
}

namespace {

// An empty text is not a number here, although std::all_of alone would say yes to it.
bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// The server reads an entry of more than 14 digits as an alias, and a shorter one as a phone,
// whatever its suffix says.
constexpr std::size_t kLongestPhone = 14;

// How a member goes in `phone`: "<digits>@c.us" for a phone; an alias the server keeps as one
// as "<digits>@lid"; nothing else.
struct MemberTarget {
    std::string id;
    // True makes the request carry isLid, so that the server does not take the digits for a phone
    // number.
    bool alias = false;
};

// The member's answer inside a 201: the group's result object holds one entry per person sent.
void read_member_result(const Json& reply, const std::string& sent, MemberAddition& out) {
    // Refused is the starting point and stays for a missing or odd result and for codes not named
    // below.
    out.outcome = MemberAddOutcome::Refused;
    const Json& results = json_field(json_field(reply, "response"), "result");
    if (!results.is_array() || results.empty() || !results[0].is_object() || results[0].empty()) return;
    const Json& entries = results[0];
    // The first entry is the fallback, as only one person is sent per request. An entry whose user
    // part matches is preferred; the suffix is left out of the comparison because the reply may
    // name the person with a different one.
    const Json* entry = &entries.begin().value();
    for (auto it = entries.begin(); it != entries.end(); ++it)
        if (jid::user(it.key()) == jid::user(sent)) entry = &it.value();
    const std::optional<std::int64_t> code = json_integer(json_field(*entry, "code"));
    // A missing code becomes 0, which matches no case.
    out.code = code ? static_cast<int>(*code) : 0;
    switch (out.code) {
        case 200: out.outcome = MemberAddOutcome::Added; break;
        case 403: out.outcome = MemberAddOutcome::Restricted; break;
        case 409: out.outcome = MemberAddOutcome::AlreadyMember; break;
        case 421: out.outcome = MemberAddOutcome::AwaitingApproval; break;
    }
}

}  // namespace

// Gives {false, reason} on failure and {true, group id} on success. {true, ""} means that the
// group was made but the reply held no usable id, so callers must not take an empty text for a
// failure.
std::pair<bool, std::string> ChatActions::create_group(const std::string& name, const std::vector<std::string>& participants) {
    Json list = Json::array();
    // The suffix is added to each entry as it stands, so participants must come as bare numbers
    // without one.
    for (const auto& p : participants) list.push_back(p + std::string(jid::kCUs));
    try {
        // A name as text is cut into one group per "," or ";" piece; in a list it is one name.
        HttpResponse r =
            api_.post_json("create-group", Json{{"name", Json::array({name})}, {"participants", list}}, 30s);
        if (!r.ok()) return {false, refusal(r)};
        // The group's number, without its "@g.us".
        const Json reply = parse_reply_object(r.body);
        const Json& made = json_field(json_field(reply, "response"), "groupInfo");
        std::string id;
        if (made.is_array() && !made.empty()) id = json_str(made[0], "id");
        if (jid::is_group(id)) id = jid::local_part(id);
        // Older groups are "<creator>-<time>".
        std::string digits = id;
        std::erase(digits, '-');
        // An id "123-456" gives the digits "123456", passes, and is returned with the group
        // suffix. "-123" also gives digits only, but is turned down for its first character. The
        // order matters: all_digits() fails on an empty text, so front() is not called on an empty
        // id.
        const bool number = all_digits(digits) && std::isdigit(static_cast<unsigned char>(id.front()));
        return {true, number ? id + std::string(jid::kGroup) : std::string()};
    } catch (const std::exception& e) {
        return {false, e.what()};
    }
}

// Returns one entry per member, in the order given, duplicates included. Aliases are resolved
// first, then each member is sent in a separate request, so that each gets an own outcome and one
// refusal does not spoil the rest.
std::vector<MemberAddition> ChatActions::add_group_members(const std::string& group_jid,
                                                           const std::vector<std::string>& members) {
    // Empty when the alias is unknown or maps to another alias. The lock is taken inside each
    // call, so it is not held during the look-up over the network.
    auto phone_of = [this](const std::string& alias) -> std::string {
        auto lk = store_.lock();
        auto it = store_.lid_to_phone.find(alias);
        return it != store_.lid_to_phone.end() && !jid::is_lid(it->second) ? it->second : std::string();
    };
    // The unknown aliases are gathered and looked up in one call. If that fails the additions
    // still go on, and target_of() sorts out what can be sent.
    std::vector<std::string> unmapped;
    for (const auto& m : members)
        if (const std::string id = jid::strip_device(m); jid::is_lid(id) && phone_of(id).empty()) unmapped.push_back(id);
    if (!unmapped.empty()) {
        try {
            identity_.resolve_lid_jids_via_api(unmapped);
        } catch (const std::exception& e) {
            LOG_WARNING(std::string("[add_group_members] alias look-up failed: ") + e.what());
        }
    }
    // A mapped alias goes as its phone. An unmapped one can go as an alias only if it has more
    // than 14 digits: one of 15 is sent with the alias flag, while one of 14 would be read as
    // somebody's phone number and is turned down.
    auto target_of = [&phone_of](const std::string& member) -> std::optional<MemberTarget> {
        std::string id = jid::strip_device(member);
        if (jid::is_lid(id)) {
            if (std::string phone = phone_of(id); !phone.empty()) {
                id = phone;
            } else {
                const std::string alias = jid::user(id);
                if (all_digits(alias) && alias.size() > kLongestPhone) return MemberTarget{alias + std::string(jid::kLid), true};
                return std::nullopt;
            }
        }
        // Bare digits without "@" are accepted as a phone; an id with any suffix other than the
        // two phone forms, such as a group's, is not.
        if (id.find('@') != std::string::npos && !jid::is_phone(id) && !jid::is_c_us(id)) return std::nullopt;
        const std::string digits = jid::user(id);
        if (!all_digits(digits)) return std::nullopt;
        return MemberTarget{digits + std::string(jid::kCUs), false};
    };
    std::vector<MemberAddition> out;
    // A request that could not reach the session ends the ones not yet sent.
    std::string stop;
    for (const auto& member : members) {
        MemberAddition added;
        added.member = member;
        const std::optional<MemberTarget> target = target_of(member);
        // Tested before `stop`, so a member without a usable id is still reported as PhoneUnknown
        // after the sending has ended.
        if (!target) {
            added.outcome = MemberAddOutcome::PhoneUnknown;
        } else if (!stop.empty()) {
            // No request is made; the entry keeps its default outcome and takes the reason that
            // ended the sending.
            added.detail = stop;
        } else {
            Json body{{"groupId", group_jid}, {"phone", Json::array({target->id})}};
            if (target->alias) body["isLid"] = true;
            try {
                HttpResponse r = api_.post_json("add-participant-group", body, 15s);
                const Json reply = parse_reply_object(r.body);
                if (r.ok()) {
                    // A successful answer does not yet mean that the member was added; the code
                    // inside it decides.
                    read_member_result(reply, target->id, added);
                } else if (r.status == 400 && json_str(reply, "status") == "Connected") {
                    // The number check: no such account (the addition is still tried, in vain).
                    added.outcome = MemberAddOutcome::NotOnWhatsApp;
                } else {
                    added.detail = refusal(r);
                    // A 404 or an exception ends the sending, while other refusals concern this
                    // member alone. If the second of five requests throws, the last three get the
                    // same detail without each waiting for a timeout of its own.
                    if (r.status == 404) stop = added.detail;
                }
            } catch (const std::exception& e) {
                added.detail = e.what();
                stop = added.detail;
            }
            if (added.outcome != MemberAddOutcome::Added)
                LOG_WARNING("[add_group_members] " + target->id + " not added to " + group_jid + ": code " +
                            std::to_string(added.code) + " " + added.detail);
        }
        out.push_back(std::move(added));
    }
    return out;
}

}  // namespace lumorel
