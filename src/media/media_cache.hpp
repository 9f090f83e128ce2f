// Downloads of message media from the server and the encrypted media and voice caches
// (data/media/<id>.lmmedia, data/voice_messages/<id>.msv), with the list of expired links.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>

#include "net/server_api.hpp"
#include "store/chat_store.hpp"

namespace lumorel {

// The server answered 403 or 410: the message's download link has expired.
class MediaExpiredError : public std::runtime_error {
public:
    explicit MediaExpiredError(long status)
        : std::runtime_error("media link expired (HTTP " + std::to_string(status) + ")"), status_(status) {}
    long status() const noexcept { return status_; }

private:
    long status_;
};

class MediaCache {
public:
    using Progress = std::function<void(double fraction)>;

    static constexpr std::int64_t kMediaMaxAgeSeconds = 1209600;
    static constexpr int kMediaSyncWorkers = 6;
    static constexpr std::chrono::seconds kMediaSyncTimeout{20};
    static constexpr std::chrono::seconds kDefaultTimeout{60};

    // `rows`: the conversations view's rows of the downloads.
    MediaCache(ChatStore& store, ServerApi& api, MessageRowUpdates& rows);

    static bool is_media_type(const std::string& type);
    static std::string message_type(const Json& msg);

    // The base64 text, or "". Throws MediaExpiredError on 403/410. Without `progress`, request
    // failures and a reply that is not JSON reach the caller; with it, they give "".
    std::string get_base64_from_media(const Json& media, const Progress& progress = {},
                                      std::chrono::milliseconds timeout = kDefaultTimeout);
    void handle_media_message(const Json& msg, const Progress& progress = {},
                              std::chrono::milliseconds timeout = kDefaultTimeout);
    void handle_audio_message(const Json& msg, std::chrono::milliseconds timeout = kDefaultTimeout);
    void save_audio_locally(const Json& msg, const std::string& audio_content);
    // Background download of one record; never raises.
    void sync_if_media(const Json& msg, std::chrono::milliseconds timeout = kDefaultTimeout);
    // Every stored media record, 6 at a time; then media_failed.json.
    void sync_media_for_all_chats();

    std::unordered_set<std::string> load_media_failed_ids() const;
    void save_media_failed_ids();
    // Replaces the in-memory set with the file's (start of the program).
    void reload_media_failed_ids();
    bool media_failed(const std::string& id) const;

    // The cache files of a record (nothing when its id names no file).
    std::optional<std::filesystem::path> media_file(const Json& msg) const;
    std::optional<std::filesystem::path> voice_file(const Json& msg) const;
    // The decrypted bytes of a cache file in a new file of the private folder ending in `extension`
    // (core/app_paths). Throws when the file is missing, the key does not open it or the copy
    // cannot be written (no copy is left then).
    std::filesystem::path decrypted_copy(const std::filesystem::path& cache_file, std::string_view extension) const;

    // The serialized id the server is asked for ("" without an id).
    std::string media_request_id(const Json& msg) const;

    // The clock (tests set it).
    std::function<std::int64_t()> now;

private:
    std::filesystem::path media_dir() const { return store_.data_dir() / "media"; }
    std::filesystem::path voice_dir() const { return store_.data_dir() / "voice_messages"; }
    std::filesystem::path failed_file() const { return store_.data_dir() / "media_failed.json"; }

    ChatStore& store_;
    ServerApi& api_;
    MessageRowUpdates& rows_;
    mutable std::mutex media_failed_lock_;
    std::unordered_set<std::string> media_failed_ids_;
};

}  // namespace lumorel
