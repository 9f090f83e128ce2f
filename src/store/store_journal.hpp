// The journal beside messages.dat: what was saved since the file was last written whole, one
// Fernet token per save, applied in order on top of the file when the store is read.
//
// File: a first line "lumorel-journal 1 <stamp>\n", where the stamp is the opening of the
// messages.dat token the entries follow, then per entry its token's length in decimal, "\n",
// the token, "\n". Each entry is {"n": 1, 2, ..., "ops": [...]}.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "store/store_json_reader.hpp"
#include "store/store_types.hpp"

namespace lumorel {

// The opening of the token in `store_file` that tells one write of it from every other (its
// version, time and random IV); empty when the file is missing or too short.
std::string store_stamp(const std::filesystem::path& store_file);

// What was changed since the last save, as the code that changed it tells. Under the store lock.
struct StoreNotes {
    // Chats whose records changed: those added, removed or replaced are found by comparing;
    // those changed in place are named.
    std::unordered_map<std::string, std::unordered_set<const Json*>> records;
    // Chats that may have changed in any way: written whole.
    std::unordered_set<std::string> chats;
    // Status posters whose list changed.
    std::unordered_set<std::string> statuses;
    // Contacts changed in place (those added, removed or replaced are found by comparing).
    std::unordered_set<std::string> contacts;

    bool empty() const { return records.empty() && chats.empty() && statuses.empty() && contacts.empty(); }
    void clear() {
        records.clear();
        chats.clear();
        statuses.clear();
        contacts.clear();
    }
};

// The parts of a store, as the journal compares and writes them.
struct StoreParts {
    const ChatMap& chats;
    const ContactMap& contacts;
    const JidMap& lid_to_phone;
    const JidSet& unresolvable_lids;
    const JidSet& unresolvable_names;
    const StatusMap& status_updates;
};

// The store as its files hold it (messages.dat and the journal's entries so far), by the
// objects of the maps that were written; compared with the maps to find what a save writes.
class JournalImage {
public:
    // After a whole write of `parts`.
    void reset(const StoreParts& parts);
    void clear();
    bool valid() const { return valid_; }

    // The ops of an entry (the text after `"ops": `, a JSON list), or empty when nothing
    // changed; the image then holds the maps as they are. Chats, contacts and identity
    // parts added, removed or replaced are found without notes; a chat's records only for
    // the chats noted, and status lists only for the posters noted.
    std::string entry_ops(const StoreParts& parts, const StoreNotes& notes);

private:
    struct Chat {
        ChatPtr chat;
        PagePtr page;
        std::vector<RecordPtr> records;
        // The page was held as text, never read, when it was written (`records` then empty), and
        // the records in it. The page object is kept: its first read gives them.
        bool as_text = false;
        std::size_t text_count = 0;
    };
    struct Placed {
        std::string jid;
        const ChatRecord* chat;
        const MessagePage* page;
    };
    void keep_chat(const std::string& jid, const ChatPtr& chat);
    // The order of the maps, and whether they still hold the same objects under the same
    // names in it (the objects are kept alive by chats_ and contacts_).
    void place_chats(const ChatMap& chats);
    bool chats_placed(const ChatMap& chats) const;
    void place_contacts(const ContactMap& contacts);
    bool contacts_placed(const ContactMap& contacts) const;

    bool valid_ = false;
    bool replaced_ = false;
    std::unordered_map<std::string, Chat> chats_;
    std::vector<Placed> order_;
    std::unordered_map<std::string, RecordPtr> contacts_;
    std::vector<std::pair<std::string, const Json*>> contact_order_;
    JidMap lid_to_phone_;
    JidSet unresolvable_lids_, unresolvable_names_;
};

// Entries are appended while the journal is shorter than this part of the messages.dat it
// follows (a quarter, 64 KiB at least), and none larger than it: a larger change is a whole write.
std::uint64_t journal_room(std::uint64_t store_bytes);
// The longest journal the program writes beside a messages.dat of `store_bytes`: the room and
// one entry of at most the room, as its token.
std::uint64_t journal_bound(std::uint64_t store_bytes);

// What reading a journal found.
struct JournalReplay {
    bool present = false;
    // The journal follows an earlier write of messages.dat (a whole write ended before the
    // journal was removed): its entries are in the file already.
    bool stale = false;
    // The journal follows a later write of messages.dat than the file there (an older file put
    // back): none of its entries is applied.
    bool later = false;
    std::size_t applied = 0;
    // Bytes of whole entries read (the header included).
    std::uint64_t good_bytes = 0;
    // The last entry was cut short (a kill while it was written) and is left out.
    bool torn_tail = false;
    // Anything else a kill cannot leave: an entry, its length, the first line or the file itself
    // damaged or of another kind. That entry and those after it are left out.
    bool damaged = false;
    // None of the file was read (not a regular file, or longer than the program writes): it is
    // to be moved aside, not copied.
    bool unread = false;
    std::string error;
};

// Applies the entries of `journal` that follow the messages.dat stamped `stamp`, of
// `store_bytes`, to `content`. The journal is opened only as a regular file, without blocking,
// and read only up to journal_bound(). Never throws.
JournalReplay replay_journal(const std::filesystem::path& journal, const std::string& stamp, std::uint64_t store_bytes,
                             std::string_view key, StoreContent& content);

// The same for a journal's text (tests).
JournalReplay replay_journal_text(std::string_view text, const std::string& stamp, std::string_view key,
                                  StoreContent& content);

// The time (Unix seconds) in a stamp, or nothing when it is not a token's opening.
std::optional<std::uint64_t> stamp_time(std::string_view stamp);

// The appending side of the journal file. Not thread-safe: under the store's save lock.
class JournalFile {
public:
    explicit JournalFile(std::filesystem::path path) : path_(std::move(path)) {}
    ~JournalFile();
    JournalFile(const JournalFile&) = delete;
    JournalFile& operator=(const JournalFile&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Appends one entry (its ops, see JournalImage::entry_ops) and makes it durable. The first
    // entry after a whole write makes a new file for `stamp` (written beside and renamed).
    // Returns the bytes written. Throws on failure.
    std::size_t append(std::string_view ops, std::string_view key, const std::string& stamp);
    // Removes the file, made durable; the next append starts a new one (a file left behind
    // follows another write of messages.dat: it is never read). After an append that failed,
    // appends fail until then. False when the file could not be removed.
    bool remove();
    // Bytes this process wrote to the current file (0 before its first append).
    std::uint64_t size() const { return size_; }

private:
    void close();
    std::filesystem::path path_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::uint64_t entries_ = 0;
    bool failed_ = false;
};

}  // namespace lumorel
