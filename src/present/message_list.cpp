#include "present/message_list.hpp"
#include "core/json_text.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <locale.h>
#include <wctype.h>

#include <openssl/rand.h>

#include "chat/presence_tracker.hpp"
#include "core/ui_thread.hpp"
#include "present/conversation_state.hpp"
#include "present/message_kinds.hpp"
#include "present/row_list_view.hpp"
#include "store/cache_files.hpp"
#include "store/chat_store.hpp"
#include "store/jid.hpp"

namespace fs = std::filesystem;

namespace lumorel {

namespace {

bool flag_set(const Json& record, std::string_view field) {
    const Json& v = json_field(record, field);
    return v.is_boolean() && v.get<bool>();
}

struct Reaction {
    std::string target;
    std::string emoji;
};

std::optional<Reaction> reaction_of(const Json& record) {
    if (json_str(record, "messageType") != "reactionMessage") return std::nullopt;
    const Json& part = json_field(json_field(record, "message"), "reactionMessage");
    return Reaction{json_str(json_field(part, "key"), "id"), json_str(part, "text")};
}

bool is_reaction(const Json& record) {
    const Json& type = json_field(record, "messageType");
    return type.is_string() && type.get_ref<const std::string&>() == "reactionMessage";
}

// The row key of the separator; message ids never hold a control character.
const std::string kSeparatorKey = "\x01separator";

// `key.id` without a copy ("" when missing).
std::string_view id_view(const Json& record) {
    const Json& id = json_field(json_field(record, "key"), "id");
    return id.is_string() ? std::string_view(id.get_ref<const std::string&>()) : std::string_view();
}

// Stable sort by message time; a missing or unreadable time sorts as 0.
void sort_by_time(std::vector<RecordPtr>& records) {
    std::vector<std::pair<std::int64_t, RecordPtr>> keyed;
    keyed.reserve(records.size());
    for (auto& r : records) keyed.emplace_back(extract_timestamp(*r).value_or(0), std::move(r));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < keyed.size(); ++i) records[i] = std::move(keyed[i].second);
}

locale_t utf8_ctype() {
    static locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        if (!l) l = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(nullptr));
        return l;
    }();
    return loc;
}

}  // namespace

bool is_letter_or_digit(char32_t c) {
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    locale_t loc = utf8_ctype();
    if (!loc) return false;
    return iswalnum_l(static_cast<wint_t>(c), loc) != 0;
}

namespace {

// The first place of `needle` in `text` that is not the start of a longer word.
std::size_t find_name(const std::string& text, const std::string& needle) {
    for (std::size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) {
        std::size_t after = pos + needle.size();
        if (after >= text.size() || !is_letter_or_digit(next_utf8_code_point(text, after))) return pos;
    }
    return std::string::npos;
}

}  // namespace

bool should_redirect_char_to_message(const CharRedirectInput& in) {
    if (!in.conversation_open || !in.conversation_panel_shown) return false;
    if (!in.message_field_shown || !in.message_field_enabled || in.recording) return false;
    if (in.ctrl || in.alt || in.meta) return false;
    if (in.key_char == 0 || !is_letter_or_digit(in.key_char)) return false;
    return !in.focus_on_message_field && !in.focus_on_other_text_field;
}

std::string new_local_id() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random bytes available");
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[b[i] >> 4];
        out += hex[b[i] & 0x0F];
    }
    return out;
}

Stamps& system_stamps() {
    struct System final : Stamps {
        std::int64_t now() const override { return static_cast<std::int64_t>(std::time(nullptr)); }
        std::string new_local_id() override { return lumorel::new_local_id(); }
    };
    static System stamps;
    return stamps;
}

RecordPtr make_pending_record(const std::string& local_id, const std::string& chat_jid, const std::string& message_type,
                              Json part, const Json* quoted, const std::vector<std::string>* mentioned,
                              std::int64_t timestamp) {
    Json r = Json::object();
    r["_local_pending"] = true;
    r["_local_id"] = local_id;
    Json key = Json::object();
    key["id"] = local_id;
    key["fromMe"] = true;
    key["remoteJid"] = chat_jid;
    r["key"] = std::move(key);
    r["messageType"] = message_type;
    Json message = Json::object();
    message[message_type] = std::move(part);
    r["message"] = std::move(message);
    r["messageTimestamp"] = timestamp;
    r["pushName"] = "";
    if (quoted || mentioned) {
        Json ctx = Json::object();
        if (quoted) {
            ctx["stanzaId"] = json_str(key_of(*quoted), "id");
            ctx["participant"] = json_str(key_of(*quoted), "participant");
            const Json& qm = json_field(*quoted, "message");
            ctx["quotedMessage"] = qm.is_object() ? qm : Json::object();
        }
        if (mentioned) ctx["mentionedJid"] = *mentioned;
        r["contextInfo"] = std::move(ctx);
    }
    return make_record(std::move(r));
}

MessageList::MessageList(ConversationState& state, RowListView& view, ChatStore& store, MessageListParties parties)
    : state_(state), view_(view), store_(store), p_(parties) {
    if (!state_.store_mutex) state_.store_mutex = &store_.mutex();
}

MessageList::~MessageList() { stop_dismiss_timer(); }

