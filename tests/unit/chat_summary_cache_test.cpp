// Kept page summaries: every change of a chat shows in the next computation, and the
// lists are the ones computed without them.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "chat/live_events.hpp"
#include "core/app_paths.hpp"
#include "core/settings.hpp"
#include "live_fakes.hpp"
#include "local_time.hpp"
#include "present/chat_list_model.hpp"
#include "store/store_json_reader.hpp"
#include "store/store_json_writer.hpp"
#include "store_fixture.hpp"

using namespace lumorel;
using lumorel::test::chat_with;
using lumorel::test::StoreDir;

namespace {

// Ana is the only one of the two people with a saved contact in the fixture, so her rows start
// with a name.
const std::string kSummaryAna = "5511911111111@s.whatsapp.net";
// Bia starts without a contact, so her rows fall back to the formatted number until a case
// supplies a name. She is also the sender in the group, which lets one name change be checked in
// two different chats.
const std::string kSummaryBia = "5511922222222@s.whatsapp.net";
const std::string kSummaryGroup = "120363000000000001@g.us";
// In UTC this is 14/11/2023 22:13:20. Offsets below 40 seconds therefore print as 22:13, and kBase
// + 40 is exactly 22:14:00, so a moved time is visible in a row only from there on.
constexpr std::int64_t kBase = 1'700'000'000;

// The push name is derived from the message id, so a row such as "Team Push g1: all" would show
// that the sender's name came from the message itself and not from a contact. The participant key
// is left out entirely when empty, as in one-to-one chats.
Json summary_text_msg(const std::string& chat, const std::string& id, std::int64_t ts, const std::string& text,
                      bool from_me = false, const std::string& participant = "") {
    Json key = {{"remoteJid", chat}, {"fromMe", from_me}, {"id", id}};
    if (!participant.empty()) key["participant"] = participant;
    return Json{{"key", key},
                {"pushName", "Push " + id},
                {"messageType", "conversation"},
                {"message", {{"conversation", text}}},
                {"messageTimestamp", ts}};
}

// Member order matters: the store opens in the directory, and identity and names are built on the
// store, so each must be declared after what it refers to. Destruction runs in reverse, and the
// directory outlives the store.
struct Cached {
    StoreDir dir;
    ChatStore store{no_store_owner(), dir.path};
    ChatIdentity identity{store, nullptr, nullptr};
    NameResolver names{store, identity};
    ChatListSettings settings;
    ChatSummaryCache cache;

    Cached() {
        // One hour after the base is 23:13:20 on the same day, so rows show only the time. A case
        // that adds 86400 seconds crosses into the next day and gets the date as well.
        settings.now = kBase + 3600;
        // The last messages lie at +10 for Ana, +7 for the group and +5 for Bia, which puts Ana
        // first in the list.
        store.put_chat(kSummaryAna,
                        chat_with(kSummaryAna, {summary_text_msg(kSummaryAna, "a1", kBase, "hello"),
                                                summary_text_msg(kSummaryAna, "a2", kBase + 10, "later")}));
        store.put_chat(kSummaryBia,
                        chat_with(kSummaryBia, {summary_text_msg(kSummaryBia, "b1", kBase + 5, "oi", true)}));
        store.put_chat(
            kSummaryGroup,
            chat_with(kSummaryGroup, {summary_text_msg(kSummaryGroup, "g1", kBase + 7, "all", false, kSummaryBia)}));
        store.chats().find(kSummaryGroup)->get()->fields["name"] = "Team";
        store.contacts.set(kSummaryAna, make_record({{"name", "Ana"}}));
    }
    // Passing null computes the lists without kept summaries; that result is the reference the
    // cached one is compared with.
    ChatListContext ctx(ChatSummaryCache* c) {
        // Every key but the date format translates to itself, so expected rows contain keys such
        // as conv_preview_you and do not depend on any language file.
        Translate tr = [](const std::string& k) { return k == "datetime_fmt" ? std::string("%d/%m/%Y %H:%M") : k; };
        return ChatListContext{store, identity, names, ListTexts::load(tr), c};
    }
    // Takes the store lock itself, so the tests let their own lock scope end before calling it.
    ChatLists compute(ChatSummaryCache* c) {
        auto lk = store.lock();
        return compute_chat_lists(store.chats(), settings, ctx(c));
    }
    // The chat must be in the store, since the lookup result is dereferenced directly.
    ChatPtr chat(const std::string& j) { return *store.chats().find(j); }
    RecordPtr rec(const std::string& j, std::size_t i) { return chat(j)->records()[i]; }
};

// Main rows come first, then archived ones, in list order. Comparing two of these vectors
// therefore checks the sorting as well as the wording.
std::vector<std::string> texts(const ChatLists& l) {
    std::vector<std::string> out;
    for (const auto* list : {&l.main, &l.archived})
        for (const auto& r : *list) out.push_back(r.jid + " | " + r.text);
    return out;
}

std::string row_of(const ChatLists& l, const std::string& j) {
    for (const auto& r : l.main)
        if (r.jid == j) return r.text;
    return "<none>";
}

}  // namespace

