// Presence and typing: the last presence of every person, who is typing or recording in
// each chat (each entry expiring 10 s after its last report), the row label, the spoken
// notice, and the request for a chat's presence events. UI thread, subscribe_presence and
// presence_entry apart.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "chat/live_host.hpp"
#include "chat/name_resolution.hpp"
#include "core/feedback.hpp"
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

struct PresenceEntry {
    std::string last_known_presence;
    Json last_seen;  // Unix seconds or null
};

class PresenceTracker {
public:
    static constexpr std::chrono::milliseconds kTypingExpiry{10000};

    // The open chat's header note and the list rows are rewritten through `conversation` and
    // `window`.
    PresenceTracker(ChatStore& store, const NameResolver& names, SettingsStore& settings, OneShotTimers& timers,
                    Feedback& feedback, OpenConversation& conversation, LiveWindow& window);
    ~PresenceTracker();

    void on_presence_update(const std::string& jid, const Json& presences);
    std::string presence_label_for_chat(const std::string& chat_jid, bool is_group) const;

    // UI thread.
    const std::map<std::string, PresenceEntry>& presence_cache() const { return cache_; }
    // The last presence of a person (phone identifier); any thread.
    std::optional<PresenceEntry> presence_entry(const std::string& person) const;
    // Who types or records in a chat, in the order they started.
    std::vector<std::pair<std::string, std::string>> composing(const std::string& chat_jid) const;

private:
    using Key = std::pair<std::string, std::string>;  // chat, person
    std::string t(const std::string& key) const { return window_.translate(key); }
    std::string phone_of(const std::string& person) const;
    bool learn(const std::string& person);
    void stop_timer(const Key& key);
    void remove_typing(const std::string& chat, const std::string& person);
    void notice(const std::string& chat, const std::string& person, const std::string& value, const std::string& open);

    ChatStore& store_;
    const NameResolver& names_;
    SettingsStore& settings_;
    OneShotTimers& timers_;
    Feedback& feedback_;
    OpenConversation& conversation_;
    LiveWindow& window_;
    // Written on the UI thread under cache_mutex_, which readers on other threads take.
    mutable std::mutex cache_mutex_;
    std::map<std::string, PresenceEntry> cache_;
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> composing_;
    std::map<Key, std::uint64_t> timers_by_key_;
};

// POST "subscribe-presence" {phone, isGroup} with a 10 s time-out; failures are logged. An alias
// the route would read as a phone number (14 characters or fewer: it takes no isLid) is not sent.
using JsonPoster = std::function<HttpResponse(std::string_view op, const nlohmann::json& body, Timeout timeout)>;
void subscribe_presence(const JsonPoster& post, const std::string& jid);
void subscribe_presence(const RestClient& client, const std::string& jid);

}  // namespace lumorel
