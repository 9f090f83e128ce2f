/*
 * Checks the note shown in a chat's header: last-seen texts, the phone label, a group's size and a
 * person's presence. The functions under test get their texts from a fixed table and their data
 * from a fake source, which logs the requests so that the tests can compare both the note and the
 * order of the calls behind it. The current time is passed in and the zone is set by the test, so
 * the expected hours hold on any machine.
 */
#include "present/header_note.hpp"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "local_time.hpp"

using namespace lumorel;
using lumorel::test::local_time;
using lumorel::test::ScopedZone;

namespace {

const std::map<std::string, std::string> kNoteTexts = {
    {"last_seen_today", "seen today {time}"},   {"last_seen_yesterday", "seen yesterday {time}"},
    {"last_seen_date", "seen {date} {time}"},   {"date_fmt", "%d/%m/%Y"},
    {"online_status", "Online"},                {"group_size", "{count} participants"},
    {"phone_label", "Phone"}};

std::string note_tr(const std::string& key) {
    auto it = kNoteTexts.find(key);
    // A text missing from the table shows up as its key in the compared note instead of as an
    // empty one.
    return it == kNoteTexts.end() ? key : it->second;
}

const std::string kNoteAna = "5511911111111@s.whatsapp.net";
const std::string kAnaLid = "98765@lid";
const std::string kNoteGroup = "1203@g.us";

// The server and the shared maps as the refinement sees them.
struct FakeNoteSource : HeaderNoteSource {
    // The three requests write here in the order they are made; the lookups mapped_phone and
    // presence leave no entry.
    std::vector<std::string> calls;
    Json group;
    bool group_fails = false;
    std::map<std::string, std::string> lid_to_phone;
    std::map<std::string, std::string> profile_teaches;  // alias -> phone the profile reply maps it to
    std::map<std::string, PresenceEntry> presences;