int MessageList::page_size() const {
    int p = p_.services.page_size();
    return p < 1 ? kDefaultPageSize : p;
}

std::string MessageList::text_of(const Json& record) const { return p_.texts.row_text(record); }

std::vector<std::string> MessageList::render_all() const {
    auto lk = store_.lock();
    std::vector<std::string> texts;
    texts.reserve(state_.sorted_messages.size());
    for (const auto& r : state_.sorted_messages) texts.push_back(r ? text_of(*r) : std::string());
    return texts;
}

std::vector<std::string> MessageList::prepended_texts(std::size_t n) const {
    // The rows already shown keep their texts; only the new ones are rendered.
    std::vector<std::string> texts;
    texts.reserve(state_.sorted_messages.size());
    {
        auto lk = store_.lock();
        for (std::size_t i = 0; i < n && i < state_.sorted_messages.size(); ++i) {
            const auto& r = state_.sorted_messages[i];
            texts.push_back(r ? text_of(*r) : std::string());
        }
    }
    const std::size_t old_rows = view_.count();
    if (texts.size() + old_rows != state_.sorted_messages.size()) return render_all();
    for (std::size_t i = 0; i < old_rows; ++i) texts.push_back(view_.item(i));
    return texts;
}

void MessageList::stop_dismiss_timer() {
    if (dismiss_timer_) p_.timers.stop(*dismiss_timer_);
    dismiss_timer_.reset();
}

void MessageList::place_cursor(int row, bool select) {
    if (row < 0 || static_cast<std::size_t>(row) >= view_.count()) return;
    placed_row_ = row;
    if (view_.focused_row() != row) view_.set_focused_row(row);
    // The cursor on the first row may have paged in older messages above it: its row moved.
    if (const int at = view_.focused_row(); at >= 0) row = placed_row_ = at;
    if (select && !view_.is_selected(row)) view_.select_row(row);
}

void MessageList::focus_row(int row) {
    if (row < 0 || static_cast<std::size_t>(row) >= view_.count()) return;
    place_cursor(row, true);
    view_.ensure_visible(row);
}

std::string MessageList::row_key(std::size_t row) const {
    if (row >= state_.sorted_messages.size()) return {};
    const auto& r = state_.sorted_messages[row];
    if (!r) return {};
    if (is_separator(r)) return kSeparatorKey;
    return std::string(id_view(*r));
}

void MessageList::rows_changed_before(std::size_t row, int delta) {
    auto shift = [&](int& idx) {
        if (idx >= 0 && static_cast<std::size_t>(idx) >= row) idx += delta;
    };
    shift(state_.unread_sep_idx);
    shift(state_.editing_message_index);
}

void MessageList::remove_row_quiet(std::size_t row) {
    if (row >= state_.sorted_messages.size()) return;
    state_.sorted_messages.erase(state_.sorted_messages.begin() + static_cast<std::ptrdiff_t>(row));
    if (row < view_.count()) view_.remove(row);
    auto follow = [&](int& idx) {
        if (idx < 0) return;
        if (static_cast<std::size_t>(idx) == row) idx = -1;
        else if (static_cast<std::size_t>(idx) > row) --idx;
    };
    follow(state_.unread_sep_idx);
    follow(state_.editing_message_index);
}

void MessageList::remove_row(std::size_t row) {
    assert_ui_thread(p_.ui);
    view_.freeze();
    remove_row_quiet(row);
    view_.thaw();
    p_.view.rows_changed();
}

void MessageList::refresh_row(std::size_t row) {
    assert_ui_thread(p_.ui);
    if (row >= state_.sorted_messages.size()) return;
    std::string text;
    {
        auto lk = store_.lock();
        const RecordPtr& r = state_.sorted_messages[row];
        text = r ? text_of(*r) : std::string();
    }
    if (row < view_.count()) view_.set_item(row, text);
}

void MessageList::append_row(const RecordPtr& record) {
    assert_ui_thread(p_.ui);
    std::string text;
    {
        auto lk = store_.lock();
        text = record ? text_of(*record) : std::string();
    }
    state_.sorted_messages.push_back(record);
    view_.append(text);
    if (view_.count() > 0) view_.ensure_visible(static_cast<int>(view_.count()) - 1);
    p_.view.rows_changed();
}

void MessageList::count_reaction(const Json& record) {
    auto reaction = reaction_of(record);
    if (!reaction || reaction->target.empty()) return;
    ReactionCounts* counts = state_.reaction_map.find(reaction->target);
    if (!counts) counts = &state_.reaction_map.set(reaction->target, ReactionCounts{});
    if (reaction->emoji.empty()) return;
    std::int64_t* n = counts->find(reaction->emoji);
    if (n) ++*n;
    else counts->set(reaction->emoji, 1);
}

void MessageList::reset_for_open(std::int64_t unread_count) {
    assert_ui_thread(p_.ui);
    stop_dismiss_timer();
    on_separator_ = false;
    read_marked_ = false;
    placed_row_ = -1;
    reader_moved_ = false;
    populated_ = false;
    state_.unread_sep_idx = -1;
    state_.sep_from_open = false;
    state_.first_unread_msg_id.reset();
    state_.first_unread_count = 0;
    state_.reaction_map.clear();
    state_.pending_open_unread = unread_count;
}

