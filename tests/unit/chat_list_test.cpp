#include <gtest/gtest.h>

#include <functional>

#include <map>
#include <thread>

#include "core/phone.hpp"
#include "core/settings.hpp"
#include "fake_store_owner.hpp"
#include "local_time.hpp"
#include "post_queue.hpp"
#include "present/chat_list_model.hpp"
#include "present/chat_list_presenter.hpp"
#include "present/list_scheduler.hpp"
#include "server_messages.hpp"
#include "store_fixture.hpp"

using namespace lumorel;
using lumorel::test::chat_with;
using lumorel::test::StoreDir;

namespace {

std::string tr(const std::string& k) {
    static const std::map<std::string, std::string> texts = {
        {"datetime_fmt", "%d/%m/%Y %H:%M"},
        {"decimal_separator", ","},
        {"unread_messages", "unread"},
        {"unread_message", "unread-one"},
        {"conv_preview_you", "You:"},
        {"reaction_preview_you", "You reacted {emoji}"},
        {"reaction_preview_them", "{name} reacted {emoji}"},
        {"contact_message", "Contact {name}"},
        {"chat_row_muted", "muted"},
    };
    auto it = texts.find(k);
    return it != texts.end() ? it->second : "<" + k + ">";
}

using lumorel::test::local_time;

const std::time_t kListNow = local_time(2026, 3, 10, 15, 0);
const std::time_t k1405 = local_time(2026, 3, 10, 14, 5);

struct Lists {
    StoreDir dir;
    lumorel::test::FakeStoreOwner owner = [] {
        lumorel::test::FakeStoreOwner o;
        o.translate = tr;
        return o;
    }();
    ChatStore store{owner, dir.path};
    ChatIdentity identity{store, nullptr, nullptr};
    NameResolver names{store, identity};
    ChatListSettings settings;
    Lists() { settings.now = kListNow; }

    ChatListContext ctx() { return ChatListContext{store, identity, names, ListTexts::load(tr)}; }
    ChatPtr add(const std::string& jid, std::vector<Json> records = {}, int unread = 0, Json fields = Json::object()) {
        auto chat = chat_with(jid, std::move(records), unread);
        for (auto& [k, v] : fields.items()) chat->fields[k] = v;
        store.put_chat(jid, chat);
        return chat;
    }
    ChatLists compute() { return compute_chat_lists(store.chats(), settings, ctx()); }
    std::string preview(const ChatPtr& chat) { return last_msg_preview(*chat, ctx(), kListNow); }
};

Json list_text_msg(const std::string& chat, const std::string& id, std::int64_t ts, const std::string& text = "hi",
                   bool from_me = false) {
    return Json{{"key", {{"remoteJid", chat}, {"fromMe", from_me}, {"id", id}}},
                {"pushName", ""},
                {"messageType", "conversation"},
                {"message", {{"conversation", text}}},
                {"messageTimestamp", ts}};
}

Json typed(const std::string& type, Json part, std::int64_t ts, bool from_me = false, const std::string& chat = "1@s.whatsapp.net") {
    return Json{{"key", {{"remoteJid", chat}, {"fromMe", from_me}, {"id", "m" + type}}},
                {"pushName", "Bia"},
                {"messageType", type},
                {"message", {{type, std::move(part)}}},
                {"messageTimestamp", ts}};
}

std::vector<std::string> jids(const std::vector<ChatRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.jid);
    return out;
}

}  // namespace

