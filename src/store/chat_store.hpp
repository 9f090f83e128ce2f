// The chat store: the in-memory maps of chats and contacts, the identity maps and sets,
// the status updates, and their one persistent form, the encrypted messages.dat.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/failure.hpp"
#include "store/store_hooks.hpp"
#include "store/store_json_reader.hpp"
#include "store/store_json_writer.hpp"
#include "store/store_types.hpp"
#include "store/token_file.hpp"

namespace lumorel {

class ChatStore {
public:
    using Lock = std::unique_lock<std::recursive_mutex>;

    // `data_dir` empty: the program's data folder. The store's failures, and those of the
    // services built on it, go to `failures`.
    ChatStore(FailureSink& failures, StoreOwner& owner, std::filesystem::path data_dir = {});
    // A store whose failures are only logged (tests that do not look at them).
    explicit ChatStore(StoreOwner& owner, std::filesystem::path data_dir = {});
    // Writes a pending debounced save, then stops the timer thread.
    ~ChatStore();
    ChatStore(const ChatStore&) = delete;
    ChatStore& operator=(const ChatStore&) = delete;

    // The store lock: every read or change of the members below is made under it, held
    // only for the in-memory step.
    Lock lock() const { return Lock(mutex_); }
    std::recursive_mutex& mutex() const { return mutex_; }

    ChatMap chats;
    ContactMap contacts;
    JidMap lid_to_phone;
    JidMap phone_to_lid;
    JidSet unresolvable_lids;
    JidSet unresolvable_names;
    JidSet resolving_lids;  // guarded by lid_resolution_lock, never stored
    StatusMap status_updates;
    // Learned push names (identifier to name); loaded once from the settings.
    JidMap presence_pushname_map;
    bool presence_pushname_loaded = false;
    std::string key;

    // Guards resolving_lids and the additions to the unresolvable sets after a lookup.
    std::mutex lid_resolution_lock;

    StoreOwner& owner() const { return owner_; }
    FailureSink& failures() const { return failures_; }
    const std::filesystem::path& data_dir() const { return data_dir_; }
    std::filesystem::path store_file() const { return data_dir_ / "messages.dat"; }

    void generate_secret_key();
    std::string retrieve_secret_key();
    // `key` from secret.key, written first when missing. A key file that cannot be read
    // leaves `key` empty; key_problem() tells why.
    void load_key();
    // Why `key` cannot be used (the file could not be read or holds no key), or empty. The
    // load then reports it once, leaves the store file alone and nothing is saved.
    std::string key_problem() const;
    // Data folder (0700), an empty store when messages.dat is missing, the media, voice and
    // log folders (0700; the cache files in them 0600); then standard output and error go to
    // the log folder's files.
    void create_basic_files(bool redirect_std_streams = true);

    // Removes what interrupted writes of an earlier run left in the data folders: the files
    // under the temporary names of this program's writes (core/temp_files.hpp). Every other
    // file stays, whatever its name.
    void remove_temp_leftovers();

    // Loading: each reports its own failure. The file is read once for the three; a file that
    // cannot be read is moved aside (see moved_aside()).
    ChatMap get_chats();
    ContactMap get_contacts();
    void load_local_lid_cache();
    // Where the last unreadable store was kept, or empty.
    std::filesystem::path moved_aside() const;

    // Writes the whole file from these maps and the current identity parts. Blocking, any
    // thread (the snapshot is taken under the store lock).
    bool save_data(const ChatMap& chats, const ContactMap& contacts);
    // Saves the current maps 0.15 s after the last request, and at the latest 1 s after the
    // first request not yet written, so that a steady stream of changes is still saved; returns
    // at once.
    void schedule_save();
    void do_save();
    // Writes a pending debounced save now (at exit).
    void flush_pending_save();
    bool save_pending() const;

    void clear_local_data();

    // `phone_to_lid` rebuilt from `lid_to_phone`. Call under the lock.
    void rebuild_phone_to_lid() { phone_to_lid = invert_jid_map(lid_to_phone); }

    // Completed whole-file writes (tests and benchmarks).
    std::uint64_t save_count() const { return save_count_.load(); }
    std::chrono::steady_clock::time_point last_save_time() const;

    static constexpr std::chrono::milliseconds kSaveDelay{150};
    static constexpr std::chrono::milliseconds kSaveMaxDelay{1000};

private:
    struct Loaded {
        bool ok = false;
        bool empty = false;    // a zero-byte file
        bool missing = false;  // no file
        bool key_unusable = false;
        std::string error;
        StoreContent content;
        bool chats_taken = false, contacts_taken = false, cache_taken = false;
    };
    Loaded& loaded();
    Loaded read_store();
    std::filesystem::path move_aside(const std::filesystem::path& file);
    // A copy of `file` under the name move_aside would give it; empty when it cannot be made.
    std::filesystem::path copy_aside(const std::filesystem::path& file);
    Failure load_failure(const std::string& key, const std::string& error) const;
    void report_key_problem(const std::string& problem);
    bool write_store_text(std::string text);
    void timer_loop();

    FailureSink& failures_;
    StoreOwner& owner_;
    std::filesystem::path data_dir_;
    mutable std::recursive_mutex mutex_;

    std::optional<Loaded> loaded_;
    std::string key_read_error_;
    // The user was told that the key cannot be used: saves are left out without a box.
    std::atomic<bool> key_reported_{false};
    std::atomic<bool> key_save_skip_logged_{false};
    std::filesystem::path moved_aside_;

    std::mutex save_lock_;
    std::atomic<std::size_t> last_size_{0};
    std::uint64_t snapshot_seq_ = 0;  // under the store lock
    std::uint64_t written_seq_ = 0;   // under save_lock_
    std::atomic<std::uint64_t> save_count_{0};
    std::chrono::steady_clock::time_point last_save_time_{};

    mutable std::mutex save_timer_lock_;
    std::condition_variable save_timer_cv_;
    std::optional<std::chrono::steady_clock::time_point> save_deadline_;
    // The first request since the last debounced save began: the deadline never passes it by
    // more than kSaveMaxDelay.
    std::optional<std::chrono::steady_clock::time_point> burst_start_;
    bool timer_stop_ = false;
    bool timer_running_save_ = false;
    std::thread timer_thread_;
};

}  // namespace lumorel
