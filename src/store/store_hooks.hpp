// What the chat store needs from its owner: the UI thread, texts, list refreshes, the window's
// state and settings. Failures go to a FailureSink (core/failure.hpp).
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace lumorel {

// The settings document as the store sees it. Implementations are thread-safe.
class StoreSettings {
public:
    virtual ~StoreSettings() = default;
    // A top-level value, or null when missing.
    virtual nlohmann::json get_top(const std::string& key) = 0;
    // Changes a top-level value in place (null when missing; a null left there removes it).
    virtual void update_top(const std::string& key, const std::function<void(nlohmann::json& value)>& change) = 0;
    // A value of a section, or `fallback` when missing.
    virtual nlohmann::json get(const std::string& section, const std::string& key, const nlohmann::json& fallback) = 0;
    // Writes the document at once.
    virtual void save_settings() = 0;
};

// Seams to the window. Every member may be left empty: an empty call_after runs the
// function at once, the others do nothing (translate gives the key back).
struct StoreHooks {
    // Runs a function on the UI thread.
    std::function<void(std::function<void()>)> call_after;
    std::function<std::string(const std::string& key)> translate;
    // A list rebuild (posted by the callee); the refresh of the open conversation's rows.
    std::function<void()> schedule_set_chats;
    std::function<void()> refresh_active_conversation_messages;
    // The account link is up.
    std::function<bool()> wa_connected;
    // The first synchronisation is running.
    std::function<bool()> initial_sync_running;
    // The event client exists (history pages are converted only then).
    std::function<bool()> event_client_exists;

    std::string t(const std::string& key) const { return translate ? translate(key) : key; }
    void post(std::function<void()> fn) const;
    void rebuild_list() const;
    void refresh_rows() const;
    bool connected() const { return wa_connected ? wa_connected() : false; }
};

}  // namespace lumorel
