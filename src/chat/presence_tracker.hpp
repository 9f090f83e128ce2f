// Presence and typing: the last presence of every person, who is typing or recording in
// each chat (each entry expiring 10 s after its last report), the row label, the spoken
// notice, and the request for a chat's presence events. UI thread, subscribe_presence apart.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "chat/name_resolution.hpp"
#include "net/rest_client.hpp"

namespace lumorel {

class SettingsStore;

// One-shot UI timers (the window's timer; tests fire them by hand).
class OneShotTimers {
public:
    virtual ~OneShotTimers() = default;
    virtual std::uint64_t start(std::chrono::milliseconds delay, std::function<void()> action) = 0;
    virtual void stop(std::uint64_t timer) = 0;
};

struct PresenceHooks {
    std::function<bool()> panel_exists;
    std::function<std::string()> open_chat_jid;  // "" when none
    std::function<bool(const std::string& chat_jid)> is_chat_muted;
    std::function<bool(const std::string& chat_jid)> is_chat_archived;
    std::function<bool()> window_active;  // not hidden, shown, not minimised, the active window
    std::function<void(const std::string& sound)> play_sound;
    std::function<void(const std::string& text, bool interrupt)> speak;
    std::function<std::string(const std::string& key)> translate;
    // Rewrites the chat's row in place (ChatListPresenter::refresh_row).
    std::function<void(const std::string& chat_jid)> refresh_row;
    // The open conversation's header note.
    std::function<void(const std::string& chat_jid)> refresh_presence_note;
};

struct PresenceEntry {
    std::string last_known_presence;
    Json last_seen;  // Unix seconds or null
};

class PresenceTracker {
public:
    static constexpr std::chrono::milliseconds kTypingExpiry{10000};

    PresenceTracker(ChatStore& store, const NameResolver& names, SettingsStore& settings, OneShotTimers& timers,
                    PresenceHooks hooks);
    ~PresenceTracker();

    void on_presence_update(const std::string& jid, const Json& presences);
    std::string presence_label_for_chat(const std::string& chat_jid, bool is_group) const;

    const std::map<std::string, PresenceEntry>& presence_cache() const { return cache_; }
    // Who types or records in a chat, in the order they started.
    std::vector<std::pair<std::string, std::string>> composing(const std::string& chat_jid) const;

private:
    using Key = std::pair<std::string, std::string>;  // chat, person
    std::string t(const std::string& key) const { return hooks_.translate ? hooks_.translate(key) : key; }
    std::string phone_of(const std::string& person) const;
    bool learn(const std::string& person);
    void stop_timer(const Key& key);
    void remove_typing(const std::string& chat, const std::string& person);
    void notice(const std::string& chat, const std::string& person, const std::string& value, const std::string& open);

    ChatStore& store_;
    const NameResolver& names_;
    SettingsStore& settings_;
    OneShotTimers& timers_;
    PresenceHooks hooks_;
    std::map<std::string, PresenceEntry> cache_;
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> composing_;
    std::map<Key, std::uint64_t> timers_by_key_;
};

// POST "subscribe-presence" {phone, isGroup} with a 10 s time-out; failures are logged.
using JsonPoster = std::function<HttpResponse(std::string_view op, const nlohmann::json& body, Timeout timeout)>;
void subscribe_presence(const JsonPoster& post, const std::string& jid);
void subscribe_presence(const RestClient& client, const std::string& jid);

}  // namespace lumorel
