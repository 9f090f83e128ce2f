/*
 * Checks the texts and rows built for a conversation's details: lines about a person or group,
 * creation times, participants, admin rights, media counts and new contact fields. Server replies
 * are written as JSON literals and passed in along with small callbacks for phone lookup, names,
 * last-seen text and held files, so no server or cache is needed. A recurring rule is that an
 * "@lid" id is an alias: its digits are not a phone number until phone_of maps it. Tests that
 * format a time pin the zone first, because the output is local time.
 */
#include "present/conversation_data_model.hpp"

#include <gtest/gtest.h>

#include <map>

#include "present/message_rows.hpp"
#include "local_time.hpp"

namespace lumorel {
namespace {

// Unlisted keys come back unchanged, so an expected line such as "about_label: Na praia" shows
// which text was asked for. The three listed keys carry the placeholders and date pattern that the
// tested code has to fill in.
struct DataModelTexts final : Texts {
    std::string t(std::string_view key) const override {
        if (key == "created_at") return "created {date}";
        if (key == "group_size") return "{count} members";
        if (key == "datetime_fmt") return "%d/%m/%Y %H:%M";
        return std::string(key);
    }
};

// One alias is mapped; others used below, such as 4455@lid, are deliberately absent and stand for
// aliases without a known phone.
const std::map<std::string, std::string> kAliases = {{"77@lid", "5511911112222@s.whatsapp.net"}};

std::optional<std::string> phone_of(const std::string& lid) {
    auto it = kAliases.find(lid);
    if (it == kAliases.end()) return std::nullopt;
    return it->second;
}

TEST(ConversationDataModel, PersonLinesLeaveOutWhatIsEmptyAndAnAliasNumber) {
    DataModelTexts texts;
    struct Case {
        Json reply;
        std::string jid, presence;
        std::vector<std::string> lines;
    };
    // The first row has everything: the about text loses its outer blanks, the number is formatted
    // from the digits of the jid, and the presence text is added last. The later rows remove one
    // source at a time, and the matching line disappears or falls back to the display name "Ana".
    const Case cases[] = {
        {{{"response", {{"name", "Ana Lima"}, {"status", "  Na praia  "}}}},
         "5511988887777@s.whatsapp.net",
         "online_status",
         {"conversations: Ana Lima", "phone_label: +55 11 98888-7777", "about_label: Na praia", "online_status"}},
        // No profile: the display name; about of blanks only: no line.
        {Json::object(), "5511988887777@c.us", "", {"conversations: Ana", "phone_label: +55 11 98888-7777"}},
        {{{"response", {{"status", "   "}}}}, "5511988887777@c.us", "", {"conversations: Ana", "phone_label: +55 11 98888-7777"}},
        // A server that found nobody: its own members are no profile.
        {{{"status", "success"}, {"response", nullptr}}, "5511988887777@c.us", "", {"conversations: Ana", "phone_label: +55 11 98888-7777"}},
        // A reply without `response` is the profile itself.
        {{{"name", "Bia"}}, "5511988887777@c.us", "", {"conversations: Bia", "phone_label: +55 11 98888-7777"}},
        // An alias the server could not map has no number line.
        {Json::object(), "99887766@lid", "", {"conversations: Ana"}},
    };
    for (const Case& c : cases) EXPECT_EQ(person_lines(c.reply, "Ana", c.jid, c.presence, texts), c.lines) << c.jid;
}

TEST(ConversationDataModel, PresenceLineIsOnlineOrTheLastSeenWhileUnavailable) {
    DataModelTexts texts;
    // Converting a null Json to int throws, so the unavailable case with a null time also shows
    // that this callback is not called without a time.
    auto seen = [](const Json& ts) { return "seen " + std::to_string(ts.get<int>()); };
    EXPECT_EQ(presence_line("composing", nullptr, texts, seen), "online_status");
    EXPECT_EQ(presence_line("available", 5, texts, seen), "online_status");
    EXPECT_EQ(presence_line("unavailable", 5, texts, seen), "seen 5");
    // Without a last-seen time there is nothing to show, and the result is empty rather than a
    // bare label.
    EXPECT_EQ(presence_line("unavailable", nullptr, texts, seen), "");
    EXPECT_EQ(presence_line("paused", 5, texts, seen), "");
    EXPECT_EQ(presence_line("", nullptr, texts, seen), "");
}

TEST(ConversationDataModel, GroupOverviewReadsTheServersGroupInfo) {
    // The expected "14/11/2023 22:13" is the UTC reading of createdAt; in another zone the same
    // instant would print differently.
    test::ScopedZone zone("UTC");
    DataModelTexts texts;
    // group-info as the server answers it.
    const Json full = {{"id", "120363000000000077@g.us"},
                       {"name", "Família"},
                       {"description", "Fotos"},
                       {"subject", "Família"},
                       {"subjectUpdatedAt", nullptr},
                       {"createdAt", "2023-11-14T22:13:20.000Z"},
                       {"lastActivityAt", "2024-01-02T03:04:05.000Z"},
                       {"participants", {{{"id", "5511988887777@c.us"}, {"isAdmin", true}},
                                         {{"id", "77@lid"}, {"isAdmin", false}}}}};
    // The count comes from the length of the participants array, here two entries.
    EXPECT_EQ(group_overview_lines(full, "G", texts),
              (std::vector<std::string>{"conversations: Família", "about_label: Fotos", "created 14/11/2023 22:13",
                                        "2 members"}));
    // No description (null), no creation time (null), no subject: the name; nobody listed.
    const Json bare = {{"name", "Amigos"}, {"description", nullptr}, {"subject", ""}, {"createdAt", nullptr},
                       {"participants", Json::array()}};
    // Null and empty fields yield no line at all, but the member count stays, as zero.
    EXPECT_EQ(group_overview_lines(bare, "G", texts), (std::vector<std::string>{"conversations: Amigos", "0 members"}));
    // With neither name nor subject in the reply, the title falls back to the name passed by the
    // caller, "G".
    EXPECT_EQ(group_overview_lines(Json::object(), "G", texts),
              (std::vector<std::string>{"conversations: G", "0 members"}));
    // Fields the server never sends are not read.
    const Json old = {{"subject", "F"}, {"desc", "Fotos"}, {"creation", 1700000000}, {"size", 12}};
    // The subject serves as title because there is no name. The size of 12 is ignored, so the
    // count is 0, and neither desc nor creation produces a line.
    EXPECT_EQ(group_overview_lines(old, "G", texts), (std::vector<std::string>{"conversations: F", "0 members"}));
}

TEST(ConversationDataModel, CreationTimesAreIsoTextInTheLocalZone) {
    test::ScopedZone zone("America/Sao_Paulo");  // UTC-3, no summer time since 2019
    // Valid rows are converted to UTC and then shown three hours earlier. For 03:04:05+01:00 the
    // UTC time is 02:04:05, which is 23:04 on the previous day; for -0300 it is 06:04:05, shown as
    // 03:04. A date alone means midnight UTC, hence 21:00 the day before. Impossible dates,
    // trailing text and plain numbers give an empty string.
    const struct {
        Json value;
        std::string shown;
    } cases[] = {
        {"2024-01-02T03:04:05.000Z", "02/01/2024 00:04"},
        {"2024-01-02T03:04:05Z", "02/01/2024 00:04"},
        {"2024-01-02T03:04Z", "02/01/2024 00:04"},
        {"2024-01-02T03:04:05.123456789Z", "02/01/2024 00:04"},
        {"2024-01-02T03:04:05+01:00", "01/01/2024 23:04"},
        {"2024-01-02T03:04:05-0300", "02/01/2024 03:04"},
        {"2024-01-02 03:04:05", "02/01/2024 00:04"},  // no zone: universal time
        {"2024-01-02", "01/01/2024 21:00"},
        {"2024-02-29T12:00:00Z", "29/02/2024 09:00"},
        {" 2024-01-02T03:04:05.000Z ", "02/01/2024 00:04"},
        // No date.
        {nullptr, ""},
        {"", ""},
        {"soon", ""},
        {"2023-02-29T00:00:00Z", ""},
        {"2024-04-31T00:00:00Z", ""},
        {"2024-13-01T00:00:00Z", ""},
        {"2024-01-02T25:00:00Z", ""},
        {"2024-01-02T03:04:05.Z", ""},
        {"2024-01-02T03:04:05Zjunk", ""},
        {1700000000, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(format_creation_time(c.value, "%d/%m/%Y %H:%M"), c.shown) << c.value.dump();
    EXPECT_EQ(parse_iso_time("1970-01-01T00:00:00.000Z"), 0);
    // This is the same instant as createdAt in the group test, so the parser and the formatted
    // line can be checked against each other.
    EXPECT_EQ(parse_iso_time("2023-11-14T22:13:20.000Z"), 1700000000);
    EXPECT_FALSE(parse_iso_time("14/11/2023"));
}

TEST(ConversationDataModel, ParticipantRowsUseMappedPhonesAndNamesThatAreNotNumbers) {
    // The entries cover a plain phone id, a mapped alias, an unmapped alias without isAdmin, a
    // value that is no object, and an id given as an object whose _serialized member holds the
    // text.
    const Json group = {{"participants",
                         {{{"id", "5511988887777@c.us"}, {"isAdmin", true}},
                          {{"id", "77@lid"}, {"isAdmin", false}},
                          {{"id", "4455@lid"}},
                          "not an object",
                          {{"id", {{"server", "c.us"}, {"_serialized", "5511933334444@c.us"}}}}}}};
    const std::map<std::string, std::string> names = {{"5511988887777@c.us", "Ana"},
                                                      {"77@lid", "Bia"},
                                                      {"4455@lid", "4455"},
                                                      {"5511933334444@c.us", "+55 11 93333-4444"}};
    // names.at throws for an unknown id, so names must be requested under the id the group lists,
    // "77@lid", and not under the phone it maps to.
    auto rows = participant_rows(group, phone_of, [&](const std::string& id) { return names.at(id); });
    // Five entries give four rows, since the string is skipped. This has to be an ASSERT because
    // the lines below index the rows.
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].name, "Ana");
    EXPECT_EQ(rows[0].phone, "+55 11 98888-7777");
    EXPECT_TRUE(rows[0].admin);
    EXPECT_EQ(rows[0].jid, "5511988887777@c.us");
    EXPECT_EQ(rows[1].phone, "+55 11 91111-2222");
    // A mapped alias takes over the jid of its phone, so opening the row leads to the chat with
    // that number.
    EXPECT_EQ(rows[1].jid, "5511911112222@s.whatsapp.net");
    EXPECT_FALSE(rows[1].admin);
    // An unmapped alias shows its digits, and opens nothing.
    EXPECT_EQ(rows[2].phone, "4455");
    EXPECT_EQ(rows[2].name, "4455");
    EXPECT_FALSE(participant_chat_to_open(rows[2].jid));
    // A name that is only the formatted number shows the phone text.
    EXPECT_EQ(rows[3].name, rows[3].phone);
    EXPECT_EQ(participant_chat_to_open(rows[1].jid), "5511911112222@s.whatsapp.net");
    EXPECT_FALSE(participant_chat_to_open("1203@g.us"));
    EXPECT_FALSE(participant_chat_to_open(""));
    // The mapped 77@lid is not reported, which leaves just the alias that still needs a lookup.
    EXPECT_EQ(unmapped_participant_aliases(group, phone_of), (std::vector<std::string>{"4455@lid"}));
}

TEST(ConversationDataModel, AddMemberIsForAdminsOrWhileTheUserIsUnknown) {
    const Json group = {{"participants",
                         {{{"id", "5511988887777@c.us"}, {"isAdmin", true}},
                          {{"id", "5511900000000@c.us"}, {"isAdmin", false}},
                          // An admin the group lists by alias: the user when it maps to the user's phone.
                          {{"id", "77@lid"}, {"isAdmin", true}},
                          // What the server never sends is not read.
                          {{"id", "5511933334444@c.us"}, {"admin", "admin"}}}}};
    EXPECT_TRUE(can_add_members(group, "5511988887777@c.us", phone_of));
    EXPECT_TRUE(can_add_members(group, "5511988887777@s.whatsapp.net", phone_of));  // same user
    EXPECT_FALSE(can_add_members(group, "5511900000000@c.us", phone_of));
    EXPECT_TRUE(can_add_members(group, "5511911112222@c.us", phone_of)) << "77@lid is the user's alias";
    // The same user and group as above, but with a lookup that finds nothing: the admin entry
    // 77@lid can no longer be tied to the user's phone.
    EXPECT_FALSE(can_add_members(group, "5511911112222@c.us", [](const std::string&) { return std::nullopt; }));
    EXPECT_FALSE(can_add_members(group, "5511933334444@c.us", phone_of));
    // An empty user id means the user is not known yet, and adding is then allowed; user_is_admin
    // answers false for the same input below.
    EXPECT_TRUE(can_add_members(group, "", phone_of));
    // A known user who is not in the participant list is refused, even when the list itself is
    // absent.
    EXPECT_FALSE(can_add_members(Json::object(), "5511900000000@c.us", phone_of));
    // Whether the user administers it is not assumed while the user is unknown.
    EXPECT_TRUE(user_is_admin(group, "5511988887777@c.us", phone_of));
    EXPECT_FALSE(user_is_admin(group, "5511900000000@c.us", phone_of));
    EXPECT_FALSE(user_is_admin(group, "", phone_of));
}

TEST(ConversationDataModel, MediaCountTakesHeldFilesOfPicturesVideosStickersAndDocuments) {
    // The ids are the list size before each push, so they run from "0" to "6" and the last picture
    // gets "6".
    std::vector<RecordPtr> records;
    for (const char* type : {"imageMessage", "videoMessage", "stickerMessage", "documentMessage", "audioMessage",
                             "conversation", "imageMessage"})
        records.push_back(make_record({{"messageType", type}, {"key", {{"id", std::to_string(records.size())}}}}));
    // A null record has to be skipped without being dereferenced.
    records.push_back(nullptr);
    // The last photo's file is not in the cache.
    auto held = [](const Json& r) { return json_str(json_field(r, "key"), "id") != "6"; };
    // Seven records minus the audio, the text and the picture whose file is not held leave four.
    EXPECT_EQ(held_media_count(records, held), 4u);
}

TEST(ConversationDataModel, NewContactPrefillNeverTakesAliasDigitsForANumber) {
    // The split is at the first run of blanks: the double space does not reach the second part,
    // and the remaining words stay together there.
    EXPECT_EQ(split_contact_name("Ana  Maria Lima"), (std::pair<std::string, std::string>{"Ana", "Maria Lima"}));
    EXPECT_EQ(split_contact_name("Ana"), (std::pair<std::string, std::string>{"Ana", ""}));
    EXPECT_EQ(contact_phone_prefill("5511988887777@s.whatsapp.net", phone_of), "+55 11 98888-7777");
    EXPECT_EQ(contact_phone_prefill("77@lid", phone_of), "+55 11 91111-2222");
    // An empty field is better than 4455, which looks like a number but is just the alias. A group
    // id gives an empty field too.
    EXPECT_EQ(contact_phone_prefill("4455@lid", phone_of), "");
    EXPECT_EQ(contact_phone_prefill("1203@g.us", phone_of), "");
}

}  // namespace
}  // namespace lumorel