TEST(ChatListTests, VisibilityOrderAndArchive) {
    Lists l;
    l.add("empty@s.whatsapp.net");
    l.add("pinned_empty@s.whatsapp.net", {}, 0, {{"name", "Zed"}});
    l.add("old@s.whatsapp.net", {list_text_msg("old@s.whatsapp.net", "o", 100)}, 0, {{"name", "Old"}});
    l.add("new@s.whatsapp.net", {list_text_msg("new@s.whatsapp.net", "n", 500)}, 0, {{"name", "New"}});
    l.add("tie_b@s.whatsapp.net", {list_text_msg("tie_b@s.whatsapp.net", "b", 300)}, 0, {{"name", "beta"}});
    l.add("tie_a@s.whatsapp.net", {list_text_msg("tie_a@s.whatsapp.net", "a", 300)}, 0, {{"name", "Alpha"}});
    l.add("same1@s.whatsapp.net", {list_text_msg("same1@s.whatsapp.net", "s1", 200)}, 0, {{"name", "Same"}});
    l.add("same2@s.whatsapp.net", {list_text_msg("same2@s.whatsapp.net", "s2", 200)}, 0, {{"name", "same"}});
    l.add("t_only@s.whatsapp.net", {}, 0, {{"name", "Tonly"}, {"t", 400}, {"lastMessage", {{"x", 1}}}});
    l.add("unread@s.whatsapp.net", {}, 2, {{"name", "Unread"}});
    l.add("pinned_old@s.whatsapp.net", {list_text_msg("pinned_old@s.whatsapp.net", "p", 50)}, 0, {{"name", "P old"}});
    l.add("arch@s.whatsapp.net", {list_text_msg("arch@s.whatsapp.net", "x", 900)}, 0, {{"name", "Arch"}, {"archive", "True"}});
    l.add("arch2@s.whatsapp.net", {list_text_msg("arch2@s.whatsapp.net", "y", 800)}, 0, {{"name", "Arch2"}});
    l.add("gone@s.whatsapp.net", {list_text_msg("gone@s.whatsapp.net", "g", 950)}, 0, {{"name", "Gone"}});
    l.settings.pinned = {"pinned_empty@s.whatsapp.net", "pinned_old@s.whatsapp.net"};
    l.settings.archived = {"arch2@s.whatsapp.net"};
    l.settings.deleted = {"gone@s.whatsapp.net"};

    ChatLists lists = l.compute();
    EXPECT_EQ(jids(lists.main),
              (std::vector<std::string>{"pinned_old@s.whatsapp.net", "pinned_empty@s.whatsapp.net", "new@s.whatsapp.net",
                                        "t_only@s.whatsapp.net", "tie_a@s.whatsapp.net", "tie_b@s.whatsapp.net",
                                        "same1@s.whatsapp.net", "same2@s.whatsapp.net", "old@s.whatsapp.net",
                                        "unread@s.whatsapp.net"}));
    EXPECT_EQ(jids(lists.archived), (std::vector<std::string>{"arch@s.whatsapp.net", "arch2@s.whatsapp.net"}));
    EXPECT_EQ(lists.main_names().front(), "P old");
}

TEST(ChatListTests, NamesFallBackToNumbersGroupsAndSelf) {
    Lists l;
    l.identity.set_my_jid("5511900000000@s.whatsapp.net");
    l.add("5511987654321@s.whatsapp.net", {list_text_msg("5511987654321@s.whatsapp.net", "a", 1)}, 0,
          {{"name", "Contato sem nome"}, {"pushName", "+55 11 98765-4321"}});
    l.add("123@g.us", {list_text_msg("123@g.us", "g", 1)});
    l.add("5511900000000@s.whatsapp.net", {list_text_msg("5511900000000@s.whatsapp.net", "me", 1)}, 0,
          {{"name", "Me"}});
    l.add("77@lid", {list_text_msg("77@lid", "l", 1)});
    l.store.lid_to_phone["77@lid"] = "5521988887777@s.whatsapp.net";
    l.add("5531977776666@s.whatsapp.net", {list_text_msg("5531977776666@s.whatsapp.net", "c", 1)}, 0, {{"pushName", "  Carla "}});

    std::map<std::string, std::string> names;
    for (const auto& r : l.compute().main) names[r.jid] = r.name;
    EXPECT_EQ(names["5511987654321@s.whatsapp.net"], format_number("5511987654321@s.whatsapp.net"));
    EXPECT_EQ(names["123@g.us"], "<unknown_group>");
    EXPECT_EQ(names["5511900000000@s.whatsapp.net"], "<self_chat_name>");
    EXPECT_EQ(names["77@lid"], format_number("5521988887777@s.whatsapp.net"));
    EXPECT_EQ(names["5531977776666@s.whatsapp.net"], "Carla");
}

