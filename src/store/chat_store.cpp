/*
 * Keeps chats, contacts, statuses and LID mappings in memory and on disk, as an encrypted store
 * file plus a journal of later changes. Loading reads both once and hands the parts to successive
 * getters. ChatEdit and the change and put methods note what changed and set a deadline; a timer
 * thread then appends to the journal or writes the whole file. Snapshots are taken under the store
 * lock and written under the save lock, in the order of their sequence numbers. Stores still alive
 * at exit are flushed by an exit handler.
 */
#include "store/chat_store.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <ctime>
#include <fstream>
#include <system_error>

#include <openssl/rand.h>
#include <sys/stat.h>

#include "core/app_paths.hpp"
#include "core/crypto.hpp"
#include "core/log.hpp"
#include "core/temp_files.hpp"

namespace lumorel {

namespace fs = std::filesystem;

namespace {

// The error is dropped: a mode that cannot be set does not stop the caller.
void set_mode(const fs::path& p, fs::perms perms) {
    std::error_code ec;
    fs::permissions(p, perms, fs::perm_options::replace, ec);
}

// The mode is set on a folder that already exists too, so one left open to others is closed here.
void make_private_dir(const fs::path& dir) {
    fs::create_directories(dir);
    set_mode(dir, fs::perms::owner_all);
}

// Creates `file` (mode 0600) when missing.
void touch(const fs::path& file) {
    if (fs::exists(file)) return;
    // Append mode creates the file but cuts nothing off one that appeared after the check.
    std::ofstream out(file, std::ios::app);
    if (!out) throw std::runtime_error("cannot create " + file.string());
    out.close();
    set_mode(file, fs::perms::owner_read | fs::perms::owner_write);
}

// Local time to the second; two calls within one second give the same text, which aside_name
// settles with a number.
std::string timestamp_suffix() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return buf;
}

// Files older than this process cannot be written by it right now.
const fs::file_time_type kProcessStart = fs::file_time_type::clock::now();

// Stores alive now: a debounced save still pending when the process exits is written.
// Never destroyed: the exit handler may run after static destructors.
std::mutex& live_mutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::set<ChatStore*>& live_stores() {
    static auto* s = new std::set<ChatStore*>;
    return *s;
}
// The mutex stays locked through the flushes, so a store being destroyed on another thread waits
// at its erase and is still whole while it is flushed here.
void flush_live_stores() {
    std::lock_guard lk(live_mutex());
    for (ChatStore* store : live_stores()) {
        // An exception leaving an exit handler would end the program at once and cost the
        // remaining stores their flush.
        try {
            store->flush_pending_save();
        } catch (...) {
        }
    }
}

}  // namespace

ChatStore::ChatStore(StoreOwner& owner, fs::path data_dir)
    : ChatStore(logged_failures(), owner, std::move(data_dir)) {}

// An empty data_dir selects the program's own data folder.
ChatStore::ChatStore(FailureSink& failures, StoreOwner& owner, fs::path data_dir)
    : failures_(failures), owner_(owner), data_dir_(data_dir.empty() ? data_path() : std::move(data_dir)) {
    static std::once_flag registered;
    std::call_once(registered, [] {
        // OpenSSL cleans up in an exit handler of its own: set it up first, so that it
        // runs after ours.
        unsigned char byte = 0;
        // Exit handlers run in reverse order of registration, hence this call before the atexit
        // below.
        RAND_bytes(&byte, 1);
        std::atexit(flush_live_stores);
    });
    std::lock_guard lk(live_mutex());
    live_stores().insert(this);
}

// The order matters: the store leaves the live set first, so the exit handler cannot reach it half
// destroyed; then what is pending is written; last the timer thread is stopped and joined, before
// the members it uses are gone.
ChatStore::~ChatStore() {
    {
        std::lock_guard lk(live_mutex());
        live_stores().erase(this);
    }
    try {
        flush_pending_save();
    } catch (...) {
    }
    {
        std::lock_guard lk(save_timer_lock_);
        // Set under the lock, or the timer thread could test it, miss the change and then sleep
        // through the notification.
        timer_stop_ = true;
    }
    save_timer_cv_.notify_all();
    if (timer_thread_.joinable()) timer_thread_.join();
}

// Makes a key only when the file is missing. An existing key is never replaced, even an unreadable
// one, since a store encrypted with it could not be read with another.
void ChatStore::generate_secret_key() {
    fs::path file = data_dir_ / "secret.key";
    if (!fs::exists(file)) {
        make_private_dir(data_dir_);
        generate_and_save_key(file);
    }
    set_mode(file, fs::perms::owner_read | fs::perms::owner_write);
}

// Unlike load_key, this lets the error of an unreadable key out to the caller and leaves the
// member key as it is.
std::string ChatStore::retrieve_secret_key() {
    generate_secret_key();
    return retrieve_key(data_dir_ / "secret.key");
}

// An unreadable key file does not throw here: the key is left empty and the error is kept for
// key_problem, which the load and the saves ask.
void ChatStore::load_key() {
    generate_secret_key();
    key_read_error_.clear();
    try {
        key = retrieve_key(data_dir_ / "secret.key");
    } catch (const CryptoError& e) {
        key.clear();
        key_read_error_ = e.what();
    }
}

// An empty result means the key can be used. The error of the last read comes first, as it says
// more than the parse of the empty key left behind by it.
std::string ChatStore::key_problem() const {
    if (!key_read_error_.empty()) return key_read_error_;
    try {
        parse_fernet_key(key);
    } catch (const CryptoError& e) {
        return e.what();
    }
    return {};
}

