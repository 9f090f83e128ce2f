/*
 * Fetches message media from the server as base64 and keeps it encrypted on disk, one file per
 * message id. The background path starts in sync_if_media, which filters by type and age and hands
 * voice messages to one handler and other media to another. Both handlers skip a file that exists,
 * ask get_base64_from_media for the content, then decode, encrypt and write it. A failed download
 * writes nothing, so the missing file is what makes a later call try again. decrypted_copy is the
 * way back from a cache file to plain bytes.
 */
#include "media/media_cache.hpp"

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/app_paths.hpp"
#include "core/crypto.hpp"
#include "core/json_text.hpp"
#include "core/log.hpp"
#include "core/workers.hpp"
#include "net/server_api.hpp"
#include "store/cache_files.hpp"
#include "store/jid.hpp"
#include "store/message_ids.hpp"
#include "store/message_record.hpp"

namespace lumorel {

namespace fs = std::filesystem;

namespace {

std::string base64_of_reply(const std::string& body) {
    Json parsed = parse_reply(body);
    if (!parsed.is_object()) throw std::runtime_error("media reply is not a JSON object");
    return json_str(parsed, "base64");
}

// Reads the time as an integer, a float with its fraction cut off, or a string of digits. Anything
// else gives 0, which sync_if_media takes as an unknown age and does not filter out.
std::int64_t message_time_of(const Json& msg) {
    const Json& t = json_field(msg, "messageTimestamp");
    if (t.is_number_integer() || t.is_number_unsigned()) return t.get<std::int64_t>();
    if (t.is_number_float()) return static_cast<std::int64_t>(t.get<double>());
    if (t.is_string()) {
        try {
            return std::stoll(t.get<std::string>());
        } catch (...) {
        }
    }
    return 0;
}

// The size the message gives for its file (a document's fileLength), when it gives one.
std::optional<std::uint64_t> announced_size(const Json& msg, const std::string& type) {
    const auto n = json_integer(json_field(json_field(json_field(msg, "message"), type), "fileLength"));
    // Zero or a negative number counts as no size given, so the length check in
    // handle_media_message is passed over.
    if (!n || *n <= 0) return std::nullopt;
    return static_cast<std::uint64_t>(*n);
}

}  // namespace

MediaCache::MediaCache(ChatStore& store, ServerApi& api, MessageRowUpdates& rows)
    : store_(store), api_(api), rows_(rows) {}

bool MediaCache::is_media_type(const std::string& type) {
    return type == "imageMessage" || type == "videoMessage" || type == "stickerMessage" || type == "documentMessage" ||
           type == "audioMessage";
}

// Gives the first key of the message's content that is a media type. The empty string means no
// media, and both sync methods rely on it to leave a record out.
std::string MediaCache::message_type(const Json& msg) {
    const Json& content = json_field(msg, "message");
    if (content.is_object())
        for (auto it = content.begin(); it != content.end(); ++it)
            if (is_media_type(it.key())) return it.key();
    return {};
}

fs::path MediaCache::decrypted_copy(const fs::path& cache_file, std::string_view extension) const {
    if (!fs::is_regular_file(cache_file)) throw std::runtime_error("file not found: " + cache_file.string());
    std::string key;
    {
        // The key is copied under the store's lock, which is released before the slower reading
        // and decrypting.
        auto lk = store_.lock();
        key = store_.key;
    }
    // Decrypting comes before the new file is asked for, so a key that does not fit leaves nothing
    // to clean up.
    const std::string bytes = decrypt_bytes(read_file_bytes(cache_file), key);
    const fs::path copy = new_private_file(extension);
    try {
        write_file_atomic(copy, bytes);
        fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write);
    } catch (...) {
        // Removal reports into ec instead of throwing, so the caller gets the error that made the
        // copy fail.
        std::error_code ec;
        fs::remove(copy, ec);
        throw;
    }
    return copy;
}

std::string MediaCache::media_request_id(const Json& msg) const {
    return serialized_message_id(store_, json_field(msg, "key"), "", "");
}

std::optional<fs::path> MediaCache::media_file(const Json& msg) const {
    return cache_file_path(media_dir(), clean_msg_id(json_str(json_field(msg, "key"), "id")), ".lmmedia");
}

std::optional<fs::path> MediaCache::voice_file(const Json& msg) const {
    return cache_file_path(voice_dir(), clean_msg_id(json_str(json_field(msg, "key"), "id")), ".msv");
}

std::string MediaCache::get_base64_from_media(const Json& media, const Progress& progress, std::chrono::milliseconds timeout,
                                              std::string* refusal) {
    std::string op = "get-media-by-message/" + path_segment(media_request_id(media));
    // The plain request is enough when nobody watches the progress. The other branch collects the
    // body piece by piece so that it can report fractions on the way.
    if (!progress) {
        HttpResponse r = api_.get(op, Timeout(timeout));
        if (!r.ok()) {
            if (refusal) *refusal = r.failure_text();
            return {};
        }
        return base64_of_reply(r.body);
    }
    std::string body;
    HttpResponse r;
    try {
        r = api_.download(
            op, [&](const char* data, std::size_t size) { body.append(data, size); return true; },
            [&](std::uint64_t total, std::uint64_t done) {
                // A total of 0 would mean dividing by zero, so nothing is reported then. With 200
                // of 800 bytes done, progress gets 0.25.
                if (total > 0 && done > 0) progress(static_cast<double>(done) / static_cast<double>(total));
            },
            Timeout(timeout));
    } catch (const std::exception& e) {
        LOG_WARNING(std::string("[get_base64_from_media] download failed: ") + e.what());
        return {};
    }
    if (!r.ok()) {
        if (refusal) {
            // The body was gathered in a separate string, so it is put into the reply before
            // failure_text makes the line from it.
            r.body = body;
            *refusal = r.failure_text();
        }
        return {};
    }
    try {
        return base64_of_reply(sanitize_utf8(body));
    } catch (const std::exception& e) {
        LOG_WARNING(std::string("[get_base64_from_media] ") + e.what());
        return {};
    }
}