TEST(ChatListTests, PreviewsOfEveryType) {
    const std::string when = " 14:05";
    struct Case {
        std::string type;
        Json part;
        std::string expected;
        bool from_me = false;
        bool failed = false;
    } cases[] = {
        {"conversation", nullptr, "hello" + when},
        {"extendedTextMessage", {{"text", "see this"}}, "see this" + when},
        {"extendedTextMessage", {{"text", " see you \n"}}, "see you" + when},
        {"extendedTextMessage", {{"text", std::string(100000, 'x')}}, std::string(200, 'x') + "<text_cut_mark>" + when},
        {"audioMessage", {{"seconds", 65}}, "<message_type_audio> 1:05" + when},
        {"audioMessage", {{"seconds", 3723}}, "<message_type_audio> 1:02:03" + when},
        {"audioMessage", {{"seconds", "x"}}, "<message_type_audio> 0:00" + when},
        {"videoMessage", Json::object(), "<video> 0:00" + when},
        {"imageMessage", {{"caption", "  beach "}}, "<photo> beach" + when},
        {"imageMessage", {{"caption", ""}}, "<photo>" + when},
        {"imageMessage", {{"caption", lumorel::test::kServerThumbnail}},
         "<photo>" + when},
        {"imageMessage", {{"caption", "/9j/4AAQSkZJRgABAQAAAQABAAD"}}, "<photo>" + when},
        {"documentMessage", {{"fileName", "a.pdf"}, {"fileLength", 1536}}, "<document>, a.pdf, 1,5 kb" + when},
        {"documentMessage", {{"title", "T"}, {"fileLength", 0}}, "<document>, T" + when},
        {"documentMessage", {{"fileLength", "big"}}, "<document>" + when},
        {"stickerMessage", Json::object(), "<sticker>" + when},
        {"contactMessage", {{"displayName", "Ana"}}, "Contact Ana" + when},
        {"locationMessage", Json::object(), "<notif_location>" + when},
        {"liveLocationMessage", Json::object(), "<notif_unsupported>" + when},
        {"pollCreationMessage", {{"name", "Lunch?"}}, "📊 Enquete: Lunch?" + when},
        {"pollCreationMessage", Json::object(), "📊 Enquete" + when},
        {"buttonsMessage", Json::object(), "🔘 Botão" + when},
        {"buttonsResponseMessage", Json::object(), "<notif_unsupported>" + when},
        {"listMessage", Json::object(), "📋 Lista" + when},
        {"listResponseMessage", Json::object(), "<notif_unsupported>" + when},
        {"templateMessage", Json::object(), "📝 Modelo" + when},
        {"interactiveMessage", Json::object(), "<notif_unsupported>" + when},
        {"protocolMessage", {{"type", 3}}, "🚫 Mensagem apagada" + when},
        {"protocolMessage", {{"type", "REVOKE"}}, "🚫 Mensagem apagada" + when},
        {"protocolMessage", {{"type", 14}}, ""},
        {"senderKeyDistributionMessage", Json::object(), ""},
        {"conversation", nullptr, "You: hello" + when, true},
        {"conversation", nullptr, "You: hello" + when + ", <status_failed>", true, true},
    };
    for (const auto& c : cases) {
        Lists l;
        Json rec = typed(c.type, c.part, k1405, c.from_me);
        if (c.type == "conversation") rec["message"] = {{"conversation", "hello"}};
        if (c.failed) rec["_send_failed"] = true;
        auto chat = l.add("1@s.whatsapp.net", {rec});
        EXPECT_EQ(l.preview(chat), c.expected) << c.type << " " << c.part.dump();
    }
}

TEST(ChatListTests, PreviewPicksNewestAndHandlesGroupsReactionsDatesAndMentions) {
    Lists l;
    l.store.contacts.set("2@s.whatsapp.net", make_record({{"name", "Bruno"}}));
    // newest displayable record; equal times keep the first
    auto chat = l.add("1@s.whatsapp.net", {list_text_msg("1@s.whatsapp.net", "a", k1405, "first"),
                                          list_text_msg("1@s.whatsapp.net", "b", k1405, "second"),
                                          typed("protocolMessage", {{"type", 14}}, k1405 + 60)});
    EXPECT_EQ(l.preview(chat), "first 14:05");
    // another day: the translated date pattern
    auto old = l.add("3@s.whatsapp.net", {list_text_msg("3@s.whatsapp.net", "a", local_time(2026, 3, 1, 9, 7), "x")});
    EXPECT_EQ(l.preview(old), "x 01/03/2026 09:07");
    // a timestamp that is no number: no preview
    Json bad = list_text_msg("4@s.whatsapp.net", "z", 0);
    bad["messageTimestamp"] = "soon";
    EXPECT_EQ(l.preview(l.add("4@s.whatsapp.net", {bad})), "");
    // group prefix from the contact name; mention replaced by the participant's name
    Json g = typed("extendedTextMessage", {{"text", "hey @2 look"}}, k1405, false, "9@g.us");
    g["key"]["participant"] = "2@s.whatsapp.net";
    g["contextInfo"] = {{"mentionedJid", {"2@s.whatsapp.net"}}};
    EXPECT_EQ(l.preview(l.add("9@g.us", {g})), "Bruno: hey @Bruno look 14:05");
    // a member known by no saved name (her chat is named by her number): the push name of her
    // own messages in the group, as the group's rows name her
    const std::string rosa = "5511955556666@s.whatsapp.net";
    l.add(rosa, {}, 0, {{"name", "+55 11 95555-6666"}});
    Json hers = typed("conversation", "oi", k1405 - 60, false, "8@g.us");
    hers["key"]["id"] = "r1";
    hers["key"]["participant"] = "5511955556666:3@s.whatsapp.net";
    hers["pushName"] = "Tia Rosa";
    Json mention = typed("extendedTextMessage", {{"text", "valeu @5511955556666"}}, k1405, false, "8@g.us");
    mention["key"]["participant"] = "2@s.whatsapp.net";
    mention["message"]["extendedTextMessage"]["contextInfo"] = {{"mentionedJid", {"5511955556666@c.us"}}};
    EXPECT_EQ(l.preview(l.add("8@g.us", {hers, mention})), "Bruno: valeu @Tia Rosa 14:05");
    // reactions: label, reacted-to text and time; no sender prefix
    Json target = list_text_msg("5@s.whatsapp.net", "t1", k1405 - 60, "lunch?");
    Json react = typed("reactionMessage", {{"key", {{"id", "t1"}}}, {"text", "👍"}}, k1405, false, "5@s.whatsapp.net");
    react["pushName"] = "Dora";
    EXPECT_EQ(l.preview(l.add("5@s.whatsapp.net", {target, react})), "Dora reacted 👍 lunch? 14:05");
    Json own = typed("reactionMessage", {{"key", {{"id", "none"}}}, {"text", "❤"}}, k1405, true, "6@s.whatsapp.net");
    EXPECT_EQ(l.preview(l.add("6@s.whatsapp.net", {own})), "You reacted ❤ 14:05");
    EXPECT_EQ(l.preview(l.add("7@s.whatsapp.net")), "");
}