// The exchange lets only the first caller through. The same flag makes save_data and save_journal
// skip their work for as long as the key stays unusable.
void ChatStore::report_key_problem(const std::string& problem) {
    if (key_reported_.exchange(true)) return;
    LOG_ERROR("The key file " + (data_dir_ / "secret.key").string() + " cannot be used: " + problem);
    failures_.report_now({"key_file_unusable", (data_dir_ / "secret.key").string()});
}

void ChatStore::create_basic_files(bool redirect_std_streams) {
    make_private_dir(data_dir_);
    fs::path store = store_file();
    if (!fs::exists(store)) {
        // A key whose read has already failed is not fetched again; key_problem below then keeps
        // the store from being created.
        if (key.empty() && key_read_error_.empty()) key = retrieve_secret_key();
        if (key_problem().empty()) write_token_file(store, serialize_store(ChatMap(), ContactMap()), key);
    }
    set_mode(store, fs::perms::owner_read | fs::perms::owner_write);
    // The caches hold the user's files: their folders and files are the user's alone, also
    // those an earlier version left open to others.
    for (const char* folder : {"media", "voice_messages"}) {
        const fs::path dir = data_dir_ / folder;
        make_private_dir(dir);
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code fec;
            // symlink_status does not follow links, so a link in the cache is passed over and the
            // mode of the file it points to is left alone.
            const fs::file_status st = it->symlink_status(fec);
            if (fec || !fs::is_regular_file(st)) continue;
            // Only a file with some group or other bit is changed: 0644 becomes 0600, while 0600
            // is passed over.
            if ((st.permissions() & (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none)
                set_mode(it->path(), fs::perms::owner_read | fs::perms::owner_write);
        }
    }
    fs::path log_dir = data_dir_ / "log";
    make_private_dir(log_dir);
    touch(log_dir / "stderr.log");
    touch(log_dir / "stdout.log");
    // Comes after both log files exist with owner-only modes.
    if (redirect_std_streams) logging::redirect_std_streams(log_dir / "stdout.log", log_dir / "stderr.log");
}

// A file goes only if its name is that of a temporary file and it was last written before this
// process started, which spares the files this process is writing now.
void ChatStore::remove_temp_leftovers() {
    for (const fs::path& dir : {data_dir_, data_dir_ / "media", data_dir_ / "voice_messages"}) {
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code fec;
            if (!it->is_regular_file(fec) || !is_temp_file_name(it->path().filename().string())) continue;
            // On an error last_write_time gives the smallest time, which would look old; fec,
            // tested after the call, catches that.
            if (it->last_write_time(fec) >= kProcessStart || fec) continue;
            if (fs::remove(it->path(), fec)) LOG_INFO("Removed the leftover " + it->path().string());
        }
    }
}

namespace {

// A name beside `file` for a store kept aside, not taken yet.
fs::path aside_name(const fs::path& file) {
    fs::path target = file;
    target += ".unreadable-" + timestamp_suffix();
    // The plain name is tried first, then the endings -2, -3 and so on, with the time taken anew
    // for each.
    for (int n = 2; fs::exists(target); ++n) {
        target = file;
        target += ".unreadable-" + timestamp_suffix() + "-" + std::to_string(n);
    }
    return target;
}

}  // namespace

// The original stays in place. An empty result means that no copy was made; this is logged and the
// callers go on without one.
fs::path ChatStore::copy_aside(const fs::path& file) {
    const fs::path target = aside_name(file);
    std::error_code ec;
    fs::copy_file(file, target, ec);
    if (ec) {
        LOG_ERROR("Cannot keep a copy of the store " + file.string() + ": " + ec.message());
        return {};
    }
    set_mode(target, fs::perms::owner_read | fs::perms::owner_write);
    return target;
}

// Frees the original name, so that the next save creates a new store instead of overwriting the
// one that could not be read. An empty result means the file is still where it was.
fs::path ChatStore::move_aside(const fs::path& file) {
    const fs::path target = aside_name(file);
    std::error_code ec;
    fs::rename(file, target, ec);
    if (ec) {
        LOG_ERROR("Cannot keep the unreadable store " + file.string() + ": " + ec.message());
        return {};
    }
    LOG_WARNING("Unreadable store kept as " + target.string());
    return target;
}