    void subscribe_presence(const std::string& jid) override { calls.push_back("subscribe " + jid); }
    Json group_info(const std::string& jid) override {
        // Logged before the throw, so a failed request still appears in the expected calls.
        calls.push_back("group " + jid);
        if (group_fails) throw std::runtime_error("down");
        return group;
    }
    void contact_profile(const std::string& jid) override {
        calls.push_back("profile " + jid);
        // The mapping exists only once the profile has been asked for: mapped_phone gives nothing
        // before this call and the phone after it.
        if (auto it = profile_teaches.find(jid); it != profile_teaches.end()) lid_to_phone[jid] = it->second;
    }
    std::optional<std::string> mapped_phone(const std::string& lid) const override {
        auto it = lid_to_phone.find(lid);
        return it == lid_to_phone.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    std::optional<PresenceEntry> presence(const std::string& person) const override {
        auto it = presences.find(person);
        return it == presences.end() ? std::nullopt : std::optional<PresenceEntry>(it->second);
    }
};

}  // namespace

TEST(HeaderNoteTests, LastSeenTextTodayYesterdayOlderAndNone) {
    // Set before any time is built, because the cases' local times and the texts made from them
    // must use the same zone.
    ScopedZone zone("America/Sao_Paulo");
    const std::time_t now = local_time(2024, 3, 15, 18, 0);
    const std::time_t five_past_nine = local_time(2024, 3, 15, 9, 5);
    // A time may be a number or its decimal text; zero, null, an empty text, a word or an array
    // gives no note. "Yesterday" goes by the calendar and not by 24 hours: 23:59 on the 14th is 18
    // hours and 1 minute before now, yet it is not "today".
    const struct {
        Json ts;
        std::time_t now;
        std::string expected;
    } cases[] = {
        {five_past_nine, now, "seen today 09:05"},
        {std::to_string(five_past_nine), now, "seen today 09:05"},
        {local_time(2024, 3, 14, 23, 59), now, "seen yesterday 23:59"},
        {local_time(2024, 3, 10, 7, 30), now, "seen 10/03/2024 07:30"},
        // the day before a new year's first day
        {local_time(2023, 12, 31, 22, 0), local_time(2024, 1, 1, 8, 0), "seen yesterday 22:00"},
        {local_time(2023, 12, 30, 22, 0), local_time(2024, 1, 1, 8, 0), "seen 30/12/2023 22:00"},
        {0, now, ""},
        {"", now, ""},
        {"0", now, ""},
        {Json(), now, ""},
        {"soon", now, ""},
        {Json::array({1}), now, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(fmt_last_seen(c.ts, note_tr, c.now), c.expected) << c.ts.dump();
}

TEST(HeaderNoteTests, PhoneLabelOnlyBeforeAPersonsPhoneLikeNote) {
    EXPECT_EQ(shown_header_note(kNoteAna, "+55 11 91111-1111", note_tr), "Phone: +55 11 91111-1111");
    EXPECT_EQ(shown_header_note(kNoteAna, "Ana", note_tr), "Ana");
    EXPECT_EQ(shown_header_note(kNoteAna, "Online", note_tr), "Online");
    // The same phone-like note stays bare here because the chat is a group.
    EXPECT_EQ(shown_header_note(kNoteGroup, "+55 11 91111-1111", note_tr), "+55 11 91111-1111");
}

TEST(HeaderNoteTests, GroupNoteTellsItsSize) {
    // A size above zero wins over the list, so 30 with two participants listed shows 30. A size of
    // 0 or none falls back to the length of the list.
    const struct {
        Json info;
        bool fails;
        std::string expected;
    } cases[] = {
        // no size: the participants are counted
        {Json{{"participants", Json::array({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})}}, false, "Família, 12 participants"},
        {Json{{"size", 0}, {"participants", Json::array({1, 2})}}, false, "Família, 2 participants"},
        {Json{{"size", 30}, {"participants", Json::array({1, 2})}}, false, "Família, 30 participants"},
        // the information failed to load: a size of 0
        {Json::object(), false, "Família, 0 participants"},
        // an error leaves the name
        {Json::object(), true, "Família"},
    };
    for (const auto& c : cases) {
        FakeNoteSource source;
        source.group = c.info;
        source.group_fails = c.fails;
        EXPECT_EQ(refine_header_note(kNoteGroup, "Família", source, note_tr), c.expected) << c.info.dump();
        // The presence subscription comes first and is expected even when the group request
        // throws.
        EXPECT_EQ(source.calls, (std::vector<std::string>{"subscribe " + kNoteGroup, "group " + kNoteGroup}));
    }
}

TEST(HeaderNoteTests, PersonNoteFromThePresenceUnderThePhone) {
    ScopedZone zone("UTC");
    const std::time_t now = local_time(2024, 3, 15, 18, 0);
    const std::time_t seen = local_time(2024, 3, 15, 9, 5);
    // An alias without a mapping: its profile is asked for first, which maps it.
    FakeNoteSource source;
    source.profile_teaches[kAnaLid] = kNoteAna;
    // Stored under the phone and not under the alias, so "Online" can be reached only through the
    // mapping the profile reply adds. Composing counts as being online.
    source.presences[kNoteAna] = {"composing", Json()};
    EXPECT_EQ(refine_header_note(kAnaLid, "Ana", source, note_tr, now), "Online");
    EXPECT_EQ(source.calls, (std::vector<std::string>{"subscribe " + kAnaLid, "profile " + kAnaLid}));
    // Mapped already: no profile asked for.
    source.calls.clear();
    source.presences[kNoteAna] = {"unavailable", static_cast<std::int64_t>(seen)};
    EXPECT_EQ(refine_header_note(kAnaLid, "Ana", source, note_tr, now), "seen today 09:05");
    EXPECT_EQ(source.calls, std::vector<std::string>{"subscribe " + kAnaLid});
    // An alias the profile does not map: its own presence entry.
    FakeNoteSource unmapped;
    unmapped.presences[kAnaLid] = {"available", Json()};
    EXPECT_EQ(refine_header_note(kAnaLid, "Ana", unmapped, note_tr, now), "Online");
    EXPECT_EQ(unmapped.calls.back(), "profile " + kAnaLid);

    // Each entry goes through both functions: at_open is the result of refine_header_note, live
    // that of live_presence_note. They part only on "paused" with a time. Without a usable time,
    // "unavailable" leaves the name.
    const struct {
        std::optional<PresenceEntry> entry;
        std::string at_open, live;
    } cases[] = {
        {PresenceEntry{"available", Json()}, "Online", "Online"},
        {PresenceEntry{"recording", Json()}, "Online", "Online"},
        {PresenceEntry{"unavailable", static_cast<std::int64_t>(seen)}, "seen today 09:05", "seen today 09:05"},
        // another state with a time: last seen at opening, the name in the live refresh
        {PresenceEntry{"paused", static_cast<std::int64_t>(seen)}, "seen today 09:05", "Ana"},
        {PresenceEntry{"unavailable", 0}, "Ana", "Ana"},
        {PresenceEntry{"unavailable", Json()}, "Ana", "Ana"},
        {std::nullopt, "Ana", "Ana"},
    };
    for (const auto& c : cases) {
        FakeNoteSource person;
        // A case without an entry leaves the map empty, so the source answers nullopt, the same
        // value the live function is handed.
        if (c.entry) person.presences[kNoteAna] = *c.entry;
        // the server's form of the chat is brought to the stored one
        EXPECT_EQ(refine_header_note("5511911111111@c.us", "Ana", person, note_tr, now), c.at_open)
            << (c.entry ? c.entry->last_known_presence : "none");
        EXPECT_EQ(live_presence_note("Ana", c.entry, note_tr, now), c.live)
            << (c.entry ? c.entry->last_known_presence : "none");
    }
}