TEST(ChatListTests, DurationSizeAndRowTables) {
    struct D {
        Json v;
        std::string s;
    } durations[] = {{65, "1:05"}, {3723, "1:02:03"}, {nullptr, "0:00"}, {"abc", "0:00"}, {"59", "0:59"}, {0, "0:00"}};
    for (const auto& d : durations) EXPECT_EQ(preview_duration(d.v), d.s) << d.v.dump();
    struct S {
        Json v;
        std::string s;
    } sizes[] = {{1023, "1023 b"}, {1536, "1,5 kb"}, {5242880, "5,0 mb"}, {3221225472LL, "3,0 gb"}, {0, ""}, {nullptr, ""}, {"x", ""}};
    for (const auto& s : sizes) EXPECT_EQ(preview_size(s.v, ","), s.s) << s.v.dump();

    ListTexts tx = ListTexts::load(tr);
    ChatRow row;
    row.name = "Ana";
    row.preview = "You: hi 14:05";
    row.unread = 3;
    EXPECT_EQ(compose_row_text(row, tx), "Ana 3 unread You: hi 14:05");
    row.unread = 1;
    EXPECT_EQ(compose_row_text(row, tx, "typing"), "Ana 1 unread-one You: hi 14:05 typing");
    row.muted = true;
    EXPECT_EQ(compose_row_text(row, tx, "typing"), "Ana 1 unread-one You: hi 14:05, muted typing");
    row.muted = false;
    row.unread = 0;
    row.preview.clear();
    EXPECT_EQ(compose_row_text(row, tx), "Ana");
    // A last message of several lines makes a one-line row.
    row.preview = "first\nsecond\r\nthird\rfourth 14:05";
    EXPECT_EQ(compose_row_text(row, tx), "Ana first second third fourth 14:05");
}

namespace {

// Counts the computations; what it computes is applied through the UI thread.
struct CountingRebuild : ListRebuild {
    explicit CountingRebuild(std::function<void()> compute) : on_compute(std::move(compute)) {}
    std::function<void()> on_compute;
    unsigned applied = 0;
    ChatLists compute_lists() override {
        on_compute();
        return {};
    }
    void apply_lists(ChatLists) override { ++applied; }
};

}  // namespace