// Ends in one of four ways: the key is unusable and the files are not touched; the file is empty,
// which counts as success; the content was parsed and the journal applied; or an error. Content
// that does not decrypt or parse is moved aside together with its journal.
ChatStore::Loaded ChatStore::read_store() {
    Loaded out;
    moved_journal_.clear();
    fs::path file = store_file();
    // A store is never judged by a key that cannot decrypt anything.
    if (std::string problem = key_problem(); !problem.empty()) {
        out.error = problem;
        out.key_unusable = true;
        return out;
    }
    TokenText text;
    try {
        bool empty = false;
        // Only a mark; the read below decides what a missing file amounts to.
        if (!fs::exists(file)) out.missing = true;
        text = read_token_text(file, key, empty);
        if (empty) {
            out.ok = true;
            out.empty = true;
            return out;
        }
    } catch (const CryptoError& e) {
        out.error = e.what();
        moved_aside_ = move_aside(file);
        move_journal_aside();
        return out;
    } catch (const std::exception& e) {
        // A failure to read, unlike one to decrypt, does not show bad content, so the file stays
        // under its name.
        out.error = e.what();
        return out;
    }
    try {
        // The plaintext is given back as the parse passes it: it is not held beside the records.
        out.content = parse_store(text.view(), [&](std::size_t n) { text.buffer.release_before(n); });
        // Frees what is left of the plaintext before the journal and the image need memory.
        text = TokenText{};
        const bool file_alone = read_journal(out);
        // Makes flush_pending_save fold the journal's entries into the file even when no save is
        // pending.
        journal_read_ = !file_alone;
        out.ok = true;
        // What is left out is gone with the next save: the file as it was is kept.
        if (const std::size_t dropped = out.content.dropped_records; dropped > 0) {
            out.dropped_records = dropped;
            out.kept_copy = copy_aside(file);
            LOG_WARNING(
                std::to_string(dropped) + " records of the store that are not messages are left out" +
                (out.kept_copy.empty() ? std::string() : "; the store as it was is kept as " + out.kept_copy.string()));
        }
        // What the file alone holds, as read, is what the saves compare with: they append to a
        // journal of their own. A store read with entries of a journal is written whole first.
        if (file_alone && out.dropped_records == 0) {
            auto lk = lock();
            const StoreContent& c = out.content;
            image_.reset({c.chats, c.contacts, c.lid_to_phone, c.unresolvable_lids, c.unresolvable_names, c.status_updates});
            notes_.clear();
            // The stamp identifies this state of the file; journal entries are appended with it,
            // so that a later load can tell whether they belong to the file it finds.
            stamp_ = store_stamp(file);
            std::error_code ec;
            const auto bytes = fs::file_size(file, ec);
            store_bytes_ = ec ? 0 : bytes;
            // Without a stamp no journal could be tied to the file, so the next save writes it
            // whole.
            whole_ = stamp_.empty();
        }
    } catch (const std::exception& e) {
        out.error = e.what();
        journal_read_ = false;
        moved_aside_ = move_aside(file);
        move_journal_aside();
    }
    return out;
}

// True means that the file alone holds what was loaded and the saves may append to a new journal.
// False means that a journal was applied or is still there, and whole_ stays set for the first
// save.
bool ChatStore::read_journal(Loaded& out) {
    // What is read now is written whole by the first save.
    whole_ = true;
    const fs::path journal = journal_file();
    std::error_code ec;
    const std::uintmax_t bytes = fs::file_size(store_file(), ec);
    const JournalReplay replay = replay_journal(journal, store_stamp(store_file()), ec ? 0 : bytes, key, out.content);
    if (!replay.present) return true;
    if (replay.stale) {
        // A whole write ended before the journal was removed: its entries are in the file.
        fs::remove(journal, ec);
        LOG_INFO("Removed the journal of an earlier write of " + store_file().string());
        // A stale journal that could not be removed gives false: the first save is then a whole
        // write, which tries the removal again.
        return !fs::exists(fs::symlink_status(journal, ec));
    }
    if (replay.torn_tail) LOG_WARNING("The last entry of the journal " + journal.string() + " was cut short and is left out");
    // An undamaged journal ends here, also one that lost just its torn tail: its entries are in
    // the content, but not yet in the file.
    if (!replay.later && !replay.damaged) return false;
    out.journal_problem = replay.later ? "store_journal_later" : "store_journal_damaged";
    out.journal_error = replay.error;
    // The entries applied are in the journal alone until the first save: it stays, and a copy
    // is kept. Otherwise it goes aside, so that no later save replaces it.
    if (replay.applied > 0) {
        out.journal_copy = copy_aside(journal);
    } else {
        out.journal_copy = move_aside(journal);
        // A second attempt at keeping the journal when the rename failed, left out if it was
        // marked unread.
        if (out.journal_copy.empty() && !replay.unread) out.journal_copy = copy_aside(journal);
    }
    LOG_WARNING((replay.later ? "The journal " + journal.string() + " follows a later messages.dat than the one there"
                              : "The journal " + journal.string() + " is damaged (" + replay.error + ")") +
                (replay.applied > 0 ? ": its entries from the damage on are left out" : ": none of it is applied") +
                (out.journal_copy.empty() ? std::string() : "; it is kept as " + out.journal_copy.string()));
    return false;
}

// One read serves the chats, the LID cache and the contacts until loaded_ is reset, so the file is
// decrypted once for all three.
ChatStore::Loaded& ChatStore::loaded() {
    if (!loaded_) loaded_ = read_store();
    return *loaded_;
}

void ChatStore::move_journal_aside() {
    // It follows the file put aside: it goes with it, never read (it may be no file at all).
    moved_journal_.clear();
    std::error_code ec;
    // The status is that of a link itself, so a dangling link counts as present and is moved too.
    if (fs::exists(fs::symlink_status(journal_file(), ec))) moved_journal_ = move_aside(journal_file());
}

fs::path ChatStore::moved_aside() const {
    auto lk = lock();
    return moved_aside_;
}

// Adds a note for the store and one for the journal if they were put aside, so the report says
// where the data went.
Failure ChatStore::load_failure(const std::string& key_name, const std::string& error) const {
    Failure failure{key_name, error};
    if (!moved_aside_.empty()) failure.notes.push_back({"store_kept_aside", moved_aside_.string()});
    if (!moved_journal_.empty()) failure.notes.push_back({"store_kept_aside", moved_journal_.string()});
    return failure;
}

