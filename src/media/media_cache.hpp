// Downloads of message media from the server and the encrypted media and voice caches
// (data/media/<id>.lmmedia, data/voice_messages/<id>.msv).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "net/server_api.hpp"
#include "store/chat_store.hpp"

namespace lumorel {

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

    // The base64 text, or "" when the server gives none: it answers every failure alike (500 for
    // a download it cannot make, an expired link included; 400 for a message without media), so
    // none is told from another. Without `progress`, request failures and a reply that is not
    // JSON reach the caller; with it, they give "".
    // `refusal`, when given, gets the server's refusal as a line a user can be told.
    std::string get_base64_from_media(const Json& media, const Progress& progress = {},
                                      std::chrono::milliseconds timeout = kDefaultTimeout,
                                      std::string* refusal = nullptr);
    // Fills the record's media file unless it is there; a download shorter than the size the
    // message gives for its file is not kept. `refusal` as above.
    void handle_media_message(const Json& msg, const Progress& progress = {},
                              std::chrono::milliseconds timeout = kDefaultTimeout, std::string* refusal = nullptr);
    void handle_audio_message(const Json& msg, std::chrono::milliseconds timeout = kDefaultTimeout);
    void save_audio_locally(const Json& msg, const std::string& audio_content);
    // Background download of one record; never raises. A record whose download failed is tried
    // again by the next one.
    void sync_if_media(const Json& msg, std::chrono::milliseconds timeout = kDefaultTimeout);
    // Every stored media record, 6 at a time.
    void sync_media_for_all_chats();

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

    ChatStore& store_;
    ServerApi& api_;
    MessageRowUpdates& rows_;
};

}  // namespace lumorel