TEST(ChatListTests, SchedulerDebounces) {
    unsigned rebuilds = 0;
    test::PostQueue ui;
    CountingRebuild counting([&] { ++rebuilds; });
    ListScheduler s(counting, ui, ListScheduler::kDelay, false);
    auto t0 = ListScheduler::Clock::now();
    for (int i = 0; i < 10; ++i) s.schedule_at(t0 + std::chrono::milliseconds(i * 25));
    EXPECT_TRUE(s.pending());
    EXPECT_FALSE(s.run_due(t0 + std::chrono::milliseconds(299)));
    EXPECT_TRUE(s.run_due(t0 + std::chrono::milliseconds(300)));
    EXPECT_EQ(rebuilds, 1u);
    EXPECT_FALSE(s.run_due(t0 + std::chrono::milliseconds(350)));
    s.schedule_at(t0 + std::chrono::milliseconds(400));
    EXPECT_FALSE(s.run_due(t0 + std::chrono::milliseconds(650)));
    EXPECT_TRUE(s.run_due(t0 + std::chrono::milliseconds(700)));
    EXPECT_EQ(rebuilds, 2u);
    EXPECT_EQ(counting.applied, 0u);
    ui.drain();
    EXPECT_EQ(counting.applied, 2u);

    // a failing rebuild leaves the scheduler usable
    CountingRebuild failing([] { throw std::runtime_error("boom"); });
    ListScheduler f(failing, ui, ListScheduler::kDelay, false);
    f.schedule_at(t0);
    EXPECT_TRUE(f.run_due(t0 + std::chrono::seconds(1)));
    f.schedule_at(t0 + std::chrono::seconds(2));
    EXPECT_TRUE(f.pending());
    ui.drain();
    EXPECT_EQ(failing.applied, 0u);
}

// Lists computed by a scheduler that has ended since are not applied.
TEST(ChatListTests, ListsOfAnEndedSchedulerAreDropped) {
    test::PostQueue ui;
    CountingRebuild counting([] {});
    auto s = std::make_unique<ListScheduler>(counting, ui, ListScheduler::kDelay, false);
    auto t0 = ListScheduler::Clock::now();
    s->schedule_at(t0);
    ASSERT_TRUE(s->run_due(t0 + std::chrono::seconds(1)));
    s.reset();
    ui.drain();
    EXPECT_EQ(counting.applied, 0u);
}

TEST(ChatListTests, SchedulerThreadRunsOnce) {
    std::mutex m;
    std::condition_variable cv;
    int rebuilds = 0;
    test::PostQueue ui;
    CountingRebuild counting([&] {
        std::lock_guard lk(m);
        ++rebuilds;
        cv.notify_all();
    });
    ListScheduler s(counting, ui, std::chrono::milliseconds(20));
    for (int i = 0; i < 10; ++i) s.schedule();
    std::unique_lock lk(m);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return rebuilds >= 1; }));
    EXPECT_FALSE(s.pending());
}

namespace {

struct FakeView : ChatListView {
    std::vector<std::string> rows;
    int focused = -1;
    std::set<int> selected;
    bool focus = false;
    int focus_moves = 0, set_items_calls = 0;
    std::string search, filt = "all", open, last_open;
    std::vector<std::pair<std::size_t, std::string>> rewrites;

    void set_items(const std::vector<std::string>& r) override {
        rows = r;
        focused = -1;
        selected.clear();
        ++set_items_calls;
    }
    void set_item(std::size_t row, const std::string& text) override {
        rows.at(row) = text;
        rewrites.emplace_back(row, text);
    }
    // The edits must make the rows; then the rows are taken as set_items takes them.
    std::vector<std::vector<RowEdit>> edit_log;
    void edit_rows(const std::vector<RowEdit>& edits, const std::vector<std::string>& after) override {
        edit_log.push_back(edits);
        std::vector<std::string> made = rows;
        for (const auto& e : edits) {
            const auto at = made.begin() + static_cast<std::ptrdiff_t>(e.row);
            if (e.kind == RowEdit::Kind::Set) made.at(e.row) = e.text;
            else if (e.kind == RowEdit::Kind::Insert) made.insert(at, e.text);
            else made.erase(at);
        }
        EXPECT_EQ(made, after);
        set_items(after);
    }
    int focused_row() const override { return focused; }
    void set_focused_row(int row) override { focused = row; }
    void clear_focused_state(int) override {}
    bool is_selected(int row) const override { return selected.count(row) != 0; }
    void select_row(int row) override {
        selected.clear();
        selected.insert(row);
    }
    void ensure_visible(int) override {}
    bool has_keyboard_focus() const override { return focus; }
    void focus_later() override { ++focus_moves; }
    std::string search_text() const override { return search; }
    std::string filter() const override { return filt; }
    std::string open_chat_jid() const override { return open; }
    std::string last_open_jid() const override { return last_open; }
};

ChatRow row(const std::string& jid, const std::string& name, int unread = 0) {
    ChatRow r;
    r.jid = jid;
    r.name = name;
    r.unread = unread;
    r.is_group = jid.find("@g.us") != std::string::npos;
    return r;
}

struct Presenter : ChatListWindow {
    FakeView main, archived;
    bool is_shown = true, allow = true, syncing = false, active = true, nothing_focused = false;
    int title_updates = 0, message_focus = 0;
    std::map<std::string, std::string> labels;
    std::vector<std::string> navigated;
    bool hidden = false;
    int restores = 0;
    test::PostQueue ui;
    ChatListPresenter p{*this, ui, ListTexts::load(tr)};