ChatMap ChatStore::get_chats() {
    // A new load cycle starts with the chats.
    loaded_.reset();
    Loaded& l = loaded();
    if (l.key_unusable) {
        report_key_problem(l.error);
        return {};
    }
    if (!l.ok) {
        failures_.report_now(load_failure("chat_load_failed", l.error));
        // Keeps get_contacts from reporting the same failed read a second time.
        l.failure_told = true;
        return {};
    }
    l.chats_taken = true;
    // The load succeeded with something left out: this is reported, along with the copy kept, and
    // the chats are still returned.
    if (!l.journal_problem.empty()) {
        Failure failure{l.journal_problem, l.journal_error};
        if (!l.journal_copy.empty()) failure.notes.push_back({"store_copy_kept", l.journal_copy.string()});
        failures_.report_now(failure);
    }
    if (l.dropped_records > 0) {
        Failure failure{"store_records_left_out", ""};
        if (!l.kept_copy.empty()) failure.notes.push_back({"store_copy_kept", l.kept_copy.string()});
        failures_.report_now(failure);
    }
    // Only the chats are moved out; the rest of the content waits for load_local_lid_cache and
    // get_contacts.
    return std::move(l.content.chats);
}

ContactMap ChatStore::get_contacts() {
    if (loaded_ && loaded_->contacts_taken) loaded_.reset();
    Loaded& l = loaded();
    ContactMap out;
    // These are copied because l refers into loaded_, which is reset before they are used.
    bool ok = l.ok;
    bool key_unusable = l.key_unusable;
    // The chats of the same read told it already: the contacts fail for the same reason.
    const bool told = l.failure_told;
    std::string error = l.error;
    if (ok) out = std::move(l.content.contacts);
    // The contacts are the last part read at start.
    loaded_.reset();
    if (key_unusable) {
        report_key_problem(error);
        return {};
    }
    if (!ok) {
        if (!told) failures_.report_now(load_failure("contact_load_failed", error));
        return {};
    }
    return out;
}

// Called between get_chats and get_contacts, it shares their read. After get_contacts, which drops
// the loaded content, it reads the files again, as does a second call on the same content.
void ChatStore::load_local_lid_cache() {
    if (loaded_ && loaded_->cache_taken) loaded_.reset();
    Loaded& l = loaded();
    l.cache_taken = true;
    auto lk = lock();
    if (!l.ok || l.empty) {
        // A missing file is no error here, and an unusable key is reported by the getters, so
        // neither is logged.
        if (!l.ok && !l.missing && !l.key_unusable) LOG_ERROR("[LID Cache] Error loading JID mappings from cache: " + l.error);
        lid_to_phone.clear();
        phone_to_lid.clear();
        unresolvable_lids.clear();
        unresolvable_names.clear();
        return;
    }
    lid_to_phone = std::move(l.content.lid_to_phone);
    // The reverse map is not in the loaded content; it is derived from lid_to_phone, which
    // therefore has to be in place first.
    rebuild_phone_to_lid();
    unresolvable_lids = std::move(l.content.unresolvable_lids);
    unresolvable_names = std::move(l.content.unresolvable_names);
    status_updates = std::move(l.content.status_updates);
}

// Lets writers through in the order of their snapshots: number 7 waits until 6 has been written,
// so an older snapshot never lands on a newer one. It holds the save lock for its lifetime. Every
// number drawn from snapshot_seq_ needs its turn, or the later savers wait for ever.
class ChatStore::SaveTurn {
public:
    SaveTurn(ChatStore& store, std::uint64_t seq) : store_(store), lk_(store.save_lock_), seq_(seq) {
        store_.save_turn_cv_.wait(lk_, [&] { return store_.written_seq_ + 1 >= seq_; });
    }
    // Runs after a failed write as well, so one failure does not block the savers behind it. The
    // lock is still held here and is released with the members.
    ~SaveTurn() {
        store_.written_seq_ = seq_;
        store_.save_turn_cv_.notify_all();
    }
    SaveTurn(const SaveTurn&) = delete;
    SaveTurn& operator=(const SaveTurn&) = delete;

private:
    ChatStore& store_;
    std::unique_lock<std::mutex> lk_;
    std::uint64_t seq_;
};

// The caller holds its SaveTurn. On success the new stamp and size are taken and the journal is
// removed, in that order: until the file is in place, the journal is the only home of its entries.
void ChatStore::write_whole(std::vector<std::string> pieces) {
    try {
        if (key.empty()) throw CryptoError("no key loaded");
        const std::size_t bytes = write_token_file(store_file(), std::move(pieces), key);
        stamp_ = store_stamp(store_file());
        store_bytes_ = bytes;
        broken_ = false;
    } catch (...) {
        // broken_ makes journal saves that already wait for their turn give up, and whole_ sends
        // the next save back here.
        broken_ = true;
        whole_ = true;
        throw;
    }
    // The entries are in the file now; a journal left behind by a kill here follows another
    // write of the file and is never read.
    if (!journal_.remove()) LOG_WARNING("Cannot remove " + journal_file().string());
    journal_bytes_ = 0;
    journal_read_ = false;
}

