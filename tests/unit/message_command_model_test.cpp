#include "present/message_command_model.hpp"

#include <gtest/gtest.h>

using namespace lumorel;

namespace {

Json text_record(bool from_me, const char* type, std::int64_t timestamp) {
    Json r = {{"key", {{"id", "M1"}, {"fromMe", from_me}}}, {"messageType", type}, {"messageTimestamp", timestamp}};
    if (std::string(type) == "conversation") r["message"] = {{"conversation", "oi"}};
    else r["message"] = {{type, {{"text", "oi"}}}};
    return r;
}

}  // namespace

TEST(MessageCommandModelTest, AParticipantsChatIsLookedUpUnderItsStoreKey) {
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

TEST(MessageCommandModelTest, OnlyOwnTextsYoungerThanThreeHoursAreEdited) {
    const std::int64_t now = 1'700'000'000;
    EXPECT_TRUE(can_edit_message(text_record(true, "conversation", now - 2 * 3600), now));
    EXPECT_TRUE(can_edit_message(text_record(true, "extendedTextMessage", now - 10799), now));
    EXPECT_FALSE(can_edit_message(text_record(true, "conversation", now - 10800), now));
    EXPECT_FALSE(can_edit_message(text_record(true, "conversation", now - 4 * 3600), now));
    EXPECT_FALSE(can_edit_message(text_record(false, "conversation", now - 60), now));
    Json image = text_record(true, "conversation", now - 60);
    image["messageType"] = "imageMessage";
    image["message"] = {{"imageMessage", {{"caption", "x"}}}};
    EXPECT_FALSE(can_edit_message(image, now));
    Json no_time = text_record(true, "conversation", 0);
    no_time.erase("messageTimestamp");
    EXPECT_FALSE(can_edit_message(no_time, now));
}

TEST(MessageCommandModelTest, EditModeDropsAQuotesFirstLineOnlyWhenMoreFollows) {
    EXPECT_EQ(edit_start_text("> Ana: oi\ntudo bem?"), "tudo bem?");
    EXPECT_EQ(edit_start_text("> uma linha só"), "> uma linha só");
    EXPECT_EQ(edit_start_text("texto\n> não é citação"), "texto\n> não é citação");
    EXPECT_EQ(edit_start_text(">sem espaço\nsegunda"), ">sem espaço\nsegunda");
}