TEST(ChatSummaryCacheTests, EveryChangeShowsInTheNextComputation) {
    struct Case {
        const char* what;
        std::function<void(Cached&)> change;
        // The chat whose row is checked, not always the one changed: a contact added for Bia must
        // also alter the group's row.
        std::string chat;
        std::string expected_row;  // the chat's row afterwards
    };
    // Cases cover both what lies in a page (records appended, replaced, edited in place) and what
    // lies outside it: contacts, presence names, chat fields, own number and the current day. The
    // outside ones leave the page untouched, so a summary judged by its page alone would go stale.
    const std::vector<Case> cases = {
        {"new message", [](Cached& c) { c.store.edit(kSummaryAna).append(make_record(summary_text_msg(kSummaryAna, "a3", kBase + 20, "newest"))); },
         kSummaryAna, "Ana newest 22:13"},
        {"edited last message (as the editor does)",
         [](Cached& c) {
             ChatEdit chat = c.store.edit(kSummaryAna);
             // Index 1 is a2, the newest record. The record count and its time stay the same, so
             // only the content tells the old preview from the new one.
             Json& r = chat.change(1);
             r["message"] = {{"conversation", "edited"}};
             r["messageType"] = "conversation";
         },
         kSummaryAna, "Ana edited 22:13"},
        {"revoke arrives", [](Cached& c) {
             c.store.edit(kSummaryAna).append(make_record(Json{{"key", {{"remoteJid", kSummaryAna}, {"fromMe", false}, {"id", "a4"}}},
                                                                            {"messageType", "protocolMessage"},
                                                                            {"message", {{"protocolMessage", {{"type", 3}}}}},
                                                                            {"messageTimestamp", kBase + 30}}));
         },
         kSummaryAna, "Ana 🚫 Mensagem apagada 22:13"},
        {"type changed in place to one not shown (page touched)",
         [](Cached& c) {
             ChatEdit chat = c.store.edit(kSummaryBia);
             chat.change(0)["messageType"] = "senderKeyDistributionMessage";
             // Unlike the text edit above, this change decides whether a record is shown at all,
             // so the page is touched too. Bia's only message drops out and her row is left with
             // the name alone.
             chat.touch_keys();
         },
         kSummaryBia, "+55 11 92222-2222"},
        {"cleared chat", [](Cached& c) { c.store.edit(kSummaryAna).set_records({}); }, kSummaryAna, "<none>"},
        {"cleared chat still listed (unread)",
         [](Cached& c) {
             ChatEdit chat = c.store.edit(kSummaryAna);
             chat.set_records({});
             // An unread count keeps the emptied chat in the list, with no preview or time. A
             // count of 1 also exercises the singular text; another case uses 3 for the plural.
             chat.fields()["unreadCount"] = 1;
         },
         kSummaryAna, "Ana 1 unread_message"},
        {"page replaced by a synchronisation",
         [](Cached& c) {
             auto page = std::make_shared<MessagePage>();
             // The synced message is at +2, older than the replaced page's last one at +10, so the
             // row must follow the new page even though its time goes backwards.
             page->records().push_back(make_record(summary_text_msg(kSummaryAna, "s1", kBase + 2, "synced")));
             auto synced = std::make_shared<ChatRecord>(*c.chat(kSummaryAna));
             synced->messages = page;
             c.store.put_chat(kSummaryAna, synced);
         },
         kSummaryAna, "Ana synced 22:13"},
        {"middle record replaced, same count",
         [](Cached& c) { c.store.edit(kSummaryAna).replace(0, make_record(summary_text_msg(kSummaryAna, "a0", kBase + 40, "swapped"))); },
         kSummaryAna, "Ana swapped 22:14"},
        {"time changed in place (page touched)",
         [](Cached& c) {
             ChatEdit chat = c.store.edit(kSummaryAna);
             // Moves a1 from +0 to +50, past a2 at +10. The row then shows "hello" at 22:14,
             // because the last message is chosen by time and not by its position in the page.
             chat.change(0)["messageTimestamp"] = kBase + 50;
             chat.touch_keys();
         },
         kSummaryAna, "Ana hello 22:14"},
        {"contact name changed in place", [](Cached& c) { (*c.store.contacts.find(kSummaryAna)->get())["name"] = "Ana Maria"; }, kSummaryAna,
         "Ana Maria later 22:13"},
        {"contact added", [](Cached& c) { c.store.contacts.set(kSummaryBia, make_record({{"name", "Bia"}})); }, kSummaryBia, "Bia conv_preview_you oi 22:13"},
        {"group sender's contact added", [](Cached& c) { c.store.contacts.set(kSummaryBia, make_record({{"name", "Bia"}})); }, kSummaryGroup,
         "Team Bia: all 22:13"},
        {"chat name changed", [](Cached& c) { c.store.edit(kSummaryGroup).fields()["name"] = "Crew"; }, kSummaryGroup, "Crew Push g1: all 22:13"},
        {"day changed", [](Cached& c) { c.settings.now += 86400; }, kSummaryAna, "Ana later 14/11/2023 22:13"},
        {"unread count changed", [](Cached& c) { c.store.edit(kSummaryAna).fields()["unreadCount"] = 3; }, kSummaryAna,
         "Ana 3 unread_messages later 22:13"},
        {"push name of the chat changed", [](Cached& c) { c.store.edit(kSummaryBia).fields()["pushName"] = "Bia Lima"; }, kSummaryBia,
         "Bia Lima conv_preview_you oi 22:13"},
        {"name learned from presence", [](Cached& c) { c.store.presence_pushname_map[kSummaryBia] = "Bia P"; }, kSummaryBia,
         "Bia P conv_preview_you oi 22:13"},
        {"group sender's name learned", [](Cached& c) { c.store.presence_pushname_map[kSummaryBia] = "Bia P"; }, kSummaryGroup,
         "Team Bia P: all 22:13"},
        {"own number learned", [](Cached& c) { c.identity.set_my_jid(kSummaryBia); }, kSummaryBia,
         "self_chat_name conv_preview_you oi 22:13"},
        {"own message failed", [](Cached& c) { c.store.edit(kSummaryBia).change(0)["_send_failed"] = true; }, kSummaryBia,
         "+55 11 92222-2222 conv_preview_you oi 22:13, status_failed"},
        {"sender of the group's message changed",
         [](Cached& c) { c.store.edit(kSummaryGroup).change(0)["key"]["participant"] = kSummaryAna; }, kSummaryGroup, "Team Ana: all 22:13"},
    };
    // Expected times are written for UTC and would shift with the machine's zone.
    lumorel::test::ScopedZone zone("UTC");
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        // A new fixture for each case keeps one change from leaking into the next.
        Cached c;
        // Fills the cache before the change; without this there would be no old summary that could
        // wrongly survive.
        c.compute(&c.cache);
        c.compute(&c.cache);  // kept summaries used
        {
            auto lk = c.store.lock();
            tc.change(c);
        }
        ChatLists kept = c.compute(&c.cache);
        ChatLists fresh = c.compute(nullptr);
        // Covers the rows of all chats, while the next check pins the exact text, since both
        // computations could be wrong in the same way.
        EXPECT_EQ(texts(kept), texts(fresh));
        EXPECT_EQ(row_of(kept, tc.chat), tc.expected_row);
    }
}