void MessageList::clear_rows() {
    assert_ui_thread(p_.ui);
    stop_dismiss_timer();
    on_separator_ = false;
    read_marked_ = false;
    placed_row_ = -1;
    state_.sorted_messages.clear();
    state_.all_sorted_messages.clear();
    state_.messages_offset = 0;
    state_.unread_sep_idx = -1;
    state_.sep_from_open = false;
    state_.first_unread_msg_id.reset();
    state_.first_unread_count = 0;
    state_.pending_open_unread = 0;
    state_.editing_message_index = -1;
    view_.set_items({});
    p_.view.rows_changed();
}

void MessageList::populate_messages() {
    assert_ui_thread(p_.ui);
    // A refill of the same opening keeps the reader's cursor on its message, and the rows
    // above it that were shown.
    std::string kept_key;
    int kept_row = -1;
    if (populated_ && reader_moved_) {
        kept_row = view_.focused_row();
        auto lk = store_.lock();
        if (kept_row >= 0) kept_key = row_key(static_cast<std::size_t>(kept_row));
    }
    populated_ = true;
    state_.unread_sep_idx = -1;
    state_.reaction_map.clear();
    const std::size_t p = static_cast<std::size_t>(page_size());
    std::vector<std::string> texts;
    int kept_at = -1;
    {
        auto lk = store_.lock();
        std::vector<RecordPtr> records;
        if (state_.conversation) {
            const auto& stored = state_.conversation->records();
            records.reserve(stored.size());
            for (const auto& r : stored)
                if (r && r->is_object()) records.push_back(r);
        }
        sort_by_time(records);

        // Of the records sharing an id, the last in time order stays. The views point into
        // the records, which the store lock keeps unchanged.
        std::vector<std::string_view> ids;
        ids.reserve(records.size());
        std::unordered_map<std::string_view, std::size_t> last;
        last.reserve(records.size());
        for (std::size_t i = 0; i < records.size(); ++i) {
            ids.push_back(id_view(*records[i]));
            if (!ids.back().empty()) last[ids.back()] = i;
        }
        std::vector<RecordPtr> shown_all;
        std::vector<std::string_view> shown_ids;
        shown_all.reserve(records.size());
        shown_ids.reserve(records.size());
        for (std::size_t i = 0; i < records.size(); ++i) {
            if (!ids[i].empty() && last[ids[i]] != i) continue;
            if (is_reaction(*records[i])) count_reaction(*records[i]);
            if (!is_displayable_message(*records[i])) continue;
            shown_all.push_back(records[i]);
            shown_ids.push_back(ids[i]);
        }

        std::optional<std::size_t> first_unread;
        const std::int64_t u = state_.pending_open_unread;
        state_.pending_open_unread = 0;
        if (u > 0 && shown_all.size() >= static_cast<std::size_t>(u)) {
            first_unread = shown_all.size() - static_cast<std::size_t>(u);
            state_.first_unread_msg_id = std::string(shown_ids[*first_unread]);
            state_.first_unread_count = u;
        } else if (state_.first_unread_msg_id && !state_.first_unread_msg_id->empty()) {
            auto it = std::find(shown_ids.begin(), shown_ids.end(), std::string_view(*state_.first_unread_msg_id));
            if (it != shown_ids.end()) first_unread = static_cast<std::size_t>(it - shown_ids.begin());
        }
        std::optional<std::size_t> sep;
        if (first_unread) {
            std::int64_t count = state_.first_unread_count > 0 ? state_.first_unread_count : 1;
            shown_all.insert(shown_all.begin() + static_cast<std::ptrdiff_t>(*first_unread), make_separator(count));
            sep = first_unread;
            state_.sep_from_open = true;
        }

        state_.all_sorted_messages = std::move(shown_all);
        const auto& all = state_.all_sorted_messages;
        state_.messages_offset = all.size() > p ? all.size() - p : 0;
        if (!kept_key.empty()) {
            for (std::size_t i = 0; i < all.size(); ++i) {
                if (is_separator(all[i]) ? kept_key != kSeparatorKey : id_view(*all[i]) != kept_key) continue;
                const std::size_t above = static_cast<std::size_t>(kept_row);
                const std::size_t start = i > above ? i - above : 0;
                state_.messages_offset = std::min(state_.messages_offset, start);
                kept_at = static_cast<int>(i - state_.messages_offset);
                break;
            }
        }
        state_.sorted_messages.assign(all.begin() + static_cast<std::ptrdiff_t>(state_.messages_offset), all.end());
        if (sep && *sep >= state_.messages_offset)
            state_.unread_sep_idx = static_cast<int>(*sep - state_.messages_offset);

        state_.editing_message_index = -1;
        if (state_.editing_message_id) {
            for (std::size_t i = 0; i < state_.sorted_messages.size(); ++i) {
                const auto& r = state_.sorted_messages[i];
                if (!is_separator(r) && message_id(*r) == *state_.editing_message_id) {
                    state_.editing_message_index = static_cast<int>(i);
                    break;
                }
            }
        }
        texts.reserve(state_.sorted_messages.size());
        for (const auto& r : state_.sorted_messages) texts.push_back(text_of(*r));
    }

    view_.freeze();
    view_.set_items(texts);
    view_.thaw();

    const int rows = static_cast<int>(view_.count());
    if (kept_at >= 0) {
        focus_row(kept_at);
    } else if (state_.unread_sep_idx >= 0) {
        const int sep = state_.unread_sep_idx;
        view_.ensure_visible(std::min(sep + 3, rows - 1));
        view_.ensure_visible(sep);
        place_cursor(sep, true);
    } else if (rows > 0) {
        focus_row(rows - 1);
    }
    p_.view.rows_changed();
}

