/*
 * Follows who is online, typing or recording, and passes the changes on to speech, sounds, chat
 * rows and the open conversation. on_presence_update is the entry point: it maps each person to a
 * phone identifier where one is known, learns their push name, stores their state in `cache_` and
 * updates `composing_`, from which the labels are made. A typing state also gets a timer that
 * takes it back if no further update comes. `cache_` is written under its own mutex for
 * presence_entry, while names and maps are read under the store lock.
 */
#include "chat/presence_tracker.hpp"
#include "core/text.hpp"

#include <algorithm>

#include "chat/chat_identity.hpp"
#include "core/i18n.hpp"
#include "core/log.hpp"
#include "core/phone.hpp"
#include "core/settings.hpp"
#include "net/phone_target.hpp"
#include "store/jid.hpp"

namespace lumorel {

namespace {

bool is_typing(const std::string& v) { return v == "composing" || v == "recording"; }

}  // namespace

PresenceTracker::PresenceTracker(ChatStore& store, const NameResolver& names, SettingsStore& settings,
                                 OneShotTimers& timers, Feedback& feedback, OpenConversation& conversation,
                                 LiveWindow& window)
    : store_(store),
      names_(names),
      settings_(settings),
      timers_(timers),
      feedback_(feedback),
      conversation_(conversation),
      window_(window) {}

PresenceTracker::~PresenceTracker() {
    // The timers' callbacks hold `this`, so none may be left to fire after the tracker is gone.
    for (const auto& [key, id] : timers_by_key_) timers_.stop(id);
}

// Brings a phone and its alias to one key, so that updates under either reach the same entry. An
// alias without a mapping stays as it is.
std::string PresenceTracker::phone_of(const std::string& person) const {
    std::string p = ChatIdentity::normalize_jid(person);
    if (!jid::is_lid(p)) return p;
    auto lk = store_.lock();
    auto it = store_.lid_to_phone.find(p);
    return it != store_.lid_to_phone.end() && !it->second.empty() ? it->second : p;
}

bool PresenceTracker::learn(const std::string& person) {
    if (!jid::is_phone(person)) return false;
    auto lk = store_.lock();
    const RecordPtr* contact = store_.contacts.find(person);
    if (!contact || !*contact) return false;
    std::string push = trim(json_str(**contact, "pushName"));
    if (push.empty() || is_digits_only(push) || is_phone_like(push)) return false;
    bool changed = false;
    // Stored under the phone and its mapped alias, because the lookup of learned names is by exact
    // identifier.
    std::vector<std::string> targets{person};
    if (auto it = store_.phone_to_lid.find(person); it != store_.phone_to_lid.end() && !it->second.empty())
        targets.push_back(it->second);
    for (const auto& target : targets) {
        auto& slot = store_.presence_pushname_map[target];
        // Only a different name counts as a change, since the caller saves the settings on true. A
        // new slot starts empty and so always differs from `push`, which is not empty here.
        if (slot != push) {
            slot = push;
            changed = true;
        }
    }
    return changed;
}

void PresenceTracker::stop_timer(const Key& key) {
    auto it = timers_by_key_.find(key);
    if (it == timers_by_key_.end()) return;
    timers_.stop(it->second);
    timers_by_key_.erase(it);
}

// Leaves an empty list behind when the last person goes, so readers must check for that as well as
// for a missing chat.
void PresenceTracker::remove_typing(const std::string& chat, const std::string& person) {
    auto it = composing_.find(chat);
    if (it == composing_.end()) return;
    auto& list = it->second;
    list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& e) { return e.first == person; }), list.end());
}

void PresenceTracker::notice(const std::string& chat, const std::string& person, const std::string& value,
                             const std::string& open) {
    try {
        // A muted or archived chat stays silent even when it is the open one.
        if (window_.is_chat_muted(chat) || window_.is_chat_archived(chat)) return;
        std::string text = format(t(value == "composing" ? "typing_text" : "recording_text"),
                                  {{"name", names_.resolve_jid_name(person)}});
        // The open chat is spoken without a sound. Other chats get both, but only with
        // notifications on and the window visible and active.
        if (!open.empty() && open == chat) {
            feedback_.speak(text, false);
        } else if (settings_.get<bool>("general", "notifications_enabled", true) && window_.window_visible() &&
                   window_.window_active()) {
            feedback_.play(SoundCue::message_foreground);
            feedback_.speak(text, false);
        }
    } catch (...) {
    }
}