    bool shown() const override { return is_shown; }
    bool hidden_in_tray() const override { return hidden; }
    bool allow_focus_changes() const override { return allow; }
    bool initial_sync_running() const override { return syncing; }
    bool search_has_focus() const override { return false; }
    bool nothing_has_focus() const override { return nothing_focused; }
    bool window_active() const override { return active; }
    bool message_field_shown() const override { return true; }
    void focus_message_field_later() override { ++message_focus; }
    void update_title() override { ++title_updates; }
    void update_tray_tooltip() override {}
    void restore_window() override {
        ++restores;
        hidden = false;
    }
    void navigate_to_jid(const std::string& j) override { navigated.push_back(j); }
    std::string presence_label(const std::string& j, bool) const override {
        auto it = labels.find(j);
        return it == labels.end() ? std::string() : it->second;
    }

    Presenter() { p.set_views(&main, &archived); }
    void apply(std::vector<ChatRow> m, std::vector<ChatRow> a = {}) {
        ChatLists l;
        l.main = std::move(m);
        l.archived = std::move(a);
        for (auto& r : l.main) r.text = compose_row_text(r, ListTexts::load(tr));
        p.apply_chat_lists(std::move(l));
    }
};

std::vector<ChatRow> six() {
    std::vector<ChatRow> v;
    for (int i = 0; i < 6; ++i) v.push_back(row(std::to_string(i) + "@s.whatsapp.net", "Chat " + std::to_string(i), i % 2));
    return v;
}

}  // namespace

TEST(ChatListTests, FocusFollowsTheChatAndFirstFocus) {
    Presenter t;
    t.main.focus = true;
    t.apply(six());
    // no open chat: row 0 focused, focus moved to the list
    EXPECT_EQ(t.main.focused, 0);
    EXPECT_EQ(t.main.focus_moves, 1);
    EXPECT_EQ(t.title_updates, 1);
    // the focused chat moves from row 5 to row 0
    t.main.focused = 5;
    auto v = six();
    std::rotate(v.begin(), v.begin() + 5, v.end());
    t.apply(v);
    EXPECT_EQ(t.main.focused, 0);
    EXPECT_EQ(t.p.shown_main()[0].jid, "5@s.whatsapp.net");
    EXPECT_TRUE(t.main.is_selected(0));
    // while the synchronisation runs and the remembered chat is gone: nothing
    t.syncing = true;
    t.main.focused = -1;
    t.apply(six());
    EXPECT_EQ(t.main.focused, -1);
    t.syncing = false;
    // last opened chat is the target
    t.main.last_open = "3@s.whatsapp.net";
    t.apply(six());
    EXPECT_EQ(t.main.focused, 3);
    // an open chat without list focus: its row selected, the message field takes the focus
    t.main.focus = false;
    t.main.focused = -1;
    t.main.open = "4@s.whatsapp.net";
    t.nothing_focused = true;
    t.apply(six());
    EXPECT_TRUE(t.main.is_selected(4));
    EXPECT_EQ(t.main.focused, -1);
    EXPECT_EQ(t.message_focus, 1);
    // a hidden window keeps its rows
    t.is_shown = false;
    int calls = t.main.set_items_calls;
    t.apply(six());
    EXPECT_EQ(t.main.set_items_calls, calls);
}

TEST(ChatListTests, FilterSearchArchivedAndRowRewrite) {
    Presenter t;
    t.labels["2@g.us"] = "Ana typing";
    auto v = six();
    v.push_back(row("2@g.us", "Group Two", 0));
    t.main.filt = "unread";
    t.apply(v, {row("9@s.whatsapp.net", "Archived", 2)});
    EXPECT_EQ(jids(t.p.shown_main()), (std::vector<std::string>{"1@s.whatsapp.net", "3@s.whatsapp.net", "5@s.whatsapp.net"}));
    EXPECT_EQ(t.main.rows[0], "Chat 1 1 unread-one");
    EXPECT_EQ(t.archived.rows, (std::vector<std::string>{"Archived 2 unread"}));
    EXPECT_TRUE(t.archived.is_selected(0));
    t.main.filt = "groups";
    t.p.add_chats_to_ui();
    EXPECT_EQ(t.main.rows, (std::vector<std::string>{"Group Two Ana typing"}));
    t.main.filt = "individual";
    t.main.search = "  CHAT 4 ";
    t.p.add_chats_to_ui();
    EXPECT_EQ(jids(t.p.shown_main()), (std::vector<std::string>{"4@s.whatsapp.net"}));
    EXPECT_EQ(t.p.chat_names().size(), 7u);

    // in-place rewrite of one row
    t.main.filt = "all";
    t.main.search.clear();
    t.p.add_chats_to_ui();
    t.labels["3@s.whatsapp.net"] = "typing";
    int calls = t.main.set_items_calls;
    EXPECT_TRUE(t.p.refresh_row("3@s.whatsapp.net"));
    EXPECT_EQ(t.main.set_items_calls, calls);
    ASSERT_EQ(t.main.rewrites.size(), 1u);
    EXPECT_EQ(t.main.rewrites[0], (std::pair<std::size_t, std::string>{3, "Chat 3 1 unread-one typing"}));
    EXPECT_FALSE(t.p.refresh_row("9@s.whatsapp.net"));
}