void MessageList::on_incoming_message(const std::string& chat_jid, const Json& record) {
    assert_ui_thread(p_.ui);
    if (!state_.conversation || state_.open_jid() != chat_jid) return;
    RecordPtr stored;
    if (!is_reaction(record)) {
        auto lk = store_.lock();
        const std::string id = message_id(record);
        if (!id.empty()) {
            const auto& records = state_.conversation->records();
            for (auto it = records.rbegin(); it != records.rend(); ++it) {
                if (*it && message_id(**it) == id) {
                    stored = *it;
                    break;
                }
            }
        }
    }
    on_incoming_message(chat_jid, stored ? stored : make_record(record));
}

void MessageList::on_incoming_message(const std::string& chat_jid, const RecordPtr& record) {
    assert_ui_thread(p_.ui);
    if (!state_.conversation || state_.open_jid() != chat_jid || !record) return;
    std::string new_sep_text, record_text;
    {
        auto lk = store_.lock();
        if (is_reaction(*record)) {
            auto reaction = reaction_of(*record);
            if (!reaction || reaction->target.empty()) return;
            count_reaction(*record);
            for (std::size_t i = 0; i < state_.sorted_messages.size(); ++i) {
                const auto& r = state_.sorted_messages[i];
                if (r && !is_separator(r) && message_id(*r) == reaction->target) {
                    lk.unlock();
                    refresh_row(i);
                    break;
                }
            }
            return;
        }
        const std::string id = message_id(*record);
        if (!id.empty()) {
            for (const auto& r : state_.sorted_messages)
                if (r && !is_separator(r) && message_id(*r) == id) return;
        }
        record_text = text_of(*record);
    }

    view_.freeze();
    if (state_.unread_sep_idx >= 0 && state_.sep_from_open) remove_row_quiet(static_cast<std::size_t>(state_.unread_sep_idx));
    if (state_.unread_sep_idx < 0) {
        // An opening separator left before the shown page would come back as a second one.
        auto& all = state_.all_sorted_messages;
        for (std::size_t i = 0; i < state_.messages_offset && i < all.size(); ++i) {
            if (is_separator(all[i])) {
                all.erase(all.begin() + static_cast<std::ptrdiff_t>(i));
                --state_.messages_offset;
                break;
            }
        }
        RecordPtr sep = make_separator(1);
        {
            auto lk = store_.lock();
            new_sep_text = text_of(*sep);
        }
        state_.sorted_messages.push_back(sep);
        view_.append(new_sep_text);
        state_.unread_sep_idx = static_cast<int>(state_.sorted_messages.size()) - 1;
        state_.sep_from_open = false;
        on_separator_ = false;
        read_marked_ = false;
    } else {
        const std::size_t idx = static_cast<std::size_t>(state_.unread_sep_idx);
        {
            auto lk = store_.lock();
            Json& sep = *state_.sorted_messages[idx];
            const Json& c = json_field(sep, "count");
            sep["count"] = (c.is_number_integer() ? c.get<std::int64_t>() : 0) + 1;
        }
        refresh_row(idx);
    }
    state_.sorted_messages.push_back(record);
    view_.append(record_text);
    view_.thaw();
    p_.view.rows_changed();

    if (p_.window.allow_focus_changes() && view_.count() > 0) view_.ensure_visible(static_cast<int>(view_.count()) - 1);
}

void MessageList::on_message_focused(int row) {
    assert_ui_thread(p_.ui);
    if (row == 0 && !state_.is_loading_more) {
        if (state_.messages_offset > 0) {
            load_more_messages();
            row = view_.focused_row();
        } else {
            load_older_messages_from_server();
        }
    }
    if (row >= 0 && row != placed_row_) reader_moved_ = true;
    check_separator_reached(row);
    if (p_.view.audio_loaded() && row >= 0 && static_cast<std::size_t>(row) < state_.sorted_messages.size()) {
        bool same;
        {
            auto lk = store_.lock();
            const auto& r = state_.sorted_messages[static_cast<std::size_t>(row)];
            same = state_.current_audio_id && r && !is_separator(r) && message_id(*r) == *state_.current_audio_id;
        }
        p_.view.show_audio_controls(same);
    }
}

void MessageList::on_list_focused() {
    assert_ui_thread(p_.ui);
    check_separator_reached(view_.focused_row());
}