TEST(ChatSummaryCacheTests, DropsPagesOfChatsNoLongerListedAndKeepsResults) {
    Cached c;
    ChatLists first = c.compute(&c.cache);
    // One entry for each page: three chats with a page of their own.
    EXPECT_EQ(c.cache.size(), 3u);
    EXPECT_EQ(texts(c.compute(&c.cache)), texts(first));
    {
        auto lk = c.store.lock();
        c.store.remove_chat(kSummaryBia);
    }
    c.compute(&c.cache);
    EXPECT_EQ(c.cache.size(), 2u);
    // A chat that shares its page with another (a shallow copy) reads the same summary.
    {
        auto lk = c.store.lock();
        c.store.put_chat(kSummaryBia, shallow_copy(*c.chat(kSummaryAna)));
        // The copy comes from Ana's chat, so its own id is set to match the key it is stored
        // under.
        c.chat(kSummaryBia)->fields["remoteJid"] = kSummaryBia;
    }
    EXPECT_EQ(texts(c.compute(&c.cache)), texts(c.compute(nullptr)));
    // Three chats are listed again but only two pages exist, as Ana and Bia share one.
    EXPECT_EQ(c.cache.size(), 2u);
    c.cache.clear();
    EXPECT_EQ(c.cache.size(), 0u);
    EXPECT_EQ(texts(c.compute(&c.cache)), texts(c.compute(nullptr)));
}