// Writes the given maps as a whole file and returns false on failure, without throwing for
// standard exceptions. With the key already reported and still unusable it does nothing and logs
// that once.
bool ChatStore::save_data(const ChatMap& chats_to_write, const ContactMap& contacts_to_write) {
    if (key_reported_ && !key_problem().empty()) {
        if (!key_save_skip_logged_.exchange(true)) LOG_WARNING("messages.dat is not saved: the key file cannot be used");
        return false;
    }
    try {
        // The snapshot is taken under the store lock alone and written under the save lock
        // alone, so a caller that holds the store lock cannot deadlock with a running save.
        std::vector<std::string> pieces;
        std::uint64_t seq = 0;
        {
            auto lk = lock();
            pieces = serialize_store_pieces(chats_to_write, contacts_to_write, &lid_to_phone, &unresolvable_lids,
                                            &unresolvable_names, &status_updates, last_size_.load());
            // The addresses are compared: only when the store's own maps are written does the
            // image match the file. Other maps clear it, and whole_ then keeps the next save from
            // appending to a file that holds something else.
            if (&chats_to_write == &chats_ && &contacts_to_write == &contacts)
                image_.reset({chats_, contacts, lid_to_phone, unresolvable_lids, unresolvable_names, status_updates});
            else
                image_.clear();
            notes_.clear();
            whole_ = !image_.valid();
            // Drawn under the same lock as the snapshot, so that the numbers follow the order in
            // which the snapshots were taken.
            seq = ++snapshot_seq_;
        }
        std::size_t size = 0;
        for (const auto& p : pieces) size += p.size();
        last_size_ = size;
        // The store lock is already released, so the rest of the program can work on while this
        // waits and writes.
        SaveTurn turn(*this, seq);
        write_whole(std::move(pieces));
        {
            std::lock_guard lk(save_timer_lock_);
            last_save_time_ = std::chrono::steady_clock::now();
        }
        whole_save_count_.fetch_add(1);
        save_count_.fetch_add(1);
        // A later failure is then reported again, as the first of a new series.
        failing_ = false;
        return true;
    } catch (const std::exception& e) {
        whole_ = true;
        LOG_ERROR(std::string("Failed to save messages.dat: ") + e.what());
        // Told once: the save is tried again until one succeeds.
        if (!failing_.exchange(true)) failures_.report({"data_save_failed", e.what()});
        return false;
    }
}

// Appends only what differs from the last save. It falls back to save_data when a whole write is
// asked for, the image is not valid, the journal has used up its room, or the new entry alone
// would exceed that room.
bool ChatStore::save_journal() {
    if (key_reported_ && !key_problem().empty()) {
        if (!key_save_skip_logged_.exchange(true)) LOG_WARNING("messages.dat is not saved: the key file cannot be used");
        return false;
    }
    try {
        std::string ops;
        std::uint64_t seq = 0;
        {
            auto lk = lock();
            const std::uint64_t limit = journal_room(store_bytes_.load());
            if (whole_ || !image_.valid() || journal_bytes_.load() >= limit) {
                // Unlocked first, so that the store is not held locked through a whole write.
                lk.unlock();
                return save_data(chats_, contacts);
            }
            // The image finds what was added, replaced or removed; notes_ names what was changed
            // in place.
            ops = image_.entry_ops({chats_, contacts, lid_to_phone, unresolvable_lids, unresolvable_names, status_updates},
                                   notes_);
            // The journal stays within what its reader takes (journal_bound).
            if (ops.size() > limit) {
                // The ops can be dropped: save_data takes a fresh snapshot and sets the image anew
                // from it.
                lk.unlock();
                return save_data(chats_, contacts);
            }
            notes_.clear();
            seq = ++snapshot_seq_;
        }
        SaveTurn turn(*this, seq);
        // A save ahead of this one may have failed while it waited. Appending now would leave a
        // gap in the journal, so it returns false and the timer tries again with a whole write.
        if (broken_) {
            // An earlier save failed (and was told): the files lag the image, and only a whole
            // write mends them.
            whole_ = true;
            LOG_WARNING("A save of the journal is left out after a failed save");
            return false;
        }
        // Without differences nothing is written, and the save still counts as done.
        if (!ops.empty()) {
            try {
                if (key.empty()) throw CryptoError("no key loaded");
                journal_.append(ops, key, stamp_);
                journal_bytes_ = journal_.size();
            } catch (...) {
                broken_ = true;
                whole_ = true;
                throw;
            }
        }
        {
            std::lock_guard lk(save_timer_lock_);
            last_save_time_ = std::chrono::steady_clock::now();
        }
        save_count_.fetch_add(1);
        failing_ = false;
        return true;
    } catch (const std::exception& e) {
        LOG_ERROR(std::string("Failed to save messages.dat: ") + e.what());
        // Told once: the save is tried again until one succeeds.
        if (!failing_.exchange(true)) failures_.report({"data_save_failed", e.what()});
        return false;
    }
}

bool ChatStore::do_save() { return save_journal(); }

// ---- changes ----

ChatEdit::ChatEdit(ChatStore& store, std::string jid, ChatPtr chat)
    : store_(&store), lk_(store.mutex_), jid_(std::move(jid)), chat_(std::move(chat)) {}

// The lock moves along and the source loses its chat, so the source's destructor does nothing and
// the change is noted once.
ChatEdit::ChatEdit(ChatEdit&& other) noexcept
    : store_(other.store_),
      lk_(std::move(other.lk_)),
      jid_(std::move(other.jid_)),
      chat_(std::move(other.chat_)),
      changed_(std::move(other.changed_)),
      dirty_(other.dirty_) {
    other.chat_.reset();
}

