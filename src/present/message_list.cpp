// The message list's rows: their texts, the row changes that keep the separator and the edited
// row tracked, the cursor the list places itself, and the live messages and reactions of the
// open chat.
#include "present/message_list.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "core/json_text.hpp"
#include "core/ui_thread.hpp"
#include "present/conversation_state.hpp"
#include "present/message_kinds.hpp"
#include "present/row_list_view.hpp"
#include "store/chat_store.hpp"

namespace lumorel {

namespace {

// One reaction: the identifier of the message it belongs to and the emoji. An empty emoji adds no
// count.
struct Reaction {
    std::string target;
    std::string emoji;
};

std::optional<Reaction> reaction_of(const Json& record) {
    if (json_str(record, "messageType") != "reactionMessage") return std::nullopt;
    const Json& part = json_field(json_field(record, "message"), "reactionMessage");
    return Reaction{json_str(json_field(part, "key"), "id"), json_str(part, "text")};
}

// Compares the type in place, without the string copies that reaction_of makes.
bool is_reaction(const Json& record) {
    const Json& type = json_field(record, "messageType");
    return type.is_string() && type.get_ref<const std::string&>() == "reactionMessage";
}

}  // namespace

MessageList::MessageList(ConversationState& state, RowListView& view, ChatStore& store, MessageListParties parties)
    : state_(state), view_(view), store_(store), p_(parties) {
    // A mutex already set in the state is kept; only an empty one is filled from this store.
    if (!state_.store_mutex) state_.store_mutex = &store_.mutex();
}

MessageList::~MessageList() { stop_dismiss_timer(); }

std::string MessageList::text_of(const Json& record) const { return p_.texts.row_text(record); }

// Holds the store lock for the whole pass, so no record changes between two rows. A null record
// gives an empty text rather than no row, which keeps row numbers equal to record indices.
std::vector<std::string> MessageList::render_all() const {
    auto lk = store_.lock();
    std::vector<std::string> texts;
    texts.reserve(state_.sorted_messages.size());
    for (const auto& r : state_.sorted_messages) texts.push_back(r ? text_of(*r) : std::string());
    return texts;
}

// The caller must already have put the `n` records at the front of sorted_messages. With 50 rows
// shown and 20 added, 50 + 20 matches the 70 records and only 20 are inserted; if the sum differs,
// view and records are out of step and all rows are set anew.
void MessageList::prepend_rows(std::size_t n) {
    // The rows already shown stay as they are; only the new ones are rendered and handed over.
    if (n > state_.sorted_messages.size() || view_.count() + n != state_.sorted_messages.size()) {
        view_.set_items(render_all());
        return;
    }
    std::vector<std::string> texts;
    texts.reserve(n);
    {
        auto lk = store_.lock();
        for (std::size_t i = 0; i < n; ++i) {
            const auto& r = state_.sorted_messages[i];
            texts.push_back(r ? text_of(*r) : std::string());
        }
    }
    view_.insert_rows(0, texts);
}

// Moves the cursor and notes the row as placed by the list itself. Rows outside the view are
// ignored, and calls that would change nothing are left out.
void MessageList::place_cursor(int row, bool select) {
    if (row < 0 || static_cast<std::size_t>(row) >= view_.count()) return;
    // Noted before the view moves, so that anything running during the move already finds this row
    // as the placed one.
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

// Shifts the tracked rows at or after `row` by `delta`. Three rows put in at 0 move a separator
// from 5 to 8; an index of -1 means none and stays.
void MessageList::rows_changed_before(std::size_t row, int delta) {
    auto shift = [&](int& idx) {
        if (idx >= 0 && static_cast<std::size_t>(idx) >= row) idx += delta;
    };
    shift(state_.unread_sep_idx);
    shift(state_.editing_message_index);
}

// Takes a row out of records and view together, without freezing the view or reporting the change,
// so that a caller can join several changes into one repaint and one report.
void MessageList::remove_row_quiet(std::size_t row) {
    if (row >= state_.sorted_messages.size()) return;
    state_.sorted_messages.erase(state_.sorted_messages.begin() + static_cast<std::ptrdiff_t>(row));
    if (row < view_.count()) view_.remove(row);
    auto follow = [&](int& idx) {
        if (idx < 0) return;
        // When row 4 goes, a separator at 4 becomes -1 and an edited row at 7 becomes 6, so both
        // keep pointing at the same record.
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

// Renders the text under the store lock but gives it to the view after the lock is released. The
// record must already be in its new state, as only its text is read again.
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

// Adds the record and its text at the end of both lists, keeping their indices equal, and scrolls
// to the new row without moving the cursor.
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
    if (!is_reaction(record)) return;
    auto reaction = reaction_of(record);
    if (!reaction || reaction->target.empty()) return;
    ReactionCounts* counts = state_.reaction_map.find(reaction->target);
    // The target gets its entry even when the emoji is empty and nothing is counted.
    if (!counts) counts = &state_.reaction_map.set(reaction->target, ReactionCounts{});
    if (reaction->emoji.empty()) return;
    // The first reaction with an emoji sets its count to 1, and each further one adds 1.
    std::int64_t* n = counts->find(reaction->emoji);
    if (n) ++*n;
    else counts->set(reaction->emoji, 1);
}

// Forgets what belonged to the previously open chat: separator, placed cursor, reactions and the
// flags about reading. The rows themselves are left alone.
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
    // Only stored here; the separator for these unread messages is not made in this function.
    state_.pending_open_unread = unread_count;
    unread_sought_ = 0;
}

// Empties the shown rows, the full list behind them and the paging offset together, since an
// offset or row index left over would point into an empty list. Unlike reset_for_open, it also
// ends the tracking of the edited row and keeps the reaction counts.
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
    unread_sought_ = 0;
    state_.editing_message_index = -1;
    view_.set_items({});
    p_.view.rows_changed();
}

void MessageList::on_incoming_message(const std::string& chat_jid, const Json& record) {
    assert_ui_thread(p_.ui);
    if (!state_.conversation || state_.open_jid() != chat_jid) return;
    RecordPtr stored;
    // A message row should share the record the store holds, so that a later change to it shows in
    // the row. A reaction gets no row and needs no lookup.
    if (!is_reaction(record)) {
        auto lk = store_.lock();
        const std::string id = message_id(record);
        if (!id.empty()) {
            const auto& records = state_.conversation->records();
            // Searched from the end, where a message that has just arrived is most likely to be.
            for (auto it = records.rbegin(); it != records.rend(); ++it) {
                if (*it && message_id(**it) == id) {
                    stored = *it;
                    break;
                }
            }
        }
    }
    // When the store does not hold the message, the row gets a record made from the one passed in.
    on_incoming_message(chat_jid, stored ? stored : make_record(record));
}

// Adds a live message below the unread separator, or counts a reaction on its target's row. Texts
// are rendered under the store lock, while the view changes outside it, between one freeze and
// thaw.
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
                    // refresh_row takes the store lock itself, so it is released first. The loop
                    // ends right after, as one row at most shows the target.
                    lk.unlock();
                    refresh_row(i);
                    break;
                }
            }
            return;
        }
        const std::string id = message_id(*record);
        // A message delivered twice is dropped here, before any separator is touched, so it does
        // not raise the unread count. Without an identifier it cannot be recognised and is added.
        if (!id.empty()) {
            for (const auto& r : state_.sorted_messages)
                if (r && !is_separator(r) && message_id(*r) == id) return;
        }
        record_text = text_of(*record);
    }

    // A live separator takes the place of the opening one, also of one still sought.
    unread_sought_ = 0;
    view_.freeze();
    // Removing the opening separator sets its index to -1, so the next test goes on to make a live
    // one.
    if (state_.unread_sep_idx >= 0 && state_.sep_from_open) remove_row_quiet(static_cast<std::size_t>(state_.unread_sep_idx));
    if (state_.unread_sep_idx < 0) {
        // An opening separator left before the shown page would come back as a second one.
        auto& all = state_.all_sorted_messages;
        for (std::size_t i = 0; i < state_.messages_offset && i < all.size(); ++i) {
            if (is_separator(all[i])) {
                all.erase(all.begin() + static_cast<std::ptrdiff_t>(i));
                // The offset counts the records before the shown page. With one of them gone it
                // drops by one, say from 40 to 39, and the page still begins at the same record.
                --state_.messages_offset;
                break;
            }
        }
        // Starts at 1 for the message about to be appended below it.
        RecordPtr sep = make_separator(1);
        {
            auto lk = store_.lock();
            new_sep_text = text_of(*sep);
        }
        state_.sorted_messages.push_back(sep);
        view_.append(new_sep_text);
        // The separator has just been added at the end, so its index is the size less one; the
        // message follows it.
        state_.unread_sep_idx = static_cast<int>(state_.sorted_messages.size()) - 1;
        state_.sep_from_open = false;
        on_separator_ = false;
        read_marked_ = false;
    } else {
        const std::size_t idx = static_cast<std::size_t>(state_.unread_sep_idx);
        {
            auto lk = store_.lock();
            // The separator's record is changed in place, so its count of 2 becomes 3 and the row
            // is only rendered again. A count that is not an integer starts from 0.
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

    // Scrolls to the new message only while the window allows focus changes; the cursor stays
    // where it is.
    if (p_.window.allow_focus_changes() && view_.count() > 0) view_.ensure_visible(static_cast<int>(view_.count()) - 1);
}

// Empty when no row has the cursor, when the row has no record, and on the separator, which is not
// a message.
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
    // Declared outside the block because the rows are updated after the edit has ended.
    RecordPtr held;
    {
        // The new text replaces the old one where it was; a reply's or mention's context stays.
        ChatEdit chat = store_.edit_record(*record, &held);
        // When the store has no such record, the change goes straight into the one passed in.
        Json& edited = chat ? chat.change(*held) : *record;
        Json& message = edited["message"];
        // Indexing creates a missing member as null, so anything that is not an object is replaced
        // before members are added to it.
        if (!message.is_object()) message = Json::object();
        // This lookup also creates the member when it is missing. The other branch therefore
        // erases it again, or a plain message would keep an empty extended part.
        Json& extended = message["extendedTextMessage"];
        if (extended.is_object()) {
            extended["text"] = text;
        } else {
            message.erase("extendedTextMessage");
            message["conversation"] = text;
            // A type already present is kept; only a record without one is named a plain
            // conversation.
            if (!edited.contains("messageType")) edited["messageType"] = "conversation";
        }
        if (chat) chat.touch_keys();
    }
    for (std::size_t i = 0; i < state_.sorted_messages.size(); ++i) {
        // Rows are compared by pointer, not by identifier, and the loop goes on after a match, so
        // each row that shares this record is refreshed.
        if (state_.sorted_messages[i] != record) continue;
        // The row shows the stored record from now on.
        if (held) state_.sorted_messages[i] = held;
        refresh_row(i);
    }
}

}  // namespace lumorel