TEST(ChatSummaryCacheTests, EchoOfAnOwnMessageMovesItsChat) {
    StoreDir dir;
    // Set before the settings store is created, so that it looks for its file in the empty test
    // directory.
    set_install_dir_override(dir.path);
    Cached c;
    auto settings = std::make_unique<SettingsStore>(logged_failures(), std::chrono::milliseconds(50));
    static_cast<void>(settings->load_settings());  // no file: the settings stay empty
    OwnSentIds own;
    test::LiveFake parties;
    LiveEvents live(c.store, c.identity, *settings, own, parties.parties());
    // A pending own message of Bia's chat, older than Ana's last one.
    Json pending = summary_text_msg(kSummaryBia, "local-1", kBase + 1, "sent text", true);
    pending["_local_pending"] = true;
    {
        auto lk = c.store.lock();
        c.chat(kSummaryBia)->ensure_page().records().push_back(make_record(pending));
    }
    // Besides checking the starting order, this call fills the cache, so the echo has to get past
    // a summary already kept for Bia's page.
    ASSERT_EQ(c.compute(&c.cache).main.front().jid, kSummaryAna);
    // The server's copy carries the server's later time.
    Json echo = summary_text_msg(kSummaryBia, "SERVER1", kBase + 100, "sent text", true);
    // At +100 the echo is later than Ana's last message at +10, which must bring Bia's chat to the
    // front.
    live.on_new_message(echo);
    ChatLists kept = c.compute(&c.cache);
    EXPECT_EQ(kept.main.front().jid, kSummaryBia);
    EXPECT_EQ(texts(kept), texts(c.compute(nullptr)));
    // Destroyed while the override still stands, so any path it needs on the way out still
    // resolves to the test directory.
    settings.reset();
    set_install_dir_override({});
}