void MessageList::check_separator_reached(int row) {
    // A cursor the list placed while the reader is elsewhere (in the composer) reaches nothing.
    if (state_.unread_sep_idx < 0 || row < 0 || !view_.has_keyboard_focus()) return;
    const int sep = state_.unread_sep_idx;
    const bool was_on_separator = on_separator_;
    on_separator_ = row == sep;
    if (row < sep && !was_on_separator) {
        stop_dismiss_timer();
        return;
    }
    if (!read_marked_) {
        read_marked_ = true;
        const std::string jid = state_.open_jid();
        if (state_.conversation && !jid.empty()) {
            ChatServices& services = p_.services;
            p_.workers.run([&services, jid] { services.mark_conversation_as_read(jid); });
        }
    }
    // A screen reader may still be reading the separator: it stays while the cursor rests on
    // it, and goes once the cursor has left it for another row.
    if (on_separator_) {
        stop_dismiss_timer();
    } else if (was_on_separator) {
        dismiss_unread_separator();
    } else if (!dismiss_timer_) {
        std::weak_ptr<int> alive = alive_;
        dismiss_timer_ = p_.timers.start(kSeparatorDismissDelay, [this, alive] {
            if (alive.lock()) on_unread_sep_dismiss_timer();
        });
    }
}

void MessageList::on_unread_sep_dismiss_timer() {
    assert_ui_thread(p_.ui);
    dismiss_timer_.reset();
    dismiss_unread_separator();
}

void MessageList::dismiss_unread_separator() {
    assert_ui_thread(p_.ui);
    stop_dismiss_timer();
    if (state_.unread_sep_idx < 0) return;
    const int sep = state_.unread_sep_idx;
    const int focused = view_.focused_row();
    view_.freeze();
    remove_row_quiet(static_cast<std::size_t>(sep));
    view_.thaw();
    p_.view.rows_changed();
    state_.unread_sep_idx = -1;
    state_.sep_from_open = false;
    state_.first_unread_msg_id.reset();
    state_.first_unread_count = 0;
    on_separator_ = false;
    read_marked_ = false;
    if (focused < sep) return;
    // The cursor follows its message, and the selection goes with it.
    const int target = focused > sep ? focused - 1 : std::max(sep - 1, 0);
    place_cursor(target, true);
}

void MessageList::load_more_messages() {
    assert_ui_thread(p_.ui);
    struct Done {
        std::atomic<bool>& flag;
        ~Done() { flag = false; }
    } done{state_.is_loading_more};
    state_.is_loading_more = true;

    auto& all = state_.all_sorted_messages;
    const std::size_t p = static_cast<std::size_t>(page_size());
    const std::size_t offset = std::min(state_.messages_offset, all.size());
    const std::size_t start = offset > p ? offset - p : 0;
    if (start >= offset) return;
    const std::size_t n = offset - start;
    state_.sorted_messages.insert(state_.sorted_messages.begin(), all.begin() + static_cast<std::ptrdiff_t>(start),
                                  all.begin() + static_cast<std::ptrdiff_t>(offset));
    state_.messages_offset = start;
    rows_changed_before(0, static_cast<int>(n));
    if (state_.unread_sep_idx < 0) {
        // An opening separator that lay before the first page is tracked once it is shown.
        for (std::size_t i = 0; i < n; ++i) {
            if (is_separator(state_.sorted_messages[i])) {
                state_.unread_sep_idx = static_cast<int>(i);
                state_.sep_from_open = true;
                break;
            }
        }
    }
    std::vector<std::string> texts = prepended_texts(n);
    view_.freeze();
    view_.set_items(texts);
    view_.thaw();
    p_.view.rows_changed();
    focus_row(static_cast<int>(n));
}

void MessageList::load_older_messages_from_server() {
    assert_ui_thread(p_.ui);
    const auto& all = state_.all_sorted_messages;
    if (!state_.conversation || all.empty()) return;
    RecordPtr oldest = all[0];
    if (is_separator(oldest) && all.size() > 1) oldest = all[1];
    Json oldest_copy;
    {
        auto lk = store_.lock();
        if (!oldest || is_separator(oldest) || message_id(*oldest).empty()) return;
        oldest_copy = *oldest;
    }
    const std::string jid = state_.open_jid();
    state_.is_loading_more = true;

    // The worker reaches the parties only, which outlive the list.
    ChatServices& services = p_.services;
    UiThread& ui = p_.ui;
    std::weak_ptr<int> alive = alive_;
    p_.workers.run([this, &services, &ui, alive, jid, oldest_copy = std::move(oldest_copy)] {
        std::vector<RecordPtr> page;
        bool failed = false;
        try {
            page = services.fetch_older_messages(jid, oldest_copy);
        } catch (const std::exception& e) {
            std::cout << "[_load_older_messages_from_server] error: " << e.what() << std::endl;
            failed = true;
        } catch (...) {
            std::cout << "[_load_older_messages_from_server] error: unknown error" << std::endl;
            failed = true;
        }
        std::function<void()> apply = [this, alive, jid, failed, page = std::move(page)]() mutable {
            if (!alive.lock()) return;
            if (failed) {
                state_.is_loading_more = false;
                // Not the start of the history: the reader is told, and may try again.
                if (state_.conversation && state_.open_jid() == jid)
                    store_.failures().tell({"older_messages_failed", ""});
            } else if (page.empty()) {
                state_.is_loading_more = false;
            } else {
                on_older_messages_loaded(jid, std::move(page));
            }
        };
        ui.post(std::move(apply));
    });
}