void PresenceTracker::on_presence_update(const std::string& jid, const Json& presences) {
    if (jid.empty() || !presences.is_object()) return;
    const std::string chat = ChatIdentity::normalize_jid(jid);
    std::string open;
    if (std::string o = conversation_.open_chat_jid(); !o.empty()) open = phone_of(o);
    bool names_changed = false, presence_changed = false;
    for (const auto& [raw_person, data] : presences.items()) {
        if (!data.is_object()) continue;
        const std::string person = phone_of(raw_person);
        names_changed |= learn(person);
        auto cached = cache_.find(person);
        // Read before the entry is overwritten. A person seen for the first time has an empty
        // previous state, so even "unavailable" counts as a change.
        std::string previous = cached == cache_.end() ? std::string() : cached->second.last_known_presence;
        const Json& v = json_field(data, "lastKnownPresence");
        // A missing or non-text state is taken as "unavailable", which also ends any typing shown
        // for the person.
        std::string value = v.is_string() ? v.get<std::string>() : std::string("unavailable");
        {
            std::lock_guard lock(cache_mutex_);
            cache_[person] = PresenceEntry{value, json_field(data, "lastSeen")};
        }
        bool changed = previous != value;
        presence_changed |= changed;
        const Key key{chat, person};
        if (is_typing(value)) {
            auto& list = composing_[chat];
            auto it = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.first == person; });
            // A person already listed keeps their place when they go from typing to recording, so
            // the label does not jump to someone else.
            if (it == list.end()) list.emplace_back(person, value);
            else it->second = value;
            // Each repeated typing update starts the full wait again. The old timer must be
            // stopped first, or it would remove the person while they are still typing.
            stop_timer(key);
            timers_by_key_[key] = timers_.start(kTypingExpiry, [this, key] {
                // The person is removed before the row is refreshed, so the row no longer finds
                // them. The callback uses its own copy of `key`, which stays valid when the map
                // entry is erased.
                remove_typing(key.first, key.second);
                timers_by_key_.erase(key);
                window_.refresh_row(key.first);
            });
        } else {
            remove_typing(chat, person);
            stop_timer(key);
        }
        // Updates that repeat the same state are not announced, so steady typing is spoken once.
        if (changed && is_typing(value)) notice(chat, person, value, open);
    }
    if (names_changed) {
        nlohmann::ordered_json copy = nlohmann::ordered_json::object();
        {
            auto lk = store_.lock();
            // The map is copied under the store lock, and the settings are written after it is
            // released.
            for (const auto& [k, n] : store_.presence_pushname_map) copy[k] = n;
        }
        settings_.set_top("presence_pushname_map", std::move(copy));
        settings_.schedule_save_settings();
    }
    if (presence_changed) window_.refresh_row(chat);
    if (!open.empty() && cache_.count(open)) conversation_.refresh_presence_note(open);
}

// Returns a copy, so the caller holds nothing that a later update could change.
std::optional<PresenceEntry> PresenceTracker::presence_entry(const std::string& person) const {
    std::lock_guard lock(cache_mutex_);
    auto it = cache_.find(person);
    if (it == cache_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::pair<std::string, std::string>> PresenceTracker::composing(const std::string& chat_jid) const {
    auto it = composing_.find(chat_jid);
    return it == composing_.end() ? std::vector<std::pair<std::string, std::string>>{} : it->second;
}

std::string PresenceTracker::presence_label_for_chat(const std::string& chat_jid, bool is_group) const {
    auto it = composing_.find(chat_jid);
    if (it == composing_.end() || it->second.empty()) return {};
    // The first in the list is whoever began earliest and is still active: if A types and then B
    // records, A is shown until A stops, then B.
    const auto& [person, action] = it->second.front();
    std::string label;
    if (action == "composing") label = t("typing_indicator");
    else if (action == "recording") label = t("recording_indicator");
    else return {};
    // In a chat with one person the name would add nothing; a group's label names who is typing.
    if (!is_group) return label;
    std::string name = names_.resolve_jid_name(person);
    if (name.empty()) return label;
    return format(t("group_presence_indicator"), {{"name", name}, {"action", label}});
}

void subscribe_presence(const JsonPoster& post, const std::string& jid) {
    if (jid.empty()) return;
    // The route reads no isLid: a short alias would subscribe the phone number of its digits.
    if (!phone_target::kept_without_lid_flag(jid)) {
        LOG_WARNING("[subscribe_presence] no phone number known for " + jid + "; not subscribed");
        return;
    }
    try {
        nlohmann::json body = {{"phone", jid}, {"isGroup", jid::is_group(jid)}};
        // An exception derived from std::exception is logged and goes no further, so the caller is
        // not told that the subscription failed.
        post("subscribe-presence", body, Timeout{std::chrono::seconds(10), std::chrono::seconds(10)});
    } catch (const std::exception& e) {
        LOG_ERROR("[subscribe_presence] Error subscribing to presence for " + jid + ": " + e.what());
    }
}

void subscribe_presence(const RestClient& client, const std::string& jid) {
    subscribe_presence(
        [&client](std::string_view op, const nlohmann::json& body, Timeout timeout) {
            return client.post_json(op, body, timeout);
        },
        jid);
}

}  // namespace lumorel
