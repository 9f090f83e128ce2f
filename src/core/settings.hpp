// The settings document (data/settings.json): held in memory for the whole run,
// changed under one lock and written back whole.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/failure.hpp"

namespace lumorel {

class SettingsStore {
public:
    using Json = nlohmann::ordered_json;
    // What the user is told when the file cannot be read: the caller plays the error sound,
    // shows a box titled `title` with `message`, a line break and `detail`, and ends the
    // process with code 0.
    struct LoadFailure {
        std::string message, title, detail;
    };
    // True when the file was read; otherwise `failure` holds what to tell.
    struct LoadResult {
        std::optional<LoadFailure> failure;
        explicit operator bool() const { return !failure; }
    };

    static constexpr std::chrono::milliseconds DEFAULT_SAVE_DELAY{2000};
    static constexpr std::string_view DEFAULT_WPP_SERVER = "http://127.0.0.1";
    static constexpr int DEFAULT_WPP_PORT = 6300;
    static constexpr std::string_view DEFAULT_WPP_WS_SERVER = "ws://127.0.0.1";

    // A file that cannot be written is reported to `failures` ("settings_save_failed" with the
    // error), from the saving thread (also the debounce thread). `failures` outlives the store.
    explicit SettingsStore(FailureSink& failures, std::chrono::milliseconds save_delay = DEFAULT_SAVE_DELAY);
    // Writes a pending debounced save, then stops the timer thread.
    ~SettingsStore();
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    static std::filesystem::path file_path();  // data/settings.json
    static std::filesystem::path seed_path();  // the installation's data/settings_default.json

    // Seeds the file when missing, reads it, migrates. On failure returns what to tell the
    // user; from then on nothing is ever written to the file.
    [[nodiscard]] LoadResult load_settings();
    // Moves old keys to their current places; saves at once and returns true when it changed something.
    bool migrate_settings();
    // Writes the whole document now, replacing the file in one step. On failure reports it
    // and returns false; memory keeps every change.
    bool save_settings();
    // Writes the whole document once, DEFAULT_SAVE_DELAY after the last request.
    void schedule_save_settings();
    // Writes a pending debounced save now (and waits for one in progress).
    void flush();
    bool save_pending() const;
    // Successful writes of the file so far.
    std::uint64_t write_count() const { return write_count_.load(); }

    // Reading: a missing section reads as empty, a missing key or one of another type as `fallback`.
    Json snapshot() const;
    Json section(std::string_view name) const;
    bool contains(std::string_view section, std::string_view key) const;
    template <class T>
    T get(std::string_view section, std::string_view key, T fallback) const {
        std::lock_guard lock(mutex_);
        return convert(find_locked(section, key), std::move(fallback));
    }
    std::string get(std::string_view section, std::string_view key, const char* fallback) const {
        return get<std::string>(section, key, std::string(fallback));
    }
    template <class T>
    T get_top(std::string_view key, T fallback) const {
        std::lock_guard lock(mutex_);
        return convert(find_top_locked(key), std::move(fallback));
    }

    // Changing (memory only; save afterwards). A writer creates the section it writes into.
    void set(std::string_view section, std::string_view key, Json value);
    void set_top(std::string_view key, Json value);
    void erase(std::string_view section, std::string_view key);
    void erase_top(std::string_view key);
    // A compound change under the lock; `change` must not call back into the store.
    void update(const std::function<void(Json&)>& change);

    // general.language as stored ("" when missing).
    std::string language() const;
    // The connection section with its defaults; a stored port 3417 reads as 6300.
    std::string wpp_server() const;
    int wpp_port() const;
    std::string wpp_ws_server() const;
    // connection.wpp_api_key (a value of another type as its JSON text); when missing, null or
    // empty, a random key is made, stored and saved at once.
    std::string ensure_api_key();

private:
    template <class T>
    static T convert(const Json* v, T fallback) {
        if (!v) return fallback;
        try {
            return v->template get<T>();
        } catch (const nlohmann::json::exception&) {
            return fallback;
        }
    }
    const Json* find_locked(std::string_view section, std::string_view key) const;
    const Json* find_top_locked(std::string_view key) const;
    Json& section_locked(std::string_view name);
    bool migrate_locked();
    LoadResult load_failure(const std::string& detail);
    void timer_loop();

    mutable std::mutex mutex_;  // the document
    Json doc_ = Json::object();
    bool load_failed_ = false;

    std::mutex write_mutex_;  // one write of the file at a time, taken before mutex_
    std::atomic<std::uint64_t> write_count_{0};

    FailureSink& failures_;

    const std::chrono::milliseconds save_delay_;
    mutable std::mutex timer_mutex_;
    std::condition_variable timer_cv_;
    std::thread timer_thread_;
    std::chrono::steady_clock::time_point timer_deadline_{};
    bool timer_pending_ = false;
    bool timer_saving_ = false;
    bool timer_stop_ = false;
};

}  // namespace lumorel