void MessageList::on_older_messages_loaded(const std::string& chat_jid, std::vector<RecordPtr> records) {
    assert_ui_thread(p_.ui);
    state_.is_loading_more = false;
    if (!state_.conversation || state_.open_jid() != chat_jid) return;
    std::vector<RecordPtr> page;
    {
        auto lk = store_.lock();
        // A refill that ran meanwhile may show some of them already (they were stored first).
        std::unordered_set<std::string> shown;
        for (const auto& r : state_.all_sorted_messages)
            if (r && !is_separator(r)) shown.insert(message_id(*r));
        for (auto& r : records) {
            if (!r || !is_displayable_message(*r)) continue;
            const std::string id = message_id(*r);
            if (!id.empty() && !shown.insert(id).second) continue;
            page.push_back(std::move(r));
        }
        sort_by_time(page);
    }
    if (page.empty()) return;
    const std::size_t n = page.size();
    auto& all = state_.all_sorted_messages;
    all.insert(all.begin(), page.begin(), page.end());
    if (state_.messages_offset > 0) {
        // The list was refilled meanwhile: the page waits before the local pages.
        state_.messages_offset += n;
        return;
    }
    state_.sorted_messages.insert(state_.sorted_messages.begin(), page.begin(), page.end());
    rows_changed_before(0, static_cast<int>(n));
    std::vector<std::string> texts = prepended_texts(n);
    view_.freeze();
    view_.set_items(texts);
    focus_row(static_cast<int>(n));
    view_.thaw();
    p_.view.rows_changed();
}

std::string MessageList::focused_msg_id() const {
    const int row = view_.focused_row();
    if (row < 0 || static_cast<std::size_t>(row) >= state_.sorted_messages.size()) return {};
    auto lk = store_.lock();
    const auto& r = state_.sorted_messages[static_cast<std::size_t>(row)];
    if (!r || is_separator(r)) return {};
    return message_id(*r);
}

void MessageList::apply_edit(const RecordPtr& record, const std::string& text) {
    assert_ui_thread(p_.ui);
    if (!record) return;
    {
        // The new text replaces the old one where it was; a reply's or mention's context stays.
        auto lk = store_.lock();
        Json& message = (*record)["message"];
        if (!message.is_object()) message = Json::object();
        Json& extended = message["extendedTextMessage"];
        if (extended.is_object()) {
            extended["text"] = text;
        } else {
            message.erase("extendedTextMessage");
            message["conversation"] = text;
            if (!record->contains("messageType")) (*record)["messageType"] = "conversation";
        }
    }
    store_.schedule_save();
    for (std::size_t i = 0; i < state_.sorted_messages.size(); ++i)
        if (state_.sorted_messages[i] == record) refresh_row(i);
}

RecordPtr MessageList::build_pending_record(const std::string& chat_jid, const std::string& message_type, Json part,
                                            const std::vector<std::string>* mentioned) const {
    const std::string local_id = p_.stamps.new_local_id();
    auto lk = store_.lock();
    // The quote is the open chat's.
    const bool open = state_.conversation && state_.conversation->remote_jid() == chat_jid;
    const Json* quoted = open && state_.quoted_message ? state_.quoted_message.get() : nullptr;
    return make_pending_record(local_id, chat_jid, message_type, std::move(part), quoted, mentioned, p_.stamps.now());
}

