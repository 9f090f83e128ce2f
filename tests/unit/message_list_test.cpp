/*
 * Drives the message list over a fake row view, fake timers and a temporary store, and compares
 * the rows as text. ListFixture owns all of it, and its Parties member answers the interfaces the
 * list calls from the fixture's fields: a test sets a field to choose an answer and reads another
 * to see what was called. open() stores a chat, resets the list for it and fills it; the events of
 * focus, arrival, sending and outcome follow from there. Workers and posted functions run inside
 * the call unless a test has them queued and runs them itself. expect_rows_match() ties rows to
 * records, and most tests end with it.
 */
#include "present/message_list.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "chat/presence_tracker.hpp"
#include "core/ui_thread.hpp"
#include "failure_log.hpp"
#include "fake_row_list.hpp"
#include "fake_timers.hpp"
#include "present/conversation_state.hpp"
#include "present/message_kinds.hpp"
#include "store/chat_store.hpp"
#include "server_fixtures.hpp"
#include "store_fixture.hpp"

using namespace lumorel;
using lumorel::test::FakeRowList;
using lumorel::test::StoreDir;

namespace {

using lumorel::test::FakeTimers;

const std::string kChat = "5511911111111@s.whatsapp.net";
const std::string kOther = "5511922222222@s.whatsapp.net";

// The default text is "t" and the id, so m3 shows as "m3:tm3". The message is a received one,
// which makes it count towards the unread.
Json text_msg(const std::string& id, std::int64_t ts, const std::string& text = "", const std::string& chat = kChat) {
    return Json{{"key", {{"remoteJid", chat}, {"fromMe", false}, {"id", id}}},
                {"messageType", "conversation"},
                {"message", {{"conversation", text.empty() ? "t" + id : text}}},
                {"messageTimestamp", ts}};
}

// The default id is made of target and emoji, so two equal reactions would be one record. A test
// that wants both counted gives them different ids.
Json reaction(const std::string& target, const std::string& emoji, const std::string& id = "") {
    return Json{{"key", {{"remoteJid", kChat}, {"fromMe", false}, {"id", id.empty() ? "r" + target + emoji : id}}},
                {"messageType", "reactionMessage"},
                {"message", {{"reactionMessage", {{"key", {{"id", target}}}, {"text", emoji}}}}},
                {"messageTimestamp", 1}};
}

// Messages m1..mN at times 1..N.
std::vector<Json> numbered(int n, const std::string& chat = kChat) {
    std::vector<Json> out;
    for (int i = 1; i <= n; ++i) out.push_back(text_msg("m" + std::to_string(i), i, "", chat));
    return out;
}

// Members are initialised in the order they stand here, and the later ones use the earlier: the
// store needs the folder and the failure log, and the list needs the state, the view, the store,
// the timers and the parties. Moving the list upwards would hand it objects that do not exist yet.
struct ListFixture {
    StoreDir dir;
    test::FailureLog failures;
    ChatStore store{failures, no_store_owner(), dir.path / "store"};
    ConversationState state;
    FakeRowList view;
    FakeTimers timers;
    int page = 200;
    bool focus_allowed = true;
    std::vector<std::function<void()>> workers;
    // When false, work waits in workers until the test runs it, which shows what the list does
    // while the server has not answered.
    bool inline_workers = true;
    std::vector<std::string> marked_read;
    std::vector<std::pair<std::string, Json>> fetches;
    std::function<std::vector<RecordPtr>(const std::string&, const Json&)> fetch;
    std::vector<PendingMessage> queued;
    int set_chats = 0, sounds = 0, voice_notes_sent = 0, field_cleared = 0, suggestions_hidden = 0, pills_rebuilt = 0;
    int replies_cancelled = 0, edits_cancelled = 0;
    std::vector<std::size_t> rows_changes;  // the number of rows each report of a change saw
    std::vector<std::tuple<std::string, std::string, std::string>> edits;
    // The answer given to an edit: true is success, a refusal is an object with "ok", "error" and
    // "retry".
    SendResult edit_result = true;
    std::vector<std::string> edit_failures;
    std::vector<Json> media_synced;
    std::vector<bool> audio_controls;
    bool audio_loaded = false;
    int next_id = 0;
    bool defer_posts = false;  // else posted work runs at once
    std::vector<std::function<void()>> posted;
    std::function<std::vector<std::string>(const std::vector<std::string>&)> canonical;  // empty: as given

    // The text of one row, used both by the list when it writes a row and by the tests as the
    // expected value. A separator of three is "--3--"; a message is its id and text with its marks
    // after it, such as "SRV1:oi [sent]". The marks come straight from the record's flags, so a
    // row that was not written again after a change no longer matches.
    static std::string render(const ConversationState& st, const Json& r) {
        if (is_separator(r)) return "--" + std::to_string(r.value("count", 0)) + "--";
        std::string id = message_id(r);
        std::string text = json_str(json_field(r, "message"), "conversation");
        if (text.empty()) text = json_str(json_field(json_field(r, "message"), "extendedTextMessage"), "text");
        std::string out = id + ":" + text;
        if (r.value("_local_pending", false)) out += " [pending]";
        if (r.value("_send_failed", false)) out += " [failed]";
        if (r.value("_ui_sent", false)) out += " [sent]";
        const Json& updates = json_field(r, "MessageUpdate");
        // Of several delivery states the last one is shown.
        if (updates.is_array() && !updates.empty()) out += " [" + json_str(updates.back(), "status") + "]";
        // Reactions are counted in the state and not in the record, so the list must both update
        // the map and rewrite the row for a new one to appear.
        if (const ReactionCounts* counts = st.reaction_map.find(id)) {
            for (const auto& [emoji, n] : *counts) out += " {" + emoji + std::to_string(n) + "}";
        }
        return out;
    }

    // The list's parties, answering from the fields above.
    struct Parties final : UiThread, WorkerRunner, Stamps, RowTexts, ConversationView, ConversationWindow,
                           ChatServices {
        // It keeps a reference to the fixture and no data of its own, so a change of a field takes
        // effect at the next call.
        explicit Parties(ListFixture& fixture) : f(fixture) {}
        ListFixture& f;

        void post(std::function<void()> fn) override {
            // At once by default, so that a test sees the result when the call returns; queued
            // when the order of thread and result is what is tested.
            if (f.defer_posts) f.posted.push_back(std::move(fn));
            else fn();
        }
        bool on_ui_thread() const override { return true; }
        void run(std::function<void()> work) override {
            if (f.inline_workers) work();
            else f.workers.push_back(std::move(work));
        }
        // One constant time, later than the small timestamps of the test messages, so a sent
        // message sorts last.
        std::int64_t now() const override { return 1700000000; }
        // Counted ids, so that a test can write "local-1" for the first message sent.
        std::string new_local_id() override { return "local-" + std::to_string(++f.next_id); }
        std::string row_text(const Json& r) const override { return render(f.state, r); }

        bool audio_loaded() const override { return f.audio_loaded; }
        void show_audio_controls(bool show) override { f.audio_controls.push_back(show); }
        void clear_message_field() override { ++f.field_cleared; }
        void hide_mention_suggestions() override { ++f.suggestions_hidden; }
        void rebuild_mention_pills() override { ++f.pills_rebuilt; }
        void cancel_reply() override { ++f.replies_cancelled; }
        void cancel_edit() override { ++f.edits_cancelled; }
        void rows_changed() override {
            // The report is checked at the moment it comes: a list that reported between changing
            // its records and changing its rows would fail here, though both agree again later.
            EXPECT_EQ(f.view.rows.size(), f.state.sorted_messages.size()) << "reported before the rows were in place";
            f.rows_changes.push_back(f.state.sorted_messages.size());
        }

        bool allow_focus_changes() const override { return f.focus_allowed; }
        void set_chats() override { ++f.set_chats; }
        void edit_refused(const std::string& error) override { f.edit_failures.push_back(error); }
        void play_sent_sound() override { ++f.sounds; }
        void voice_note_sent() override { ++f.voice_notes_sent; }

        int page_size() const override { return f.page; }
        std::vector<RecordPtr> fetch_older_messages(const std::string& jid, const Json& oldest) override {
            // Noted before the answer is made, so an attempt that throws is counted too.
            f.fetches.emplace_back(jid, oldest);
            return f.fetch ? f.fetch(jid, oldest) : std::vector<RecordPtr>{};
        }
        void mark_conversation_as_read(const std::string& jid) override { f.marked_read.push_back(jid); }
        void enqueue(PendingMessage m) override { f.queued.push_back(std::move(m)); }
        SendResult edit_message(const std::string& jid, const std::string& id, const std::string& text) override {
            f.edits.emplace_back(jid, id, text);
            return f.edit_result;
        }
        std::vector<std::string> canonical_mention_jids(const std::vector<std::string>& jids) override {
            return f.canonical ? f.canonical(jids) : jids;
        }
        void sync_if_media(const Json& r) override { f.media_synced.push_back(r); }
    };
    Parties parties{*this};
    // The list takes one reference for each interface it needs. The same object serves for all but
    // the timers.
    MessageList list{state, view, store, {parties, parties, timers, parties, parties, parties, parties, parties}};

