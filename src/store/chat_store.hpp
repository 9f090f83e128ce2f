// The chat store: the in-memory maps of chats and contacts, the identity maps and sets,
// the status updates, and their one persistent form, the encrypted messages.dat.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/failure.hpp"
#include "store/store_hooks.hpp"
#include "store/store_json_reader.hpp"
#include "store/store_journal.hpp"
#include "store/store_json_writer.hpp"
#include "store/store_types.hpp"
#include "store/token_file.hpp"

namespace lumorel {

class ChatStore;

// One stored chat being changed. Holds the store lock for its life; when it ends, the chat and the
// records it changed are marked for the next journal entry, the chat's revision is raised and the
// debounced save is asked for. Every change of a stored chat goes through one.
class ChatEdit {
public:
    // An edit that changed nothing (none of the calls below that may change the chat were made)
    // marks nothing.
    ChatEdit(ChatEdit&& other) noexcept;
    ChatEdit& operator=(ChatEdit&&) = delete;
    ChatEdit(const ChatEdit&) = delete;
    ChatEdit& operator=(const ChatEdit&) = delete;
    ~ChatEdit();

    // False when there is no such chat (nothing else may be called then).
    explicit operator bool() const { return chat_ != nullptr; }
    const std::string& jid() const { return jid_; }
    const ChatRecord& chat() const { return *chat_; }
    const ChatPtr& chat_ptr() const { return chat_; }

    // The chat's own fields.
    Json& fields() {
        dirty_ = true;
        return chat_->fields;
    }
    // The records (a page held as text is read).
    const std::vector<RecordPtr>& records() const { return chat_->records(); }
    void append(RecordPtr record);
    void insert(std::size_t at, RecordPtr record);
    void replace(std::size_t at, RecordPtr record);
    void erase(std::size_t at);
    // Records removed.
    std::size_t erase_if(const std::function<bool(const RecordPtr&)>& drop);
    void set_records(std::vector<RecordPtr> records);
    // The chat keeps no page of messages.
    void drop_page();
    // One record changed in place: by its place, or the record itself (one of this chat's).
    Json& change(std::size_t at);
    Json& change(const Json& record);
    // The page itself (its counts, or its records for a change the calls above do not give):
    // everything it holds is compared by the next save.
    MessagePage& page();
    // A record's id, time, type or other key fields changed in place: the page's version is raised.
    void touch_keys() { page().touch(); }
    void forget_message(const std::string& id);
    // The chat's records become those of `other` too (kept ids of deleted messages included).
    void forget_messages_of(const ChatRecord& other);

private:
    friend class ChatStore;
    ChatEdit(ChatStore& store, std::string jid, ChatPtr chat);
    ChatStore* store_;
    std::unique_lock<std::recursive_mutex> lk_;
    std::string jid_;
    ChatPtr chat_;
    std::vector<const Json*> changed_;
    bool dirty_ = false;
};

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

    // The stored chats, changed only through the calls below.
    const ChatMap& chats() const { return chats_; }
    ContactMap contacts;

    // ---- Changes of the stored chats: each marks what it changes for the journal, raises the
    // chat's revision and asks for the debounced save. Any thread; they take the store lock.

    // The stored chat, being changed; an empty edit when there is none.
    ChatEdit edit(const std::string& jid);
    // Adds the chat, or replaces the one of that name where it stands.
    ChatEdit put_chat(const std::string& jid, ChatPtr chat);
    // The stored chat that is `chat` or holds its message page; an empty edit when none does.
    ChatEdit edit_holding(const ChatRecord& chat);
    // The stored chat whose page holds `record`; an empty edit (still holding the lock) when none
    // does. `held`, when given, is the stored record to change: `record` itself, or the one that
    // took its place (a sync's copy of the same message, by its id or local id).
    ChatEdit edit_record(const Json& record, RecordPtr* held = nullptr);
    // False when there was none.
    bool remove_chat(const std::string& jid);
    // Every chat replaced (a load).
    void set_chats(ChatMap all);

    // ---- Revisions: what changed, for views that keep what they made from the chats.
    // Raised by every change of a chat.
    std::uint64_t revision() const;
    // The store revision of the chat's last change; 0 when it has not changed since the store was
    // read. Only compared.
    std::uint64_t revision_of(const std::string& jid) const;
    // The chats changed (added, replaced and removed among them) after store revision `since`,
    // the least recent change first.
    std::vector<std::string> changed_since(std::uint64_t since) const;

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
    // What was saved since messages.dat was last written whole; gone after a clean exit.
    std::filesystem::path journal_file() const { return data_dir_ / "messages.journal"; }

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
    // at once. Anything may have changed: the save writes the whole file.
    void schedule_save();
    // The same for the changes noted below: the save appends them to the journal. Chats,
    // contacts and identity pairs added, removed or replaced are found without a note.
    void schedule_noted_save();
    // The same without the delay: the save thread writes what changed now. Returns at once.
    void save_now();
    // ---- Changes of the contacts and the status updates, under the store lock: each marks what
    // it changes for the journal and asks for the debounced save.
    // The contact to change in place, made (an empty object) when there is none.
    Json& change_contact(const std::string& jid);
    // Adds the contact, or replaces the one of that name.
    void put_contact(const std::string& jid, RecordPtr contact);
    // The poster's status updates to change, made when there are none.
    std::vector<RecordPtr>& change_statuses(const std::string& poster);
    // The debounced save: the journal's entry of what was noted, or the whole file when a
    // whole save was asked for, the journal has grown past a quarter of the file (64 KiB at
    // least), or the store was just read with a journal's entries.
    // False when it failed (the timer then tries again).
    bool do_save();
    // Writes a pending debounced save now, and the whole file when the journal holds entries,
    // so that messages.dat alone holds the store (at exit).
    void flush_pending_save();
    bool save_pending() const;
    // Waits until no save is pending or running (tests).
    void wait_saved() const;
    // When the pending save is due, if one is pending (tests).
    std::optional<std::chrono::steady_clock::time_point> save_due() const;