bool MessageList::send_text(const std::string& field_text) {
    assert_ui_thread(p_.ui);
    if (!state_.conversation) return false;
    const std::string text = trim(field_text);
    if (text.empty()) return false;
    const std::string chat_jid = state_.open_jid();
    if (chat_jid.empty()) return false;

    if (state_.editing_message_id) {
        const std::string edited_id = *state_.editing_message_id;
        RecordPtr record;
        const int idx = state_.editing_message_index;
        if (idx >= 0 && static_cast<std::size_t>(idx) < state_.sorted_messages.size()) {
            const RecordPtr& r = state_.sorted_messages[static_cast<std::size_t>(idx)];
            if (r && !is_separator(r)) record = r;
        }
        p_.view.cancel_edit();
        state_.editing_message_id.reset();
        state_.editing_message_index = -1;
        // The row shows the new text only once the server took it.
        ChatServices& services = p_.services;
        UiThread& ui = p_.ui;
        std::weak_ptr<int> alive = alive_;
        p_.workers.run([this, &services, &ui, alive, chat_jid, edited_id, text, record] {
            SendResult result;
            try {
                result = services.edit_message(chat_jid, edited_id, text);
            } catch (const std::exception& e) {
                result = Json{{"ok", false}, {"error", e.what()}};
            }
            const bool ok = result.is_boolean() ? result.get<bool>() : json_field(result, "ok") == true;
            std::string error = json_str(result, "error");
            std::function<void()> apply = [this, alive, ok, error, record, text] {
                if (!alive.lock()) return;
                if (ok) apply_edit(record, text);
                else p_.window.edit_refused(error);
            };
            ui.post(std::move(apply));
        });
        return true;
    }

    const bool has_mentions = !state_.pending_mentions.empty();
    std::vector<std::string> mentioned;
    std::string to_send = text;
    if (has_mentions) {
        mentioned = p_.services.canonical_mention_jids(state_.pending_mentions);
        std::vector<std::pair<std::string, std::string>> swaps;  // "@name", "@digits"
        for (const auto& m : state_.pending_mentions) {
            auto name = state_.pending_mention_display_names.find(m);
            if (name == state_.pending_mention_display_names.end() || name->second.empty()) continue;
            std::string source;
            if (jid::is_lid(m)) {
                auto lk = store_.lock();
                auto it = store_.lid_to_phone.find(m);
                source = it != store_.lid_to_phone.end() && !it->second.empty() ? it->second : m;
            } else {
                source = jid::normalize(m);
            }
            const std::string digits = source.substr(0, source.find('@'));
            if (digits.empty()) continue;
            swaps.emplace_back("@" + name->second, "@" + digits);
        }
        // Longer names first, so that "@Ana" is not taken from inside "@Ana Paula".
        std::stable_sort(swaps.begin(), swaps.end(),
                         [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
        for (const auto& [needle, digits] : swaps)
            if (const auto pos = find_name(to_send, needle); pos != std::string::npos)
                to_send.replace(pos, needle.size(), digits);
    }

    RecordPtr record = has_mentions
                           ? build_pending_record(chat_jid, "extendedTextMessage", Json{{"text", to_send}}, &mentioned)
                           : build_pending_record(chat_jid, "conversation", Json(text));
    const std::string local_id = json_str(*record, "_local_id");
    append_row(record);

    state_.pending_mentions.clear();
    state_.pending_mention_display_names.clear();
    p_.view.hide_mention_suggestions();
    p_.view.rebuild_mention_pills();
    p_.view.clear_message_field();

    PendingMessage msg;
    msg.local_id = local_id;
    msg.jid = chat_jid;
    msg.text = to_send;
    if (state_.quoted_message) {
        auto lk = store_.lock();
        msg.quoted = *state_.quoted_message;
    }
    msg.mentioned_jids = mentioned;
    p_.services.enqueue(std::move(msg));

    p_.view.cancel_reply();
    state_.quoted_message.reset();
    register_virtual_msg(record);
    p_.window.set_chats();
    return true;
}

bool MessageList::send_reply_text(const std::string& chat_jid, const std::string& text) {
    assert_ui_thread(p_.ui);
    const std::string trimmed = trim(text);
    if (trimmed.empty() || chat_jid.empty()) return false;
    RecordPtr record = make_pending_record(p_.stamps.new_local_id(), chat_jid, "conversation", Json(trimmed), nullptr,
                                           nullptr, p_.stamps.now());
    if (state_.conversation && state_.open_jid() == chat_jid) append_row(record);
    PendingMessage msg;
    msg.local_id = json_str(*record, "_local_id");
    msg.jid = chat_jid;
    msg.text = trimmed;
    p_.services.enqueue(std::move(msg));
    register_virtual_msg(record);
    p_.window.set_chats();
    return true;
}

void MessageList::queue_voice_note(const RecordPtr& record, const std::string& wav_path) {
    assert_ui_thread(p_.ui);
    if (!record) return;
    PendingMessage msg;
    bool open = false;
    {
        auto lk = store_.lock();
        msg.local_id = json_str(*record, "_local_id");
        msg.jid = json_str(key_of(*record), "remoteJid");
        // A note of another chat than the open one takes neither its quote nor its reply mode.
        open = state_.conversation && state_.conversation->remote_jid() == msg.jid;
        if (open && state_.quoted_message) msg.quoted = *state_.quoted_message;
    }
    msg.audio_path = wav_path;
    p_.services.enqueue(std::move(msg));
    if (open) {
        p_.view.cancel_reply();
        state_.quoted_message.reset();
    }
    register_virtual_msg(record);
    p_.window.set_chats();
}

void MessageList::queue_attachment(const RecordPtr& record, PendingMessage message) {
    assert_ui_thread(p_.ui);
    if (!record) return;
    {
        auto lk = store_.lock();
        message.local_id = json_str(*record, "_local_id");
        message.jid = json_str(key_of(*record), "remoteJid");
        // A card goes without a quote (the server reads none); another chat's file without the
        // open chat's.
        const bool open = state_.conversation && state_.conversation->remote_jid() == message.jid;
        if (open && state_.quoted_message && !message.contact_info) message.quoted = *state_.quoted_message;
    }
    p_.services.enqueue(std::move(message));
    register_virtual_msg(record);
}

void MessageList::register_virtual_msg(const RecordPtr& record) {
    assert_ui_thread(p_.ui);
    if (!record) return;
    {
        auto lk = store_.lock();
        const std::string chat_jid = json_str(key_of(*record), "remoteJid");
        if (chat_jid.empty()) return;
        ChatPtr* chat = store_.chats.find(chat_jid);
        if (!chat || !*chat) return;
        auto& records = (*chat)->ensure_page().records;
        const std::string local_id = json_str(*record, "_local_id");
        for (const auto& r : records) {
            if (r == record) return;
            if (r && !local_id.empty() && json_str(*r, "_local_id") == local_id) return;
        }
        records.push_back(record);
    }
    // Kept at once: the send may reach the server while the program ends.
    store_.schedule_save();
}

int MessageList::find_local_id_row(const std::string& local_id) const {
    if (local_id.empty()) return -1;
    auto lk = store_.lock();
    for (std::size_t i = 0; i < state_.sorted_messages.size(); ++i) {
        const auto& r = state_.sorted_messages[i];
        if (r && !is_separator(r) && json_str(*r, "_local_id") == local_id) return static_cast<int>(i);
    }
    return -1;
}

RecordPtr MessageList::find_local_record(const std::string& local_id, int& row) const {
    row = find_local_id_row(local_id);
    if (row >= 0) return state_.sorted_messages[static_cast<std::size_t>(row)];
    if (local_id.empty()) return nullptr;
    // Not shown (another chat is open): the stored record, wherever it is.
    auto lk = store_.lock();
    for (const auto& [jid, chat] : store_.chats) {
        if (!chat) continue;
        const auto& records = chat->records();
        for (auto it = records.rbegin(); it != records.rend(); ++it)
            if (*it && json_str(**it, "_local_id") == local_id) return *it;
    }
    return nullptr;
}

void MessageList::mark_message_sent(const std::string& local_id, const std::string& server_id) {
    assert_ui_thread(p_.ui);
    int row = -1;
    const RecordPtr record = find_local_record(local_id, row);
    if (record) {
        bool audio = false;
        Json media_copy;
        {
            auto lk = store_.lock();
            if (flag_set(*record, "_ui_sent")) return;
            (*record)["_ui_sent"] = true;
            (*record)["_local_pending"] = false;
            if (!server_id.empty()) {
                if (!(*record)["key"].is_object()) (*record)["key"] = Json::object();
                (*record)["key"]["id"] = server_id;
                audio = json_str(*record, "messageType") == "audioMessage";
                if (audio) media_copy = *record;
            }
        }
        store_.schedule_save();
        if (!server_id.empty()) {
            const fs::path dir = store_.data_dir() / "voice_messages";
            auto from = cache_file_path(dir, local_id, ".msv");
            std::error_code ec;
            if (from && fs::exists(*from, ec)) {
                auto to = cache_file_path(dir, server_id, ".msv");
                if (!to) {
                    std::cout << "[_mark_message_sent] failed to rename local audio: unusable message id " << server_id
                              << std::endl;
                } else if (!fs::exists(*to, ec)) {
                    fs::rename(*from, *to, ec);
                    if (ec)
                        std::cout << "[_mark_message_sent] failed to rename local audio: " << ec.message() << std::endl;
                }
            }
            if (state_.current_audio_id && *state_.current_audio_id == local_id) state_.current_audio_id = server_id;
            auto pos = state_.audio_positions.find(local_id);
            if (pos != state_.audio_positions.end()) {
                std::int64_t at = pos->second;
                state_.audio_positions.erase(pos);
                state_.audio_positions[server_id] = at;
            }
            if (audio) {
                ChatServices& services = p_.services;
                p_.workers.run([&services, media_copy = std::move(media_copy)] { services.sync_if_media(media_copy); });
            }
        }
        if (row >= 0) {
            refresh_row(static_cast<std::size_t>(row));
            p_.window.play_sent_sound();
        }
    }
    p_.window.set_chats();
}

void MessageList::mark_message_failed(const std::string& local_id) {
    assert_ui_thread(p_.ui);
    int row = -1;
    const RecordPtr record = find_local_record(local_id, row);
    if (!record) return;
    {
        auto lk = store_.lock();
        if (flag_set(*record, "_ui_sent")) return;  // confirmed already (by its echo)
        (*record)["_local_pending"] = false;
        (*record)["_send_failed"] = true;
    }
    store_.schedule_save();
    if (row >= 0) refresh_row(static_cast<std::size_t>(row));
}

void MessageList::refresh_message_status(const std::string& msg_id, const std::string& status) {
    assert_ui_thread(p_.ui);
    if (msg_id.empty()) return;
    std::size_t row = state_.sorted_messages.size();
    {
        auto lk = store_.lock();
        for (std::size_t i = 0; i < state_.sorted_messages.size(); ++i) {
            const auto& r = state_.sorted_messages[i];
            if (r && !is_separator(r) && message_id(*r) == msg_id) {
                row = i;
                break;
            }
        }
        if (row == state_.sorted_messages.size()) return;
        // The live handler already added the state to the stored record; a row showing a
        // record of its own (not the stored one) gets it here.
        const RecordPtr& shown = state_.sorted_messages[row];
        bool stored = false;
        if (const ChatPtr* chat = store_.chats.find(state_.open_jid()); chat && *chat) {
            const auto& records = (*chat)->records();
            stored = std::find(records.begin(), records.end(), shown) != records.end();
        }
        if (!stored && state_.conversation) {
            const auto& records = state_.conversation->records();
            stored = std::find(records.begin(), records.end(), shown) != records.end();
        }
        if (!stored) {
            Json& updates = (*shown)["MessageUpdate"];
            if (!updates.is_array()) updates = Json::array();
            updates.push_back(Json{{"status", status}});
        }
    }
    refresh_row(row);
}

}  // namespace lumorel