    // Puts a chat in the store without showing it, which is what a test needs for a second chat or
    // for changing the records before the opening.
    ChatPtr add_chat(const std::string& jid, std::vector<Json> records, int unread = 0) {
        auto chat = test::chat_with(jid, std::move(records), unread);
        test::seed_chat(store, jid, chat);
        return chat;
    }
    // The order is that of a real opening: the state names the chat first, the reset then takes
    // the unread count and drops what belonged to the previous chat, and the filling comes last
    // because it uses both.
    void open(const ChatPtr& chat) {
        state.conversation = chat;
        list.reset_for_open(chat->integer("unreadCount", 0));
        list.populate_messages();
    }
    ChatPtr open(std::vector<Json> records, int unread = 0) {
        auto chat = add_chat(kChat, std::move(records), unread);
        open(chat);
        return chat;
    }
    // For a message of another chat, call the list directly: this one reports the message as
    // belonging to kChat.
    void incoming(const Json& r) { list.on_incoming_message(kChat, r); }
    // The invariant: row i shows the current text of record i.
    void expect_rows_match() {
        // The sizes are asserted first because the loop indexes both lists by the same number.
        ASSERT_EQ(view.rows.size(), state.sorted_messages.size());
        for (std::size_t i = 0; i < view.rows.size(); ++i)
            EXPECT_EQ(view.rows[i], render(state, *state.sorted_messages[i])) << "row " << i;
        // -1 means no separator. Other values must point at one, and at() turns a stale index into
        // a failure instead of a bad read.
        if (state.unread_sep_idx >= 0) {
            EXPECT_TRUE(is_separator(state.sorted_messages.at(state.unread_sep_idx)));
        }
    }
    int separators() const {
        int n = 0;
        for (const auto& r : state.sorted_messages) n += is_separator(r) ? 1 : 0;
        return n;
    }
};

// ---- population ---------------------------------------------------------------------------

TEST(MessageListPopulate, UnreadSeparatorPlacementAndFocus) {
    // The separator's row is messages minus unread: 10 and 3 give row 7, with m8 below it at row
    // 8. It takes the focus when there is one, otherwise the newest row does. With 5 unread among
    // 4 messages there is no right place for it, so none is put in.
    struct Case {
        int messages, unread;
        int sep_row;  // -1: none
        int focus;
    } cases[] = {
        {10, 3, 7, 7},   // before the 8th message
        {4, 5, -1, 3},   // more unread than displayable messages
        {10, 0, -1, 9},
        {10, 10, 0, 0},  // every message unread
        {0, 2, -1, -1},  // empty chat
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("messages " + std::to_string(c.messages) + " unread " + std::to_string(c.unread));
        ListFixture f;
        auto records = numbered(c.messages);
        // Rows that are never displayed do not count.
        records.push_back(Json{{"key", {{"id", "p1"}}}, {"messageType", "protocolMessage"},
                               {"message", {{"protocolMessage", {{"type", 14}}}}}, {"messageTimestamp", 100}});
        f.open(records, c.unread);
        EXPECT_EQ(f.state.unread_sep_idx, c.sep_row);
        EXPECT_EQ(f.view.focused, c.focus);
        // The count is used up by the filling. Left in place, it would affect a later one.
        EXPECT_EQ(f.state.pending_open_unread, 0);
        f.expect_rows_match();
        if (c.sep_row >= 0) {
            EXPECT_EQ(f.view.rows[c.sep_row], "--" + std::to_string(c.unread) + "--");
            EXPECT_EQ(f.view.rows[c.sep_row + 1], "m" + std::to_string(c.messages - c.unread + 1) + ":tm" +
                                                      std::to_string(c.messages - c.unread + 1));
            EXPECT_TRUE(f.state.sep_from_open);
            EXPECT_EQ(f.view.last_visible, c.sep_row);  // the separator scrolled into view last
        } else {
            EXPECT_EQ(f.separators(), 0);
        }
        if (c.focus >= 0) {
            EXPECT_TRUE(f.view.is_selected(c.focus));
        }
        EXPECT_EQ(f.view.rows.size(), static_cast<std::size_t>(c.messages + (c.sep_row >= 0 ? 1 : 0)));
    }
}

// Unread messages that fill the page or pass it: the page begins at their separator, which
// holds the cursor and is the one the jump finds.
TEST(MessageListPopulate, UnreadMessagesThatFillOrPassThePageBeginIt) {
    // The page grows to hold all the unread messages and their separator, whatever its set size:
    // 30 messages with 25 unread show 26 rows beginning at m6, with 5 messages left before them.
    // With 21 and 20 the one read message, m2's predecessor, stays outside.
    const struct {
        int messages, unread;
    } cases[] = {{20, 20}, {30, 20}, {30, 25}, {21, 20}};
    for (const auto& c : cases) {
        SCOPED_TRACE("messages " + std::to_string(c.messages) + " unread " + std::to_string(c.unread));
        ListFixture f;
        f.page = 20;
        f.open(numbered(c.messages), c.unread);
        EXPECT_EQ(f.state.unread_sep_idx, 0);
        EXPECT_EQ(f.view.focused, 0);
        ASSERT_EQ(f.view.rows.size(), static_cast<std::size_t>(c.unread + 1));
        EXPECT_EQ(f.view.rows[0], "--" + std::to_string(c.unread) + "--");
        const std::string first = "m" + std::to_string(c.messages - c.unread + 1);
        EXPECT_EQ(f.view.rows[1], first + ":t" + first);
        EXPECT_EQ(f.state.messages_offset, static_cast<std::size_t>(c.messages - c.unread));
        f.expect_rows_match();
    }
}

// The store holds the newest page of the server's history: more unread messages than that are
// sought in the server's older pages (stored as they come) until the first of them is held; the
// page begins at its separator, which the jump finds. The server's history ends at m60.
TEST(MessageListPopulate, MoreUnreadThanTheStoreHoldsAreFoundInOlderServerPages) {
    // The store holds m41 to m60. 20 unread fit in that; 25 need one page of 20 more, and 45 need
    // two. For 70 the two pages reach m1 and a third request comes back empty, which ends the
    // search instead of repeating it.
    const struct {
        int unread;
        std::size_t fetches;
    } cases[] = {{19, 0}, {20, 0}, {25, 1}, {45, 2}, {70, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE("unread " + std::to_string(c.unread));
        ListFixture f;
        f.page = 20;
        const std::vector<Json> history = numbered(60);
        auto chat = f.add_chat(kChat, std::vector<Json>(history.end() - 20, history.end()), c.unread);
        f.fetch = [&](const std::string&, const Json& oldest) {
            // As the synchronisation does: up to a page before the oldest, stored in the chat.
            const auto at = std::find_if(history.begin(), history.end(),
                                         [&](const Json& r) { return message_id(r) == message_id(oldest); });
            std::vector<RecordPtr> page;
            // The step back is cut to what lies before the oldest message, so at m1 the page is
            // empty.
            for (auto it = at - std::min<std::ptrdiff_t>(20, at - history.begin()); it != at; ++it)
                page.push_back(make_record(*it));
            // The page goes into the stored chat before it is returned, so a later refill finds
            // these messages without the server.
            auto& stored = chat->messages->records();
            stored.insert(stored.begin(), page.begin(), page.end());
            return page;
        };
        f.open(chat);
        EXPECT_EQ(f.fetches.size(), c.fetches);
        f.expect_rows_match();
        if (c.unread > 60) {
            EXPECT_EQ(f.separators(), 0) << "more unread than the whole history: no separator";
            EXPECT_EQ(f.view.rows.back(), "m60:tm60");
            continue;
        }
        ASSERT_EQ(f.state.unread_sep_idx, 0);
        EXPECT_EQ(f.view.focused, 0);
        EXPECT_EQ(f.view.rows[0], "--" + std::to_string(c.unread) + "--");
        const std::string first = "m" + std::to_string(60 - c.unread + 1);
        EXPECT_EQ(f.view.rows.at(1), first + ":t" + first);
        EXPECT_EQ(f.view.rows.back(), "m60:tm60");
        // A refill once the chat's own synchronisation ends finds it again.
        f.list.populate_messages();
        EXPECT_EQ(f.view.rows[f.state.unread_sep_idx + 1], first + ":t" + first);
        // The refill must use what is stored now: another request would mean that the search
        // starts over each time.
        EXPECT_EQ(f.fetches.size(), c.fetches);
    }
}

// The user's own messages after the unread ones (a reply sent from a notification) are not
// among them: the separator stands above the first message the user has not read.
TEST(MessageListPopulate, OwnMessagesAreNotCountedAmongTheUnread) {
    // An own message standing between the received ones, to show that counting back passes over
    // it.
    Json own = text_msg("own", 3, "eu");
    own["key"]["fromMe"] = true;
    // The unread are counted backwards over received messages. With two unread, m4 is the first
    // counted, "own" is skipped and m2 is the second, so the separator goes above m2. In the last
    // case there is one received message for two unread, and no separator is placed.
    const struct {
        std::string name;
        std::vector<Json> records;
        int unread;
        std::vector<std::string> rows;  // the separator included
    } cases[] = {
        {"one unread, then the reply", {text_msg("m1", 1), text_msg("m2", 2)}, 1,
         {"m1:tm1", "--1--", "m2:tm2", "local-1:já vou [pending]"}},
        {"two unread around an own message", {text_msg("m1", 1), text_msg("m2", 2), own, text_msg("m4", 4)}, 2,
         {"m1:tm1", "--2--", "m2:tm2", "own:eu", "m4:tm4", "local-1:já vou [pending]"}},
        {"fewer messages of the other side than unread", {text_msg("m1", 1), own}, 2,
         {"m1:tm1", "own:eu", "local-1:já vou [pending]"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ListFixture f;
        auto chat = f.add_chat(kChat, c.records, c.unread);
        // The reply goes from the notification while another chat is open.
        f.open(f.add_chat(kOther, numbered(1, kOther)));
        ASSERT_TRUE(f.list.send_reply_text(kChat, "já vou"));
        f.open(chat);
        EXPECT_EQ(f.view.rows, c.rows);
        // Both cases that expect a separator have it at row 1, so the expected rows themselves
        // tell which branch applies.
        if (c.rows.size() > 1 && c.rows[1].starts_with("--")) {
            EXPECT_EQ(f.state.unread_sep_idx, 1);
            EXPECT_EQ(f.view.focused, 1);
        } else {
            EXPECT_EQ(f.state.unread_sep_idx, -1);
        }
        f.expect_rows_match();
    }
}

TEST(MessageListPopulate, OrdersDeduplicatesAndSkipsJunk) {
    ListFixture f;
    // "dup" stands twice, at 5 and at 30: the newer text wins and takes its own place in the
    // order. The two records with an empty id are not duplicates of each other, and with equal
    // times they keep their stored order.
    auto chat = f.add_chat(kChat, {text_msg("b", 20), text_msg("dup", 5, "old"), text_msg("a", 10),
                                   text_msg("dup", 30, "new"), text_msg("", 15, "noid1"), text_msg("", 15, "noid2")});
    auto& recs = chat->ensure_page().records();
    // A null pointer and a record that is an array are passed over. The filling must survive both,
    // because one bad record would otherwise hide the whole chat.
    recs.push_back(nullptr);
    recs.push_back(make_record(Json::array()));
    // A message without a time sorts as the oldest, hence "z" in the first row.
    Json no_time = text_msg("z", 0);
    no_time.erase("messageTimestamp");
    recs.push_back(make_record(no_time));
    f.open(chat);
    EXPECT_EQ(f.view.rows, (std::vector<std::string>{"z:tz", "a:ta", ":noid1", ":noid2", "b:tb", "dup:new"}));
    f.expect_rows_match();
}

TEST(MessageListPopulate, CountsStoredReactionsAndRecomputesSeparatorOnRefill) {
    ListFixture f;
    auto records = numbered(6);
    records.push_back(reaction("m2", "👍", "r1"));
    records.push_back(reaction("m2", "👍", "r2"));
    records.push_back(reaction("m3", "", "r3"));  // withdrawn
    auto chat = f.open(records, 2);
    EXPECT_EQ(f.view.rows[1], "m2:tm2 {👍2}");
    // A withdrawn reaction leaves an entry without counts. Code that finds an entry must therefore
    // not take it to mean that there is something to show.
    ASSERT_NE(f.state.reaction_map.find("m3"), nullptr);
    EXPECT_TRUE(f.state.reaction_map.find("m3")->empty());
    // Six messages and two unread: the separator is at row 4. The reactions at the end take no
    // rows and do not shift it.
    EXPECT_EQ(f.state.unread_sep_idx, 4);

    // The history sync fills again: same separator before the same message, new rows included.
    chat->ensure_page().records().push_back(make_record(text_msg("m7", 7)));
    f.list.populate_messages();
    EXPECT_EQ(f.state.unread_sep_idx, 4);
    EXPECT_EQ(f.view.rows.size(), 8u);
    // The separator keeps its place before m5 and its number, although three messages follow it
    // now. Counting two back from the new end would have moved it down to m6.
    EXPECT_EQ(f.view.rows[4], "--2--");
    f.expect_rows_match();
}

TEST(MessageListPopulate, RefillKeepsTheReadersCursor) {
    struct Case {
        std::string name;
        std::vector<int> moves;  // rows the reader went to
        // Each move sets the view's focus and then reports it, as the control does. The keyboard
        // focus stays off, so resting on the separator or leaving it does not remove it.
        int unread;
        // With 3 unread the separator is row 7, so row 9 is m9 and not m10. The last case matters
        // most: a reader who moved away and came back to the last row stays on m10, while one who
        // has not moved follows the newest message to m11.
        std::string focused_after;
    } cases[] = {
        {"not moved: the newest row", {}, 0, "m11:tm11"},
        {"moved: the same message", {3}, 0, "m4:tm4"},
        {"moved below the separator", {9}, 3, "m9:tm9"},
        {"moved onto the separator", {8, 7}, 3, "--3--"},
        {"moved up and back to the last row", {5, 9}, 0, "m10:tm10"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ListFixture f;
        auto chat = f.open(numbered(10), c.unread);
        for (int row : c.moves) {
            f.view.focused = row;
            f.list.on_message_focused(row);
        }
        // The slow history refresh brings one message more and fills the list again.
        chat->ensure_page().records().push_back(make_record(text_msg("m11", 11)));
        f.list.populate_messages();
        ASSERT_GE(f.view.focused, 0);
        EXPECT_EQ(f.view.rows[f.view.focused], c.focused_after);
        EXPECT_TRUE(f.view.is_selected(f.view.focused));
        f.expect_rows_match();
    }
}

TEST(MessageListPopulate, RefillKeepsTheRowsThePagingShowed) {
    ListFixture f;
    f.page = 4;
    // The page shows m7 to m10, and the local page before it brings m3 to m6, which makes eight
    // rows with m7 at row 4.
    auto chat = f.open(numbered(10));
    f.view.focused = 0;
    f.list.on_message_focused(0);  // the older page comes in, the cursor stays on m7
    ASSERT_EQ(f.view.rows.size(), 8u);
    ASSERT_EQ(f.view.rows[f.view.focused], "m7:tm7");
    f.view.focused = 2;
    f.list.on_message_focused(2);
    chat->ensure_page().records().push_back(make_record(text_msg("m11", 11)));
    f.list.populate_messages();
    // Eight rows and the new one. A refill that fell back to one page of four would lose m5, on
    // which the reader rests.
    EXPECT_EQ(f.view.rows.size(), 9u);
    EXPECT_EQ(f.view.rows[f.view.focused], "m5:tm5");
    EXPECT_EQ(f.view.focused, 2);
    // A new opening places the cursor anew.
    f.open(chat);
    // The remembered position belongs to one opening, so opening again goes to the newest message.
    EXPECT_EQ(f.view.rows[f.view.focused], "m11:tm11");
}

// ---- paging ----------------------------------------------------------------------------------

TEST(MessageListPaging, LocalPagesThenServerKeepFocusOnSameMessage) {
    ListFixture f;
    // 450 messages in pages of 200: the first shows m251 onwards and leaves 250 before it.
    f.open(numbered(450));
    ASSERT_EQ(f.view.rows.size(), 200u);
    EXPECT_EQ(f.view.rows.front(), "m251:tm251");
    EXPECT_EQ(f.view.rows.back(), "m450:tm450");
    EXPECT_EQ(f.state.messages_offset, 250u);
    EXPECT_EQ(f.view.focused, 199);

    // Arriving at row 0 is what asks for more. 200 rows come in above, so the focus moves from 0
    // to 200 and is still on m251; without that the reader would jump to m51.
    f.list.on_message_focused(0);
    EXPECT_EQ(f.view.rows.size(), 400u);
    EXPECT_EQ(f.view.focused, 200);
    EXPECT_EQ(f.view.rows[200], "m251:tm251");
    EXPECT_FALSE(f.state.is_loading_more);

    // The last local page is shorter: the 50 messages left move the focus to row 50 and bring the
    // offset to 0. The server has not been asked so far.
    f.list.on_message_focused(0);
    EXPECT_EQ(f.view.rows.size(), 450u);
    EXPECT_EQ(f.view.rows[50], "m51:tm51");
    EXPECT_EQ(f.view.focused, 50);
    EXPECT_EQ(f.state.messages_offset, 0u);
    EXPECT_TRUE(f.fetches.empty());
    f.expect_rows_match();

    // The start of the local history: the server is asked for what came before m1.
    f.fetch = [](const std::string&, const Json&) {
        // The page comes in the wrong order and with a reaction in it: it must be sorted by time,
        // and the reaction must not become a row.
        return std::vector<RecordPtr>{make_record(text_msg("s2", -1)), make_record(text_msg("s1", -2)),
                                      make_record(reaction("m1", "x"))};
    };
    f.list.on_message_focused(0);
    ASSERT_EQ(f.fetches.size(), 1u);
    EXPECT_EQ(f.fetches[0].first, kChat);
    EXPECT_EQ(message_id(f.fetches[0].second), "m1");
    EXPECT_EQ(f.view.rows.size(), 452u);
    EXPECT_EQ(f.view.rows[0], "s1:ts1");
    EXPECT_EQ(f.view.rows[1], "s2:ts2");
    // Two rows were added, so the cursor is on m1 at row 2.
    EXPECT_EQ(f.view.focused, 2);
    EXPECT_EQ(f.state.all_sorted_messages.size(), 452u);
    EXPECT_FALSE(f.state.is_loading_more);
    f.expect_rows_match();
}

// Each older page, from the store or the server, hands the list its own rows only: the rows
// already shown are neither read back nor written again, however many there are.
TEST(MessageListPaging, APageHandsTheListOnlyItsOwnRows) {
    struct Case {
        const char* what;
        int stored;  // messages in the store; the rest come from the server
    };
    for (const Case c : {Case{"stored pages", 1000}, Case{"server pages", 50}}) {
        ListFixture f;
        f.page = 50;
        // For the stored case this is 0 and the server has nothing to add; for the other case 950
        // messages are still to come from it.
        int server_left = 1000 - c.stored;
        f.fetch = [&](const std::string&, const Json& oldest) {
            std::vector<RecordPtr> page;
            const std::int64_t ts = oldest.value("messageTimestamp", std::int64_t{0});
            // Each page continues just before the oldest message known, with falling times, so it
            // sorts above the rows shown.
            for (int i = 1; i <= 50 && server_left > 0; ++i, --server_left)
                page.push_back(make_record(text_msg("s" + std::to_string(server_left), ts - i)));
            return page;
        };
        f.open(numbered(c.stored));
        std::vector<std::size_t> handed;
        while (f.view.rows.size() < 1000) {
            const std::size_t before = f.view.rows.size();
            // Set back before each page, so the sum below is the cost of that page alone.
            f.view.rows_written = f.view.rows_read = 0;
            f.list.on_message_focused(0);
            // An assertion rather than an expectation: it leaves the test when a page brings
            // nothing, and the loop would otherwise not end.
            ASSERT_EQ(f.view.rows.size(), before + 50) << c.what;
            EXPECT_EQ(f.view.focused, 50) << c.what;
            handed.push_back(f.view.rows_written + f.view.rows_read);
        }
        // From 50 rows to 1000 there are nineteen pages, and each costs 50 rows written and none
        // read. The parentheses matter: braces would make a list of the two numbers 19 and 50.
        EXPECT_EQ(handed, std::vector<std::size_t>(19, 50)) << c.what;
        f.expect_rows_match();
    }
}

TEST(MessageListPaging, SeparatorAndEditedRowFollowPrependedRows) {
    ListFixture f;
    f.open(numbered(450), 5);
    // The separator counts towards the page: 199 messages and the separator.
    EXPECT_EQ(f.state.unread_sep_idx, 194);
    EXPECT_EQ(f.state.messages_offset, 251u);
    // The row being edited is remembered by id and by index. Rows inserted above must shift the
    // index, or the edit would land on another message.
    f.state.editing_message_id = message_id(*f.state.sorted_messages[49]);
    f.state.editing_message_index = 49;
    f.list.on_message_focused(0);
    // The separator was at 199 minus 5, row 194. A page of 200 above it moves it to 394, and the
    // edited row from 49 to 249.
    EXPECT_EQ(f.state.unread_sep_idx, 394);
    EXPECT_EQ(f.state.editing_message_index, 249);
    EXPECT_EQ(message_id(*f.state.sorted_messages[249]), *f.state.editing_message_id);
    f.expect_rows_match();
}

// More unread messages than a page: the page begins at their separator; the older messages page
// in above it, and it stays tracked.
TEST(MessageListPaging, SeparatorOfMoreUnreadThanAPageBeginsItAndStaysTracked) {
    ListFixture f;
    f.page = 5;
    // Eight unread with a page of five: the separator and m3 to m10 are shown, nine rows in all,
    // and m1 and m2 wait before them.
    f.open(numbered(10), 8);
    ASSERT_EQ(f.view.rows.size(), 9u);
    EXPECT_EQ(f.state.unread_sep_idx, 0);
    EXPECT_EQ(f.view.focused, 0);
    f.list.on_message_focused(0);
    ASSERT_EQ(f.view.rows.size(), 11u);
    EXPECT_EQ(f.state.unread_sep_idx, 2);
    EXPECT_EQ(f.view.rows[2], "--8--");
    EXPECT_EQ(f.view.rows[3], "m3:tm3");
    EXPECT_EQ(f.separators(), 1);
    f.expect_rows_match();
}

TEST(MessageListPaging, LiveSeparatorDropsTheOpeningOneForGood) {
    ListFixture f;
    f.page = 5;
    f.open(numbered(10), 8);
    // The opening separator at row 0 goes, which leaves eight messages; the new one takes row 8
    // and the live message row 9.
    f.incoming(text_msg("L1", 20));
    EXPECT_EQ(f.state.unread_sep_idx, 8);
    // The first arrival at the top brings m1 and m2, the second finds nothing more. Neither may
    // bring the opening separator back with the older rows.
    f.list.on_message_focused(0);
    f.list.on_message_focused(0);
    EXPECT_EQ(f.separators(), 1);
    EXPECT_EQ(f.view.rows.size(), 12u);  // ten messages, the live separator, the live message
    EXPECT_EQ(f.view.rows[10], "--1--");
    EXPECT_EQ(f.state.unread_sep_idx, 10);
    f.expect_rows_match();
}

TEST(MessageListPaging, ServerPageAfterARefillWaitsBeforeTheLocalPages) {
    ListFixture f;
    f.page = 2;
    f.open(numbered(2));
    f.state.messages_offset = 1;  // a refill showed a later page meanwhile
    // The rows shown do not begin at the start of the local history, so the server's page cannot
    // go directly above them. It joins the full list in front, and the offset rises from 1 to 2 so
    // that it still names the same first row. The next local page will show it.
    f.list.on_older_messages_loaded(kChat, {make_record(text_msg("s1", 0))});
    EXPECT_EQ(f.state.messages_offset, 2u);
    EXPECT_EQ(f.view.rows.size(), 2u);
    EXPECT_EQ(message_id(*f.state.all_sorted_messages[0]), "s1");
}

// The server page is stored before it is applied: a refill in between already shows it.
TEST(MessageListPaging, ServerPageAlreadyShownByARefillIsNotAddedAgain) {
    ListFixture f;
    auto chat = f.open(numbered(6));
    std::vector<RecordPtr> older;
    // Times from -9 on place these before m1.
    for (int i = 1; i <= 2; ++i) older.push_back(make_record(text_msg("o" + std::to_string(i), -10 + i)));
    auto& stored = chat->messages->records();
    stored.insert(stored.begin(), older.begin(), older.end());
    f.list.populate_messages();
    // The page is applied as fresh copies of the stored records, so it must be recognised by
    // message id; comparing the objects would add both messages a second time.
    f.list.on_older_messages_loaded(kChat, {make_record(*older[0]), make_record(*older[1])});
    std::vector<std::string> ids;
    for (const auto& r : f.state.all_sorted_messages) ids.push_back(message_id(*r));
    EXPECT_EQ(ids, (std::vector<std::string>{"o1", "o2", "m1", "m2", "m3", "m4", "m5", "m6"}));
    EXPECT_EQ(f.view.rows.size(), 8u);
    f.expect_rows_match();
}

TEST(MessageListPaging, ServerFetchRunsOnceAtATimeAndSurvivesFailures) {
    ListFixture f;
    // Both kinds of work are held back, so each stage can be looked at by itself: the request
    // made, the worker done, the result applied.
    f.inline_workers = false;
    f.defer_posts = true;
    auto& posted = f.posted;
    f.open(numbered(3), 3);  // separator first: the oldest record is the one after it
    f.view.keyboard_focus = true;
    f.list.on_message_focused(0);
    ASSERT_EQ(f.workers.size(), 2u);  // the fetch and the mark-read
    EXPECT_TRUE(f.state.is_loading_more);
    f.list.on_message_focused(0);  // a fetch is running: nothing new
    EXPECT_EQ(f.workers.size(), 2u);
    auto run_workers = [&] {
        // The queue is moved out before it runs, since a worker may add another, and adding to a
        // vector while it is being walked would break the loop. The clear() gives the moved-from
        // vector a known state.
        auto w = std::move(f.workers);
        f.workers.clear();
        for (auto& fn : w) fn();
    };
    // Failure: logged and told once, no rows changed, loading ends through the UI thread.
    f.fetch = [](const std::string&, const Json&) -> std::vector<RecordPtr> { throw std::runtime_error("boom"); };
    testing::internal::CaptureStdout();
    run_workers();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[_load_older_messages_from_server] error: boom"), std::string::npos);
    ASSERT_EQ(f.fetches.size(), 1u);
    EXPECT_EQ(message_id(f.fetches[0].second), "m1");
    // The worker has failed, but the flag is still set: it belongs to the UI thread and is cleared
    // by the posted function. The failure is told from there as well.
    EXPECT_TRUE(f.state.is_loading_more);
    EXPECT_TRUE(f.failures.failures().empty());
    for (auto& fn : posted) fn();
    posted.clear();
    EXPECT_FALSE(f.state.is_loading_more);
    EXPECT_EQ(f.view.rows.size(), 4u);
    EXPECT_EQ(f.failures.failures(), (std::vector<Failure>{Failure{"older_messages_failed", ""}}));
    EXPECT_EQ(f.failures.told(), 1);

    // No older messages at all: the start of the history, nothing told.
    f.fetch = [](const std::string&, const Json&) { return std::vector<RecordPtr>{}; };
    // The failure did not block the top row for good. An empty page is a normal answer, so the
    // number of failures told stays at 1.
    f.list.on_message_focused(0);
    run_workers();
    for (auto& fn : posted) fn();
    posted.clear();
    EXPECT_FALSE(f.state.is_loading_more);
    EXPECT_EQ(f.failures.told(), 1);

    // The next arrival at row 0 tries again; the page lands after another chat was opened: dropped.
    f.fetch = [](const std::string&, const Json&) { return std::vector<RecordPtr>{make_record(text_msg("s1", 0))}; };
    f.list.on_message_focused(0);
    run_workers();
    // The worker has finished and its result is queued when the chat changes. Applied without
    // comparing the chat, the page would put s1 into the other conversation.
    f.open(f.add_chat(kOther, numbered(2, kOther)));
    for (auto& fn : posted) fn();
    EXPECT_FALSE(f.state.is_loading_more);
    EXPECT_EQ(f.view.rows.size(), 2u);
    // The failed request, the empty one and the one whose page was dropped.
    EXPECT_EQ(f.fetches.size(), 3u);
}

TEST(MessageListPaging, NoServerFetchWithoutAnOldestId) {
    ListFixture f;
    f.open(std::vector<Json>{});
    f.list.on_message_focused(0);
    // The server is asked for what came before a given message, so one without an id cannot serve
    // as the start.
    Json no_id = text_msg("", 1);
    f.open({no_id});
    f.list.on_message_focused(0);
    EXPECT_TRUE(f.fetches.empty());
    // Giving up must not leave the loading flag set, or paging would stay blocked.
    EXPECT_FALSE(f.state.is_loading_more);
}

// ---- live rows -------------------------------------------------------------------------------

TEST(MessageListLive, LiveMessagesReplaceOpeningSeparator) {
    ListFixture f;
    f.open(numbered(5), 2);
    ASSERT_EQ(f.state.unread_sep_idx, 3);
    f.incoming(text_msg("L1", 10));
    f.incoming(text_msg("L2", 11));
    f.incoming(text_msg("m5", 12));                    // already shown: ignored
    f.list.on_incoming_message(kOther, text_msg("X", 13));  // another chat
    f.incoming(text_msg("L3", 14));
    // Three live messages share one separator: the first brings it and the others raise its
    // number. The repeated m5 and the message of the other chat count for nothing.
    EXPECT_EQ(f.separators(), 1);
    EXPECT_EQ(f.state.unread_sep_idx, 5);
    EXPECT_FALSE(f.state.sep_from_open);
    EXPECT_EQ(f.view.rows, (std::vector<std::string>{"m1:tm1", "m2:tm2", "m3:tm3", "m4:tm4", "m5:tm5", "--3--", "L1:tL1",
                                                     "L2:tL2", "L3:tL3"}));
    // The view scrolls to the newest row, but the cursor is left to the reader.
    EXPECT_EQ(f.view.last_visible, 8);
    EXPECT_EQ(f.view.freezes, 0);
    // Live rows stay out of the full list.
    EXPECT_EQ(f.state.all_sorted_messages.size(), 6u);
    f.expect_rows_match();
}

TEST(MessageListLive, UsesTheStoredRecordAndLeavesFocusAlone) {
    ListFixture f;
    auto chat = f.open(numbered(2));
    auto stored = make_record(text_msg("L1", 5));
    // The message is stored before the list hears of it, and the list is handed a copy.
    chat->ensure_page().records().push_back(stored);
    f.focus_allowed = false;
    f.view.last_visible = -1;
    f.incoming(*stored);
    // This compares the pointers: the row must hold the stored object, or later changes to the
    // stored record would not show in it.
    EXPECT_EQ(f.state.sorted_messages.back(), stored);
    EXPECT_EQ(f.view.focused, 1);
    // With focus changes not allowed nothing scrolls either; the value was set to -1 beforehand to
    // make a scroll visible.
    EXPECT_EQ(f.view.last_visible, -1);
}

TEST(MessageListLive, RemovedRowAboveLiveSeparatorKeepsItTracked) {
    ListFixture f;
    f.open(numbered(5));
    f.incoming(text_msg("L1", 10));
    ASSERT_EQ(f.state.unread_sep_idx, 5);
    // A removed row above the separator moves it from 5 to 4. The next message must raise the
    // number at row 4; with a stale index it would change the wrong row or bring a second
    // separator.
    f.list.remove_row(1);
    EXPECT_EQ(f.state.unread_sep_idx, 4);
    f.incoming(text_msg("L2", 11));
    EXPECT_EQ(f.view.rows[4], "--2--");
    EXPECT_EQ(f.separators(), 1);
    // Removing the separator itself ends the tracking: the index goes back to -1.
    f.list.remove_row(4);
    EXPECT_EQ(f.state.unread_sep_idx, -1);
    f.expect_rows_match();
}

TEST(MessageListLive, EveryAddedOrRemovedRowIsReportedOnceInPlace) {
    ListFixture f;
    f.page = 5;
    f.open(numbered(8), 2);  // m5 m6 -- m7 m8
    EXPECT_EQ(f.rows_changes, (std::vector<std::size_t>{5}));
    f.list.on_message_focused(0);  // the local page before
    f.incoming(text_msg("L1", 20));  // the opening separator goes, a new one and the message come
    f.incoming(reaction("L1", "x"));  // a row's text only
    f.list.remove_row(0);
    f.list.append_row(make_record(text_msg("S1", 21)));
    f.view.keyboard_focus = true;
    f.list.on_message_focused(10);
    f.timers.fire_all();  // the separator dismissed
    // The sizes in order: 5 rows on opening, 9 with m1 to m4 above, 10 after the live message, 9
    // after the removal, 10 after the added row, 9 without the separator. The live message removes
    // one row and adds two but is reported once, and the reaction adds no entry because no row
    // came or went.
    EXPECT_EQ(f.rows_changes, (std::vector<std::size_t>{5, 9, 10, 9, 10, 9}));
    f.expect_rows_match();
}

TEST(MessageListLive, Reactions) {
    ListFixture f;
    f.open(numbered(3));
    f.incoming(reaction("m2", "👍"));
    EXPECT_EQ(f.view.rows[1], "m2:tm2 {👍1}");
    // The second reaction has the same emoji under another id, so it counts as another one and
    // makes 2.
    f.incoming(reaction("m2", "👍", "other"));
    EXPECT_EQ(f.view.rows[1], "m2:tm2 {👍2}");
    auto before = f.view.rows;
    // A live reaction with no emoji and one with no target both leave the rows as they are.
    f.incoming(reaction("m2", ""));
    f.incoming(reaction("", "👍"));
    EXPECT_EQ(f.view.rows, before);
    EXPECT_EQ(f.separators(), 0);
    EXPECT_EQ(f.state.sorted_messages.size(), 3u);
}

// ---- focus and the separator ----------------------------------------------------------------

TEST(MessageListClear, ClearedListStartsAgainWithTheNextMessage) {
    ListFixture f;
    f.page = 4;
    f.open(numbered(10), 3);  // a page of m7 -- m8 m9 m10, more before it
    f.view.keyboard_focus = true;
    // Focus below the separator starts its timer, so there is something for the clearing to stop.
    // A timer left running would fire on a list whose rows are gone.
    f.list.on_message_focused(4);
    ASSERT_EQ(f.timers.active.size(), 1u);
    ASSERT_GT(f.state.messages_offset, 0u);
    f.list.clear_rows();
    EXPECT_TRUE(f.view.rows.empty());
    EXPECT_TRUE(f.state.sorted_messages.empty());
    EXPECT_TRUE(f.state.all_sorted_messages.empty());
    // A leftover offset would tell the list that older messages are waiting, and the next arrival
    // at row 0 would bring cleared ones back.
    EXPECT_EQ(f.state.messages_offset, 0u);
    EXPECT_EQ(f.state.unread_sep_idx, -1);
    EXPECT_FALSE(f.state.sep_from_open);
    EXPECT_TRUE(f.timers.active.empty());
    EXPECT_FALSE(f.list.dismiss_timer_running());
    // The next message: alone after a new separator; its first row focused loads nothing back.
    f.incoming(text_msg("L1", 20));
    EXPECT_EQ(f.view.rows, (std::vector<std::string>{"--1--", "L1:tL1"}));
    EXPECT_EQ(f.state.unread_sep_idx, 0);
    f.view.focused = 0;
    f.list.on_message_focused(0);
    EXPECT_TRUE(f.fetches.empty());
    EXPECT_EQ(f.view.rows.size(), 2u);
    f.expect_rows_match();
}

TEST(MessageListSeparator, DismissedTwoSecondsAfterFocusRestsBelowIt) {
    ListFixture f;
    f.open(numbered(10), 3);  // m1..m7 -- m8 m9 m10
    f.view.keyboard_focus = true;
    f.list.on_message_focused(9);
    f.view.focused = 9;
    // One timer is started and the chat is reported read at once, without waiting for the delay.
    // Both happen once however often the reader moves below the separator meanwhile.
    EXPECT_EQ(f.timers.active.size(), 1u);
    EXPECT_EQ(f.timers.last_delay, std::chrono::milliseconds(2000));
    EXPECT_EQ(f.marked_read, std::vector<std::string>{kChat});
    f.list.on_message_focused(10);  // timer running: nothing new
    f.view.focused = 10;
    EXPECT_EQ(f.timers.active.size(), 1u);
    EXPECT_EQ(f.marked_read.size(), 1u);
    f.timers.fire_all();
    EXPECT_EQ(f.separators(), 0);
    EXPECT_EQ(f.state.unread_sep_idx, -1);
    // The remembered first unread message goes with the separator. It is what a refill places the
    // separator by, so keeping it would bring the separator back.
    EXPECT_FALSE(f.state.first_unread_msg_id.has_value());
    // The cursor was on row 10, below the removed row, and moves to 9: still m10.
    EXPECT_EQ(f.view.focused, 9);
    EXPECT_EQ(f.view.selected, std::set<int>{9}) << "the selection goes with the cursor";
    EXPECT_EQ(f.view.rows[9], "m10:tm10");
    f.expect_rows_match();
    // A refill of the same opening places no separator again.
    f.list.populate_messages();
    EXPECT_EQ(f.separators(), 0);
}

TEST(MessageListSeparator, KeptWhileTheCursorRestsOnItAndGoneWhenItLeaves) {
    struct Case {
        int to;        // the row the reader moves to from the separator
        int expected;  // the cursor's row once the separator is gone
        std::string on;
    } cases[] = {{8, 7, "m8:tm8"}, {6, 6, "m7:tm7"}};
    // The separator is row 7. Moving down to row 8 lands on m8, which becomes row 7 once the
    // separator is gone; moving up to row 6 lands on m7, which does not shift.
    for (const auto& c : cases) {
        ListFixture f;
        f.open(numbered(10), 3);
        f.view.keyboard_focus = true;
        f.list.on_message_focused(7);
        f.view.focused = 7;
        // Read, and kept however long the cursor stays.
        EXPECT_EQ(f.marked_read, std::vector<std::string>{kChat});
        EXPECT_TRUE(f.timers.active.empty());
        f.timers.fire_all();
        f.list.on_list_focused();
        EXPECT_EQ(f.separators(), 1);
        EXPECT_EQ(f.state.unread_sep_idx, 7);
        // The reader moves on: gone at once, the cursor on the message it moved to.
        f.view.focused = c.to;
        // No delay here, unlike a cursor that arrives below from elsewhere: the reader has been on
        // the separator and needs it no longer.
        f.list.on_message_focused(c.to);
        EXPECT_EQ(f.separators(), 0) << c.to;
        EXPECT_EQ(f.state.unread_sep_idx, -1);
        EXPECT_EQ(f.view.focused, c.expected);
        EXPECT_EQ(f.view.rows[c.expected], c.on);
        EXPECT_EQ(f.marked_read.size(), 1u);
        f.expect_rows_match();
    }
}

TEST(MessageListSeparator, MovingAboveWithinTheDelayKeepsIt) {
    ListFixture f;
    f.open(numbered(10), 3);
    f.view.keyboard_focus = true;
    // Row 8 is just below the separator and starts the timer; row 5 is above it and stops it,
    // since the reader went back before the delay ended.
    f.list.on_message_focused(8);
    f.list.on_message_focused(5);
    EXPECT_TRUE(f.timers.active.empty());
    EXPECT_FALSE(f.list.dismiss_timer_running());
    EXPECT_EQ(f.state.unread_sep_idx, 7);
    f.list.on_message_focused(9);  // below it again: starts again
    EXPECT_EQ(f.timers.active.size(), 1u);
    EXPECT_EQ(f.marked_read.size(), 1u) << "read once for one separator";
    f.open(f.add_chat(kOther, numbered(2, kOther)));  // opening another chat stops it
    EXPECT_TRUE(f.timers.active.empty());
}

TEST(MessageListSeparator, OnlyTheReadersFocusMarksItRead) {
    ListFixture f;
    f.open(numbered(10), 3);
    // Opening puts the cursor on the separator while the composer has the focus.
    f.list.on_message_focused(7);
    f.view.focused = 7;
    EXPECT_TRUE(f.marked_read.empty());
    f.list.on_list_focused();
    EXPECT_TRUE(f.marked_read.empty()) << "the list has no keyboard focus yet";
    // Shift+Tab into the list: the cursor rests on the separator, which stays.
    f.view.keyboard_focus = true;
    f.list.on_list_focused();
    EXPECT_TRUE(f.timers.active.empty());
    // The focus entering the list is enough to report the chat read, with no move of the cursor.
    // Resting on the separator starts no timer.
    EXPECT_EQ(f.marked_read.size(), 1u);
    EXPECT_EQ(f.state.unread_sep_idx, 7);
    // Down: the separator goes, the cursor and the selection are on the first unread message.
    f.view.focused = 8;
    f.list.on_message_focused(8);
    EXPECT_EQ(f.separators(), 0);
    EXPECT_EQ(f.view.focused, 7);
    EXPECT_EQ(f.view.rows[7], "m8:tm8");
}

TEST(MessageListSeparator, DismissalMovesEditedRow) {
    ListFixture f;
    f.open(numbered(10), 3);
    f.state.editing_message_id = "m9";
    // With the separator at row 7, m9 is at row 9. The dismissal takes a row away above it, so the
    // index must become 8 to go on naming m9.
    f.state.editing_message_index = 9;
    f.view.keyboard_focus = true;
    f.list.on_message_focused(8);
    f.timers.fire_all();
    EXPECT_EQ(f.state.editing_message_index, 8);
    EXPECT_EQ(message_id(*f.state.sorted_messages[8]), "m9");
}

TEST(MessageListFocus, FocusedMessageIdAndAudioControls) {
    ListFixture f;
    f.open(numbered(4), 2);  // m1 m2 -- m3 m4
    struct Case {
        int row;
        std::string id;
    } cases[] = {{-1, ""}, {0, "m1"}, {2, ""}, {4, "m4"}, {9, ""}};
    // A row that is none, the separator and a row past the end all give an empty id, so a caller
    // can treat them alike.
    for (const auto& c : cases) {
        f.view.focused = c.row;
        EXPECT_EQ(f.list.focused_msg_id(), c.id) << c.row;
    }
    // m3 is at row 3, after the separator. The controls are shown on that row and hidden on the
    // others, provided the audio is loaded.
    f.state.current_audio_id = "m3";
    f.list.on_message_focused(1);  // not loaded: nothing
    EXPECT_TRUE(f.audio_controls.empty());
    f.audio_loaded = true;
    f.list.on_message_focused(3);
    f.list.on_message_focused(1);
    // A row past the end changes nothing: two calls are expected for three moves.
    f.list.on_message_focused(7);
    EXPECT_EQ(f.audio_controls, (std::vector<bool>{true, false}));
}

// ---- sending ---------------------------------------------------------------------------------

TEST(MessageListSend, TextSendShowsPendingRowQueuesAndRegisters) {
    ListFixture f;
    auto chat = f.open(numbered(2));
    // Nothing is waiting to be written before the send, so the true value after it comes from the
    // send alone.
    ASSERT_FALSE(f.store.save_pending());
    EXPECT_TRUE(f.list.send_text("  olá  "));
    EXPECT_TRUE(f.store.save_pending()) << "the pending record is written soon, not only with another change";
    ASSERT_EQ(f.view.rows.size(), 3u);
    EXPECT_EQ(f.view.rows[2], "local-1:olá [pending]");
    EXPECT_EQ(f.view.last_visible, 2);
    const RecordPtr& rec = f.state.sorted_messages[2];
    // Sharing the object is what lets an outcome, which changes the record, reach both the row and
    // the stored chat without being copied.
    EXPECT_EQ(chat->records().back(), rec);  // one object for the row and the store
    // The whole record is compared, so a field added or lost shows here. The id in the key is the
    // local one until the server gives its own.
    EXPECT_EQ(*rec, (Json{{"_local_pending", true},
                          {"_local_id", "local-1"},
                          {"key", {{"id", "local-1"}, {"fromMe", true}, {"remoteJid", kChat}}},
                          {"messageType", "conversation"},
                          {"message", {{"conversation", "olá"}}},
                          {"messageTimestamp", 1700000000},
                          {"pushName", ""}}));
    // The queue gets the trimmed text and the local id, and by that id the outcome later finds its
    // way back to the record.
    ASSERT_EQ(f.queued.size(), 1u);
    EXPECT_EQ(f.queued[0].local_id, "local-1");
    EXPECT_EQ(f.queued[0].jid, kChat);
    EXPECT_EQ(f.queued[0].text, "olá");
    EXPECT_FALSE(f.queued[0].quoted.has_value());
    EXPECT_TRUE(f.queued[0].mentioned_jids.empty());
    EXPECT_EQ(f.field_cleared, 1);
    EXPECT_EQ(f.set_chats, 1);
    EXPECT_EQ(f.separators(), 0);  // own messages bring no separator
}

TEST(MessageListSend, NothingToSend) {
    struct Case {
        std::string name;
        bool open;
        std::string jid;
        std::string text;
    } cases[] = {{"blank", true, kChat, " \t\n "}, {"no chat", false, kChat, "oi"}, {"no identifier", true, "", "oi"}};
    // A blank text, no open chat, and an open chat whose identifier is empty. In all three the
    // call reports false and leaves the typed text in the field.
    for (const auto& c : cases) {
        ListFixture f;
        if (c.open) f.open(f.add_chat(c.jid, numbered(1)));
        EXPECT_FALSE(f.list.send_text(c.text)) << c.name;
        EXPECT_TRUE(f.queued.empty()) << c.name;
        EXPECT_EQ(f.set_chats, 0) << c.name;
        EXPECT_EQ(f.field_cleared, 0) << c.name;
    }
}

// A notification's reply box: the pending record of a typed text, a row only in the open chat,
// stored either way, and then sent or failed like one typed in the conversation.
TEST(MessageListSend, TextFromOutsideTheConversationIsAPendingRecordOfItsChat) {
    const std::string other = "5511922222222@s.whatsapp.net";
    ListFixture f;
    auto open_chat = f.open(numbered(1));
    auto other_chat = f.add_chat(other, numbered(1));
    // Reply mode is switched on first, to show that a text from outside neither uses the quote nor
    // ends the mode.
    f.state.quoted_message = f.state.sorted_messages[0];

    EXPECT_TRUE(f.list.send_reply_text(kChat, "  já vou "));
    ASSERT_EQ(f.view.rows.size(), 2u);
    EXPECT_EQ(f.view.rows[1], "local-1:já vou [pending]");
    EXPECT_EQ(open_chat->records().back(), f.state.sorted_messages[1]);
    EXPECT_FALSE(f.state.sorted_messages[1]->contains("contextInfo")) << "the open chat's quote is not used";
    EXPECT_NE(f.state.quoted_message, nullptr) << "reply mode of the open chat stays";
    EXPECT_EQ(f.replies_cancelled, 0);
    EXPECT_EQ(f.field_cleared, 0) << "what is typed in the field stays";

    EXPECT_TRUE(f.list.send_reply_text(other, "até logo"));
    EXPECT_EQ(f.view.rows.size(), 2u) << "no row for a chat that is not open";
    ASSERT_EQ(other_chat->records().size(), 2u);
    // Held here because the record gets no row: its outcome can be checked in the stored object
    // alone.
    const RecordPtr stored = other_chat->records().back();
    EXPECT_EQ(json_str(*stored, "_local_id"), "local-2");
    EXPECT_EQ(json_str(json_field(*stored, "key"), "remoteJid"), other);
    EXPECT_TRUE(stored->value("_local_pending", false));

    ASSERT_EQ(f.queued.size(), 2u);
    EXPECT_EQ(f.queued[0].local_id, "local-1");
    EXPECT_EQ(f.queued[0].jid, kChat);
    EXPECT_EQ(f.queued[0].text, "já vou");
    EXPECT_FALSE(f.queued[0].quoted.has_value());
    EXPECT_EQ(f.queued[1].jid, other);
    EXPECT_EQ(f.queued[1].text, "até logo");
    // The chat list follows both sends, also the one without a row, since the preview of that chat
    // changes.
    EXPECT_EQ(f.set_chats, 2);
    EXPECT_TRUE(f.store.save_pending());

    f.list.mark_message_sent("local-1", "SRV1");
    EXPECT_EQ(f.view.rows[1], "SRV1:já vou [sent]");
    // No row shows local-2, so the record has to be found through the store by its local id.
    f.list.mark_message_failed("local-2");
    EXPECT_FALSE(stored->value("_local_pending", true));
    EXPECT_TRUE(stored->value("_send_failed", false));

    EXPECT_FALSE(f.list.send_reply_text(kChat, " \t "));
    EXPECT_FALSE(f.list.send_reply_text("", "oi"));
    EXPECT_EQ(f.queued.size(), 2u);
}

TEST(MessageListSend, ReplySendsQuoteOnce) {
    ListFixture f;
    Json quoted = text_msg("m2", 2, "pergunta");
    // A participant names the quoted author apart from the chat, as in a group.
    quoted["key"]["participant"] = "5511933333333@s.whatsapp.net";
    f.open({text_msg("m1", 1), quoted});
    f.state.quoted_message = f.state.sorted_messages[1];
    f.list.send_text("resposta");
    ASSERT_EQ(f.queued.size(), 1u);
    ASSERT_TRUE(f.queued[0].quoted.has_value());
    // The queue carries the whole quoted record, while the new record's context keeps its id, its
    // author and its content.
    EXPECT_EQ(message_id(*f.queued[0].quoted), "m2");
    const Json& ctx = (*f.state.sorted_messages.back())["contextInfo"];
    EXPECT_EQ(ctx, (Json{{"stanzaId", "m2"},
                         {"participant", "5511933333333@s.whatsapp.net"},
                         {"quotedMessage", {{"conversation", "pergunta"}}}}));
    EXPECT_EQ(f.replies_cancelled, 1);
    // The quote is used up by the send. The next text must go without one, in the queue and in the
    // record.
    EXPECT_EQ(f.state.quoted_message, nullptr);

    f.list.send_text("outra");
    ASSERT_EQ(f.queued.size(), 2u);
    EXPECT_FALSE(f.queued[1].quoted.has_value());
    EXPECT_FALSE(f.state.sorted_messages.back()->contains("contextInfo"));
}

TEST(MessageListSend, MentionsAreSentAsDigits) {
    ListFixture f;
    f.open(numbered(1));
    f.store.lid_to_phone["123@lid"] = "5511888888888@s.whatsapp.net";
    // Four kinds of identifier: an alias with a known phone, a phone in the c.us form, an alias
    // without a phone, and one that has no display name.
    f.state.pending_mentions = {"123@lid", "5511977777777@c.us", "999@lid", "all@g.us"};
    f.state.pending_mention_display_names = {
        {"123@lid", "Ana"}, {"5511977777777@c.us", "Bia Souza"}, {"999@lid", "Caio"}};
    // The prefix makes it visible that the identifiers passed through the conversion and in which
    // order.
    f.canonical = [](const std::vector<std::string>& jids) {
        std::vector<std::string> out;
        for (const auto& j : jids) out.push_back("c:" + j);
        return out;
    };
    f.list.send_text("oi @Ana, @Bia Souza, @Caio e @Ana de novo");
    // A name becomes the digits of the phone: 123@lid is looked up, and 999@lid has no entry and
    // gives its own digits. The second "@Ana" stays as typed, since one mention stands for one
    // name in the text. The fourth mention changes no text but is sent with the others.
    const std::string expected_text = "oi @5511888888888, @5511977777777, @999 e @Ana de novo";
    ASSERT_EQ(f.queued.size(), 1u);
    EXPECT_EQ(f.queued[0].text, expected_text);
    const std::vector<std::string> canonical = {"c:123@lid", "c:5511977777777@c.us", "c:999@lid", "c:all@g.us"};
    EXPECT_EQ(f.queued[0].mentioned_jids, canonical);
    const Json& rec = *f.state.sorted_messages.back();
    // A text with mentions uses the extended type, with the identifiers in its context.
    EXPECT_EQ(rec["messageType"], "extendedTextMessage");
    EXPECT_EQ(rec["message"], (Json{{"extendedTextMessage", {{"text", expected_text}}}}));
    EXPECT_EQ(rec["contextInfo"]["mentionedJid"], Json(canonical));
    // Mentions left behind would go out again with the next message.
    EXPECT_TRUE(f.state.pending_mentions.empty());
    EXPECT_TRUE(f.state.pending_mention_display_names.empty());
    EXPECT_EQ(f.suggestions_hidden, 1);
    EXPECT_EQ(f.pills_rebuilt, 1);
}

TEST(MessageListSend, EachMentionTakesItsOwnNameNotOneThatBeginsWithIt) {
    const std::string ana = "5511911110001@c.us", paula = "5511911110002@c.us";
    struct Case {
        const char* text;
        const char* sent;
    };
    // "Ana" is listed before "Ana Paula", so replacing the names in that order would turn the
    // first text into "@5511911110001 Paula". The longer name must win where both match, and
    // "@Anabela" is no mention because the name goes on after "Ana".
    const Case cases[] = {
        {"@Ana Paula e @Ana", "@5511911110002 e @5511911110001"},
        {"@Ana e @Ana Paula", "@5511911110001 e @5511911110002"},
        {"@Anabela, @Ana Paula, @Ana!", "@Anabela, @5511911110002, @5511911110001!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ListFixture f;
        f.open(numbered(1));
        f.state.pending_mentions = {ana, paula};
        f.state.pending_mention_display_names = {{ana, "Ana"}, {paula, "Ana Paula"}};
        f.list.send_text(c.text);
        ASSERT_EQ(f.queued.size(), 1u);
        EXPECT_EQ(f.queued[0].text, c.sent);
    }
}

TEST(MessageListSend, EditModeChangesTheRowOnly) {
    ListFixture f;
    auto chat = f.open(numbered(3), 1);  // m1 m2 -- m3
    // The separator is row 2, so m2 is at row 1; the id and the index must name the same message.
    f.state.editing_message_id = "m2";
    f.state.editing_message_index = 1;
    EXPECT_TRUE(f.list.send_text(" novo texto "));
    // The edit goes to the server under the message's own id, with the text trimmed, and the send
    // queue is not used.
    EXPECT_EQ(f.edits, (std::vector<std::tuple<std::string, std::string, std::string>>{{kChat, "m2", "novo texto"}}));
    EXPECT_EQ(f.view.rows.size(), 4u);
    EXPECT_EQ(f.view.rows[1], "m2:novo texto");
    EXPECT_EQ(json_str(*chat->records()[1], "messageType"), "conversation");
    EXPECT_EQ((*chat->records()[1])["message"], (Json{{"conversation", "novo texto"}}));
    EXPECT_TRUE(f.queued.empty());
    EXPECT_EQ(f.set_chats, 0);
    EXPECT_EQ(f.edits_cancelled, 1);
    EXPECT_FALSE(f.state.editing_message_id.has_value());
    EXPECT_EQ(f.state.editing_message_index, -1);
    // Edit mode has ended, so the next text is a new message and goes to the queue.
    f.list.send_text("nova mensagem");
    EXPECT_EQ(f.queued.size(), 1u);
}

TEST(MessageListState, TheOpenChatsIdentifierIsReadUnderTheStoreLock) {
    ListFixture f;
    f.open(numbered(1));
    EXPECT_EQ(f.state.open_jid(), kChat);
    EXPECT_TRUE(test::waits_for_store_lock(f.store, [&] { return f.state.open_jid(); }));
}

// A send's record, its outcome and an edit are kept by appending them to the journal, the file
// left as it was: a new process reading the folder sees each.
TEST(MessageListSend, ASendItsOutcomeAndAnEditAreAppendedToTheJournal) {
    const std::string other = "5511922222222@s.whatsapp.net";
    ListFixture f;
    // The store has to be started and saved whole once, so that the changes below have a file to
    // be added to.
    test::start_store(f.store);
    auto chat = f.open(numbered(2));
    f.add_chat(other, numbered(1, other));
    f.store.save_data(f.store.chats(), f.store.contacts);
    // The number of whole saves and the file's text are the measure: if one of the saves below
    // rewrote the store, one of the two would differ at the end.
    const auto wholes = f.store.whole_save_count();
    const std::string file = test::read_text(f.store.store_file());
    // The last record of `jid` as a new process reads it.
    auto last_read_back = [&](const std::string& jid) {
        // Saving writes what is waiting. The folder is then copied and a second store is opened on
        // the copy, so the running store and the reader do not share files. The result is null
        // when the chat is absent or holds no record.
        f.store.do_save();
        test::StoreCopy copy(f.dir.path / "store");
        ChatStore read(no_store_owner(), copy.path);
        test::start_store(read);
        const ChatPtr* c = read.chats().find(jid);
        return c && *c && !(*c)->records().empty() ? *(*c)->records().back() : Json();
    };

    ASSERT_TRUE(f.list.send_reply_text(kChat, "um"));
    Json r = last_read_back(kChat);
    EXPECT_EQ(json_str(r, "_local_id"), "local-1");
    EXPECT_TRUE(r.value("_local_pending", false));

    f.list.mark_message_sent("local-1", "SRV1");
    r = last_read_back(kChat);
    // The server's id has replaced the local one in what was read back, so the outcome survives a
    // restart and not just the record itself.
    EXPECT_EQ(json_str(key_of(r), "id"), "SRV1");
    EXPECT_FALSE(r.value("_local_pending", true));
    EXPECT_TRUE(r.value("_ui_sent", false));

    ASSERT_TRUE(f.list.send_reply_text(other, "dois"));
    EXPECT_TRUE(last_read_back(other).value("_local_pending", false));
    // This chat is not the open one; its outcome has to reach the journal all the same.
    f.list.mark_message_failed("local-2");
    r = last_read_back(other);
    EXPECT_EQ(json_str(r, "_local_id"), "local-2");
    EXPECT_TRUE(r.value("_send_failed", false));

    // The last record of the chat is the one sent above, so three changes of one message are read
    // back in turn.
    f.list.apply_edit(chat->records().back(), "um, editado");
    r = last_read_back(kChat);
    EXPECT_EQ(json_str(json_field(r, "message"), "conversation"), "um, editado");

    // Five saves happened in between, none of them whole.
    EXPECT_EQ(f.store.whole_save_count(), wholes);
    EXPECT_EQ(test::read_text(f.store.store_file()), file);
}

TEST(MessageListSend, EditRunsOffTheUiThreadAndKeepsTheOldTextWhenRefused) {
    // An own reply: its context must survive the edit.
    Json reply = text_msg("m2", 2);
    reply["key"]["fromMe"] = true;
    reply["messageType"] = "extendedTextMessage";
    reply["message"] = Json{{"extendedTextMessage",
                             {{"text", "antigo"}, {"contextInfo", {{"stanzaId", "m1"}, {"quotedMessage", {{"conversation", "tm1"}}}}}}}};
    struct Case {
        SendResult result;
        bool taken;
    };
    // The two answers of the server: taken, and refused with an error text that must reach the
    // window unchanged.
    for (const Case& c : {Case{true, true}, Case{Json{{"ok", false}, {"error", "HTTP 500: no"}, {"retry", false}}, false}}) {
        SCOPED_TRACE(c.result.dump());
        ListFixture f;
        f.inline_workers = false;
        f.defer_posts = true;
        auto& posted = f.posted;
        f.edit_result = c.result;
        auto chat = f.open({text_msg("m1", 1), reply});
        // A copy of the content, since the record itself is changed in place when the edit is
        // taken.
        const Json before = *chat->records()[1];
        f.state.editing_message_id = "m2";
        f.state.editing_message_index = 1;
        EXPECT_TRUE(f.list.send_text("novo"));
        // Nothing waits on the server here: edit mode is left and the request is a worker's.
        EXPECT_TRUE(f.edits.empty());
        EXPECT_FALSE(f.state.editing_message_id.has_value());
        EXPECT_EQ(f.view.rows[1], "m2:antigo");
        ASSERT_EQ(f.workers.size(), 1u);
        f.workers[0]();
        // The worker has the server's answer now, but the row and the record still show the old
        // text until the posted function runs.
        EXPECT_EQ(f.edits.size(), 1u);
        EXPECT_EQ(f.view.rows[1], "m2:antigo") << "the result is applied on the UI thread";
        for (auto& fn : posted) fn();
        Json expected = before;
        // The text alone may change: the quote's context lies beside it in the same object, and
        // replacing that object would lose it.
        if (c.taken) expected["message"]["extendedTextMessage"]["text"] = "novo";
        EXPECT_EQ(*chat->records()[1], expected);
        EXPECT_EQ(f.view.rows[1], c.taken ? "m2:novo" : "m2:antigo");
        EXPECT_EQ(f.edit_failures, c.taken ? std::vector<std::string>{} : std::vector<std::string>{"HTTP 500: no"});
        // A refused edit changed no record, so there is nothing to save.
        EXPECT_EQ(f.store.save_pending(), c.taken);
    }
}

// ---- outcomes ----------------------------------------------------------------------------

TEST(MessageListOutcome, EchoAndQueueMarkSentOnce) {
    ListFixture f;
    auto chat = f.open(numbered(1));
    f.list.send_text("oi");
    RecordPtr rec = f.state.sorted_messages.back();
    // The live echo adopts the stored record, then reports; the queue reports too.
    (*rec)["_local_pending"] = false;
    (*rec)["key"]["id"] = "SRV1";
    // The record already has the server's id and is no longer pending, so it must be found by its
    // local id, and the report must still count as the first one.
    f.list.mark_message_sent("local-1", "SRV1");
    std::vector<std::string> after_first = f.view.rows;
    f.list.mark_message_sent("local-1", "SRV1");
    // One sound and one update of the chat list, though two reports came: the "[sent]" mark set by
    // the first tells the second that it is late.
    EXPECT_EQ(f.sounds, 1);
    EXPECT_EQ(f.set_chats, 2);  // the send and the first report
    EXPECT_EQ(f.view.rows, after_first);
    EXPECT_EQ(f.view.rows.back(), "SRV1:oi [sent]");
    EXPECT_EQ(json_str((*chat->records().back())["key"], "id"), "SRV1");
    f.expect_rows_match();
}

TEST(MessageListOutcome, QueueSuccessWithoutIdKeepsLocalId) {
    ListFixture f;
    f.open(numbered(1));
    f.list.send_text("oi");
    // An empty id is a success without a name. The message is marked sent and keeps its local id,
    // since an empty one could not be found again.
    f.list.mark_message_sent("local-1", "");
    EXPECT_EQ(f.view.rows.back(), "local-1:oi [sent]");
    EXPECT_EQ(f.sounds, 1);
}

TEST(MessageListOutcome, ConfirmedWhileAnotherChatIsOpen) {
    ListFixture f;
    auto chat = f.open(numbered(1));
    f.list.send_text("oi");
    f.list.send_text("tchau");
    f.open(f.add_chat(kOther, numbered(2, kOther)));
    auto rows = f.view.rows;
    const int before = f.set_chats;
    f.list.mark_message_sent("local-1", "SRV1");
    // A failure after the confirmation comes too late and must not turn a sent message into a
    // failed one.
    f.list.mark_message_failed("local-1");
    f.list.mark_message_failed("local-2");
    EXPECT_EQ(f.view.rows, rows);
    // The list follows the sent one and the failed one (its preview says so); the failure of a
    // confirmed one changes nothing.
    EXPECT_EQ(f.set_chats, before + 2);
    // The sound belongs to the conversation on the screen, so a message confirmed in another chat
    // stays silent.
    EXPECT_EQ(f.sounds, 0);
    // The stored records carry the outcome: the server id, or the failure.
    ASSERT_EQ(chat->records().size(), 3u);
    const Json& sent = *chat->records()[1];
    EXPECT_EQ(json_str(sent["key"], "id"), "SRV1");
    EXPECT_FALSE(sent.value("_local_pending", true));
    EXPECT_FALSE(sent.value("_send_failed", false));
    const Json& failed = *chat->records()[2];
    EXPECT_FALSE(failed.value("_local_pending", true));
    EXPECT_TRUE(failed.value("_send_failed", false));
    // Shown again, both rows say so.
    f.open(chat);
    EXPECT_EQ(f.view.rows[1], "SRV1:oi [sent]");
    EXPECT_EQ(f.view.rows[2], "local-2:tchau [failed]");
}

TEST(MessageListOutcome, VoiceCopyPlaybackAndMediaSyncFollowTheServerId) {
    ListFixture f;
    f.open(numbered(1));
    RecordPtr rec = f.list.build_pending_record(kChat, "audioMessage", Json{{"seconds", 3}, {"ptt", true}});
    const std::string local = json_str(*rec, "_local_id");
    f.list.append_row(rec);
    f.list.register_virtual_msg(rec);
    // Registering the same record twice stores it once; the count below is the older message and
    // this one.
    f.list.register_virtual_msg(rec);
    EXPECT_EQ(f.state.conversation->records().size(), 2u);
    auto voice = f.store.data_dir() / "voice_messages";
    std::filesystem::create_directories(voice);
    // The recording lies in the cache under the local id. When the server's id arrives the file
    // has to be renamed, or the sent note could no longer be played from it.
    std::ofstream(voice / (local + ".msv")) << "voice";
    f.state.current_audio_id = local;
    f.state.audio_positions[local] = 1234;
    EXPECT_EQ(f.voice_notes_sent, 0) << "nothing is said before the server takes it";
    f.list.mark_message_sent(local, "SRV9");
    EXPECT_EQ(f.voice_notes_sent, 1);
    f.list.mark_message_sent(local, "SRV9");
    EXPECT_EQ(f.voice_notes_sent, 1) << "said once";
    EXPECT_TRUE(std::filesystem::exists(voice / "SRV9.msv"));
    EXPECT_FALSE(std::filesystem::exists(voice / (local + ".msv")));
    // Playback is tracked by message id, so the current note and its position are carried over;
    // otherwise a note playing while it is sent would lose its place.
    EXPECT_EQ(f.state.current_audio_id, "SRV9");
    EXPECT_EQ(f.state.audio_positions, (std::map<std::string, std::int64_t>{{"SRV9", 1234}}));
    ASSERT_EQ(f.media_synced.size(), 1u);
    // The media sync gets the record after its id has changed, because the download is asked for
    // by the server's id.
    EXPECT_EQ(message_id(f.media_synced[0]), "SRV9");

    // An existing copy under the server id is kept; an unusable id only prints a line.
    RecordPtr second = f.list.build_pending_record(kChat, "audioMessage", Json{{"seconds", 1}, {"ptt", true}});
    const std::string local2 = json_str(*second, "_local_id");
    f.list.append_row(second);
    std::ofstream(voice / (local2 + ".msv")) << "second";
    testing::internal::CaptureStdout();
    // This id would lead out of the folder, so the file keeps its old name. The failed rename does
    // not undo the outcome: the message still counts as sent, with its sound.
    f.list.mark_message_sent(local2, "../escape");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[_mark_message_sent] failed to rename local audio"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(voice / (local2 + ".msv")));
    EXPECT_EQ(f.sounds, 2);

    // A note that failed is not said sent, nor is a text.
    RecordPtr third = f.list.build_pending_record(kChat, "audioMessage", Json{{"seconds", 1}, {"ptt", true}});
    f.list.append_row(third);
    f.list.mark_message_failed(json_str(*third, "_local_id"));
    f.list.send_text("oi");
    f.list.mark_message_sent(json_str(*f.state.sorted_messages.back(), "_local_id"), "SRV11");
    // The failed note and the text added nothing.
    EXPECT_EQ(f.voice_notes_sent, 2) << "the two notes the server took";
}

TEST(MessageListOutcome, FailedAndDeliveryStatus) {
    ListFixture f;
    f.open(numbered(2));
    f.list.send_text("a");
    f.list.send_text("b");
    const int chats_before = f.set_chats;
    f.list.mark_message_failed("local-2");
    // An id that no record has must pass without effect.
    f.list.mark_message_failed("unknown");
    EXPECT_EQ(f.view.rows[3], "local-2:b [failed]");
    EXPECT_EQ(f.view.rows[2], "local-1:a [pending]");
    EXPECT_EQ(f.sounds, 0);
    // The chat list once, for the preview that says it failed; an unknown id changes nothing.
    EXPECT_EQ(f.set_chats, chats_before + 1);

    // The live handler adds each state to the stored record, then the row is refreshed:
    // each state is kept once.
    auto ack = [&](const std::string& id, const std::string& status) {
        // Here the row and the store share one record, so the state is already in it when the
        // refresh comes. The refresh must see that and not add it again.
        for (const auto& r : f.state.conversation->records())
            if (message_id(*r) == id) (*r)["MessageUpdate"].push_back(Json{{"status", status}});
        f.list.refresh_message_status(id, status);
    };
    ack("m1", "DELIVERY_ACK");
    ack("m1", "READ");
    ack("nope", "READ");
    EXPECT_EQ(f.view.rows[0], "m1:tm1 [READ]");
    // Both states are kept in the order they came, once each; the row shows the last.
    EXPECT_EQ((*f.state.sorted_messages[0])["MessageUpdate"],
              (Json::array({{{"status", "DELIVERY_ACK"}}, {{"status", "READ"}}})));
    f.expect_rows_match();

    // A row showing a record the store no longer holds (a history refresh replaced it) gets
    // the state itself.
    RecordPtr shown = f.state.sorted_messages[1];
    // The stored record is replaced by an equal copy, and the row still holds the old object. A
    // state added to the stored one no longer reaches the row by itself.
    f.state.conversation->messages->records()[1] = make_record(*shown);
    ack("m2", "READ");
    // Each of the two objects has the state once: the handler added it to the stored one, the
    // refresh to the one shown.
    EXPECT_EQ((*shown)["MessageUpdate"], Json::array({{{"status", "READ"}}}));
    EXPECT_EQ((*f.state.conversation->records()[1])["MessageUpdate"], Json::array({{{"status", "READ"}}}));
    f.expect_rows_match();
}

TEST(MessageListOutcome, RegisterNeedsAKnownChat) {
    ListFixture f;
    f.open(numbered(1));
    RecordPtr stray = make_pending_record("x", "nobody@s.whatsapp.net", "conversation", "t", nullptr, nullptr, 1);
    f.list.register_virtual_msg(stray);
    RecordPtr none = make_pending_record("y", "", "conversation", "t", nullptr, nullptr, 1);
    f.list.register_virtual_msg(none);
    // A record for an unknown chat or for an empty identifier is dropped: no chat is made for it
    // and nothing is marked for saving.
    EXPECT_EQ(f.store.chats().size(), 1u);
    EXPECT_FALSE(f.store.save_pending());
    // A chat without a message container gets one.
    auto bare = chat_from_json(Json{{"remoteJid", kOther}});
    test::seed_chat(f.store, kOther, bare);
    RecordPtr rec = make_pending_record("z", kOther, "conversation", "t", nullptr, nullptr, 1);
    f.list.register_virtual_msg(rec);
    // A copy under the same local id is a duplicate although it is another object. The stored one
    // stays, as the pointer comparison below shows.
    f.list.register_virtual_msg(make_record(*rec));  // same local id
    ASSERT_EQ(bare->records().size(), 1u);
    EXPECT_EQ(bare->records()[0], rec);
}

// ---- helpers ---------------------------------------------------------------------------------

TEST(MessageListHelpers, LocalIdsAreRandomUuids) {
    std::set<std::string> seen;
    // The form of a version 4 UUID: the third group begins with 4, and the fourth with 8, 9, a or
    // b.
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    for (int i = 0; i < 50; ++i) {
        std::string id = new_local_id();
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    // A set drops repeats, so fifty entries mean fifty different ids.
    EXPECT_EQ(seen.size(), 50u);
}

TEST(MessageListHelpers, RedirectCharToMessageField) {
    // The starting point meets all the conditions for a redirect, and each case changes one thing.
    // A false result is therefore due to that change alone. A new condition needs its passing
    // value set here, or all the cases would fail together.
    CharRedirectInput base;
    base.conversation_open = base.conversation_panel_shown = base.message_field_shown = base.message_field_enabled = true;
    base.key_char = U'a';
    // Letters and digits of any script listed here go to the field, while spaces, punctuation and
    // emoji stay with the list. A character of 0 stands for a key that types nothing.
    struct Case {
        std::string name;
        std::function<void(CharRedirectInput&)> change;
        bool expected;
    } cases[] = {
        {"letter on the list", [](CharRedirectInput&) {}, true},
        {"digit", [](CharRedirectInput& i) { i.key_char = U'7'; }, true},
        {"accented letter", [](CharRedirectInput& i) { i.key_char = U'ç'; }, true},
        {"cyrillic", [](CharRedirectInput& i) { i.key_char = U'ж'; }, true},
        {"arabic-indic digit", [](CharRedirectInput& i) { i.key_char = U'\u0663'; }, true},
        {"han", [](CharRedirectInput& i) { i.key_char = U'\u4E2D'; }, true},
        {"space", [](CharRedirectInput& i) { i.key_char = U' '; }, false},
        {"punctuation", [](CharRedirectInput& i) { i.key_char = U'!'; }, false},
        {"emoji", [](CharRedirectInput& i) { i.key_char = U'\U0001F600'; }, false},
        {"no character", [](CharRedirectInput& i) { i.key_char = 0; }, false},
        {"capital", [](CharRedirectInput& i) { i.key_char = U'O'; }, true},
        {"accented capital", [](CharRedirectInput& i) { i.key_char = U'Á'; }, true},
        {"ctrl", [](CharRedirectInput& i) { i.ctrl = true; }, false},
        {"alt", [](CharRedirectInput& i) { i.alt = true; }, false},
        {"meta", [](CharRedirectInput& i) { i.meta = true; }, false},
        {"recording", [](CharRedirectInput& i) { i.recording = true; }, false},
        {"no chat", [](CharRedirectInput& i) { i.conversation_open = false; }, false},
        {"panel hidden", [](CharRedirectInput& i) { i.conversation_panel_shown = false; }, false},
        {"field hidden", [](CharRedirectInput& i) { i.message_field_shown = false; }, false},
        {"field disabled", [](CharRedirectInput& i) { i.message_field_enabled = false; }, false},
        {"in the field", [](CharRedirectInput& i) { i.focus_on_message_field = true; }, false},
        {"in another text field", [](CharRedirectInput& i) { i.focus_on_other_text_field = true; }, false},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case, so that one change does not carry over into the next.
        CharRedirectInput in = base;
        c.change(in);
        EXPECT_EQ(should_redirect_char_to_message(in), c.expected) << c.name;
    }
}

TEST(MessageListHelpers, PageSizeSetting) {
    ListFixture f;
    struct Case {
        // A page must hold at least one message: 1 is accepted as it is, while 0 and negative
        // values fall back to 200.
        int setting, expected;
    } cases[] = {{200, 200}, {50, 50}, {1, 1}, {0, 200}, {-5, 200}};
    for (const auto& c : cases) {
        f.page = c.setting;
        EXPECT_EQ(f.list.page_size(), c.expected);
    }
}

}  // namespace
