// Records of the chat store. Records are shared by reference: the store, the
// synchronisation and the views hold the same objects, so a change made through one
// is seen by all. Every read or change of them happens under the store lock.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumorel {

// Record content keeps its key order, as the server sent it.
using Json = nlohmann::ordered_json;

// A MessageRecord or a ContactRecord.
using RecordPtr = std::shared_ptr<Json>;

inline RecordPtr make_record(Json value = Json::object()) { return std::make_shared<Json>(std::move(value)); }

// A page's records as the store file holds them: the text of their JSON list, read when the
// page is first used. Immutable once made.
struct EncodedRecords {
    std::vector<std::uint8_t> text;
    // The list's nesting in the file (a read of it fails where the file's would).
    int depth = 0;
    // The records in it (the list holds objects only).
    std::size_t count = 0;
    std::string_view view() const { return {reinterpret_cast<const char*>(text.data()), text.size()}; }
};
using EncodedPtr = std::shared_ptr<const EncodedRecords>;

// The message list of one chat: the page inside the chat's message container. A page read from
// the store file keeps its records as their text until they are first used. Every use is under
// the store lock.
class MessagePage {
public:
    MessagePage() = default;
    explicit MessagePage(EncodedPtr encoded) : encoded_(std::move(encoded)) {}
    MessagePage(const MessagePage&) = delete;
    MessagePage& operator=(const MessagePage&) = delete;

    // The records; a page still held as text is read now and stays read.
    std::vector<RecordPtr>& records();
    const std::vector<RecordPtr>& records() const;
    // Each record in order, read-only, without keeping a page held as text read: its records are
    // read one at a time, each gone once `fn` returns. `fn` returns true to stop; so does scan.
    bool scan(const std::function<bool(const Json&)>& fn) const;
    // The records, without reading them.
    std::size_t size() const;
    // The text while the page is held as text, else null (the writer copies it as it is).
    const EncodedPtr& encoded() const { return encoded_; }
    // The records the page's text gave when it was read (empty for a page that was never text):
    // the journal finds the unchanged ones among them. The text itself goes once it is read.
    const std::vector<RecordPtr>& first_read() const { return first_read_; }
    // Lets them go, once the journal needs them no more.
    void forget_first_read() const {
        first_read_.clear();
        first_read_.shrink_to_fit();
    }

    // The inner level ("messages" of the container) exists; a container without it
    // reads as an empty list.
    bool has_page = true;
    std::optional<std::int64_t> total;
    std::optional<std::int64_t> pages;
    std::optional<std::int64_t> current_page;
    // Raised by code that changes, in place, a stored record's id, time, type (also a protocol
    // message's type), push name or other key fields: summaries and id lookups kept per page
    // are made again when it changes. Content edits, delivery states and adding, removing or
    // replacing records need no raise. Under the store lock.
    std::uint64_t version = 0;
    void touch() { ++version; }

private:
    void read() const;
    mutable EncodedPtr encoded_;
    mutable std::vector<RecordPtr> records_;
    mutable std::vector<RecordPtr> first_read_;
};
using PagePtr = std::shared_ptr<MessagePage>;

// One chat. `fields` holds every field except `messages`; `messages` is the shared
// message container (null when the chat has none).
struct ChatRecord {
    Json fields = Json::object();
    PagePtr messages;

    // Field helpers: a missing or mistyped field gives the fallback.
    std::string str(std::string_view field) const;
    // The field as a whole number (see json_integer), or `fallback`.
    std::int64_t integer(std::string_view field, std::int64_t fallback = 0) const;
    std::string remote_jid() const { return str("remoteJid"); }
    // The records, or an empty list when a level is missing (a page held as text is read).
    const std::vector<RecordPtr>& records() const;
    // The records, where one of them may `match`: a page held as text is read only when one does
    // (looked for with a scan); else an empty list.
    const std::vector<RecordPtr>& records_if(const std::function<bool(const Json&)>& match) const;
    // The records, without reading them.
    std::size_t record_count() const { return messages && messages->has_page ? messages->size() : 0; }
    // MessagePage::scan of the records; nothing when a level is missing.
    bool scan_records(const std::function<bool(const Json&)>& fn) const;
    // The page, created (with an empty list) when missing.
    MessagePage& ensure_page();