// Here an edit takes effect for the saves: the notes and the revision are set while the lock is
// still held, then a save is scheduled. An edit that found no chat, was moved from or changed
// nothing leaves no trace.
ChatEdit::~ChatEdit() {
    if (!chat_ || !lk_.owns_lock() || !dirty_) return;
    auto& records = store_->notes_.records[jid_];
    for (const Json* r : changed_) records.insert(r);
    store_->mark_changed(jid_);
    lk_.unlock();
    store_->schedule_noted_save();
}

// Like the other changing methods it dereferences chat_, so an edit that found no chat must not be
// used for changes.
void ChatEdit::append(RecordPtr record) {
    dirty_ = true;
    chat_->ensure_page().records().push_back(std::move(record));
}

void ChatEdit::insert(std::size_t at, RecordPtr record) {
    dirty_ = true;
    auto& records = chat_->ensure_page().records();
    // An index past the end appends: at 9 with 3 records, the new one becomes the fourth.
    records.insert(records.begin() + static_cast<std::ptrdiff_t>(std::min(at, records.size())), std::move(record));
}

void ChatEdit::replace(std::size_t at, RecordPtr record) {
    dirty_ = true;
    // An index past the end throws std::out_of_range here, while erase ignores it.
    chat_->ensure_page().records().at(at) = std::move(record);
}

void ChatEdit::erase(std::size_t at) {
    dirty_ = true;
    auto& records = chat_->ensure_page().records();
    if (at < records.size()) records.erase(records.begin() + static_cast<std::ptrdiff_t>(at));
}

std::size_t ChatEdit::erase_if(const std::function<bool(const RecordPtr&)>& drop) {
    if (!chat_->messages) return 0;
    const std::size_t dropped = std::erase_if(chat_->messages->records(), drop);
    // A pass that drops nothing leaves the edit clean and causes no save.
    if (dropped > 0) dirty_ = true;
    return dropped;
}

void ChatEdit::set_records(std::vector<RecordPtr> records) {
    dirty_ = true;
    chat_->ensure_page().records() = std::move(records);
}

void ChatEdit::drop_page() {
    dirty_ = true;
    chat_->messages.reset();
}

// The caller edits the record in place after this returns. The pointer to it stays the same, so it
// is listed in changed_ for the save to find, and the edit has to live until the change is
// finished.
Json& ChatEdit::change(std::size_t at) {
    dirty_ = true;
    Json& record = *chat_->ensure_page().records().at(at);
    changed_.push_back(&record);
    return record;
}

// For a record the caller already reached through this chat: the note is filed under this edit's
// jid, so a record of another chat would be noted in the wrong place.
Json& ChatEdit::change(const Json& record) {
    dirty_ = true;
    changed_.push_back(&record);
    return const_cast<Json&>(record);
}

// Marked as changed at once, since what the caller does with the page cannot be seen from here.
MessagePage& ChatEdit::page() {
    dirty_ = true;
    return chat_->ensure_page();
}

void ChatEdit::forget_message(const std::string& id) {
    dirty_ = true;
    chat_->forget_message(id);
}

void ChatEdit::forget_messages_of(const ChatRecord& other) {
    dirty_ = true;
    chat_->forget_messages_of(other);
}

ChatEdit ChatStore::edit(const std::string& jid) {
    auto lk = lock();
    const ChatPtr* chat = chats_.find(jid);
    // The edit locks the mutex itself before lk is released, so nothing can come between the
    // lookup and the edit. An unknown jid gives an edit without a chat.
    return ChatEdit(*this, jid, chat ? *chat : nullptr);
}

ChatEdit ChatStore::put_chat(const std::string& jid, ChatPtr chat) {
    auto lk = lock();
    if (!chat) chat = std::make_shared<ChatRecord>();
    chats_.set(jid, chat);
    ChatEdit put(*this, jid, std::move(chat));
    // Set at once, so that the chat is saved even if the caller changes nothing more; a null chat
    // has become a new record by then.
    put.dirty_ = true;
    return put;
}

// Finds the stored chat that is this very object or shares its page. The chat's own jid is tried
// first, then every chat, as it may be stored under another key.
ChatEdit ChatStore::edit_holding(const ChatRecord& chat) {
    auto lk = lock();
    auto holds = [&](const ChatPtr& stored) {
        // The test of chat.messages keeps two chats without a page from matching as null equals
        // null.
        return stored && (stored.get() == &chat || (chat.messages && stored->messages == chat.messages));
    };
    const std::string jid = chat.remote_jid();
    if (const ChatPtr* stored = chats_.find(jid); stored && holds(*stored)) return ChatEdit(*this, jid, *stored);
    for (const auto& [key, stored] : chats_)
        if (holds(stored)) return ChatEdit(*this, key, stored);
    return ChatEdit(*this, jid, nullptr);
}