    void clear_local_data();

    // `phone_to_lid` rebuilt from `lid_to_phone`. Call under the lock.
    void rebuild_phone_to_lid() { phone_to_lid = invert_jid_map(lid_to_phone); }

    // Completed saves, whole or of the journal (tests and benchmarks).
    std::uint64_t save_count() const { return save_count_.load(); }
    // Completed whole-file writes.
    std::uint64_t whole_save_count() const { return whole_save_count_.load(); }
    std::chrono::steady_clock::time_point last_save_time() const;

    static constexpr std::chrono::milliseconds kSaveDelay{150};
    static constexpr std::chrono::milliseconds kSaveMaxDelay{1000};

private:
    friend class ChatEdit;
    struct Loaded {
        bool ok = false;
        bool empty = false;    // a zero-byte file
        bool missing = false;  // no file
        bool key_unusable = false;
        std::string error;
        // Records left out for not being messages, and the copy of the file as it was.
        std::size_t dropped_records = 0;
        std::filesystem::path kept_copy;
        // The journal is damaged ("store_journal_damaged") or follows a later messages.dat
        // ("store_journal_later"); where it was kept.
        std::string journal_problem;
        std::string journal_error;
        std::filesystem::path journal_copy;
        StoreContent content;
        bool chats_taken = false, contacts_taken = false, cache_taken = false;
        // The user was told that the file cannot be read.
        bool failure_told = false;
    };
    Loaded& loaded();
    Loaded read_store();
    std::filesystem::path move_aside(const std::filesystem::path& file);
    // The journal beside a store file put aside goes with it.
    void move_journal_aside();
    // A copy of `file` under the name move_aside would give it; empty when it cannot be made.
    std::filesystem::path copy_aside(const std::filesystem::path& file);
    Failure load_failure(const std::string& key, const std::string& error) const;
    void report_key_problem(const std::string& problem);
    // Applies the journal's entries; whether the file alone holds the store (no journal).
    bool read_journal(Loaded& out);
    // Waits for the saves snapshot before `seq` to be written; the next may write once it ends.
    class SaveTurn;
    // The whole file from `pieces`, the journal removed; snapshot `seq`. Under its turn.
    void write_whole(std::vector<std::string> pieces);
    bool save_journal();
    void timer_loop();
    // Under the store lock: the chat changed.
    void mark_changed(const std::string& jid);
    void mark_all_changed();
    void schedule_at(std::chrono::steady_clock::time_point when);
    // A failed save is tried again after this.
    static constexpr std::chrono::milliseconds kRetryDelay{1000};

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
    std::filesystem::path moved_journal_;

    std::mutex save_lock_;
    std::condition_variable save_turn_cv_;
    std::atomic<std::size_t> last_size_{0};
    std::uint64_t snapshot_seq_ = 0;  // under the store lock
    std::uint64_t written_seq_ = 0;   // under save_lock_
    std::atomic<std::uint64_t> save_count_{0};
    std::atomic<std::uint64_t> whole_save_count_{0};

    // Under the store lock: the store as its files hold it, and what changed since (marked by the
    // edits and the contact and status calls).
    JournalImage image_;
    StoreNotes notes_;
    ChatMap chats_;
    // Under the store lock: the revision counter, each chat's last change and the chats by it.
    std::uint64_t revision_ = 0;
    std::unordered_map<std::string, std::uint64_t> revisions_;
    std::map<std::uint64_t, std::string> changes_;
    // The next save writes the whole file.
    std::atomic<bool> whole_{true};
    // Under save_lock_: the journal, the stamp of the messages.dat it follows, and whether a
    // write failed since the last whole write (the files then lag the image).
    JournalFile journal_{data_dir_ / "messages.journal"};
    std::string stamp_;
    bool broken_ = false;
    std::atomic<std::uint64_t> store_bytes_{0};
    std::atomic<std::uint64_t> journal_bytes_{0};
    // The store was read with a journal's entries (or its damage): the end writes the file whole.
    std::atomic<bool> journal_read_{false};
    std::chrono::steady_clock::time_point last_save_time_{};

    mutable std::mutex save_timer_lock_;
    mutable std::condition_variable save_timer_cv_;
    std::optional<std::chrono::steady_clock::time_point> save_deadline_;
    // The first request since the last debounced save began: the deadline never passes it by
    // more than kSaveMaxDelay.
    std::optional<std::chrono::steady_clock::time_point> burst_start_;
    bool timer_stop_ = false;
    bool timer_running_save_ = false;
    // save_now asked for the pending save: later requests do not put it off.
    bool save_urgent_ = false;
    // A save failed and was told; the next failures are logged only, until one succeeds.
    std::atomic<bool> failing_{false};
    std::thread timer_thread_;
};

}  // namespace lumorel