    // Messages the user deleted here: their ids stay in the chat (its `_deleted_message_ids`),
    // so that no later page or event brings them back.
    void forget_message(const std::string& id);
    bool forgot_message(const std::string& id) const;
    // Keeps the deleted ids of `other` too (the same chat under another record).
    void forget_messages_of(const ChatRecord& other);
};
using ChatPtr = std::shared_ptr<ChatRecord>;

// A new top-level chat object whose field values are the given record's own: the
// message container is the same object.
ChatPtr shallow_copy(const ChatRecord& chat);

// Text of a JSON value when it is a text, else "".
std::string json_str(const Json& v);
std::string json_str(const Json& obj, std::string_view field);
// The field of an object, or null.
const Json& json_field(const Json& obj, std::string_view field);
// A message record's `key` object, or null.
inline const Json& key_of(const Json& record) { return json_field(record, "key"); }
// Truth of a flag the way the records were written: true, a non-zero number, a non-empty text,
// array or object.
bool json_truthy(const Json& v);
// A whole number: an integer, a number cut to its whole part, or a text of digits (a sign
// and blanks around it allowed); nothing for any other value.
std::optional<std::int64_t> json_integer(const Json& v);
// A timestamp as a whole number: missing 0, nothing when it cannot be read as one.
std::optional<std::int64_t> timestamp_of(const Json& value);

// Insertion-ordered map with constant-time lookup, insert and erase.
template <typename V>
class OrderedMap {
public:
    using value_type = std::pair<const std::string, V>;
    using iterator = typename std::list<value_type>::iterator;
    using const_iterator = typename std::list<value_type>::const_iterator;

    OrderedMap() = default;
    OrderedMap(const OrderedMap& other) { for (const auto& kv : other) set(kv.first, kv.second); }
    OrderedMap& operator=(const OrderedMap& other) {
        if (this != &other) {
            clear();
            for (const auto& kv : other) set(kv.first, kv.second);
        }
        return *this;
    }
    OrderedMap(OrderedMap&&) noexcept = default;
    OrderedMap& operator=(OrderedMap&&) noexcept = default;

    iterator begin() { return items_.begin(); }
    iterator end() { return items_.end(); }
    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }
    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    void clear() {
        index_.clear();
        items_.clear();
    }

    bool contains(const std::string& key) const { return index_.count(key) != 0; }
    // The value, or null when missing.
    V* find(const std::string& key) {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &it->second->second;
    }
    const V* find(const std::string& key) const {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &it->second->second;
    }
    // Replaces the value of a known key in place (its position stays), or appends.
    V& set(const std::string& key, V value) {
        auto it = index_.find(key);
        if (it != index_.end()) {
            it->second->second = std::move(value);
            return it->second->second;
        }
        items_.emplace_back(key, std::move(value));
        auto last = std::prev(items_.end());
        index_.emplace(key, last);
        return last->second;
    }
    bool erase(const std::string& key) {
        auto it = index_.find(key);
        if (it == index_.end()) return false;
        items_.erase(it->second);
        index_.erase(it);
        return true;
    }
    std::vector<std::string> keys() const {
        std::vector<std::string> out;
        out.reserve(items_.size());
        for (const auto& kv : items_) out.push_back(kv.first);
        return out;
    }

private:
    std::list<value_type> items_;
    std::unordered_map<std::string, iterator> index_;
};

using ChatMap = OrderedMap<ChatPtr>;
using ContactMap = OrderedMap<RecordPtr>;
using StatusMap = OrderedMap<std::vector<RecordPtr>>;
using JidMap = std::unordered_map<std::string, std::string>;
using JidSet = std::unordered_set<std::string>;

// Both directions of a pair map: `phone_to_lid` rebuilt as the inverse of `lid_to_phone`.
JidMap invert_jid_map(const JidMap& lid_to_phone);

// Conversions between the file's JSON shape and the records.
ChatPtr chat_from_json(Json value);
Json chat_to_json(const ChatRecord& chat);

}  // namespace lumorel
