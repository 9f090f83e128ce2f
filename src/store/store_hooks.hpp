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
    // An immediate rebuild of the chat list (UI thread).
    virtual void rebuild_list_now() = 0;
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
    void rebuild_list_now() override {}
    void refresh_rows() override {}
    bool connected() const override { return false; }
    bool initial_sync_running() const override { return false; }
    bool event_client_exists() const override { return true; }
};

// The open conversation's rows as sends and downloads change them.
class MessageRowUpdates {
public:
    virtual ~MessageRowUpdates() = default;
    // UI thread.
    virtual void mark_message_sent(const std::string& local_id, const std::string& server_id) = 0;
    virtual void mark_message_failed(const std::string& local_id) = 0;
    // Any thread (posted to the UI thread).
    virtual void update_message_download_progress(const std::string& id, double fraction) = 0;
};

// Services without a conversations view: no rows to change.
class NoRowUpdates : public MessageRowUpdates {
public:
    void mark_message_sent(const std::string&, const std::string&) override {}
    void mark_message_failed(const std::string&) override {}
    void update_message_download_progress(const std::string&, double) override {}
};

inline NoRowUpdates& no_row_updates() {
    static NoRowUpdates rows;
    return rows;
}

// One owner for every store without a window; it holds no state.
inline NoStoreOwner& no_store_owner() {
    static NoStoreOwner owner;
    return owner;
}

}  // namespace lumorel
