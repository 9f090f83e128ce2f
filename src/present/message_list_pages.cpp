// The message list's pages and its unread separator: filling the list from the store, paging
// back through the local and the server history, and the separator's reading and dismissal.
#include "present/message_list.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "chat/presence_tracker.hpp"
#include "core/json_text.hpp"
#include "core/ui_thread.hpp"
#include "present/conversation_state.hpp"
#include "present/message_kinds.hpp"
#include "present/row_list_view.hpp"
#include "store/chat_store.hpp"

namespace lumorel {

namespace {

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

}  // namespace

int MessageList::page_size() const {
    int p = p_.services.page_size();
    return p < 1 ? kDefaultPageSize : p;
}

void MessageList::stop_dismiss_timer() {
    if (dismiss_timer_) p_.timers.stop(*dismiss_timer_);
    dismiss_timer_.reset();
}

std::string MessageList::row_key(std::size_t row) const {
    if (row >= state_.sorted_messages.size()) return {};
    const auto& r = state_.sorted_messages[row];
    if (!r) return {};
    if (is_separator(r)) return kSeparatorKey;
    return std::string(id_view(*r));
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
            count_reaction(*records[i]);
            if (!is_displayable_message(*records[i])) continue;
            shown_all.push_back(records[i]);
            shown_ids.push_back(ids[i]);
        }

        std::optional<std::size_t> first_unread;
        const std::int64_t u = state_.pending_open_unread > 0 ? state_.pending_open_unread : unread_sought_;
        state_.pending_open_unread = 0;
        unread_sought_ = 0;
        // The u-th message of the other side from the end: the user's own messages (a reply
        // sent from a notification) are none of the unread ones.
        std::size_t unread_seen = 0, at = shown_all.size();
        while (u > 0 && at > 0 && unread_seen < static_cast<std::size_t>(u))
            if (!json_truthy(json_field(json_field(*shown_all[--at], "key"), "fromMe"))) ++unread_seen;
        if (u > 0 && unread_seen == static_cast<std::size_t>(u)) {
            first_unread = at;
            state_.first_unread_msg_id = std::string(shown_ids[*first_unread]);
            state_.first_unread_count = u;
        } else if (u > 0) {
            // More unread than the store holds (it keeps a page of the history): sought in the
            // older pages of the server.
            unread_sought_ = u;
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
        // Unread messages that fill the page or pass it: the page begins at their separator.
        if (sep) state_.messages_offset = std::min(state_.messages_offset, *sep);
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
    if (unread_sought_ > 0 && !state_.is_loading_more) load_older_messages_from_server();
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
    view_.freeze();
    prepend_rows(n);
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
                // The start of the history: unread messages still sought are not there.
                state_.is_loading_more = false;
                if (state_.open_jid() == jid) unread_sought_ = 0;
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
    if (page.empty()) {
        // Nothing new: the search for unread messages ends here.
        unread_sought_ = 0;
        return;
    }
    if (unread_sought_ > 0) {
        // The page is stored: the list is filled again, and finds the first unread message
        // among the messages now held, or fetches the next page.
        populate_messages();
        return;
    }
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
    view_.freeze();
    prepend_rows(n);
    focus_row(static_cast<int>(n));
    view_.thaw();
    p_.view.rows_changed();
}

}  // namespace lumorel