TEST(ChatListTests, OnlyTheChangedRowsReachTheControl) {
    Presenter t;
    t.apply(six());
    EXPECT_EQ(t.main.set_items_calls, 1);
    EXPECT_TRUE(t.main.edit_log.empty());
    using K = RowEdit::Kind;
    struct Case {
        const char* name;
        std::function<void(std::vector<ChatRow>&)> change;
        std::vector<RowEdit> edits;  // empty with `any`: whatever edits make the rows
        bool any = false;
    };
    const Case cases[] = {
        {"nothing changed", [](auto&) {}, {}},
        {"a row's text", [](auto& v) { v[3].unread = 4; }, {{K::Set, 3, "Chat 3 4 unread"}}},
        {"a message moves a chat to the top",
         [](auto& v) {
             v[4].unread = 2;
             std::rotate(v.begin(), v.begin() + 4, v.begin() + 5);
         },
         {{K::Insert, 0, "Chat 4 2 unread"}, {K::Remove, 5, ""}}},
        {"a chat moves down",
         [](auto& v) { std::rotate(v.begin() + 1, v.begin() + 2, v.end()); },
         {{K::Remove, 1, ""}, {K::Insert, 5, "Chat 1 1 unread-one"}}},
        {"a chat leaves", [](auto& v) { v.erase(v.begin() + 2); }, {{K::Remove, 2, ""}}},
        {"two chats trade places", [](auto& v) { std::swap(v[1], v[4]); }, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto v = six();
        t.apply(v);
        t.main.edit_log.clear();
        c.change(v);
        t.apply(v);
        ASSERT_EQ(t.main.edit_log.size(), 1u);
        if (!c.any) {
            EXPECT_EQ(t.main.edit_log[0], c.edits);
        }
        std::vector<std::string> texts;
        for (const auto& r : t.p.shown_main()) texts.push_back(compose_row_text(r, ListTexts::load(tr)));
        EXPECT_EQ(t.main.rows, texts);
    }
    // A row rewritten in place is known to the next edits.
    t.apply(six());
    t.labels["3@s.whatsapp.net"] = "typing";
    EXPECT_TRUE(t.p.refresh_row("3@s.whatsapp.net"));
    t.main.edit_log.clear();
    t.apply(six());
    ASSERT_EQ(t.main.edit_log.size(), 1u);
    EXPECT_TRUE(t.main.edit_log[0].empty());
}

TEST(ChatListTests, NavigateAndPreselect) {
    Presenter t;
    t.allow = false;
    t.apply(six());
    EXPECT_EQ(t.main.focused, -1);
    t.p.preselect_conversations();
    EXPECT_EQ(t.main.focused, 0);
    t.hidden = true;
    t.p.navigate_to_conversation_jid("3@s.whatsapp.net");
    t.p.navigate_to_conversation_jid("4@s.whatsapp.net");
    EXPECT_EQ(t.restores, 1);
    EXPECT_EQ(t.navigated, (std::vector<std::string>{"3@s.whatsapp.net", "4@s.whatsapp.net"}));
}

// While the window is hidden the control keeps its rows: rewrites and the remembered focus
// still use them, until the rows are rebuilt.
TEST(ChatListTests, HiddenWindowKeepsTheRowMappingOfItsControl) {
    Presenter t;
    t.main.focus = true;
    t.apply(six());
    t.main.focused = 2;
    t.is_shown = false;
    t.hidden = true;
    auto v = six();
    std::rotate(v.begin(), v.begin() + 5, v.end());  // chat 5 first
    t.apply(v);
    EXPECT_EQ(t.main.rows[0], "Chat 0");
    EXPECT_EQ(jids(t.p.shown_main())[0], "0@s.whatsapp.net");
    t.labels["5@s.whatsapp.net"] = "typing";
    EXPECT_TRUE(t.p.refresh_row("5@s.whatsapp.net"));
    ASSERT_EQ(t.main.rewrites.size(), 1u);
    EXPECT_EQ(t.main.rewrites[0], (std::pair<std::size_t, std::string>{5, "Chat 5 1 unread-one typing"}));
    EXPECT_EQ(t.main.rows[0], "Chat 0");

    // Shown again: the focus stays on the chat it was on (now row 3).
    t.is_shown = true;
    t.hidden = false;
    t.p.add_chats_to_ui();
    EXPECT_EQ(t.main.focused, 3);
    EXPECT_EQ(t.p.shown_main()[3].jid, "2@s.whatsapp.net");

    // Opening a chat from the tray rebuilds the rows before the chat is looked up.
    t.is_shown = false;
    t.hidden = true;
    t.apply(six());
    int calls = t.main.set_items_calls;
    t.p.navigate_to_conversation_jid("4@s.whatsapp.net");
    EXPECT_EQ(t.main.set_items_calls, calls + 1);
    EXPECT_EQ(t.main.rows[4], "Chat 4");
    EXPECT_EQ(t.navigated, (std::vector<std::string>{"4@s.whatsapp.net"}));
}

// A chat muted for a time still to come, or until unmuted, says so in its row; one whose mute
// ended does not.
TEST(ChatListTests, AMutedChatsRowSaysItIsMuted) {
    Lists l;
    SettingsStore settings{logged_failures()};
    ChatListModel model(l.store, l.identity, l.names, settings, tr);
    const std::int64_t now = std::time(nullptr);
    for (const char* jid : {"1@s.whatsapp.net", "2@s.whatsapp.net", "3@s.whatsapp.net", "4@s.whatsapp.net"})
        l.add(jid, {list_text_msg(jid, std::string("m") + jid[0], now - (jid[0] - '0') * 60)}, 0, {{"name", jid}});
    settings.set_top("muted_chats",
                     {{"1@s.whatsapp.net", now + 3600}, {"2@s.whatsapp.net", -1}, {"3@s.whatsapp.net", now - 5}});
    const ChatLists lists = model.compute_chat_lists();
    ASSERT_EQ(lists.main.size(), 4u);
    std::vector<bool> muted;
    for (const auto& row : lists.main) muted.push_back(row.text.ends_with(", muted"));
    EXPECT_EQ(muted, (std::vector<bool>{true, true, false, false})) << lists.main[0].text;
}

// A result computed before lists already applied is dropped.
TEST(ChatListTests, OlderListResultsAreDropped) {
    Lists l;
    SettingsStore settings{logged_failures()};
    ChatListModel model(l.store, l.identity, l.names, settings, tr);
    l.add("1@s.whatsapp.net", {list_text_msg("1@s.whatsapp.net", "a", k1405)});
    ChatLists before = model.compute_chat_lists();  // the debounced rebuild's result, still on its way
    settings.set_top("pinned_chats", Json::array({"2@s.whatsapp.net"}));
    l.add("2@s.whatsapp.net", {list_text_msg("2@s.whatsapp.net", "b", k1405 - 60)});
    ChatLists after = model.compute_chat_lists();  // the action's own rebuild
    EXPECT_LT(before.seq, after.seq);

    Presenter t;
    t.p.apply_chat_lists(std::move(after));
    t.p.apply_chat_lists(std::move(before));
    EXPECT_EQ(jids(t.p.shown_main()), (std::vector<std::string>{"2@s.whatsapp.net", "1@s.whatsapp.net"}));
    EXPECT_EQ(t.title_updates, 1);
    // Lists without a number are always applied.
    t.apply(six());
    EXPECT_EQ(t.p.shown_main().size(), 6u);
}

// The presenter's entry points refuse to run off the UI thread.
TEST(ChatListTests, PresenterChecksTheUiThread) {
    Presenter t;
    t.apply(six());
    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"apply", [&] { t.apply(six()); }},
        {"redraw", [&] { t.p.add_chats_to_ui(); }},
        {"row", [&] { t.p.refresh_row("3@s.whatsapp.net"); }},
        {"preselect", [&] { t.p.preselect_conversations(); }},
        {"navigate", [&] { t.p.navigate_to_conversation_jid("3@s.whatsapp.net"); }},
    };
    for (const auto& [name, call] : calls) EXPECT_TRUE(test::refused_off_the_ui_thread(call)) << name;
    EXPECT_EQ(t.title_updates, 1);
    EXPECT_EQ(t.main.set_items_calls, 1);
    EXPECT_TRUE(t.main.rewrites.empty());
    EXPECT_TRUE(t.navigated.empty());
}