TEST(ChatSummaryCacheTests, WritersOnOtherThreadsUnderTheStoreLock) {
    Cached c;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop; ++i) {
            const std::string& j = i % 2 ? kSummaryAna : kSummaryGroup;
            ChatEdit chat = c.store.edit(j);
            // 49, 99 and so on are odd, so only Ana's page is emptied, and the append below
            // refills it within the same edit. The page thus shrinks and regrows while the group's
            // only grows.
            if (i % 50 == 49) chat.set_records({});
            chat.append(make_record(summary_text_msg(j, "w" + std::to_string(i), kBase + 100 + i, "w" + std::to_string(i))));
        }
    });
    for (int i = 0; i < 300; ++i) {
        // One lock spans both computations. If it were released between them, the writer could add
        // a message and the two lists would rightly differ; this is why compute, which locks for
        // each call, is not used here.
        auto lk = c.store.lock();
        ChatLists kept = compute_chat_lists(c.store.chats(), c.settings, c.ctx(&c.cache));
        ChatLists fresh = compute_chat_lists(c.store.chats(), c.settings, c.ctx(nullptr));
        ASSERT_EQ(texts(kept), texts(fresh));
    }
    stop = true;
    // The writer uses the fixture and the flag by reference, so it must end before they go out of
    // scope.
    writer.join();
}

// Chats read from the store file keep their pages as text: the lists read the same from them,
// kept or not, without reading any page for good, and a page read and changed later shows.
TEST(ChatSummaryCacheTests, PagesHeldAsTextListAsTheirRecordsDoWithoutBeingRead) {
    Cached c;
    // A reaction previews the text it reacted to, looked up in the page.
    c.chat(kSummaryBia)->ensure_page().records().push_back(make_record(
        Json{{"key", {{"remoteJid", kSummaryBia}, {"fromMe", false}, {"id", "r1"}}},
             {"messageType", "reactionMessage"},
             {"message", {{"reactionMessage", {{"key", {{"id", "b1"}}}, {"text", "\xF0\x9F\x91\x8D"}}}}},
             {"messageTimestamp", kBase + 8}}));
    // The reference rows, taken while the pages are still held as records.
    const std::vector<std::string> read = texts(c.compute(nullptr));
    // Makes sure the reaction's row really quotes "oi" from message b1, so the comparisons below
    // include a lookup of another record in the page.
    ASSERT_NE(row_of(c.compute(nullptr), kSummaryBia).find("oi"), std::string::npos) << row_of(c.compute(nullptr), kSummaryBia);
    StoreContent loaded = parse_store(serialize_store(c.store.chats(), c.store.contacts));
    // Only the chats are replaced; contacts stay as they were, so names resolve as before.
    c.store.set_chats(std::move(loaded.chats));
    // Precondition for the rest: if a page were already decoded, equal rows would prove nothing
    // about reading from text.
    for (const auto& [jid, chat] : c.store.chats()) ASSERT_TRUE(chat->messages->encoded()) << jid;
    EXPECT_EQ(texts(c.compute(nullptr)), read);
    // The first cached pass builds summaries from the text, the second one reuses them.
    EXPECT_EQ(texts(c.compute(&c.cache)), read);
    EXPECT_EQ(texts(c.compute(&c.cache)), read);
    for (const auto& [jid, chat] : c.store.chats()) EXPECT_TRUE(chat->messages->encoded()) << jid;
    // A summary was kept while this page was still text; the edit must make it give way to the new
    // message.
    c.store.edit(kSummaryAna).append(make_record(summary_text_msg(kSummaryAna, "a3", kBase + 20, "newest")));
    EXPECT_EQ(row_of(c.compute(&c.cache), kSummaryAna), "Ana newest 22:13");
    EXPECT_EQ(texts(c.compute(&c.cache)), texts(c.compute(nullptr)));
}
