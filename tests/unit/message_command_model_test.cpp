/*
 * Checks the decisions behind the commands on a message, which are plain functions of a record and
 * a few facts such as the time or the user's role. No store, server or window takes part. Each
 * test lists inputs with the expected answer and prints the record when one differs, so a new rule
 * is covered by adding a row.
 */
#include "present/message_command_model.hpp"

#include <gtest/gtest.h>

using namespace lumorel;

namespace {

// The two text types differ in shape: "conversation" holds the text itself, another type holds an
// object with a "text" field. Code that reads texts must handle both.
Json text_record(bool from_me, const char* type, std::int64_t timestamp) {
    Json r = {{"key", {{"id", "M1"}, {"fromMe", from_me}}}, {"messageType", type}, {"messageTimestamp", timestamp}};
    if (std::string(type) == "conversation") r["message"] = {{"conversation", "oi"}};
    else r["message"] = {{type, {{"text", "oi"}}}};
    return r;
}

}  // namespace

TEST(MessageCommandModelTest, AParticipantsChatIsLookedUpUnderItsStoreKey) {
    // The device number after the colon is dropped before the table is asked: "777:3@lid" becomes
    // "777@lid" and then the phone number. The c.us form is only rewritten, with no entry needed.
    const JidMap lid_to_phone = {{"777@lid", "5511999@s.whatsapp.net"}};
    const struct {
        const char* given;
        const char* key;
    } cases[] = {
        {"5511999@c.us", "5511999@s.whatsapp.net"},
        {"5511999@s.whatsapp.net", "5511999@s.whatsapp.net"},
        {"5511999:12@s.whatsapp.net", "5511999@s.whatsapp.net"},
        {"777@lid", "5511999@s.whatsapp.net"},
        {"777:3@lid", "5511999@s.whatsapp.net"},
        {"888@lid", "888@lid"},  // not mapped: stays an alias
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(canonical_chat_jid(c.given, lid_to_phone), c.key) << c.given;
}

TEST(MessageCommandModelTest, TheAuthorIsTheKeysParticipantElseTheRecords) {
    // An empty participant in the key counts as none, so the second record falls through to its
    // own field. With neither, the author is empty.
    EXPECT_EQ(message_participant(Json{{"key", {{"participant", "1@c.us"}}}, {"participant", "2@c.us"}}), "1@c.us");
    EXPECT_EQ(message_participant(Json{{"key", {{"participant", ""}}}, {"participant", "2@c.us"}}), "2@c.us");
    EXPECT_EQ(message_participant(Json{{"key", {{"id", "x"}}}}), "");
}

TEST(MessageCommandModelTest, AForwardSendsTheTextOrTheCaptionOnly) {
    const struct {
        Json record;
        const char* text;
    } cases[] = {
        {{{"messageType", "conversation"}, {"message", {{"conversation", "olá"}}}}, "olá"},
        {{{"messageType", "extendedTextMessage"}, {"message", {{"extendedTextMessage", {{"text", "@5511 oi"}}}}}},
         "@5511 oi"},
        {{{"messageType", "imageMessage"}, {"message", {{"imageMessage", {{"caption", "praia"}}}}}}, "praia"},
        {{{"messageType", "videoMessage"}, {"message", {{"videoMessage", {{"caption", "festa"}}}}}}, "festa"},
        {{{"messageType", "documentMessage"}, {"message", {{"documentMessage", {{"fileName", "a.pdf"}}}}}}, ""},
        {{{"messageType", "audioMessage"}, {"message", {{"audioMessage", {{"ptt", true}}}}}}, ""},
        {{{"messageType", "stickerMessage"}, {"message", {{"stickerMessage", Json::object()}}}}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(forward_text(c.record), c.text) << c.record.dump();
}

// The library deletes for everyone only the user's own message, or any in a group the user
// administers; elsewhere it deletes for the user alone and still answers that it deleted.
TEST(MessageCommandModelTest, DeleteForEveryoneIsOfferedWhereTheLibraryDoesIt) {
    const Json own = {{"key", {{"id", "M1"}, {"fromMe", true}}}};
    const Json others = {{"key", {{"id", "M2"}, {"fromMe", false}, {"participant", "5511911110003@s.whatsapp.net"}}}};
    const std::string group = "120363000000000077@g.us", person = "5511911110003@s.whatsapp.net";
    struct Case {
        // The rows refer to records and chats instead of copying them. The named ones outlive the
        // array, and the empty object made in the last row lives as long as the array because it
        // is bound in the braces.
        const Json& record;
        const std::string& chat;
        bool admin, offered;
    } cases[] = {
        {own, person, false, true},    {own, group, false, true},   {others, group, true, true},
        {others, group, false, false}, {others, person, true, false}, {Json::object(), group, false, false},
    };
    // Being an administrator counts in a group alone: the same foreign message is offered there
    // and not in a chat with one person.
    for (const auto& c : cases)
        EXPECT_EQ(offers_delete_for_everyone(c.record, c.chat, c.admin), c.offered)
            << c.record.dump() << " in " << c.chat << (c.admin ? " as admin" : "");
}

TEST(MessageCommandModelTest, OnlyOwnTextsYoungerThanThreeHoursAreEditedAndEachRefusalHasItsReason) {
    const std::int64_t now = 1'700'000'000;
    // The image is the user's own and one minute old, so its type is the one thing left to refuse
    // it for.
    Json image = text_record(true, "conversation", now - 60);
    image["messageType"] = "imageMessage";
    image["message"] = {{"imageMessage", {{"caption", "x"}}}};
    // Without a time the age cannot be shown to be small enough, and the message is treated as too
    // old.
    Json no_time = text_record(true, "conversation", 0);
    no_time.erase("messageTimestamp");
    // Three hours are 10800 seconds, and the limit itself is outside: an age of 10799 is accepted,
    // 10800 is refused.
    const struct {
        Json record;
        const char* refusal;
    } cases[] = {
        {text_record(true, "conversation", now - 2 * 3600), ""},
        {text_record(true, "extendedTextMessage", now - 10799), ""},
        {text_record(true, "conversation", now - 10800), "edit_too_old"},
        {text_record(true, "conversation", now - 4 * 3600), "edit_too_old"},
        {no_time, "edit_too_old"},
        {text_record(false, "conversation", now - 60), "edit_not_own"},
        {image, "edit_not_text"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(edit_refusal(c.record, now), c.refusal) << c.record.dump();
        // The yes-or-no form has to agree with the reason: a message can be edited exactly when
        // the refusal is empty.
        EXPECT_EQ(can_edit_message(c.record, now), std::string(c.refusal).empty()) << c.record.dump();
    }
}

TEST(MessageCommandModelTest, EditModeDropsAQuotesFirstLineOnlyWhenMoreFollows) {
    // A quote line begins with "> ", space included. It is removed when a line follows it; alone,
    // it is kept, since removing it would leave the field empty.
    EXPECT_EQ(edit_start_text("> Ana: oi\ntudo bem?"), "tudo bem?");
    EXPECT_EQ(edit_start_text("> uma linha só"), "> uma linha só");
    EXPECT_EQ(edit_start_text("texto\n> não é citação"), "texto\n> não é citação");
    EXPECT_EQ(edit_start_text(">sem espaço\nsegunda"), ">sem espaço\nsegunda");
}
