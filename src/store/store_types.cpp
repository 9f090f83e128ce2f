/*
 * Holds the rules for reading loosely typed JSON fields and the behaviour of chats and their
 * message pages. A page starts either as records or as encoded text; scanning and counting work on
 * the text, while asking for the records parses it once and drops it. Chats share pages by
 * pointer, so a change to a page shows in each chat that holds it. Conversions to and from Json
 * move the messages between the chat's fields and its page.
 */
#include "store/store_types.hpp"

#include <charconv>

#include "store/store_json_reader.hpp"

namespace lumorel {

namespace {
// Never destroyed, so that they stay usable in exit handlers.
const Json& null_json() {
    static const Json* n = new Json();
    return *n;
}
const std::vector<RecordPtr>& no_records() {
    static const auto* none = new std::vector<RecordPtr>();
    return *none;
}

// Accepts numbers only: the string "12" gives no value here, unlike in json_integer. A float loses
// its fraction, so 2.9 becomes 2.
std::optional<std::int64_t> opt_int(const Json& obj, const char* field) {
    const Json& v = json_field(obj, field);
    if (v.is_number_integer() || v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_float()) return static_cast<std::int64_t>(v.get<double>());
    return std::nullopt;
}
}  // namespace

// Never inserts and never throws for a missing key. The reference points into `obj` or to the
// shared null, so it must not outlive `obj` or a change to that entry.
const Json& json_field(const Json& obj, std::string_view field) {
    if (!obj.is_object()) return null_json();
    auto it = obj.find(field);
    return it == obj.end() ? null_json() : *it;
}

// Strings count by length alone, so "0" and "false" are true. Null and binary values are false.
bool json_truthy(const Json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer() || v.is_number_unsigned()) return v.get<std::int64_t>() != 0;
    if (v.is_number_float()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    if (v.is_array() || v.is_object()) return !v.empty();
    return false;
}

// Strings must be one whole decimal number, apart from blanks around it: " +42 " gives 42, while
// "", "12a", "1.5" and a number beyond 64 bits give no value. Booleans give none either.
std::optional<std::int64_t> json_integer(const Json& v) {
    if (v.is_number_integer() || v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_float()) return static_cast<std::int64_t>(v.get<double>());
    if (!v.is_string()) return std::nullopt;
    std::string_view s = v.get_ref<const std::string&>();
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    // from_chars takes a minus but not a plus, so the plus is removed by hand. The check after it
    // keeps "+-5" from being read as -5.
    const bool plus = !s.empty() && s.front() == '+';
    if (plus) s.remove_prefix(1);
    if (s.empty() || (plus && s.front() == '-')) return std::nullopt;
    std::int64_t out = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return out;
}

std::string json_str(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

std::string json_str(const Json& obj, std::string_view field) { return json_str(json_field(obj, field)); }

std::string ChatRecord::str(std::string_view field) const { return json_str(fields, field); }

// The fallback covers a missing field as well as one that json_integer cannot read.
std::int64_t ChatRecord::integer(std::string_view field, std::int64_t fallback) const {
    return json_integer(json_field(fields, field)).value_or(fallback);
}

// Needs `encoded_` to be set, as it is dereferenced. Clearing it marks the page as read, so later
// calls go straight to `records_`. Const methods get here too, so even a const access can change
// the page, and threads sharing one need to be kept apart. `first_read_` keeps the list of
// pointers as first read.
void MessagePage::read() const {
    EncodedPtr text = std::move(encoded_);
    encoded_.reset();
    records_ = read_records(*text);
    first_read_ = records_;
}

std::vector<RecordPtr>& MessagePage::records() {
    if (encoded_) read();
    return records_;
}

const std::vector<RecordPtr>& MessagePage::records() const {
    if (encoded_) read();
    return records_;
}

// Leaves encoded text as it is, so a search does not make the page hold parsed records. Returns
// true as soon as `fn` does.
bool MessagePage::scan(const std::function<bool(const Json&)>& fn) const {
    if (encoded_) return scan_records(*encoded_, fn);
    for (const auto& r : records_)
        if (r && fn(*r)) return true;
    return false;
}

std::size_t MessagePage::size() const { return encoded_ ? encoded_->count : records_.size(); }

const std::vector<RecordPtr>& ChatRecord::records() const {
    if (!messages || !messages->has_page) return no_records();
    return messages->records();
}

// `match` decides whether to parse, not what is returned: on a hit the whole list comes back. A
// page already read is returned without asking `match`, so callers still have to filter.
const std::vector<RecordPtr>& ChatRecord::records_if(const std::function<bool(const Json&)>& match) const {
    if (!messages || !messages->has_page || (messages->encoded() && !messages->scan(match))) return no_records();
    return messages->records();
}

bool ChatRecord::scan_records(const std::function<bool(const Json&)>& fn) const {
    return messages && messages->has_page && messages->scan(fn);
}

// An existing page is kept and only marked as present, so its records and counts stay.
MessagePage& ChatRecord::ensure_page() {
    if (!messages) messages = std::make_shared<MessagePage>();
    messages->has_page = true;
    return *messages;
}

namespace {
constexpr const char* kDeletedIds = "_deleted_message_ids";
}  // namespace

void ChatRecord::forget_message(const std::string& id) {
    // Keeps the list free of empty ids and duplicates.
    if (id.empty() || forgot_message(id)) return;
    Json& ids = fields[kDeletedIds];
    // A value of another kind under this key is replaced by an empty list, because push_back would
    // throw on it.
    if (!ids.is_array()) ids = Json::array();
    ids.push_back(id);
}

bool ChatRecord::forgot_message(const std::string& id) const {
    const Json& ids = json_field(fields, kDeletedIds);
    if (id.empty() || !ids.is_array()) return false;
    for (const auto& v : ids)
        if (v.is_string() && v.get_ref<const std::string&>() == id) return true;
    return false;
}

void ChatRecord::forget_messages_of(const ChatRecord& other) {
    if (&other == this) return;
    const Json& ids = json_field(other.fields, kDeletedIds);
    if (!ids.is_array()) return;
    // Going through forget_message drops ids this chat already has.
    for (const auto& v : ids)
        if (v.is_string()) forget_message(v.get<std::string>());
}

// The fields are copied in full, but the page is shared: a record added through the copy's page
// also appears in the original.
ChatPtr shallow_copy(const ChatRecord& chat) {
    auto copy = std::make_shared<ChatRecord>();
    copy->fields = chat.fields;
    copy->messages = chat.messages;
    return copy;
}

JidMap invert_jid_map(const JidMap& lid_to_phone) {
    JidMap out;
    out.reserve(lid_to_phone.size());
    // When two lids have the same phone, the one visited last is kept, so the result can be
    // smaller than the input.
    for (const auto& [lid, phone] : lid_to_phone) out[phone] = lid;
    return out;
}

ChatPtr chat_from_json(Json value) {
    auto chat = std::make_shared<ChatRecord>();
    if (!value.is_object()) return chat;
    auto it = value.find("messages");
    if (it != value.end()) {
        Json container = std::move(*it);
        // Taken out before the rest becomes `fields`, so the messages live in one place only.
        value.erase(it);
        if (container.is_object()) {
            auto page = std::make_shared<MessagePage>();
            auto inner = container.find("messages");
            if (inner == container.end() || !inner->is_object()) {
                page->has_page = false;
            } else {
                auto recs = inner->find("records");
                // A binary value here is the text left by parse_store; it is handed over unparsed
                // and read on first need.
                if (recs != inner->end() && recs->is_binary()) {
                    page = std::make_shared<MessagePage>(take_encoded_records(*recs));
                } else if (recs != inner->end() && recs->is_array()) {
                    page->records().reserve(recs->size());
                    for (auto& r : *recs)
                        if (r.is_object()) page->records().push_back(make_record(std::move(r)));
                }
                // Set after the records, since the encoded case replaces the page object and would
                // lose counts stored earlier.
                page->total = opt_int(*inner, "total");
                page->pages = opt_int(*inner, "pages");
                page->current_page = opt_int(*inner, "currentPage");
            }
            chat->messages = std::move(page);
        }
    }
    chat->fields = std::move(value);
    return chat;
}

// Asks for the records, so an encoded page is parsed and stays parsed; append_chat_json avoids
// that. The records are copied into the result.
Json chat_to_json(const ChatRecord& chat) {
    Json out = chat.fields.is_object() ? chat.fields : Json::object();
    if (chat.messages) {
        Json container = Json::object();
        if (chat.messages->has_page) {
            Json page = Json::object();
            Json recs = Json::array();
            for (const auto& r : chat.messages->records())
                if (r) recs.push_back(*r);
            page["records"] = std::move(recs);
            if (chat.messages->total) page["total"] = *chat.messages->total;
            if (chat.messages->pages) page["pages"] = *chat.messages->pages;
            if (chat.messages->current_page) page["currentPage"] = *chat.messages->current_page;
            container["messages"] = std::move(page);
        }
        out["messages"] = std::move(container);
    }
    return out;
}

// Null counts as 0 and a boolean as 1 or 0; only a value json_integer cannot read, such as "abc"
// or a list, gives no timestamp.
std::optional<std::int64_t> timestamp_of(const Json& v) {
    if (v.is_null()) return 0;
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    return json_integer(v);
}

}  // namespace lumorel