// Searches in three passes: the very object in its own chat, the very object in any chat, and last
// a record of the same message in its own chat. The last serves a caller whose record has since
// been replaced by another object.
ChatEdit ChatStore::edit_record(const Json& record, RecordPtr* held) {
    auto lk = lock();
    const std::string id = json_str(key_of(record), "id"), local_id = json_str(record, "_local_id");
    // The record itself first; then, in its own chat, one of the same message.
    auto find = [&](const ChatPtr& stored, bool same_message) -> RecordPtr {
        // A page never read holds no record anyone could have.
        if (!stored || !stored->messages || stored->messages->encoded()) return nullptr;
        const auto& records = stored->records();
        // Searched from the end, where append puts new records.
        for (auto it = records.rbegin(); it != records.rend(); ++it) {
            if (!*it) continue;
            if (it->get() == &record) return *it;
            // A record with a _local_id is matched by that alone; the message id counts only when
            // there is none, and empty ids never match.
            if (same_message && ((!local_id.empty() && json_str(**it, "_local_id") == local_id) ||
                                 (local_id.empty() && !id.empty() && json_str(key_of(**it), "id") == id)))
                return *it;
        }
        return nullptr;
    };
    auto found = [&](const std::string& key, const ChatPtr& stored, RecordPtr r) {
        if (held) *held = std::move(r);
        return ChatEdit(*this, key, stored);
    };
    const std::string jid = json_str(key_of(record), "remoteJid");
    const ChatPtr* own = chats_.find(jid);
    if (own)
        if (RecordPtr r = find(*own, false)) return found(jid, *own, std::move(r));
    for (const auto& [key, stored] : chats_)
        if (RecordPtr r = find(stored, false)) return found(key, stored, std::move(r));
    if (own && (!id.empty() || !local_id.empty()))
        if (RecordPtr r = find(*own, true)) return found(jid, *own, std::move(r));
    // Cleared, so that the caller does not take an earlier record for the one found.
    if (held) held->reset();
    return ChatEdit(*this, jid, nullptr);
}

bool ChatStore::remove_chat(const std::string& jid) {
    {
        auto lk = lock();
        if (!chats_.erase(jid)) return false;
        // A removed chat is marked too, so that changed_since names it.
        mark_changed(jid);
    }
    // A chat removed is found by the save itself.
    schedule_noted_save();
    return true;
}

// Marks the old chats and then the new ones, so that both those that vanish and those that arrive
// are named by changed_since; a chat in both maps keeps only its later mark. No save is scheduled
// here.
void ChatStore::set_chats(ChatMap all) {
    auto lk = lock();
    mark_all_changed();
    chats_ = std::move(all);
    mark_all_changed();
}

// Keeps one entry for each chat in changes_, under its latest revision. With a at 1 and b at 2,
// another change of a removes entry 1 and adds 3, leaving b at 2 and a at 3. The store lock has to
// be held.
void ChatStore::mark_changed(const std::string& jid) {
    auto [it, added] = revisions_.try_emplace(jid, 0);
    if (!added) changes_.erase(it->second);
    it->second = ++revision_;
    changes_.emplace(it->second, jid);
}

void ChatStore::mark_all_changed() {
    for (const auto& [jid, chat] : chats_) mark_changed(jid);
}

std::uint64_t ChatStore::revision() const {
    auto lk = lock();
    return revision_;
}

// 0 stands for a chat that was never marked.
std::uint64_t ChatStore::revision_of(const std::string& jid) const {
    auto lk = lock();
    auto it = revisions_.find(jid);
    return it == revisions_.end() ? 0 : it->second;
}

// Gives the chats marked after since, the oldest change first. With b at 2 and a at 3, since 2
// gives a alone, so a caller can pass the revision it saw last.
std::vector<std::string> ChatStore::changed_since(std::uint64_t since) const {
    auto lk = lock();
    std::vector<std::string> out;
    for (auto it = changes_.upper_bound(since); it != changes_.end(); ++it) out.push_back(it->second);
    return out;
}

// The record is noted before the caller changes it. The reference outlasts the lock taken here, so
// a caller has to hold the store lock until the change is done, or a save could read it halfway.
Json& ChatStore::change_contact(const std::string& jid) {
    auto lk = lock();
    RecordPtr* contact = contacts.find(jid);
    // A contact that is missing, null or not an object is replaced by a new record.
    if (!contact || !*contact || !(*contact)->is_object()) contact = &contacts.set(jid, make_record());
    notes_.contacts.insert(jid);
    schedule_noted_save();
    return **contact;
}

void ChatStore::put_contact(const std::string& jid, RecordPtr contact) {
    auto lk = lock();
    // A contact added or replaced is found by the save itself.
    contacts.set(jid, std::move(contact));
    schedule_noted_save();
}

// Works like change_contact, with the same need to hold the store lock while the list is changed;
// an unknown poster gets an empty list.
std::vector<RecordPtr>& ChatStore::change_statuses(const std::string& poster) {
    auto lk = lock();
    std::vector<RecordPtr>* list = status_updates.find(poster);
    if (!list) list = &status_updates.set(poster, {});
    notes_.statuses.insert(poster);
    schedule_noted_save();
    return *list;
}

// For changes that were not noted: with whole_ set the save writes everything and does not depend
// on the notes.
void ChatStore::schedule_save() {
    whole_ = true;
    schedule_noted_save();
}

void ChatStore::schedule_noted_save() {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lk(save_timer_lock_);
    // An urgent save is already due and is not put off by further changes.
    if (timer_stop_ || save_urgent_) return;
    if (!burst_start_) burst_start_ = now;
    // Each change moves the deadline to kSaveDelay from now, but not beyond kSaveMaxDelay after
    // the first of the burst, so a steady stream of changes is still saved.
    save_deadline_ = std::min(now + kSaveDelay, *burst_start_ + kSaveMaxDelay);
    if (!timer_thread_.joinable()) timer_thread_ = std::thread([this] { timer_loop(); });
    save_timer_cv_.notify_all();
}

// Returns before anything is written: the timer thread does the save, and wait_saved waits for it.
void ChatStore::save_now() { schedule_at(std::chrono::steady_clock::now()); }

