/*
 * Checks how incoming message records turn into notification texts: the body, the title, the
 * sender shown in the foreground and the participant names behind them. The fixture fills a
 * ChatStore with a few contacts, groups and alias mappings, then passes the store, identity, name
 * resolver and text table to the formatters as one env. The record and text helpers build the JSON
 * input, and tables pair such input with the exact Portuguese output. Since env is built before
 * SetUp and the test body run, later changes to the store, the texts or the own account have to
 * show in the next call.
 */
#include "present/notification_texts.hpp"

#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "store_fixture.hpp"

using namespace lumorel;
using lumorel::test::StoreDir;

namespace {

// The @lid addresses are aliases of the same people: SetUp maps kMeLid to kMe and kBiaLid to kBia.
// kStranger has neither a contact nor a chat, so its name has to come from a push name or its
// number. kNameless is stored as a group without a name.
const std::string kMe = "5511900000001@s.whatsapp.net";
const std::string kMeLid = "999888777@lid";
const std::string kAna = "5511987654321@s.whatsapp.net";
const std::string kBia = "5511912345678@s.whatsapp.net";
const std::string kBiaLid = "111222333@lid";
const std::string kStranger = "5511955554444@s.whatsapp.net";
const std::string kFamily = "120363000000000001@g.us";
const std::string kNameless = "120363000000000002@g.us";

// The shipped Brazilian Portuguese texts (the program's first language), with overrides.
std::map<std::string, std::string> shipped_texts() {
    // A file that can't be opened leaves buf empty, and parsing an empty string throws, so a wrong
    // LUMOREL_SOURCE_DIR fails the tests instead of running them with an empty table.
    std::ifstream in(std::string(LUMOREL_SOURCE_DIR) + "/resources/languages/pt-BR.json", std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    std::map<std::string, std::string> out;
    const nlohmann::json doc = nlohmann::json::parse(buf.str());
    // The language file must stay a flat object of strings: get<std::string>() throws on a number
    // or a nested object.
    for (auto it = doc.begin(); it != doc.end(); ++it) out[it.key()] = it.value().get<std::string>();
    return out;
}

// Member order matters, because members are initialised from top to bottom and destroyed in
// reverse. The store needs dir.path, identity needs the store, table binds to texts, and env takes
// objects declared above it. Moving one above something it uses would hand over an object that
// does not exist yet.
struct NotificationTexts : ::testing::Test {
    StoreDir dir;
    ChatStore store{no_store_owner(), dir.path};
    ChatIdentity identity{store, nullptr, nullptr};
    NameResolver names{store, identity};
    std::map<std::string, std::string> texts = shipped_texts();
    struct Table final : Texts {
        explicit Table(const std::map<std::string, std::string>& t) : table(t) {}
        // Held by reference, not copied, so a test that assigns to texts after construction
        // changes what the next lookup returns.
        const std::map<std::string, std::string>& table;
        // A missing key comes back as the key itself, while a key with an empty translation comes
        // back empty. The second case leaves the fallback to the formatters, which
        // EmptyTranslationsFallBackToFixedNames relies on.
        std::string t(std::string_view key) const override {
            auto it = table.find(std::string(key));
            return it != table.end() ? it->second : std::string(key);
        }
    } table{texts};
    NotificationTextsEnv env{store, identity, names, table};

    void SetUp() override {
        identity.set_my_jid(kMe);
        contact(kAna, {{"name", "Ana"}});
        contact(kBia, {{"name", "Bia"}});
        // These mappings are written straight into the map, so the lookup from phone to alias has
        // to be rebuilt once they are in place.
        store.lid_to_phone[kBiaLid] = kBia;
        store.lid_to_phone[kMeLid] = kMe;
        store.rebuild_phone_to_lid();
        store.put_chat(kFamily, chat_from_json({{"remoteJid", kFamily}, {"name", "Família"}}));
        store.put_chat(kNameless, chat_from_json({{"remoteJid", kNameless}}));
    }

    // The contact is stored under j exactly as given, which lets a test save one under @c.us or
    // @lid and look it up through another form of the address. Both ids are written last and
    // replace any that the caller put in fields.
    void contact(const std::string& j, Json fields) {
        fields["id"] = j;
        fields["remoteJid"] = j;
        store.contacts.set(j, make_record(std::move(fields)));
    }

    // A record as the event channel gives it; `participant` only for groups.
    static Json record(const std::string& chat, Json message, const std::string& type = "conversation",
                       const std::string& participant = "", const std::string& push = "") {
        Json key = {{"remoteJid", chat}, {"fromMe", false}, {"id", "M1"}};
        // An empty participant leaves the key out altogether instead of storing "", so a group
        // record can also be built that names no sender.
        if (!participant.empty()) key["participant"] = participant;
        return Json{{"key", key},
                    {"pushName", push},
                    {"message", std::move(message)},
                    {"messageTimestamp", 1700000000},
                    {"messageType", type}};
    }
    // Without a context this makes a plain conversation record; with one, an extendedTextMessage
    // that carries the context inside its content. The choice affects results: mentions are
    // replaced in the second kind and left as typed in the first.
    static Json text(const std::string& chat, const std::string& body, Json context = nullptr,
                     const std::string& participant = "", const std::string& push = "") {
        if (context.is_null()) return record(chat, {{"conversation", body}}, "conversation", participant, push);
        return record(chat, {{"extendedTextMessage", {{"text", body}, {"contextInfo", std::move(context)}}}},
                      "extendedTextMessage", participant, push);
    }
};

TEST(NotificationTextHelpers, DurationsAndSizes) {
    // Hours appear once they are needed, and then minutes get two digits: 3725 is 3600 + 2 * 60 +
    // 5, hence 1:02:05, while 75 is 1:15. Fractions are cut, not rounded, so 59.9 stays 0:59.
    // Numeric strings count as numbers; null, other text and objects give 0:00.
    const struct {
        Json value;
        std::string expected;
    } durations[] = {
        {75, "1:15"},  {3725, "1:02:05"}, {nullptr, "0:00"}, {0, "0:00"},       {59.9, "0:59"},
        {"75", "1:15"}, {"abc", "0:00"},  {3600, "1:00:00"}, {Json::object(), "0:00"},
    };
    for (const auto& c : durations) EXPECT_EQ(notif_duration(c.value), c.expected) << c.value.dump();

    // Units step by 1024, with one decimal for KB and two for MB: 1536 / 1024 is 1,5 KB and
    // 5242880 is 5 * 1024 * 1024, so 5,00 MB, while 1023 is still bytes. A null size reads as 0 B,
    // but an unreadable one gives an empty string, which lets a document body drop the size.
    const struct {
        Json value;
        std::string separator, expected;
    } sizes[] = {
        {1536, ",", "1,5 KB"},    {0, ",", "0 B"},         {5242880, ",", "5,00 MB"}, {nullptr, ",", "0 B"},
        {1023, ",", "1023 B"},    {"2048", ",", "2,0 KB"}, {1536, ".", "1.5 KB"},     {"abc", ",", ""},
        {Json{{"low", 5}}, ",", ""},
    };
    for (const auto& c : sizes) EXPECT_EQ(notif_filesize(c.value, c.separator), c.expected) << c.value.dump();
}

TEST(NotificationTextHelpers, ContextAndText) {
    const Json reply = {{"stanzaId", "Q1"}, {"participant", kMe}};
    const Json top = {{"contextInfo", reply}, {"message", {{"conversation", "oi"}}}};
    // The assertion stops the test on a null pointer, before the next line dereferences it.
    ASSERT_NE(extract_context_info(top), nullptr);
    EXPECT_EQ(*extract_context_info(top), reply);
    // An empty top-level context gives way to the first content part that has one.
    const Json inner = {{"contextInfo", Json::object()},
                        {"message", {{"imageMessage", {{"contextInfo", Json::object()}}},
                                     {"locationMessage", {{"contextInfo", reply}}}}}};
    ASSERT_NE(extract_context_info(inner), nullptr);
    EXPECT_EQ(*extract_context_info(inner), reply);
    EXPECT_EQ(extract_context_info(Json{{"message", {{"conversation", "oi"}}}}), nullptr);
    // A context inside a reaction is not picked up, even though it holds the same reply that was
    // found in the location message above.
    EXPECT_EQ(extract_context_info(Json{{"message", {{"reactionMessage", {{"contextInfo", reply}}}}}}), nullptr);

    EXPECT_EQ(extract_msg_text(top), "oi");
    EXPECT_EQ(extract_msg_text(Json{{"message", {{"extendedTextMessage", {{"text", "olá"}}}}}}), "olá");
    // A message that is a bare string instead of an object has no text to extract, even if the
    // string looks like one.
    EXPECT_EQ(extract_msg_text(Json{{"message", "oi"}}), "");
}

TEST_F(NotificationTexts, Bodies) {
    const Json quoted_me = {{"stanzaId", "Q1"}, {"participant", kMe}};
    // Near neighbours in this table differ on purpose. An empty message object with type
    // conversation gives an empty body, but a missing or non-object message gives the unsupported
    // text. A voice message of unknown length still shows (0:00), while a video of 0 seconds drops
    // the brackets. A document without a size shows 0 B, but one with an unreadable size loses the
    // comma and size. Long text is cut to 200 characters before the suffix, and line breaks become
    // spaces.
    const struct {
        const char* what;
        Json msg;
        std::string expected;
    } cases[] = {
        {"text", text(kAna, "oi"), "oi"},
        {"no type", Json{{"key", {{"remoteJid", kAna}}}, {"message", {{"conversation", "oi"}}}}, "oi"},
        {"two lines", text(kAna, "linha 1\nlinha 2"), "linha 1 linha 2"},
        {"a hundred thousand characters", text(kAna, std::string(100000, 'x')), std::string(200, 'x') + "… continua"},
        {"no text", record(kAna, Json::object()), ""},
        {"reply text", text(kAna, "certo", quoted_me), "certo"},
        {"voice", record(kAna, {{"audioMessage", {{"seconds", 75}}}}, "audioMessage"), "Mensagem de voz (1:15)"},
        {"long voice", record(kAna, {{"audioMessage", {{"seconds", 3725}}}}, "audioMessage"),
         "Mensagem de voz (1:02:05)"},
        {"voice without seconds", record(kAna, {{"audioMessage", Json::object()}}, "audioMessage"),
         "Mensagem de voz (0:00)"},
        {"video", record(kAna, {{"videoMessage", {{"seconds", 42}}}}, "videoMessage"), "Vídeo (0:42)"},
        {"video without duration", record(kAna, {{"videoMessage", {{"seconds", 0}}}}, "videoMessage"), "Vídeo"},
        {"gif", record(kAna, {{"videoMessage", {{"seconds", 3}, {"gifPlayback", true}}}}, "videoMessage"),
         "Figurinha"},
        {"photo", record(kAna, {{"imageMessage", {{"caption", "  praia \n"}}}}, "imageMessage"), "Foto: praia"},
        {"photo without caption", record(kAna, {{"imageMessage", {{"caption", " "}}}}, "imageMessage"),
         "Foto sem legenda"},
        {"thumbnail as caption", record(kAna, {{"imageMessage", {{"caption", "/9j/4AAQSkZJRg"}}}}, "imageMessage"),
         "Foto sem legenda"},
        {"document", record(kAna, {{"documentMessage", {{"fileName", "a.pdf"}, {"fileLength", 1536}}}}, "documentMessage"),
         "Documento: a.pdf, 1,5 KB"},
        {"large document",
         record(kAna, {{"documentMessage", {{"title", "b.zip"}, {"fileLength", "5242880"}}}}, "documentMessage"),
         "Documento: b.zip, 5,00 MB"},
        {"document without name or size", record(kAna, {{"documentMessage", Json::object()}}, "documentMessage"),
         "Documento: Documento, 0 B"},
        {"document of unreadable size",
         record(kAna, {{"documentMessage", {{"fileName", "a.pdf"}, {"fileLength", {{"low", 1}}}}}}, "documentMessage"),
         "Documento: a.pdf"},
        {"sticker", record(kAna, {{"stickerMessage", Json::object()}}, "stickerMessage"), "Figurinha"},
        {"contact", record(kAna, {{"contactMessage", {{"displayName", "Carla"}}}}, "contactMessage"), "Contato: Carla"},
        {"location", record(kAna, {{"locationMessage", Json::object()}}, "locationMessage"), "Localização"},
        {"reaction", record(kAna, {{"reactionMessage", {{"text", "👍"}}}}, "reactionMessage"), "Reagiu com 👍"},
        {"poll", record(kAna, {{"pollCreationMessage", {{"name", "Pizza?"}}}}, "pollCreationMessage"),
         "Mensagem não suportada"},
        {"content not an object", record(kAna, "oi"), "Mensagem não suportada"},
        {"no content", Json{{"key", {{"remoteJid", kAna}}}, {"messageType", "conversation"}},
         "Mensagem não suportada"},
    };
    // The label is printed on failure because the records alone are hard to tell apart, above all
    // the one with a hundred thousand characters.
    for (const auto& c : cases) EXPECT_EQ(format_notification_body(c.msg, env), c.expected) << c.what;
}

TEST_F(NotificationTexts, MentionsInTextsGetNames) {
    auto mentions = [](Json list) { return Json{{"mentionedJid", std::move(list)}}; };
    // A pending record keeps its context at the top level.
    Json pending = record(kFamily, {{"extendedTextMessage", {{"text", "@5511987654321 veja"}}}}, "extendedTextMessage", kBia);
    pending["contextInfo"] = mentions({kAna});
    // One entry in the mention list replaces one occurrence, so a number typed twice keeps its
    // second copy. An alias is found in the text whether it was typed as the alias or as the
    // mapped phone number: both @111222333 and @5511912345678 become @Bia. The own account becomes
    // @eu in either form, and an alias without a known name stays as typed.
    const struct {
        const char* what;
        Json msg;
        std::string expected;
    } cases[] = {
        {"the user by number", text(kFamily, "oi @5511900000001", mentions({kMe})), "oi @eu"},
        {"the user by alias", text(kFamily, "oi @999888777", mentions({kMeLid})), "oi @eu"},
        {"a contact", text(kFamily, "@5511987654321 e @5511987654321", mentions({kAna})), "@Ana e @5511987654321"},
        {"an alias typed as the alias", text(kFamily, "oi @111222333", mentions({kBiaLid})), "oi @Bia"},
        {"an alias typed as the number", text(kFamily, "oi @5511912345678", mentions({kBiaLid})), "oi @Bia"},
        {"not in the text", text(kFamily, "oi", mentions({kAna})), "oi"},
        {"an unmapped alias without name", text(kFamily, "oi @444555666", mentions({"444555666@lid"})),
         "oi @444555666"},
        {"two people", text(kFamily, "@5511987654321 @5511912345678", mentions({kAna, kBia})), "@Ana @Bia"},
        {"pending record", pending, "@Ana veja"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_notification_body(c.msg, env), c.expected) << c.what;
    // A plain text is never rewritten.
    Json plain = text(kFamily, "@5511987654321");
    // The context sits at the top level just as in the pending record above; what differs is the
    // content, conversation here and extendedTextMessage there.
    plain["contextInfo"] = mentions({kAna});
    EXPECT_EQ(format_notification_body(plain, env), "@5511987654321");
}

TEST_F(NotificationTexts, Titles) {
    // These entries supply names that come from no contact. The spaces around Dani must be
    // trimmed, and a learned name made of digits must lose to the formatted number, so
    // 5511933332222 is shown as +55 11 93333-2222.
    store.presence_pushname_map["5511944443333@s.whatsapp.net"] = " Dani ";
    store.presence_pushname_map["5511933332222@s.whatsapp.net"] = "5511933332222";
    store.put_chat("5511922221111@s.whatsapp.net",
                    chat_from_json({{"remoteJid", "5511922221111@s.whatsapp.net"}, {"name", "Edu"}}));
    // Saved under @c.us while the message below comes from @s.whatsapp.net, so the name is found
    // only if both forms are tried.
    contact("5511911110000@c.us", {{"name", "Fábio"}});
    const Json reply_me = {{"stanzaId", "Q1"}, {"participant", kMe}, {"quotedMessage", {{"conversation", "x"}}}};
    const Json reply_me_c_us = {{"stanzaId", "Q1"}, {"participant", "5511900000001@c.us"}};
    const Json reply_quoted = {{"stanzaId", "Q1"}, {"quotedParticipant", kMe}};
    // An empty author is read by chat kind: in a private chat the reply counts as one to the user,
    // in a group it gets no prefix.
    const Json reply_no_author = {{"stanzaId", "Q1"}, {"participant", ""}};
    const Json reply_other = {{"stanzaId", "Q1"}, {"participant", kBia}};
    const Json mention_me = {{"mentionedJid", {kMe}}};
    const Json mention_bia = {{"mentionedJid", {kBia}}};
    // A saved contact goes before the push name: Ana stays Ana although the record says Aninha. A
    // group record without a participant can still be resolved by a push name made of digits, as
    // 5511987654321 leads to Ana. Groups that are stored without a name and groups not stored at
    // all get the same text.
    const struct {
        const char* what;
        Json msg;
        std::string expected;
    } cases[] = {
        {"private, contact", text(kAna, "oi", nullptr, "", "Aninha"), "Ana"},
        {"private, push name", text(kStranger, "oi", nullptr, "", "Carla"), "Carla"},
        {"private, phone-like push name", text(kStranger, "oi", nullptr, "", "+55 11 95555-4444"),
         "+55 11 95555-4444"},
        {"private, nothing known", text(kStranger, "oi"), "+55 11 95555-4444"},
        {"private, learned name", text("5511944443333@s.whatsapp.net", "oi"), "Dani"},
        {"private, learned digits", text("5511933332222@s.whatsapp.net", "oi"), "+55 11 93333-2222"},
        {"private, chat's own name", text("5511922221111@s.whatsapp.net", "oi"), "Edu"},
        {"private, contact under the other form", text("5511911110000@s.whatsapp.net", "oi"), "Fábio"},
        {"private, mapped alias", text(kBiaLid, "oi"), "Bia"},
        {"group", text(kFamily, "oi", nullptr, kAna, "Aninha"), "Ana em Família"},
        {"group, push name", text(kFamily, "oi", nullptr, kStranger, "Carla"), "Carla em Família"},
        {"group, alias participant", text(kFamily, "oi", nullptr, kBiaLid), "Bia em Família"},
        {"group without name", text(kNameless, "oi", nullptr, kAna), "Ana em Grupo desconhecido"},
        {"group not stored", text("120363000000000003@g.us", "oi", nullptr, kAna), "Ana em Grupo desconhecido"},
        {"group, unknown alias", text(kFamily, "oi", nullptr, "444555666@lid"),
         "Participante sem nome em Família"},
        {"group, digits as push name", text(kFamily, "oi", nullptr, "", "5511987654321"), "Ana em Família"},
        {"private reply to the user", text(kAna, "oi", reply_me), "[Respondeu a você] Ana"},
        {"reply to the user's other form", text(kAna, "oi", reply_me_c_us), "[Respondeu a você] Ana"},
        {"reply naming the quoted participant", text(kAna, "oi", reply_quoted), "[Respondeu a você] Ana"},
        {"private reply without author", text(kAna, "oi", reply_no_author), "[Respondeu a você] Ana"},
        {"group reply without author", text(kFamily, "oi", reply_no_author, kAna), "Ana em Família"},
        {"group reply to the user", text(kFamily, "oi", reply_me, kAna), "[Respondeu a você] Ana em Família"},
        {"reply to someone else", text(kFamily, "oi", reply_other, kAna), "Ana em Família"},
        {"mention of the user", text(kFamily, "oi @5511900000001", mention_me, kAna),
         "[Mencionou você] Ana em Família"},
        {"@Todos with the user mentioned", text(kFamily, "@Todos oi @5511900000001", mention_me, kAna),
         "[Mencionou todos] Ana em Família"},
        {"@everyone, then punctuation", text(kFamily, "atenção @everyone!", mention_bia, kAna),
         "[Mencionou todos] Ana em Família"},
        {"@ALL at the end", text(kFamily, "oi @ALL", mention_bia, kAna), "[Mencionou todos] Ana em Família"},
        {"@todos without mention list", text(kFamily, "@todos oi", nullptr, kAna), "Ana em Família"},
        {"@todos inside a word", text(kFamily, "@todosx @todos_ @todosé", mention_bia, kAna), "Ana em Família"},
        {"mention of someone else", text(kFamily, "oi @5511912345678", mention_bia, kAna), "Ana em Família"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_notification_title(c.msg, env), c.expected) << c.what;

    // A pending record keeps its context at the top level.
    Json pending = text(kAna, "oi");
    // The content is a plain conversation, which blocks the rewriting of mentions but not the
    // reply prefix.
    pending["contextInfo"] = reply_me;
    EXPECT_EQ(format_notification_title(pending, env), "[Respondeu a você] Ana");
    // Without the own account nothing replies to the user or mentions the user.
    identity.set_my_jid("");
    EXPECT_EQ(format_notification_title(text(kAna, "oi", reply_no_author), env), "Ana");
    EXPECT_EQ(format_notification_title(text(kFamily, "oi", mention_me, kAna), env), "Ana em Família");
}

TEST_F(NotificationTexts, EmptyTranslationsFallBackToFixedNames) {
    // The shipped group text is "Grupo desconhecido", so "Grupo sem nome" in the result shows that
    // the fixed name was used. The participant's fixed name equals the shipped one and could not
    // show this alone.
    texts["unnamed_participant"] = "";
    texts["unknown_group"] = "";
    EXPECT_EQ(format_notification_title(text(kNameless, "oi", nullptr, "444555666@lid"), env),
              "Participante sem nome em Grupo sem nome");
    EXPECT_EQ(format_foreground_sender(text(kNameless, "oi", nullptr, "444555666@lid"), env), "Participante sem nome");
    // Once the translation has text again it is preferred to the fixed name, here for a group
    // record with no participant at all.
    texts["unnamed_participant"] = "Unnamed participant";
    EXPECT_EQ(format_foreground_sender(text(kFamily, "oi", nullptr, ""), env), "Unnamed participant");
}

TEST_F(NotificationTexts, ForegroundSenders) {
    const Json reply_me = {{"stanzaId", "Q1"}, {"participant", kMe}};
    const struct {
        const char* what;
        Json msg;
        std::string expected;
    } cases[] = {
        {"group", text(kFamily, "oi", nullptr, kAna), "Ana"},
        {"group, push name", text(kFamily, "oi", nullptr, kStranger, "Carla"), "Carla"},
        {"group, top-level participant",
         [] {
             // The key of this record has no participant, so Bia can be found only through the
             // field at the top level.
             Json m = text(kFamily, "oi");
             m["participant"] = kBia;
             return m;
         }(),
         "Bia"},
        {"group, unknown", text(kFamily, "oi", nullptr, "444555666@lid"), "Participante sem nome"},
        {"private", text(kAna, "oi"), "Ana"},
        {"private reply: no prefix", text(kAna, "oi", reply_me), "Ana"},
        {"private, nothing known", text(kStranger, "oi"), "+55 11 95555-4444"},
    };
    // Unlike a title, this result has neither a group name nor a reply prefix, so a group message
    // from Ana gives just Ana.
    for (const auto& c : cases) EXPECT_EQ(format_foreground_sender(c.msg, env), c.expected) << c.what;
}

TEST_F(NotificationTexts, ParticipantNames) {
    contact("5511911110000@c.us", {{"name", "Fábio"}});
    // Gil is saved under the alias alone and Hugo is learned under the phone alone, so the lookups
    // must follow the mapping in both directions.
    contact("222333444@lid", {{"name", "Gil"}});
    store.lid_to_phone["222333444@lid"] = "5511977776666@s.whatsapp.net";
    store.lid_to_phone["333444555@lid"] = "5511966665555@s.whatsapp.net";
    // Needed again after the direct writes above; the search for Gil starts from the phone number
    // and has to reach the alias.
    store.rebuild_phone_to_lid();
    store.presence_pushname_map["5511966665555@s.whatsapp.net"] = "Hugo";
    // An empty result means that no name is known; it is the sender formatter that turns this into
    // "Participante sem nome". A push name that is a phone number does not count as a name:
    // kStranger then gets its own number formatted, and Hugo's learned name is used instead of the
    // digits.
    const struct {
        std::string jid, push, expected;
    } cases[] = {
        {kAna, "", "Ana"},
        {"5511987654321@c.us", "", "Ana"},
        {"5511911110000@s.whatsapp.net", "", "Fábio"},
        {"5511977776666@s.whatsapp.net", "", "Gil"},  // through the mapped alias
        {kBiaLid, "Bi", "Bia"},                       // a saved name before the push name
        {kStranger, "Carla", "Carla"},
        {kStranger, "11 95555-4444", "+55 11 95555-4444"},
        {"333444555@lid", "", "Hugo"},                       // learned under the mapped phone
        {"444555666@lid", "", ""},                           // an alias number is never shown
        {"5511966665555@s.whatsapp.net", "5511966665555", "Hugo"},
        {"", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_participant_name(c.jid, c.push, env), c.expected) << c.jid;
}

}  // namespace
