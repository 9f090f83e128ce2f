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

// The window as the store and the services built on it see it; any thread.
class StoreOwner {
public:
    virtual ~StoreOwner() = default;
    // Runs `fn` on the UI thread.
    virtual void post(std::function<void()> fn) = 0;
    virtual std::string t(const std::string& key) const = 0;
    // A rebuild of the chat list; a refresh of the open conversation's rows (both posted).
    virtual void rebuild_list() = 0;
    virtual void refresh_rows() = 0;
    // The account link is up.
    virtual bool connected() const = 0;
    // The first synchronisation is running.
    virtual bool initial_sync_running() const = 0;
    // The event client exists (history pages are converted only then).
    virtual bool event_client_exists() const = 0;
};

// A store without a window (tools, benchmarks): calls run at once, texts are their keys, there
// is nothing to refresh and no link, and history pages are converted.
class NoStoreOwner : public StoreOwner {
public:
    void post(std::function<void()> fn) override { fn(); }
    std::string t(const std::string& key) const override { return key; }
    void rebuild_list() override {}
    void refresh_rows() override {}
    bool connected() const override { return false; }
    bool initial_sync_running() const override { return false; }
    bool event_client_exists() const override { return true; }
};

// One owner for every store without a window; it holds no state.
inline NoStoreOwner& no_store_owner() {
    static NoStoreOwner owner;
    return owner;
}

}  // namespace lumorel