void ChatStore::schedule_at(std::chrono::steady_clock::time_point when) {
    std::lock_guard lk(save_timer_lock_);
    if (timer_stop_) return;
    if (!burst_start_) burst_start_ = when;
    // The deadline is only ever brought forward here, and save_urgent_ holds it there until the
    // timer takes it.
    if (!save_deadline_ || when < *save_deadline_) save_deadline_ = when;
    save_urgent_ = true;
    if (!timer_thread_.joinable()) timer_thread_ = std::thread([this] { timer_loop(); });
    save_timer_cv_.notify_all();
}

void ChatStore::timer_loop() {
    std::unique_lock lk(save_timer_lock_);
    for (;;) {
        save_timer_cv_.wait(lk, [this] { return timer_stop_ || save_deadline_.has_value(); });
        if (timer_stop_) return;
        auto deadline = *save_deadline_;
        // True means that the deadline moved, was cancelled or the store is stopping, so the loop
        // starts over; false means that the time has come.
        if (save_timer_cv_.wait_until(lk, deadline, [&] {
                return timer_stop_ || !save_deadline_ || *save_deadline_ != deadline;
            }))
            continue;  // moved, cancelled or stopping
        save_deadline_.reset();
        burst_start_.reset();
        save_urgent_ = false;
        // Set in the same locked stretch that clears the deadline, so wait_saved and
        // flush_pending_save never see a save that is neither due nor running.
        timer_running_save_ = true;
        // The save takes this lock itself to set last_save_time_ and would block on it if it were
        // still held.
        lk.unlock();
        bool saved = false;
        try {
            saved = do_save();
        } catch (...) {
        }
        lk.lock();
        timer_running_save_ = false;
        // A failed save is tried again; the changes stay marked (the next save writes the whole file).
        if (!saved && !timer_stop_ && !save_deadline_) {
            // Only reached when no change has set a deadline during the save; otherwise that one
            // serves as the retry.
            const auto again = std::chrono::steady_clock::now() + kRetryDelay;
            save_deadline_ = again;
            burst_start_ = again;
        }
        save_timer_cv_.notify_all();
    }
}

bool ChatStore::save_pending() const {
    std::lock_guard lk(save_timer_lock_);
    return save_deadline_.has_value() || timer_running_save_;
}

std::optional<std::chrono::steady_clock::time_point> ChatStore::save_due() const {
    std::lock_guard lk(save_timer_lock_);
    return save_deadline_;
}

// A failed save sets its retry in the same locked stretch that ends it, so this goes on waiting
// until a save succeeds or the store stops.
void ChatStore::wait_saved() const {
    std::unique_lock lk(save_timer_lock_);
    save_timer_cv_.wait(lk, [this] { return timer_stop_ || (!save_deadline_ && !timer_running_save_); });
}

// Cancels the timer's deadline, waits for a save it is running and then writes on the calling
// thread. The timer lock is released before save_data, which takes it too.
void ChatStore::flush_pending_save() {
    bool pending = false;
    {
        std::unique_lock lk(save_timer_lock_);
        pending = save_deadline_.has_value();
        save_deadline_.reset();
        burst_start_.reset();
        save_urgent_ = false;
        // Wakes the timer thread, which finds its deadline gone and goes back to waiting.
        save_timer_cv_.notify_all();
        save_timer_cv_.wait(lk, [this] { return !timer_running_save_; });
    }
    // Entries this process appended or read go into the file, and the journal with them.
    if (pending || journal_bytes_.load() > 0 || journal_read_.load()) save_data(chats_, contacts);
}

std::chrono::steady_clock::time_point ChatStore::last_save_time() const {
    std::lock_guard lk(save_timer_lock_);
    return last_save_time_;
}

// Empties the memory first, then the store file and last the cache folders. A failure in one step
// is logged and the following ones still run.
void ChatStore::clear_local_data() {
    {
        auto lk = lock();
        // Done while the chats are still in the map, or changed_since would not name those that
        // are cleared.
        mark_all_changed();
        chats_ = ChatMap();
        contacts = ContactMap();
        status_updates = StatusMap();
        lid_to_phone.clear();
        phone_to_lid.clear();
        unresolvable_lids.clear();
        unresolvable_names.clear();
    }
    {
        std::lock_guard lk(lid_resolution_lock);
        resolving_lids.clear();
    }
    try {
        if (key.empty()) key = retrieve_secret_key();
        std::vector<std::string> empty;
        empty.push_back(serialize_store(ChatMap(), ContactMap()));
        std::uint64_t seq = 0;
        {
            auto lk = lock();
            image_.reset({chats_, contacts, lid_to_phone, unresolvable_lids, unresolvable_names, status_updates});
            notes_.clear();
            whole_ = false;
            seq = ++snapshot_seq_;
        }
        // A save with an older snapshot writes first and the empty store follows it, so the
        // cleared data does not come back.
        SaveTurn turn(*this, seq);
        write_whole(std::move(empty));
    } catch (const std::exception& e) {
        LOG_ERROR(std::string("[clear_local_data] Failed to reset messages.dat: ") + e.what());
    }
    for (const char* folder : {"media", "voice_messages"}) {
        try {
            fs::path dir = data_dir_ / folder;
            if (!fs::exists(dir)) continue;
            // Only the contents go; the folder stays, with its mode, for the files to come.
            for (const auto& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());
        } catch (const std::exception& e) {
            LOG_ERROR(std::string("[clear_local_data] Failed to clear ") + folder + " folder: " + e.what());
        }
    }
}

}  // namespace lumorel
