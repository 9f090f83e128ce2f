/*
 * Checks the conversion of raw message payloads into stored records, together with its helpers for
 * ids, identifiers, delivery status and inline image data. Most cases patch a small base payload,
 * convert it with a fixed clock and compare part or all of the record. Golden fixtures add whole
 * records, paired on disk as an input and an expected file with a common name, and that list of
 * names is read before the tests run. The last cases feed in values of the wrong kind, where the
 * conversion may give a well-formed record or throw MessageFormatError, but no other exception.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "server_messages.hpp"
#include "store/message_record.hpp"

using lumorel::clean_jid;
using lumorel::clean_msg_id;
using lumorel::history_ack_status;
using lumorel::MessageFormatError;
using lumorel::normalize_wpp_message;
using lumorel::split_serialized_id;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The fixed "now" given to the conversion, so records without a time of their own are repeatable.
// It differs from the `t` of base_message(), which lets a case tell whether the clock or the
// payload supplied the time.
constexpr std::int64_t kRecordNow = 1700000000;

// Built from a path that the build must define as a macro, so the tests do not depend on the
// working directory.
const fs::path kFixtures = fs::path(LUMOREL_SOURCE_DIR) / "tests" / "fixtures" / "messages";

// Reads the whole file as bytes and parses it. A file that cannot be opened and text that is not
// JSON both end in an exception, which fails the calling test.
json read_json(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    // Without this check an unopened file would reach the parser as an empty text, and the error
    // would not say which file was meant.
    if (!in) throw std::runtime_error("cannot open " + file.string());
    std::stringstream text;
    text << in.rdbuf();
    return json::parse(text.str());
}

// Gives the names that have an input file, without the suffix: "chat.input.json" would give
// "chat". Expected files are not looked for here, so a forgotten one shows up in the tests and not
// in this list. A missing directory throws.
std::vector<std::string> fixture_names() {
    std::vector<std::string> names;
    const std::string suffix = ".input.json";
    for (const auto& entry : fs::directory_iterator(kFixtures)) {
        std::string file = entry.path().filename().string();
        // The strict size comparison leaves out a file called just ".input.json", which would give
        // an empty name.
        if (file.size() > suffix.size() && file.ends_with(suffix)) {
            names.push_back(file.substr(0, file.size() - suffix.size()));
        }
    }
    // A directory is listed in no particular order; sorting gives the parameterized tests the same
    // order on each machine.
    std::sort(names.begin(), names.end());
    return names;
}

// Passes the fixed clock. The one case that needs the real clock calls normalize_wpp_message
// directly with a single argument.
json convert(const json& msg) { return normalize_wpp_message(msg, kRecordNow); }

using lumorel::test::kServerThumbnail;

// A minimal incoming private text, to which cases add or change fields.
json base_message() {
    // The serialized id has three pieces joined by "_": own flag, chat and message id. Its chat
    // equals `from` and differs from `to`, so the cases can tell which of the fields a chat was
    // taken from.
    return {{"id", "false_5511987654321@c.us_3EB0AAAA"},
            {"type", "chat"},
            {"body", "oi"},
            {"from", "5511987654321@c.us"},
            {"to", "5511912345678@c.us"},
            {"t", 1718000000}};
}

// Works on its own copy of the message and sets the top-level fields named in `changes`. Nested
// objects are replaced whole, not merged. A field can be set to null or be removed, and the
// conversion cases need both: {"t", null} stores a null, while {"-t", null} erases `t`.
json with(json msg, const json& changes) {
    for (auto it = changes.begin(); it != changes.end(); ++it) {
        // Both conditions are needed: a plain null has to reach the message as a value, and a "-"
        // key with a value other than null is stored under that very name. Erasing a field that is
        // not there does nothing.
        if (it.value().is_null() && it.key().starts_with("-")) {
            msg.erase(it.key().substr(1));
        } else {
            msg[it.key()] = it.value();
        }
    }
    return msg;
}

}  // namespace

// ---- golden fixtures ---------------------------------------------------------

class MessageFixture : public ::testing::TestWithParam<std::string> {};

// Compares the whole record, so an extra field fails as well as a wrong one. JSON equality ignores
// the order of keys and compares numbers by value, so 3 and 3.0 count as equal here.
TEST_P(MessageFixture, ConvertsToTheExpectedRecord) {
    const std::string& name = GetParam();
    json input = read_json(kFixtures / (name + ".input.json"));
    json expected = read_json(kFixtures / (name + ".expected.json"));
    // Taken before the conversion, to detect a change made to the payload while it is read.
    json copy = input;
    json record = convert(input);
    EXPECT_EQ(record, expected) << "got:      " << record.dump(2) << "\nexpected: " << expected.dump(2);
    EXPECT_EQ(input, copy) << "the payload must not change";
}

// The fixture name becomes the test name, and GoogleTest accepts only letters, digits and
// underscores there. A new fixture file must be named accordingly.
INSTANTIATE_TEST_SUITE_P(Fixtures, MessageFixture, ::testing::ValuesIn(fixture_names()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// Guards the golden suite against passing with little or nothing to check: the minimum count
// catches a directory that lost its files, and the type list catches a kind of message that no
// longer has a fixture.
TEST(MessageFixtures, EveryInputHasAnExpectedRecordAndTheListedTypesAreCovered) {
    std::vector<std::string> names = fixture_names();
    ASSERT_GE(names.size(), 20u);
    std::vector<std::string> types;
    for (const auto& name : names) {
        EXPECT_TRUE(fs::exists(kFixtures / (name + ".expected.json"))) << name;
        json input = read_json(kFixtures / (name + ".input.json"));
        // The default matches the conversion, which treats a missing type as chat. It applies only
        // to a missing key; a fixture with a null type would throw here.
        types.push_back(input.value("type", "chat"));
    }
    for (const char* t : {"chat", "image", "video", "ptt", "audio", "document", "sticker", "vcard", "location",
                          "revoked", "pollCreation", "buttons", "list", "template"}) {
        EXPECT_NE(std::find(types.begin(), types.end(), t), types.end()) << "no fixture of type " << t;
    }
}

// ---- ids -----------------------------------------------------------------------

TEST(CleanMsgId, KeepsTheMessageIdPiece) {
    // With three or more pieces the id is the third, even when a participant follows it; with
    // fewer it is the last. Empty pieces count: "a__c" splits into "a", "" and "c" and gives "c",
    // while "a_b_" has an empty third piece and gives "".
    struct Case {
        const char* serialized;
        const char* id;
    } cases[] = {
        {"true_5511987654321@c.us_3EB0C767D097B7C2A1F4", "3EB0C767D097B7C2A1F4"},
        {"false_5511987654321@c.us_3EB0C767D097B7C2A1F4", "3EB0C767D097B7C2A1F4"},
        {"false_120363041234567890@g.us_3A9F21C4D5_5521998877665@c.us", "3A9F21C4D5"},
        {"false_status@broadcast_3A5C7E9B_5511987654321@c.us", "3A5C7E9B"},
        {"false_178234567890123@lid_3EB0AB12", "3EB0AB12"},
        {"5511987654321@c.us_3EB0ONLYTWO", "3EB0ONLYTWO"},
        {"3EB0C767D097B7C2A1F4", "3EB0C767D097B7C2A1F4"},
        {"", ""},
        {"a__c", "c"},
        {"a_b_", ""},
        {"_", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_msg_id(c.serialized), c.id) << c.serialized;
}

// An empty text gives no pieces at all, not one empty piece, so code that indexes the result has
// to check its size first. Separators at the end do produce pieces: "a__" gives three, two of them
// empty.
TEST(CleanMsgId, SplitGivesNoPiecesForAnEmptyId) {
    EXPECT_TRUE(split_serialized_id("").empty());
    EXPECT_EQ(split_serialized_id("abc"), (std::vector<std::string>{"abc"}));
    EXPECT_EQ(split_serialized_id("true_x@c.us_ID_p@c.us"),
              (std::vector<std::string>{"true", "x@c.us", "ID", "p@c.us"}));
    EXPECT_EQ(split_serialized_id("a__"), (std::vector<std::string>{"a", "", ""}));
}

// ---- identifiers -----------------------------------------------------------------

TEST(CleanJid, TurnsValuesIntoIdentifiers) {
    // The "@c.us" ending becomes "@s.whatsapp.net" wherever it occurs, even inside a
    // comma-separated text or the dumped form of a list; other domains and a device part such as
    // ":12" stay. Null, false, zero and empty containers give "". An object gives its
    // `_serialized`, or its `id` when that is empty, and `user` alone is not enough. Other numbers
    // and true give their plain text.
    struct Case {
        json value;
        const char* jid;
    } cases[] = {
        {"5511987654321@c.us", "5511987654321@s.whatsapp.net"},
        {"5511987654321@s.whatsapp.net", "5511987654321@s.whatsapp.net"},
        {"5511987654321:12@c.us", "5511987654321:12@s.whatsapp.net"},
        {"178234567890123@lid", "178234567890123@lid"},
        {"178234567890123:4@lid", "178234567890123:4@lid"},
        {"120363041234567890@g.us", "120363041234567890@g.us"},
        {"status@broadcast", "status@broadcast"},
        {"a@c.us,b@c.us", "a@s.whatsapp.net,b@s.whatsapp.net"},
        {"", ""},
        {nullptr, ""},
        {false, ""},
        {0, ""},
        {json::object(), ""},
        {json::array(), ""},
        {{{"_serialized", "5511987654321@c.us"}, {"user", "5511987654321"}}, "5511987654321@s.whatsapp.net"},
        {{{"_serialized", ""}, {"id", "120363041234567890@g.us"}}, "120363041234567890@g.us"},
        {{{"user", "5511987654321"}}, ""},
        {{{"id", {{"_serialized", "5511@c.us"}}}}, "5511@s.whatsapp.net"},
        {5511987654321LL, "5511987654321"},
        {true, "true"},
        {json::array({"x@c.us"}), "[\"x@s.whatsapp.net\"]"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_jid(c.value), c.jid) << c.value.dump();
}

// An `id` may itself be an object, and the table above has one such level resolved. The descent
// must still end at some depth: 50 levels give an empty identifier, though a valid one lies at the
// bottom.
TEST(CleanJid, DeeplyNestedObjectsEndWithoutAnIdentifier) {
    json v = "5511@c.us";
    // Each round wraps the previous value as the `id` of a new object.
    for (int i = 0; i < 50; ++i) v = json{{"id", v}};
    EXPECT_EQ(clean_jid(v), "");
}

// ---- delivery status --------------------------------------------------------------

TEST(HistoryAckStatus, MapsServerAcks) {
    // Whole numbers from 1 to 4 move up by one, and the rest keep their value, so 4 and 5 both
    // give "5". 3.0 counts as the whole number 3, while 2.5 is only printed. The largest unsigned
    // value must print in full and not wrap to a negative. Texts pass unchanged, so the text "3"
    // stays "3" although the number 3 gives "4".
    struct Case {
        json ack;
        const char* status;
    } cases[] = {
        {1, "2"}, {2, "3"}, {3, "4"}, {4, "5"}, {0, "0"}, {-1, "-1"}, {-7, "-7"},
        {5, "5"}, {3.0, "4"}, {2.5, "2.5"}, {json::number_unsigned_t{18446744073709551615ULL}, "18446744073709551615"},
        {"3", "3"}, {"read", "read"},
    };
    for (const auto& c : cases) EXPECT_EQ(history_ack_status(c.ack), c.status) << c.ack.dump();
    // A boolean is not taken for 0 or 1. These kinds have no status text, so the conversion of the
    // message fails.
    for (const json& bad : {json(true), json::object(), json::array()}) {
        EXPECT_THROW(history_ack_status(bad), MessageFormatError) << bad.dump();
    }
}

// ---- conversion rules ---------------------------------------------------------------

TEST(NormalizeWppMessage, IdOwnFlagAndChat) {
    // The chat comes from the second piece of the id. If an own message took it from `to`, the
    // result would be the number 5511912345678 instead.
    json r = convert(with(base_message(), {{"id", "true_5511987654321@c.us_3EB0XYZ"}}));
    EXPECT_EQ(r["key"]["id"], "3EB0XYZ");
    EXPECT_EQ(r["key"]["fromMe"], true);
    EXPECT_EQ(r["key"]["remoteJid"], "5511987654321@s.whatsapp.net");

    // A group id has a fourth piece, the participant, which must end up neither in the message id
    // nor in the chat. `from` still names a private chat here, so the group can only come from the
    // id.
    r = convert(with(base_message(), {{"id", "false_120363041234567890@g.us_3AGRP_5521998877665@c.us"}}));
    EXPECT_EQ(r["key"]["id"], "3AGRP");
    EXPECT_EQ(r["key"]["remoteJid"], "120363041234567890@g.us");

    // An id without "_" stays whole; the chat falls back to `from`, or `to` for own messages.
    r = convert(with(base_message(), {{"id", "3EB0WHOLE"}}));
    EXPECT_EQ(r["key"]["id"], "3EB0WHOLE");
    EXPECT_EQ(r["key"]["fromMe"], false);
    EXPECT_EQ(r["key"]["remoteJid"], "5511987654321@s.whatsapp.net");
    r = convert(with(base_message(), {{"id", "3EB0WHOLE"}, {"fromMe", true}}));
    EXPECT_EQ(r["key"]["remoteJid"], "5511912345678@s.whatsapp.net");

    // An object id gives its `_serialized` and its `remote` chat first.
    r = convert(with(base_message(),
                     {{"id", {{"_serialized", "true_x@c.us_3EBOBJ"}, {"remote", "120363041234567890@g.us"}}}}));
    EXPECT_EQ(r["key"]["id"], "3EBOBJ");
    EXPECT_EQ(r["key"]["fromMe"], true);
    EXPECT_EQ(r["key"]["remoteJid"], "120363041234567890@g.us");

    // A missing or unusable id is empty.
    for (const json& id : {json(nullptr), json(42), json::array({"a"}), json::object()}) {
        // A number is not turned into text here, unlike in clean_jid: 42 gives an empty id. The
        // message is still converted, and its chat comes from `from`.
        r = convert(with(base_message(), {{"id", id}}));
        EXPECT_EQ(r["key"]["id"], "") << id.dump();
        EXPECT_EQ(r["key"]["remoteJid"], "5511987654321@s.whatsapp.net") << id.dump();
    }
}

TEST(NormalizeWppMessage, FromMeValues) {
    // Only the boolean true and the text "true" in any case mean an own message. Everything else
    // listed, including the number 1 and the text "yes", means false and does not fail.
    struct Case {
        json from_me;
        bool expected;
    } cases[] = {
        {true, true}, {false, false}, {"True", true}, {"true", true}, {"TRUE", true},
        {"false", false}, {"yes", false}, {1, false}, {0, false}, {json::object(), false},
    };
    for (const auto& c : cases) {
        // The own flag of the serialized id is overridden by an explicit value.
        json r = convert(with(base_message(), {{"id", "true_5511987654321@c.us_X"}, {"fromMe", c.from_me}}));
        EXPECT_EQ(r["key"]["fromMe"], c.expected) << c.from_me.dump();
    }
    // Null counts as not given, so the flag inside the id decides.
    json r = convert(with(base_message(), {{"id", "true_5511987654321@c.us_X"}, {"fromMe", nullptr}}));
    EXPECT_EQ(r["key"]["fromMe"], true);
}

// A status is recognised by its id and `to`, by a `to` in the broadcast domain, or by `isStatus`.
// Its chat is then the fixed status identifier, and the one who posted it goes into the
// participant.
TEST(NormalizeWppMessage, StatusUpdates) {
    json status = with(base_message(), {{"id", "false_status@broadcast_3ASTAT_5511987654321@c.us"},
                                        {"to", "status@broadcast"}});
    json r = convert(status);
    EXPECT_EQ(r["key"]["remoteJid"], "status@broadcast");
    // `from` and the fourth piece of the id name the same number here, so this line does not tell
    // which of them was used.
    EXPECT_EQ(r["key"]["participant"], "5511987654321@s.whatsapp.net");
    EXPECT_EQ(r["key"]["id"], "3ASTAT");

    // An explicit `author` wins over both the sender and the participant held in the id.
    r = convert(with(status, {{"author", "5521998877665@c.us"}}));
    EXPECT_EQ(r["key"]["participant"], "5521998877665@s.whatsapp.net");

    // Whatever stands before "@broadcast" is replaced, although the id of this message names a
    // private chat.
    r = convert(with(base_message(), {{"to", "1234567890@broadcast"}}));
    EXPECT_EQ(r["key"]["remoteJid"], "status@broadcast");

    r = convert(with(base_message(), {{"isStatus", true}}));
    EXPECT_EQ(r["key"]["remoteJid"], "status@broadcast");
    // A false flag must behave like a missing one; testing only for the presence of the field
    // would turn this into a status.
    r = convert(with(base_message(), {{"isStatus", false}}));
    EXPECT_EQ(r["key"]["remoteJid"], "5511987654321@s.whatsapp.net");
}

// Each source is tried alone first. Then `author` is shown to win over `participant`, and
// `participant` over `sender`, with an empty text passed over like a missing field. A plain
// private message gets no participant, even though `from` is known.
TEST(NormalizeWppMessage, ParticipantSources) {
    struct Case {
        json changes;
        const char* participant;  // nullptr: none
    } cases[] = {
        {json::object(), nullptr},
        {{{"author", "5521998877665@c.us"}}, "5521998877665@s.whatsapp.net"},
        {{{"participant", "5521998877665@c.us"}}, "5521998877665@s.whatsapp.net"},
        {{{"key", {{"participant", "5521998877665@c.us"}}}}, "5521998877665@s.whatsapp.net"},
        {{{"sender", {{"id", "5521998877665@c.us"}}}}, "5521998877665@s.whatsapp.net"},
        {{{"sender", {{"id", {{"_serialized", "1782@lid"}}}}}}, "1782@lid"},
        {{{"author", ""}, {"participant", "p@c.us"}, {"sender", {{"id", "s@c.us"}}}}, "p@s.whatsapp.net"},
        {{{"author", "a@c.us"}, {"participant", "p@c.us"}}, "a@s.whatsapp.net"},
        {{{"author", nullptr}, {"key", json::object()}}, nullptr},
    };
    for (const auto& c : cases) {
        json r = convert(with(base_message(), c.changes));
        if (c.participant) {
            // The "?" stands in for a missing participant, so that case is reported as an ordinary
            // mismatch instead of an exception.
            EXPECT_EQ(r["key"].value("participant", "?"), c.participant) << c.changes.dump();
        } else {
            // The key has to be absent; an empty participant in the record would fail too.
            EXPECT_FALSE(r["key"].contains("participant")) << c.changes.dump();
        }
    }
}

// The sender's own `pushname` comes first, then `notifyName`. Empty and null values are passed
// over, and the field is an empty text when nothing is left, never null or missing in these cases.
TEST(NormalizeWppMessage, PushName) {
    struct Case {
        json changes;
        const char* push_name;
    } cases[] = {
        {json::object(), ""},
        {{{"notifyName", "Maria"}}, "Maria"},
        {{{"sender", {{"pushname", "Mari"}}}, {"notifyName", "Maria"}}, "Mari"},
        {{{"sender", {{"pushname", ""}}}, {"notifyName", "Maria"}}, "Maria"},
        {{{"sender", {{"pushname", nullptr}}}}, ""},
        {{{"sender", nullptr}, {"notifyName", ""}}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(convert(with(base_message(), c.changes))["pushName"], c.push_name);
}

TEST(NormalizeWppMessage, Timestamps) {
    // A zero `timestamp` counts as missing and passes on to `t`, but a zero `t` is a time and
    // stays 0. Only a missing or null `t` brings in the clock: {"-t", null} gives 1700000000.
    // Fractions are cut off, so 1718000000.75 gives 1718000000, and a text of digits becomes a
    // number.
    struct Case {
        json changes;
        std::int64_t expected;
    } cases[] = {
        {{{"timestamp", 1718000001}, {"t", 1718000000}}, 1718000001},
        {{{"timestamp", 0}, {"t", 1718000000}}, 1718000000},
        {{{"timestamp", nullptr}, {"t", 1718000000}}, 1718000000},
        {{{"-t", nullptr}, {"timestamp", 1718000002}}, 1718000002},
        {{{"t", 0}}, 0},
        {{{"-t", nullptr}}, kRecordNow},
        {{{"t", nullptr}}, kRecordNow},
        {{{"t", 1718000000.75}}, 1718000000},
        {{{"t", "1718000003"}}, 1718000003},
    };
    for (const auto& c : cases) {
        json r = convert(with(base_message(), c.changes));
        // Reading a floating-point value as an integer would convert it silently, so the stored
        // kind is checked before the value.
        ASSERT_TRUE(r["messageTimestamp"].is_number_integer()) << c.changes.dump();
        EXPECT_EQ(r["messageTimestamp"].get<std::int64_t>(), c.expected) << c.changes.dump();
    }

    json no_time = base_message();
    no_time.erase("t");
    auto seconds = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    // Without a second argument the conversion uses the real clock. Its exact value cannot be
    // known, so it is held between one reading before the call and one after it.
    std::int64_t before = seconds();
    std::int64_t got = normalize_wpp_message(no_time)["messageTimestamp"].get<std::int64_t>();
    EXPECT_GE(got, before);
    EXPECT_LE(got, seconds());
}

// The status goes into a list with a single entry, and the list is empty when no ack came. An ack
// of 0 is a real value and must not be mistaken for a missing one.
TEST(NormalizeWppMessage, AckBecomesMessageUpdate) {
    EXPECT_EQ(convert(with(base_message(), {{"ack", 3}}))["MessageUpdate"], json::parse(R"([{"status":"4"}])"));
    EXPECT_EQ(convert(with(base_message(), {{"ack", 0}}))["MessageUpdate"], json::parse(R"([{"status":"0"}])"));
    EXPECT_EQ(convert(with(base_message(), {{"ack", -1}}))["MessageUpdate"], json::parse(R"([{"status":"-1"}])"));
    EXPECT_EQ(convert(with(base_message(), {{"ack", nullptr}}))["MessageUpdate"], json::array());
    EXPECT_EQ(convert(base_message())["MessageUpdate"], json::array());
}

TEST(NormalizeWppMessage, ImageDataIsNoText) {
    // This check has only the text to go by, so it must not swallow what people write. 96 times
    // the letter k consists of valid base64 characters and is still a text, and so is a long
    // sentence with spaces. Whitespace around real data does not hide it.
    struct Case {
        std::string text;
        bool data;
    } cases[] = {
        {kServerThumbnail, true},
        {" " + kServerThumbnail + "\n", true},
        {"data:image/jpeg;base64,AAAA", true},
        {"iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==", true},
        {std::string(96, 'k'), false},  // laughter, not data
        {"Bom dia a todos, olha que lindo esse por do sol na praia de Copacabana hoje cedo!!", false},
        {kServerThumbnail.substr(0, 99), false},
        {"legenda", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(lumorel::is_inline_image_data(c.text), c.data) << c.text;

    // A media message's caption that starts as a JPEG's, PNG's or WebP's base64 is data, however short.
    const Case captions[] = {
        {"/9j/4AAQSkZJRgABAQAAAQABAAD", true}, {" iVBORw0KGgoAAAANSUhEUg", true}, {"UklGRiQAAABXRUJQ", true},
        {kServerThumbnail, true}, {"9j/4AAQ", false}, {"legenda /9j/", false}, {"", false},
    };
    // Here the message is known to be media, so the first characters after leading blanks are
    // enough. A missing first character, as in "9j/4AAQ", or the same marker later in the text
    // does not count.
    for (const auto& c : captions) EXPECT_EQ(lumorel::is_media_caption_data(c.text), c.data) << c.text;

    // A quoted photo whose body is its thumbnail is quoted by its caption.
    json r = convert(with(base_message(), {{"quotedMsgObj", {{"type", "image"}, {"body", kServerThumbnail}, {"caption", "praia"}}}}));
    // Had the body been used, the quote would show base64; the caption is the next text in line.
    EXPECT_EQ(r["message"]["extendedTextMessage"]["contextInfo"]["quotedMessage"], json({{"conversation", "praia"}}));
}

// Checks the part type and the complete `message` for each kind of content. The base body "oi"
// stays in place unless a case replaces it, so cases such as the sticker also show that a body is
// left out where it has no use.
TEST(NormalizeWppMessage, ContentParts) {
    struct Case {
        const char* name;
        // Durations fall through on zero but not on text that cannot be read. With `duration` 0
        // and `seconds` 9 the result is 9; with `duration` "abc" and `seconds` 9 it is 0. "12.9"
        // gives 12, and a huge number or a list gives 0. In the same way a `size` of 0 passes on
        // to `fileLength`, and a false `isGif` passes on to `gifPlayback`.
        json changes;
        // A type without a part of its own becomes a conversation when it has a usable body.
        // Otherwise the type name itself is the part type and the message is an empty object; a
        // body that is only a thumbnail counts as no body.
        const char* type;
        // A default fills in only for a missing field. An empty `mimetype` stays empty and a null
        // `clientUrl` gives a null url, while a missing one gives "". File names differ: an empty
        // `filename` is passed over for `fileName`, which in turn comes before `title`.
        json message;
    } cases[] = {
        {"missing type is chat", {{"-type", nullptr}}, "conversation", {{"conversation", "oi"}}},
        {"null type is chat", {{"type", nullptr}}, "conversation", {{"conversation", "oi"}}},
        {"chat without body", {{"-body", nullptr}}, "conversation", {{"conversation", ""}}},
        {"image takes body as caption",
         {{"type", "image"}, {"body", "legenda"}},
         "imageMessage",
         {{"imageMessage", {{"caption", "legenda"}, {"url", ""}, {"mimetype", "image/jpeg"}}}}},
        {"image whose body is its thumbnail has no caption",
         {{"type", "image"}, {"body", kServerThumbnail}},
         "imageMessage",
         {{"imageMessage", {{"caption", ""}, {"url", ""}, {"mimetype", "image/jpeg"}}}}},
        {"image whose body is a short thumbnail has no caption",
         {{"type", "image"}, {"body", "/9j/4AAQSkZJRgABAQAAAQABAAD"}},
         "imageMessage",
         {{"imageMessage", {{"caption", ""}, {"url", ""}, {"mimetype", "image/jpeg"}}}}},
        {"video whose caption is a short thumbnail has none",
         {{"type", "video"}, {"caption", "UklGRiQAAABXRUJQ"}},
         "videoMessage",
         {{"videoMessage",
           {{"caption", ""}, {"seconds", 0}, {"gifPlayback", false}, {"url", ""}, {"mimetype", "video/mp4"}}}}},
        {"video whose caption is its thumbnail has none",
         {{"type", "video"}, {"body", kServerThumbnail}, {"caption", kServerThumbnail}},
         "videoMessage",
         {{"videoMessage",
           {{"caption", ""}, {"seconds", 0}, {"gifPlayback", false}, {"url", ""}, {"mimetype", "video/mp4"}}}}},
        {"location whose body is its thumbnail is no text",
         {{"type", "location"}, {"body", kServerThumbnail}},
         "location",
         json::object()},
        {"image keeps an empty mimetype and a null url",
         {{"type", "image"}, {"body", ""}, {"mimetype", ""}, {"clientUrl", nullptr}},
         "imageMessage",
         {{"imageMessage", {{"caption", ""}, {"url", nullptr}, {"mimetype", ""}}}}},
        {"video keeps an empty caption",
         {{"type", "video"}, {"body", "thumb"}},
         "videoMessage",
         {{"videoMessage",
           {{"caption", ""}, {"seconds", 0}, {"gifPlayback", false}, {"url", ""}, {"mimetype", "video/mp4"}}}}},
        {"video gifPlayback fallback",
         {{"type", "video"}, {"isGif", false}, {"gifPlayback", true}, {"seconds", "12.9"}},
         "videoMessage",
         {{"videoMessage",
           {{"caption", ""}, {"seconds", 12}, {"gifPlayback", true}, {"url", ""}, {"mimetype", "video/mp4"}}}}},
        {"ptt with an unreadable duration",
         {{"type", "ptt"}, {"duration", "abc"}, {"seconds", 9}},
         "audioMessage",
         {{"audioMessage", {{"url", ""}, {"seconds", 0}}}}},
        {"audio duration from seconds",
         {{"type", "audio"}, {"duration", 0}, {"seconds", 9}, {"mediaData", {{"duration", 5}}}},
         "audioMessage",
         {{"audioMessage", {{"url", ""}, {"seconds", 9}}}}},
        {"audio duration from mediaData",
         {{"type", "audio"}, {"mediaData", {{"duration", "44"}}}},
         "audioMessage",
         {{"audioMessage", {{"url", ""}, {"seconds", 44}}}}},
        {"audio with mediaData not an object",
         {{"type", "audio"}, {"mediaData", "x"}},
         "audioMessage",
         {{"audioMessage", {{"url", ""}, {"seconds", 0}}}}},
        {"audio with a huge or odd duration",
         {{"type", "audio"}, {"duration", 1e300}},
         "audioMessage",
         {{"audioMessage", {{"url", ""}, {"seconds", 0}}}}},
        {"audio with a list as duration",
         {{"type", "audio"}, {"duration", json::array({1})}},
         "audioMessage",
         {{"audioMessage", {{"url", ""}, {"seconds", 0}}}}},
        {"document without any name",
         {{"type", "document"}, {"body", ""}},
         "documentMessage",
         {{"documentMessage", {{"fileName", "Document"}, {"fileLength", 0}, {"url", ""}, {"mimetype", ""}}}}},
        {"document name and length fallbacks",
         {{"type", "document"}, {"filename", ""}, {"fileName", "a.txt"}, {"title", "T"}, {"size", 0},
          {"fileLength", 12}},
         "documentMessage",
         {{"documentMessage", {{"fileName", "a.txt"}, {"fileLength", 12}, {"url", ""}, {"mimetype", ""}}}}},
        {"document title", {{"type", "document"}, {"body", ""}, {"title", "Nota"}}, "documentMessage",
         {{"documentMessage", {{"fileName", "Nota"}, {"fileLength", 0}, {"url", ""}, {"mimetype", ""}}}}},
        {"sticker defaults", {{"type", "sticker"}}, "stickerMessage",
         {{"stickerMessage", {{"url", ""}, {"mimetype", "image/webp"}}}}},
        {"vcard without name or body", {{"type", "vcard"}, {"body", ""}}, "contactMessage",
         {{"contactMessage", {{"displayName", "Contato"}}}}},
        {"poll takes body", {{"type", "pollCreation"}, {"body", "Enquete"}}, "pollCreationMessage",
         {{"pollCreationMessage", {{"name", "Enquete"}}}}},
        {"revoked", {{"type", "revoked"}}, "protocolMessage", {{"protocolMessage", {{"type", 3}}}}},
        {"unlisted location without body", {{"type", "location"}, {"body", ""}}, "location", json::object()},
        {"unlisted location with body", {{"type", "location"}, {"body", "Praia"}}, "conversation",
         {{"conversation", "Praia"}}},
        {"unlisted e2e notification", {{"type", "e2e_notification"}, {"-body", nullptr}}, "e2e_notification",
         json::object()},
    };
    for (const auto& c : cases) {
        json r = convert(with(base_message(), c.changes));
        EXPECT_EQ(r["messageType"], c.type) << c.name;
        // The whole object is compared, so a stray field such as a caption on a sticker fails the
        // case.
        EXPECT_EQ(r["message"], c.message) << c.name << ": " << r["message"].dump();
    }
}

TEST(NormalizeWppMessage, ReplyContext) {
    // Once there is any quote, the context has all three fields, with "" for an unknown id or
    // author and an empty conversation for an unknown message. Fields of the payload win over the
    // quoted object and over `contextInfo`. An object in `quotedMsg` is kept as it came, while
    // `quotedMsgObj` is reduced to its text, and a plain text in `quotedMsg` is read as an id.
    struct Case {
        const char* name;
        // Held as JSON text and parsed for each case, which keeps deep nesting readable and avoids
        // the ambiguity of nested braces between lists and objects.
        const char* changes;
        const char* context;  // expected contextInfo of the extended text part
    } cases[] = {
        {"quoted object",
         R"({"quotedMsg": {"type": "chat", "body": "antes", "id": "false_x@c.us_3QID", "author": "a@c.us"}})",
         R"({"stanzaId": "3QID", "participant": "a@s.whatsapp.net",
             "quotedMessage": {"type": "chat", "body": "antes", "id": "false_x@c.us_3QID", "author": "a@c.us"}})"},
        {"quoted author only", R"({"quotedParticipant": "5511912345678@c.us"})",
         R"({"stanzaId": "", "participant": "5511912345678@s.whatsapp.net", "quotedMessage": {"conversation": ""}})"},
        {"quoted id only, lower-case spelling", R"({"quotedStanzaId": "true_x@c.us_3LOWER"})",
         R"({"stanzaId": "3LOWER", "participant": "", "quotedMessage": {"conversation": ""}})"},
        {"quoted id as an object", R"({"quotedStanzaID": {"_serialized": "true_x@c.us_3OBJ"}})",
         R"({"stanzaId": "3OBJ", "participant": "", "quotedMessage": {"conversation": ""}})"},
        {"explicit ids win over the quoted object's",
         R"({"quotedStanzaID": "3EXPLICIT", "quotedParticipant": "p@c.us",
             "quotedMsg": {"id": {"_serialized": "false_x@c.us_3INNER"}, "sender": {"id": "s@c.us"}}})",
         R"({"stanzaId": "3EXPLICIT", "participant": "p@s.whatsapp.net",
             "quotedMessage": {"id": {"_serialized": "false_x@c.us_3INNER"}, "sender": {"id": "s@c.us"}}})"},
        {"quoted object id and author fill in when the payload gives none",
         R"({"quotedMsg": {"id": {"_serialized": "false_x@c.us_3INNER"}, "sender": {"id": {"_serialized": "s@c.us"}}}})",
         R"({"stanzaId": "3INNER", "participant": "s@s.whatsapp.net",
             "quotedMessage": {"id": {"_serialized": "false_x@c.us_3INNER"}, "sender": {"id": {"_serialized": "s@c.us"}}}})"},
        {"quoted text id", R"({"quotedMsg": "false_x@c.us_3TEXTID"})",
         R"({"stanzaId": "3TEXTID", "participant": "", "quotedMessage": {"conversation": ""}})"},
        {"quotedMsgObj text from extendedTextMessage",
         R"({"quotedMsgObj": {"extendedTextMessage": {"text": "longo"}, "id": "false_x@c.us_3OBJ2"}})",
         R"({"stanzaId": "3OBJ2", "participant": "", "quotedMessage": {"conversation": "longo"}})"},
        {"payload contextInfo",
         R"({"contextInfo": {"stanzaId": "false_x@c.us_3CTX", "participant": "c@c.us",
                             "quotedMessage": {"conversation": "q"}}})",
         R"({"stanzaId": "3CTX", "participant": "c@s.whatsapp.net", "quotedMessage": {"conversation": "q"}})"},
        {"payload fields win over contextInfo",
         R"({"quotedStanzaID": "3TOP", "contextInfo": {"stanzaId": "3CTX", "participant": "c@c.us"}})",
         R"({"stanzaId": "3TOP", "participant": "c@s.whatsapp.net", "quotedMessage": {"conversation": ""}})"},
        {"context from an image part of message",
         R"({"message": {"extendedTextMessage": {"contextInfo": {}}, "imageMessage": {"contextInfo": {"stanzaId": "3IMG"}},
                         "videoMessage": {"contextInfo": {"stanzaId": "3VID"}}}})",
         R"({"stanzaId": "3IMG", "participant": "", "quotedMessage": {"conversation": ""}})"},
        {"reply with mentions", R"({"quotedStanzaID": "3Q", "mentionedJidList": ["m@c.us", null, "", "n@lid"]})",
         R"({"stanzaId": "3Q", "participant": "", "quotedMessage": {"conversation": ""},
             "mentionedJid": ["m@s.whatsapp.net", "n@lid"]})"},
    };
    for (const auto& c : cases) {
        json r = convert(with(base_message(), json::parse(c.changes)));
        EXPECT_EQ(r["messageType"], "extendedTextMessage") << c.name;
        // No case changes the body, so the text is "oi" throughout and only the context varies.
        json expected = {{"extendedTextMessage", {{"text", "oi"}, {"contextInfo", json::parse(c.context)}}}};
        EXPECT_EQ(r["message"], expected) << c.name << ": " << r["message"].dump();
    }
}

// Covers the opposite of the reply cases: values that look like a context but are none, and kinds
// of content that have no place for one.
TEST(NormalizeWppMessage, ContextIgnoredWhereItDoesNotBelong) {
    // A context that is not an object counts as none, and is not replaced by one of `message`.
    json r = convert(with(base_message(), {{"contextInfo", "x"},
                                           {"message", {{"imageMessage", {{"contextInfo", {{"stanzaId", "3"}}}}}}}}));
    EXPECT_EQ(r["messageType"], "conversation");
    // Empty mention lists and empty quote fields are no context.
    r = convert(with(base_message(), {{"mentionedJidList", json::array()}, {"quotedMsg", ""},
                                      {"quotedStanzaID", nullptr}, {"contextInfo", json::object()}}));
    EXPECT_EQ(r["message"], json({{"conversation", "oi"}}));
    // A poll, a protocol message and an unlisted type keep no context.
    for (const char* type : {"pollCreation", "revoked", "buttons", "location"}) {
        r = convert(with(base_message(), {{"type", type}, {"body", ""}, {"quotedStanzaID", "3Q"},
                                          {"mentionedJidList", {"m@c.us"}}}));
        // Searching the dumped text finds the field at any depth, wherever a part might have put
        // it.
        EXPECT_EQ(r["message"].dump().find("contextInfo"), std::string::npos) << type;
    }
    // An unlisted type with text turns into a text and takes the context.
    r = convert(with(base_message(), {{"type", "location"}, {"body", "Praia"}, {"quotedStanzaID", "3Q"}}));
    EXPECT_EQ(r["messageType"], "extendedTextMessage");
    // The body moves to the `text` field of the extended part, because a plain conversation is a
    // bare string and cannot hold a context.
    EXPECT_EQ(r["message"]["extendedTextMessage"]["text"], "Praia");
}

// For media the context goes inside the part itself and the message type does not change. Only
// mentions are given here, so the context holds just that list, without the quote fields that a
// reply would add.
TEST(NormalizeWppMessage, MediaPartsCarryTheirOwnContext) {
    for (const char* type : {"image", "video", "audio", "ptt", "document", "sticker", "vcard"}) {
        json r = convert(with(base_message(), {{"type", type}, {"mentionedJidList", {"m@c.us"}}}));
        std::string part = r["messageType"];
        // Indexing a missing key adds a null to a JSON object instead of failing, so the part is
        // first required to be an object. The part name comes from the record because "audio" and
        // "ptt" share one.
        ASSERT_TRUE(r["message"][part].is_object()) << type;
        EXPECT_EQ(r["message"][part]["contextInfo"], json({{"mentionedJid", {"m@s.whatsapp.net"}}})) << type;
    }
}

// Values of another kind that the conversion keeps, with the message.
TEST(NormalizeWppMessage, TextsAndNumbersOfAnotherKindKeepTheMessage) {
    // These values are kept as they came, or ignored, without failing the message. Kinds are not
    // unified: a `fileLength` of "2048" stays a text, and a `t` that is no number is stored as the
    // word it was. A number in `quotedMsg` gives no context at all.
    struct Case {
        const char* name;
        json fields;
        // A JSON pointer into the record; a path that does not exist makes the lookup throw, which
        // fails the test.
        const char* path;
        json expected;
    } cases[] = {
        {"ack as a text", {{"ack", "read"}}, "/MessageUpdate", json::parse(R"([{"status":"read"}])")},
        {"ack as a digit text", {{"ack", "3"}}, "/MessageUpdate", json::parse(R"([{"status":"3"}])")},
        {"t as a word", {{"t", "ontem"}}, "/messageTimestamp", "ontem"},
        {"size as a text", {{"type", "document"}, {"size", "12kb"}}, "/message/documentMessage/fileLength", "12kb"},
        {"fileLength as a digit text", {{"type", "document"}, {"fileLength", "2048"}}, "/message/documentMessage/fileLength",
         "2048"},
        {"quotedMsg as a number", {{"quotedMsg", 3}}, "/message", json::parse(R"({"conversation":"oi"})")},
    };
    for (const auto& c : cases) {
        json msg = with(base_message(), c.fields);
        json r;
        ASSERT_NO_THROW(r = convert(msg)) << c.name;
        EXPECT_EQ(r.at(json::json_pointer(c.path)), c.expected) << c.name;
    }
}

// ---- malformed payloads -----------------------------------------------------------

TEST(NormalizeWppMessage, MalformedPayloadsFailAlone) {
    struct Case {
        const char* name;
        json payload;
    } cases[] = {
        {"not an object", json::array({base_message()})},
        {"text payload", "false_x@c.us_3"},
        {"null payload", nullptr},
        {"sender is a text", with(base_message(), {{"sender", "Maria"}})},
        {"sender is a list", with(base_message(), {{"sender", json::array({1})}})},
        {"pushname is a number", with(base_message(), {{"sender", {{"pushname", 5}}}})},
        {"notifyName is an object", with(base_message(), {{"notifyName", {{"a", 1}}}})},
        {"body is a number", with(base_message(), {{"body", 12}})},
        {"body is an object", with(base_message(), {{"body", {{"text", "x"}}}})},
        {"type is a number", with(base_message(), {{"type", 7}})},
        {"caption is a number", with(base_message(), {{"type", "image"}, {"caption", 5}})},
        {"mimetype is a list", with(base_message(), {{"type", "sticker"}, {"mimetype", json::array()}})},
        {"clientUrl is an object", with(base_message(), {{"type", "audio"}, {"clientUrl", {{"u", 1}}}})},
        {"filename is a number", with(base_message(), {{"type", "document"}, {"filename", 9}})},
        {"ack is an object", with(base_message(), {{"ack", {{"n", 3}}}})},
        {"size is an object", with(base_message(), {{"type", "document"}, {"size", {{"kb", 12}}}})},
        {"quotedMsg is a list", with(base_message(), {{"quotedMsg", json::array({"x"})}})},
        {"timestamp is a word", with(base_message(), {{"timestamp", "yesterday"}})},
        {"t is an object", with(base_message(), {{"t", {{"s", 1}}}})},
        {"t is too large", with(base_message(), {{"t", 1e300}})},
        {"quoted id is a number", with(base_message(), {{"quotedStanzaID", 12345}})},
        {"quoted id is a list", with(base_message(), {{"quotedStanzaId", json::array({"a"})}})},
        {"context stanzaId is a number", with(base_message(), {{"contextInfo", {{"stanzaId", 1}}}})},
        {"quotedMsgObj is a text", with(base_message(), {{"quotedMsgObj", "x"}})},
        {"quoted body is a number", with(base_message(), {{"quotedMsg", {{"body", 3}}}})},
        {"quoted sender is a text", with(base_message(), {{"quotedMsg", {{"sender", "s"}}}})},
        {"quoted extended text is a text", with(base_message(), {{"quotedMsgObj", {{"extendedTextMessage", "t"}}}})},
        {"mentions are an object", with(base_message(), {{"mentionedJidList", {{"a", "b@c.us"}}}})},
        {"mentions are a text", with(base_message(), {{"mentionedJidList", "a@c.us"}})},
        {"key is a text", with(base_message(), {{"key", "k"}})},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(convert(c.payload), MessageFormatError) << c.name;
    }

    // A caller converting a page drops only the bad message.
    json page = json::array();
    for (const auto& c : cases) page.push_back(c.payload);
    // Puts a good message between bad ones, after the three payloads that are not objects, so the
    // test also shows that a failure does not affect the messages after it.
    page.insert(page.begin() + 3, base_message());
    page.push_back(with(base_message(), {{"id", "false_x@c.us_LAST"}}));
    std::vector<std::string> ids;
    for (const json& msg : page) {
        try {
            // The conversion throws before anything is appended, so a bad message leaves no empty
            // entry behind.
            ids.push_back(convert(msg)["key"]["id"]);
        } catch (const MessageFormatError&) {
        }
    }
    // The ids come out in page order: "3EB0AAAA" belongs to the base message, and "LAST" to the
    // one added at the end.
    EXPECT_EQ(ids, (std::vector<std::string>{"3EB0AAAA", "LAST"}));
}

// Sweeps the fixtures for combinations that the tables above do not list. It does not say which
// values must be accepted, only that the outcome is a complete record or a MessageFormatError.
TEST(NormalizeWppMessage, OddFieldKindsNeverEscapeAsOtherErrors) {
    // Every field of every fixture, and of its nested objects, replaced by values of each kind.
    const std::vector<json> odd = {nullptr, true, false, 0, -1, 3.5, 18446744073709551615ULL, "", "x_y_z@c.us",
                                   json::array(), json::array({1, "a", nullptr}), json::object(),
                                   json{{"_serialized", 5}, {"id", json::array()}}};
    std::size_t converted = 0, failed = 0;
    // Counts a message as converted only after all checks have passed. A failed assertion inside
    // leaves just this function, so the sweep goes on with the next value.
    auto check = [&](const json& msg) {
        try {
            json r = convert(msg);
            ASSERT_TRUE(r.is_object());
            // A missing field would be added here as null and fail the kind check, so these lines
            // prove presence as well as kind.
            ASSERT_TRUE(r["key"]["id"].is_string());
            ASSERT_TRUE(r["key"]["remoteJid"].is_string());
            ASSERT_TRUE(r["key"]["fromMe"].is_boolean());
            ASSERT_TRUE(r["pushName"].is_string());
            ASSERT_TRUE(r["message"].is_object());
            // A text `t` that is no number stays as it came.
            const json* t = msg.is_object() && msg.contains("t") ? &msg["t"] : nullptr;
            // A text is accepted as the time only if it is exactly the payload's own `t`; in all
            // other cases the time has to be a whole number.
            if (r["messageTimestamp"].is_string()) ASSERT_TRUE(t && *t == r["messageTimestamp"]) << msg.dump();
            else ASSERT_TRUE(r["messageTimestamp"].is_number_integer());
            ASSERT_TRUE(r["messageType"].is_string());
            ASSERT_TRUE(r["MessageUpdate"].is_array());
            ++converted;
        } catch (const MessageFormatError&) {
            // A refusal is as good a result as a record, so it is only counted.
            ++failed;
        } catch (const std::exception& e) {
            // A type error from the JSON library, raised by reading a value as the wrong kind,
            // would end up here. The payload is printed because the loops below give no other hint
            // of which combination failed.
            ADD_FAILURE() << "unexpected " << e.what() << " for " << msg.dump();
        }
    };
    for (const auto& name : fixture_names()) {
        json input = read_json(kFixtures / (name + ".input.json"));
        for (auto it = input.begin(); it != input.end(); ++it) {
            for (const json& v : odd) {
                json m = input;
                // The change is made to a fresh copy, so the iterator over `input` stays valid and
                // exactly one field differs from the fixture at a time.
                m[it.key()] = v;
                check(m);
            }
            // Goes one level down into objects, where for example the fields of a sender are
            // found. Lists and deeper levels are replaced only as part of the field that holds
            // them.
            if (it.value().is_object()) {
                for (auto in = it.value().begin(); in != it.value().end(); ++in) {
                    for (const json& v : odd) {
                        json m = input;
                        m[it.key()][in.key()] = v;
                        check(m);
                    }
                }
            }
        }
    }
    // Both outcomes must occur at least once. Otherwise an empty fixture list, or a conversion
    // that refuses everything, would pass unnoticed.
    EXPECT_GT(converted, 0u);
    EXPECT_GT(failed, 0u);
}