void MediaCache::handle_media_message(const Json& msg, const Progress& progress, std::chrono::milliseconds timeout,
                                      std::string* refusal) {
    auto path = media_file(msg);
    if (!path) return;
    std::error_code ec;
    // An existing file ends the call before any request is made. With ec the check does not throw,
    // and an error counts as no file.
    if (fs::exists(*path, ec)) return;
    std::string b64 = get_base64_from_media(msg, progress, timeout, refusal);
    if (b64.empty()) return;
    // The size check compares decoded bytes, since base64 text is about a third longer than the
    // file it stands for.
    std::string bytes = base64_decode(b64);
    // A file shorter than the message says is not the file: nothing is kept, and it is asked
    // again next time.
    if (const auto announced = announced_size(msg, message_type(msg)); announced && bytes.size() < *announced) {
        LOG_WARNING("[handle_media_message] " + path->filename().string() + ": " + std::to_string(bytes.size()) +
                    " of the " + std::to_string(*announced) + " bytes announced; not kept");
        return;
    }
    make_cache_dir(path->parent_path());
    write_file_atomic(*path, encrypt(bytes, store_.key), false);
}

// Passes no progress, so a failed request throws out of get_base64_from_media and through this
// method; sync_if_media catches and logs it.
void MediaCache::handle_audio_message(const Json& msg, std::chrono::milliseconds timeout) {
    auto path = voice_file(msg);
    if (!path) return;
    std::error_code ec;
    if (fs::exists(*path, ec)) return;
    std::string b64 = get_base64_from_media(msg, {}, timeout);
    if (b64.empty()) return;
    save_audio_locally(msg, base64_decode(b64));
}

// Also takes sound the caller already holds, without a download. A failure is logged and not
// passed on, so a normal return does not prove that the file was written.
void MediaCache::save_audio_locally(const Json& msg, const std::string& audio_content) {
    try {
        auto path = voice_file(msg);
        if (!path) return;
        make_cache_dir(path->parent_path());
        write_file_atomic(*path, encrypt(audio_content, store_.key), false);
    } catch (const std::exception& e) {
        LOG_WARNING(std::string("[save_audio_locally] ") + e.what());
    }
}

void MediaCache::sync_if_media(const Json& msg, std::chrono::milliseconds timeout) {
    try {
        std::string type = message_type(msg);
        if (type.empty()) return;
        std::int64_t ts = message_time_of(msg);
        std::int64_t current = now ? now()
                                   : std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::system_clock::now().time_since_epoch()).count();
        // With the clock at 1,700,000,000, a record from 1,698,790,400 is exactly at the limit of
        // 1,209,600 seconds and is still fetched; one second older and it is skipped.
        if (ts > 0 && current - ts > kMediaMaxAgeSeconds) return;
        if (type == "audioMessage") {
            handle_audio_message(msg, timeout);
            return;
        }
        std::string id = json_str(json_field(msg, "key"), "id");
        // The id is captured by value, so the callback does not depend on the message.
        auto report = [this, id](double fraction) { rows_.update_message_download_progress(id, fraction); };
        handle_media_message(msg, report, timeout);
        // Covers the cases in which no fraction was reported before, such as a file already in the
        // cache or a reply of unknown length.
        if (!id.empty()) report(1.0);
    } catch (const std::exception& e) {
        LOG_WARNING(std::string("[sync_if_media] ") + e.what());
    } catch (...) {
        Workers::log_task_failure("sync_if_media");
    }
}

void MediaCache::sync_media_for_all_chats() {
    std::vector<Json> tasks;
    {
        // Records are copied under the lock and downloaded after its release, so the store is not
        // held while the network is slow.
        auto lk = store_.lock();
        for (const auto& [jid, chat] : store_.chats()) {
            if (!chat) continue;
            chat->scan_records([&](const Json& rec) {
                if (!message_type(rec).empty()) tasks.push_back(rec);
                return false;
            });
        }
    }
    if (tasks.empty()) return;
    // Each worker claims an index by incrementing this counter, so no record is taken twice, and a
    // slow download holds up only its own thread.
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> pool;
    // Three records start three threads; a hundred start six.
    int n = std::min<int>(kMediaSyncWorkers, static_cast<int>(tasks.size()));
    for (int i = 0; i < n; ++i)
        pool.emplace_back([&] {
            // An exception leaving a thread's function would end the program, so the workers
            // depend on sync_if_media catching everything.
            for (std::size_t k = next++; k < tasks.size(); k = next++) sync_if_media(tasks[k], kMediaSyncTimeout);
        });
    // The threads use tasks and next by reference, so they must finish before this method returns.
    // The caller waits for the whole round.
    for (auto& t : pool) t.join();
}

}  // namespace lumorel
