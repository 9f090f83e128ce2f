/*
 * Checks the strings that MessageRows builds for chat messages, from whole rows down to contents,
 * statuses, names, quotes, durations, sizes and times, and how it rewrites the rows of a list. The
 * fixture opens a store in a directory of its own, saves two contacts and hands MessageRows a
 * table of texts and a fixed clock. A test opens a chat, puts Json records into the conversation
 * state or the chat's page, and compares the returned string exactly. A text absent from the table
 * comes out as its key between ‹ and ›, so an expected string shows which text was asked for and
 * where it stands. State, store and texts are read at the time of the call, so a test may change
 * them between two calls and expect a new result.
 */
#include "present/message_rows.hpp"

#include <cstdlib>
#include <ctime>
#include <map>

#include <gtest/gtest.h>

#include "local_time.hpp"
#include "present/message_kinds.hpp"
#include "server_messages.hpp"
#include "store/jid.hpp"
#include "store_fixture.hpp"

using namespace lumorel;
using lumorel::test::StoreDir;

namespace {

using lumorel::test::kServerThumbnail;
using lumorel::test::local_time;

const std::string kRowsMe = "5511900000001@s.whatsapp.net";
const std::string kRowsAna = "5511987654321@s.whatsapp.net";
// The alias and the phone below are the same contact: SetUp links them in lid_to_phone and saves
// the name under the phone alone, so a name found for the alias proves that the link was followed.
const std::string kRowsBiaLid = "111222333@lid";
const std::string kRowsBia = "5511912345678@s.whatsapp.net";
const std::string kRowsGroup = "120363000000000001@g.us";

// Keeps the rows in a plain vector that tests fill and read directly. Focus and selection are
// fixed at none, so code that asks for them takes the path of a list without focus. The row must
// exist for set_item and item, which throw otherwise; insert and remove do not check it.
class FakeList : public RowListView {
public:
    std::vector<std::string> rows;
    // Counts the freeze calls, so a test can tell one batched rewrite from several separate ones.
    int freezes = 0;
    std::size_t count() const override { return rows.size(); }
    void set_items(const std::vector<std::string>& r) override { rows = r; }
    void append(const std::string& text) override { rows.push_back(text); }
    void insert(std::size_t row, const std::string& text) override { rows.insert(rows.begin() + row, text); }
    void remove(std::size_t row) override { rows.erase(rows.begin() + row); }
    void set_item(std::size_t row, const std::string& text) override { rows.at(row) = text; }
    std::string item(std::size_t row) const override { return rows.at(row); }
    int focused_row() const override { return -1; }
    void set_focused_row(int) override {}
    bool is_selected(int) const override { return false; }
    void select_row(int) override {}
    std::vector<int> selected_rows() const override { return {}; }
    void ensure_visible(int) override {}
    bool has_keyboard_focus() const override { return false; }
    void set_keyboard_focus() override {}
    void freeze() override { ++freezes; }
};

// The order of the members matters, because C++ builds them from top to bottom and destroys them
// in reverse. The zone must be set before now and the two stamps are computed, and store,
// identity, names, state and env must exist before rows, which is built from them.
struct Rows : ::testing::Test {
    // Local times in a fixed zone three hours behind UTC, whatever the machine's zone.
    lumorel::test::ScopedZone zone{"<-03>3"};
    // Declared before the store, which opens on this path, and therefore destroyed after it.
    StoreDir dir;
    ChatStore store{no_store_owner(), dir.path};
    ChatIdentity identity{store, nullptr, nullptr};
    NameResolver names{store, identity};
    ConversationState state;
    // Holds the texts with placeholders and those whose wording an expected string relies on.
    // Adding a key here changes the ‹key› expected in the tests below, so a text needed by one
    // test is better set inside that test.
    std::map<std::string, std::string> texts = {
        {"replying_to", "replying to {name}"},   {"unread_sep_plural", "{count} unread"},
        {"downloading_progress", "downloading {pct}%"}, {"unsupported_message", "not supported by {app_name}"},
        {"contact_message", "Contact: {name}"},  {"decimal_separator", ","},
        {"datetime_fmt", "%d/%m/%Y %H:%M"},      {"photo", "foto"},
        {"message_type_audio", "áudio"}};
    // 23:00 here is already 02:00 on the 15th in UTC. A comparison of days made in UTC would
    // therefore take messages from this morning for yesterday's, and the expected rows would show
    // it.
    std::int64_t now = local_time(2023, 11, 14, 23, 0);
    // The texts above (a missing key shows as ‹key›) and the time `now`.
    struct Env final : Texts, Stamps {
        explicit Env(Rows& rows) : r(rows) {}
        Rows& r;
        // Looks the key up at each call instead of keeping a copy, so a test can change texts
        // halfway and the next row follows.
        std::string t(std::string_view key) const override {
            auto it = r.texts.find(std::string(key));
            return it != r.texts.end() ? it->second : "‹" + std::string(key) + "›";
        }
        // Reads the fixture's clock, which decides whether a stamp counts as today and shows the
        // time alone.
        std::int64_t now() const override { return r.now; }
        std::string new_local_id() override { return "local"; }
    } env{*this};
    // env is handed over twice because it plays two parts, the source of texts and the source of
    // time and local ids.
    MessageRows rows{state, MessageRowsEnv{store, identity, names, env, "Lumorel", env}};

    // Both stamps fall on the same local day as now, so rows that use them end in a bare time such
    // as 09:15.
    const std::int64_t at_0915 = local_time(2023, 11, 14, 9, 15);
    const std::int64_t at_1405 = local_time(2023, 11, 14, 14, 5);

    // The reverse map has to be rebuilt after lid_to_phone is written by hand; without that, a
    // phone would not lead back to its alias.
    void SetUp() override {
        identity.set_my_jid(kRowsMe);
        contact(kRowsAna, {{"name", "Ana"}});
        contact(kRowsBia, {{"name", "Bia"}});
        store.lid_to_phone[kRowsBiaLid] = kRowsBia;
        store.rebuild_phone_to_lid();
    }

    // Saves the record under exactly the identifier given, without changing its form, so a test
    // can store a name under one spelling and look it up under another.
    void contact(const std::string& j, Json fields) { store.contacts.set(j, make_record(std::move(fields))); }
    // Makes the chat both the open conversation and a chat of the store, since names are looked up
    // in either place. The identifier overwrites a remoteJid in fields. Rows, reactions and
    // progress left in state by earlier steps stay there when a second chat is opened.
    void open(const std::string& j, Json fields = Json::object()) {
        fields["remoteJid"] = j;
        state.conversation = chat_from_json(fields);
        store.put_chat(j, state.conversation);
    }
    // Adds to the displayed rows, not to the chat's page. Tests about names learned from stored
    // records push into the page instead.
    RecordPtr add_row(Json rec) {
        auto r = make_record(std::move(rec));
        state.sorted_messages.push_back(r);
        return r;
    }

    // An empty participant leaves the key out altogether, as in a personal chat, while an empty
    // push name stays as an empty string. Both forms of a missing value are thus covered by the
    // defaults. A ts of 0 stands for no time.
    static Json msg(const std::string& remote, const std::string& id, bool from_me, Json message, std::int64_t ts,
                    const std::string& type = "conversation", const std::string& participant = "",
                    const std::string& push = "") {
        Json key = {{"remoteJid", remote}, {"fromMe", from_me}, {"id", id}};
        if (!participant.empty()) key["participant"] = participant;
        return Json{{"key", key}, {"pushName", push}, {"message", std::move(message)}, {"messageTimestamp", ts},
                    {"messageType", type}, {"MessageUpdate", Json::array()}};
    }
    static Json text(const std::string& remote, const std::string& id, bool from_me, const std::string& body,
                     std::int64_t ts) {
        return msg(remote, id, from_me, {{"conversation", body}}, ts);
    }
    // Wraps the part in an incoming record from Ana without a time. The id matters for documents,
    // whose download progress is found by it.
    std::string content(Json message, const std::string& type, const std::string& id = "c1") {
        Json rec = msg(kRowsAna, id, false, std::move(message), 0, type);
        return rows.get_message_content(rec);
    }
};

// Compares whole rows, so the order of the pieces, the commas between them and the closing full
// stop after reactions are fixed here. A change to the layout of a row shows up in this test
// first.
TEST_F(Rows, WholeRowGoldens) {
    open(kRowsAna);
    // This own message is the one that the reply r1 below quotes by its id.
    add_row(text(kRowsAna, "m1", true, "olá", at_0915));

    // The line break becomes a blank, which keeps the row on one line. The record is used again
    // further down, once reactions exist for a1.
    Json two_lines = text(kRowsAna, "a1", false, "a\nb", at_0915);
    EXPECT_EQ(rows.render_message_line(two_lines), "Ana: a b, 09:15");
    // Blanks at the ends of the text are not read, before the comma least of all.
    EXPECT_EQ(rows.render_message_line(text(kRowsAna, "a2", false, " ok até logo \n", at_0915)), "Ana: ok até logo, 09:15");

    Json read = text(kRowsAna, "o1", true, "oi", at_1405);
    // Three updates are present and the furthest one counts: 2, 3 and 4 give the text for read.
    read["MessageUpdate"] = {{{"status", "2"}}, {{"status", "3"}}, {{"status", "4"}}};
    EXPECT_EQ(rows.render_message_line(read), "‹sender_you›: oi, 14:05, ‹status_read›");

    // The participant of the quote is empty, so the author has to come from the id m1 or from the
    // direction of the reply, and both lead to the user. The quoted text is placed last, after the
    // time.
    Json reply = msg(kRowsAna, "r1", false,
                     {{"extendedTextMessage",
                       {{"text", "oi"},
                        {"contextInfo", {{"stanzaId", "m1"}, {"participant", ""}, {"quotedMessage", {{"conversation", "olá"}}}}}}}},
                     at_0915, "extendedTextMessage");
    EXPECT_EQ(rows.render_message_line(reply), "Ana, replying to ‹sender_you›: oi, 09:15, ‹quoted_message_label›: olá");

    // Reactions live in state under the message id and not in the record, so the unchanged a1
    // record gets a longer row. The entry is created empty first because find gives a pointer to
    // fill in place. The row lists the emojis in the order they were set, which here is also from
    // the higher count to the lower.
    state.reaction_map.set("a1", {});
    ReactionCounts& counts = *state.reaction_map.find("a1");
    counts.set("❤️", 2);
    counts.set("👍", 1);
    EXPECT_EQ(rows.render_message_line(two_lines),
              "Ana: a b, 09:15. ‹reactions_label› ❤️, 2 ‹total_label›, 👍, 1 ‹total_label›.");

    // No time: the status joins the first piece; CR LF is one break.
    Json no_time = text(kRowsAna, "o2", true, "x\r\ny", 0);
    // Three forms of a missing time follow, an absent key, zero and a text that is no number. In
    // each the time and its comma drop out and no date of 1970 appears.
    no_time.erase("messageTimestamp");
    no_time["MessageUpdate"] = {{{"status", "2"}}};
    EXPECT_EQ(rows.render_message_line(no_time), "‹sender_you›: x y, ‹status_sent›");
    no_time["messageTimestamp"] = 0;
    EXPECT_EQ(rows.render_message_line(no_time), "‹sender_you›: x y, ‹status_sent›");
    no_time["messageTimestamp"] = "nope";
    EXPECT_EQ(rows.render_message_line(no_time), "‹sender_you›: x y, ‹status_sent›");

    // Another day: the date pattern; an empty content keeps the colon.
    Json old = text(kRowsAna, "o3", false, "", local_time(2023, 11, 13, 23, 59));
    EXPECT_EQ(rows.render_message_line(old), "Ana: , 13/11/2023 23:59");

    // The separator record.
    EXPECT_EQ(rows.render_message_line(*make_separator(1)), "‹unread_sep_singular›");
    EXPECT_EQ(rows.render_message_line(*make_separator(3)), "3 unread");
    // Zero takes the plural text with its count; just the 1 above goes to the singular.
    EXPECT_EQ(rows.render_separator(0), "0 unread");
}

// A body and a quoted text are cut apart from each other at 200 characters, and the mark follows
// the cut without a blank. The search needs the uncut row, otherwise words beyond the cut could
// not be found.
TEST_F(Rows, LongTextsAreCutAfterAWordWithTheMarkAndWholeForTheSearch) {
    texts["text_cut_mark"] = "… sigue";
    open(kRowsAna);
    // Joins n copies with single blanks and none at the end, so five-letter words give n * 6 - 1
    // characters: 41 words make 245 and 33 make 197.
    auto words = [](std::size_t n, const std::string& word) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += (i ? " " : "") + word;
        return out;
    };
    // The quote names Ana as its author, so the row needs no message with the id x. The two bodies
    // are separate parameters, which lets a short reply carry a very long quote.
    auto quoting = [&](const std::string& body, const std::string& quoted) {
        return msg(kRowsAna, "q1", false,
                   {{"extendedTextMessage",
                     {{"text", body},
                      {"contextInfo", {{"stanzaId", "x"}, {"participant", kRowsAna}, {"quotedMessage", {{"conversation", quoted}}}}}}}},
                   at_0915, "extendedTextMessage");
    };
    // Without a blank there is no word to end on, so the cut falls exactly after the 200th
    // character.
    const std::string hundred_thousand(100000, 'x');
    // 41 words of five letters and a blank: the 200th character falls inside the 34th word.
    const std::string many_words = words(41, "abcde");
    // What stays after stepping back to the last whole word: 197 characters, with the blank behind
    // them dropped before the mark.
    const std::string kept_words = words(33, "abcde");
    struct Case {
        const char* what;
        Json record;
        // read is the row as shown, cut where needed, and searched is the whole one. They are
        // equal for the text of exactly 200 characters, which is still within the limit.
        std::string read, searched;
    } cases[] = {
        {"a hundred thousand characters", text(kRowsAna, "t1", false, hundred_thousand, at_0915),
         "Ana: " + std::string(200, 'x') + "… sigue, 09:15", "Ana: " + hundred_thousand + ", 09:15"},
        {"cut after the last whole word", text(kRowsAna, "t2", false, many_words, at_0915),
         "Ana: " + kept_words + "… sigue, 09:15", "Ana: " + many_words + ", 09:15"},
        {"two hundred characters stay whole", text(kRowsAna, "t3", false, std::string(200, 'y'), at_0915),
         "Ana: " + std::string(200, 'y') + ", 09:15", "Ana: " + std::string(200, 'y') + ", 09:15"},
        {"a long quoted text", quoting("ok", hundred_thousand),
         "Ana, replying to Ana: ok, 09:15, ‹quoted_message_label›: " + std::string(200, 'x') + "… sigue",
         "Ana, replying to Ana: ok, 09:15, ‹quoted_message_label›: " + hundred_thousand},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rows.render_message_line(c.record), c.read) << c.what;
        // row_text has to give the same cut row as render_message_line for these records.
        EXPECT_EQ(rows.row_text(c.record), c.read) << c.what;
        EXPECT_EQ(rows.full_message_line(c.record), c.searched) << c.what;
    }
}

// Puts reply, mention, status, quote and reactions into one row to fix their order. The alias
// appears both as quoted author and as mention, and becomes Bia in both places through the link to
// her phone.
TEST_F(Rows, GroupRowWithEveryPiece) {
    open(kRowsGroup, {{"name", "Turma"}});
    Json own = msg(kRowsGroup, "g1", true,
                   {{"extendedTextMessage",
                     {{"text", "oi @111222333\nok"},
                      {"contextInfo",
                       {{"stanzaId", "q9"},
                        {"participant", kRowsBiaLid},
                        {"quotedMessage", {{"conversation", "pergunta"}}},
                        {"mentionedJid", {kRowsBiaLid}}}}}}},
                   at_1405, "extendedTextMessage");
    own["MessageUpdate"] = {{{"status", "3"}}};
    // The counts are filled before they are set in state, unlike in the test above, where the
    // stored entry is changed in place.
    ReactionCounts counts;
    counts.set("😂", 1);
    state.reaction_map.set("g1", counts);
    EXPECT_EQ(rows.render_message_line(own),
              "‹sender_you›, replying to Bia: oi @Bia ok, 14:05, ‹status_delivered›, ‹quoted_message_label›: pergunta. "
              "‹reactions_label› 😂, 1 ‹total_label›.");

    // No sender name at all: the row begins with the colon.
    Json anonymous = msg(kRowsGroup, "g2", false, {{"conversation", "hi"}}, at_0915);
    // The group's own name, Turma, does not stand in for the missing sender.
    EXPECT_EQ(rows.render_message_line(anonymous), ": hi, 09:15");
}

// A message still being sent keeps its contextInfo on the record itself instead of inside the
// message part, and the reply pieces must be found there too. No row with the id a5 exists, so the
// author comes from the participant.
TEST_F(Rows, PendingRecordCarriesItsReplyAtTheTop) {
    open(kRowsAna);
    Json pending = text(kRowsAna, "local-1", true, "sim", at_1405);
    pending["_local_pending"] = true;
    pending["contextInfo"] = {
        {"stanzaId", "a5"}, {"participant", kRowsAna}, {"quotedMessage", {{"conversation", "vem?"}}}};
    EXPECT_EQ(rows.render_message_line(pending),
              "‹sender_you›, replying to Ana: sim, 14:05, ‹status_pending›, ‹quoted_message_label›: vem?");
    // The pending mark is taken back before the failure is set, as the two flags describe
    // successive states of one send.
    pending["_local_pending"] = false;
    pending["_send_failed"] = true;
    EXPECT_EQ(rows.map_status(pending), "‹status_failed›");
}

// Covers the content alone, without sender, time or status. Values of the wrong type inside lists
// are passed over, while a message that is no map at all gives the unsupported text.
TEST_F(Rows, ContentPerType) {
    // Polls, places, templates and protocol messages expect fixed wording: a looked-up text that
    // the table lacks would show between ‹ and ›. A revoke is recognised by the number 3 or by its
    // word in upper or lower case. An interactive or reaction message falls to the unsupported
    // text with the application name filled in.
    struct Case {
        std::string type;
        // A document takes its name from fileName, then from title, then from the label; a missing
        // length leaves the size out, while 0 shows as 0 b. Image captions are trimmed, and blank
        // ones or ones like kServerThumbnail count as no caption. A video with gifPlayback is
        // shown as a sticker without its duration.
        Json message;
        // Options are joined by commas over all sections, without entries that are empty or no
        // maps. With no text before them the result starts with a blank, as in " ‹options›: A". An
        // empty button list adds no options piece.
        std::string expected;
    } cases[] = {
        {"conversation", {{"conversation", "oi"}}, "oi"},
        {"conversation", Json::object(), ""},
        {"conversation", "not a map", "not supported by Lumorel"},
        {"extendedTextMessage", {{"extendedTextMessage", {{"text", "hello"}}}}, "hello"},
        {"audioMessage", {{"audioMessage", {{"seconds", 65}}}}, "áudio, ‹duration›: 1 ‹minute› ‹and› 5 ‹seconds›"},
        {"audioMessage", {{"audioMessage", Json::object()}}, "áudio, ‹duration›: "},
        {"documentMessage", {{"documentMessage", {{"fileName", "a.pdf"}, {"fileLength", 1536}}}}, "‹document›, a.pdf, 1,5 kb"},
        {"documentMessage", {{"documentMessage", {{"title", "T"}}}}, "‹document›, T"},
        {"documentMessage", {{"documentMessage", {{"fileName", ""}, {"fileLength", "2048"}}}}, "‹document›, ‹document›, 2,0 kb"},
        {"documentMessage", {{"documentMessage", {{"fileName", "z.zip"}, {"fileLength", 0}}}}, "‹document›, z.zip, 0 b"},
        {"imageMessage", {{"imageMessage", {{"caption", "  sol  "}}}}, "foto, sol"},
        {"imageMessage", {{"imageMessage", {{"caption", "   "}}}}, "‹photo_no_caption›"},
        {"imageMessage", {{"imageMessage", {{"caption", kServerThumbnail}}}}, "‹photo_no_caption›"},
        {"imageMessage", {{"imageMessage", {{"caption", "/9j/4AAQSkZJRgABAQAAAQABAAD "}}}}, "‹photo_no_caption›"},
        {"imageMessage", {{"imageMessage", {{"caption", "iVBORw0KGgoAAAANSUhEUg"}}}}, "‹photo_no_caption›"},
        {"stickerMessage", {{"stickerMessage", Json::object()}}, "‹sticker›"},
        {"videoMessage", {{"videoMessage", {{"gifPlayback", true}, {"seconds", 4}}}}, "‹sticker›"},
        {"videoMessage", {{"videoMessage", {{"gifPlayback", false}, {"seconds", 3}}}}, "‹video›, ‹duration›: 3 ‹seconds›"},
        {"buttonsMessage",
         {{"buttonsMessage",
           {{"contentText", " Escolha "},
            {"buttons",
             {{{"buttonText", {{"displayText", "Sim"}}}}, "x", {{"buttonText", {{"displayText", ""}}}},
              {{"buttonText", {{"displayText", "Não"}}}}}}}}},
         "Escolha ‹options›: Sim, Não"},
        {"buttonsMessage", {{"buttonsMessage", {{"text", "T"}, {"buttons", Json::array()}}}}, "T"},
        {"buttonsMessage", {{"buttonsMessage", {{"buttons", {{{"buttonText", {{"displayText", "A"}}}}}}}}}, " ‹options›: A"},
        {"listMessage",
         {{"listMessage",
           {{"description", "D"},
            {"sections", {{{"rows", {{{"title", "a"}}, 5, {{"title", ""}}}}}, "bad", {{"rows", {{{"title", "b"}}}}}}}}}},
         "D ‹options›: a, b"},
        {"listMessage", {{"listMessage", {{"title", " L "}, {"description", "D"}}}}, "L"},
        {"contactMessage", {{"contactMessage", {{"displayName", "Caio"}}}}, "Contact: Caio"},
        {"contactMessage", {{"contactMessage", Json::object()}}, "Contact: "},
        {"pollCreationMessage", {{"pollCreationMessage", {{"name", "Almoço?"}}}}, "📊 Enquete: Almoço?"},
        {"pollCreationMessage", {{"pollCreationMessage", Json::object()}}, "📊 Enquete"},
        {"pollCreationMessageV3", {{"pollCreationMessageV3", {{"name", "V3"}}}}, "📊 Enquete: V3"},
        {"pollUpdateMessage", {{"pollUpdateMessage", Json::object()}}, "📊 Enquete"},
        {"locationMessage", {{"locationMessage", Json::object()}}, "📍 Localização"},
        {"liveLocationMessage", Json::object(), "📍 Localização"},
        {"templateMessage", Json::object(), "📝 Modelo"},
        {"protocolMessage", {{"protocolMessage", {{"type", 3}}}}, "🚫 Mensagem apagada"},
        {"protocolMessage", {{"protocolMessage", {{"type", "REVOKE"}}}}, "🚫 Mensagem apagada"},
        {"protocolMessage", {{"protocolMessage", {{"type", "revoke"}}}}, "🚫 Mensagem apagada"},
        {"protocolMessage", {{"protocolMessage", {{"type", 14}}}}, "⚙️ Mensagem do sistema"},
        {"interactiveMessage", Json::object(), "not supported by Lumorel"},
        {"reactionMessage", Json::object(), "not supported by Lumorel"},
    };
    for (const auto& c : cases) EXPECT_EQ(content(c.message, c.type), c.expected) << c.type << " " << c.message.dump();

    // Without messageType a plain conversation text is still found in the message; once the
    // message is gone as well, the content is empty.
    Json untyped = msg(kRowsAna, "u", false, {{"conversation", "sem tipo"}}, 0);
    untyped.erase("messageType");
    EXPECT_EQ(rows.get_message_content(untyped), "sem tipo");
    untyped.erase("message");
    EXPECT_EQ(rows.get_message_content(untyped), "");

    // Deleted messages are rows, other protocol messages are not.
    Json revoked = msg(kRowsAna, "p", false, {{"protocolMessage", {{"type", 3}}}}, 0, "protocolMessage");
    EXPECT_TRUE(is_displayable_message(revoked));
    // get_message_content has a text for type 14, as the table above shows, yet such a record is
    // kept out of the rows.
    revoked["message"]["protocolMessage"]["type"] = 14;
    EXPECT_FALSE(is_displayable_message(revoked));
}

TEST_F(Rows, DocumentShowsDownloadProgressUntilDone) {
    Json doc = {{"documentMessage", {{"fileName", "a.pdf"}, {"fileLength", 1536}}}};
    state.download_progress["d1"] = 0.427;
    EXPECT_EQ(content(doc, "documentMessage", "d1"), "‹document›, a.pdf, downloading 42%");
    state.download_progress["d1"] = 0.999;
    EXPECT_EQ(content(doc, "documentMessage", "d1"), "‹document›, a.pdf, downloading 99%");
    state.download_progress["d1"] = 1.0;
    EXPECT_EQ(content(doc, "documentMessage", "d1"), "‹document›, a.pdf, 1,5 kb");
}

// Two scales meet here. In MessageUpdate and status, 2 is sent, 3 delivered, 4 read and 5 played;
// ack runs one lower, so ack 2 is delivered. On both, 0 is pending and small negative numbers mean
// failed, with ack -7 still inside that range and -8 outside.
TEST_F(Rows, StatusWords) {
    struct Case {
        // For a message from someone else the played state is the one shown; read, delivered and
        // failed give an empty text in these cases.
        bool from_me;
        // The furthest state wins over the latest entry, so 4 followed by 2 stays read, and a
        // status of READ beats an update of 2. The local flags for pending and failed go before
        // the server's updates. _ui_sent lifts an ack of 0 to sent but gives way to an update of 3
        // or an ack of -1.
        Json fields;
        std::string expected;
    } cases[] = {
        {true, {{"MessageUpdate", {{{"status", "2"}}, {{"status", "3"}}, {{"status", "4"}}}}}, "‹status_read›"},
        {true, {{"MessageUpdate", {{{"status", "4"}}, {{"status", "2"}}}}}, "‹status_read›"},
        {false, {{"MessageUpdate", {{{"status", "PLAYED"}}}}}, "‹status_played›"},
        {true, {{"MessageUpdate", {{{"status", "5"}}}}}, "‹status_played›"},
        {false, {{"ack", 2}}, ""},
        {false, {{"MessageUpdate", {{{"status", "4"}}}}}, ""},
        {true, {{"ack", 1}}, "‹status_sent›"},
        {true, {{"ack", 2}}, "‹status_delivered›"},
        {true, {{"ack", 3}}, "‹status_read›"},
        {false, {{"ack", 4}}, "‹status_played›"},
        {true, {{"ack", 0}}, "‹status_pending›"},
        {true, {{"ack", -1}}, "‹status_failed›"},
        {true, {{"ack", -7}}, "‹status_failed›"},
        {true, {{"ack", -8}}, ""},
        {true, {{"MessageUpdate", {{{"status", "0"}}}}}, "‹status_pending›"},
        {true, {{"MessageUpdate", {{{"status", "-3"}}}}}, "‹status_failed›"},
        {true, {{"MessageUpdate", {{{"status", "0"}}, {{"status", "2"}}}}}, "‹status_sent›"},
        {false, {{"ack", -1}}, ""},
        {true, {{"status", "DELIVERY_ACK"}}, "‹status_delivered›"},
        {true, {{"status", "SERVER_ACK"}}, "‹status_sent›"},
        {true, {{"status", "read"}}, "‹status_read›"},
        {true, {{"status", "sent"}}, "‹status_sent›"},
        {true, {{"status", 3}}, "‹status_delivered›"},
        {true, {{"status", "ERROR"}}, ""},
        {true, Json::object(), ""},
        {true, {{"MessageUpdate", {{{"status", ""}}, Json::object(), "4"}}}, ""},
        {true, {{"MessageUpdate", {{{"status", "2"}}}}, {"status", "READ"}}, "‹status_read›"},
        {true, {{"MessageUpdate", {{{"status", "4"}}}}, {"_local_pending", true}}, "‹status_pending›"},
        {true, {{"MessageUpdate", {{{"status", "4"}}}}, {"_local_pending", false}, {"_send_failed", true}}, "‹status_failed›"},
        // The server took the send: sent until an ack tells more.
        {true, {{"_local_pending", false}, {"_ui_sent", true}}, "‹status_sent›"},
        {true, {{"_ui_sent", true}, {"ack", 0}}, "‹status_sent›"},
        {true, {{"_ui_sent", true}, {"MessageUpdate", {{{"status", "3"}}}}}, "‹status_delivered›"},
        {true, {{"_ui_sent", true}, {"ack", -1}}, "‹status_failed›"},
    };
    for (const auto& c : cases) {
        Json rec = text(kRowsAna, "s", c.from_me, "x", 0);
        // Fields of the case replace those of the base record, so a MessageUpdate given here takes
        // the place of the empty list that text put in.
        for (const auto& [k, v] : c.fields.items()) rec[k] = v;
        EXPECT_EQ(rows.map_status(rec), c.expected) << c.from_me << " " << c.fields.dump();
    }
    // Without a key nothing says that the message is the user's own, so it is treated as someone
    // else's and read is not shown.
    Json no_key = {{"MessageUpdate", {{{"status", "4"}}}}};
    EXPECT_EQ(rows.map_status(no_key), "");
}

// Each participant lacks the better sources of a name, so the table shows which source comes next.
// Device suffixes such as :12 and the c.us spelling must lead to the same contact as the plain
// phone.
TEST_F(Rows, SenderLabelFallbacks) {
    open(kRowsGroup);
    const std::string carla = "5511955556666@s.whatsapp.net";
    // This placeholder name does not count, whatever its letter case, so the push name or the
    // number is used.
    contact(carla, {{"name", "Contato SEM NOME"}});
    // The name is saved under the alias and the message comes from the phone, so it is found
    // through the rebuilt reverse map.
    contact("222@lid", {{"name", "Duda"}});
    store.lid_to_phone["222@lid"] = "5511933334444@s.whatsapp.net";
    store.lid_to_phone["333@lid"] = "5511977776666@s.whatsapp.net";
    store.rebuild_phone_to_lid();
    store.put_chat("5511922223333@s.whatsapp.net", chat_from_json({{"remoteJid", "5511922223333@s.whatsapp.net"}, {"name", "Chat Name"}}));
    // A saved name made of digits alone does not count as a name, which leaves the chat's own name
    // to be used.
    contact("5511922223333@s.whatsapp.net", {{"name", "12345"}});
    // The learned name is trimmed and goes before the push name that the record carries.
    store.presence_pushname_map["5511944440000@s.whatsapp.net"] = " Learned ";
    contact("5511944440000@s.whatsapp.net", {{"name", "unknown"}});

    struct Case {
        std::string participant;
        std::string push;
        // Goes into remoteJidAlt. With a push name that merely repeats a phone number, the label
        // is the number from here and not the participant's.
        std::string alt;
        // An alias with a known phone ends in the formatted number. One without a phone gives an
        // empty label, because its digits are no phone number, and a push name of digits does not
        // help either.
        std::string expected;
    } cases[] = {
        {"5511987654321:12@s.whatsapp.net", "", "", "Ana"},
        {"5511987654321@c.us", "", "", "Ana"},
        {kRowsBiaLid, "", "", "Bia"},
        {"5511933334444@s.whatsapp.net", "", "", "Duda"},
        {carla, "Carla", "", "Carla"},
        {carla, "", "", "+55 11 95555-6666"},
        {"5511922223333@s.whatsapp.net", "", "", "Chat Name"},
        {"5511944440000@s.whatsapp.net", "Push", "", "Learned"},
        {"5511900001111@s.whatsapp.net", "+55 11 90000-1111", "5511977778888@s.whatsapp.net", "+55 11 97777-8888"},
        {"333@lid", "", "", "+55 11 97777-6666"},
        {"999@lid", "", "", ""},
        {"999@lid", "12345678", "", ""},
    };
    for (const auto& c : cases) {
        Json rec = msg(kRowsGroup, "x", false, {{"conversation", "x"}}, 0, "conversation", c.participant, c.push);
        if (!c.alt.empty()) rec["key"]["remoteJidAlt"] = c.alt;
        EXPECT_EQ(rows.sender_label(rec), c.expected) << c.participant << " / " << c.push;
    }
    // fromMe decides before the participant is looked at, even when that names another contact.
    Json own = msg(kRowsGroup, "x", true, {{"conversation", "x"}}, 0, "conversation", carla);
    EXPECT_EQ(rows.sender_label(own), "‹sender_you›");
}

TEST_F(Rows, SenderLabelOfAPersonalChatFallsBackToTheChat) {
    const std::string eva = "5511944445555@s.whatsapp.net";
    open(eva);
    // The record goes into the page of the chat, where the label search finds the push name that
    // e1 itself lacks.
    state.conversation->ensure_page().records().push_back(
        make_record(msg(eva, "e0", false, {{"conversation", "x"}}, 0, "conversation", "", "Eva")));
    Json rec = msg(eva, "e1", false, {{"conversation", "x"}}, 0);
    EXPECT_EQ(rows.sender_label(rec), "Eva");

    const std::string zed = "5511944446666@s.whatsapp.net";
    // Here the page has no records, so the name comes from the pushName field of the chat itself.
    open(zed, {{"pushName", "Zé"}});
    EXPECT_EQ(rows.sender_label(msg(zed, "z1", false, {{"conversation", "x"}}, 0)), "Zé");

    // A record without participant in a group does not use the chat's names.
    open(kRowsGroup, {{"name", "Turma"}});
    EXPECT_EQ(rows.sender_label(msg(kRowsGroup, "g", false, {{"conversation", "x"}}, 0, "conversation", "", "Gabi")), "Gabi");
}

// Changes the page between calls on the same record. Any result kept from an earlier call must
// notice records added at the end as well as at the front.
TEST_F(Rows, ChatNamesFollowTheStoredRecords) {
    const std::string eva = "5511944445555@s.whatsapp.net";
    open(eva);
    auto& page = state.conversation->ensure_page();
    // None of the five records has a push name and they alternate between own and incoming, so the
    // first label below falls back to the number.
    for (int i = 0; i < 5; ++i)
        page.records().push_back(make_record(msg(eva, "n" + std::to_string(i), i % 2 == 0, {{"conversation", "x"}}, 0)));
    Json rec = msg(eva, "e1", false, {{"conversation", "x"}}, 0);
    EXPECT_EQ(rows.sender_label(rec), "+55 11 94444-5555");
    page.records().push_back(make_record(msg(eva, "e2", false, {{"conversation", "x"}}, 0, "conversation", "", "Eva")));
    EXPECT_EQ(rows.sender_label(rec), "Eva");
    // An older page in front: the earliest push name wins.
    page.records().insert(page.records().begin(),
                        make_record(msg(eva, "e0", false, {{"conversation", "x"}}, 0, "conversation", "", "Eva Maria")));
    EXPECT_EQ(rows.sender_label(rec), "Eva Maria");

    // An alias chat without a known phone: the phone comes from a record's alternative identifier.
    const std::string alias = "777888999@lid";
    open(alias);
    auto& alias_page = state.conversation->ensure_page();
    alias_page.records().push_back(make_record(msg(alias, "l1", false, {{"conversation", "x"}}, 0)));
    Json from_alias = msg(alias, "l2", false, {{"conversation", "x"}}, 0);
    // Neither a name nor a phone is known yet, and the digits of the alias are not offered as a
    // label.
    EXPECT_EQ(rows.sender_label(from_alias), "");
    Json with_alt = msg(alias, "l3", false, {{"conversation", "x"}}, 0);
    with_alt["key"]["remoteJidAlt"] = kRowsAna;
    alias_page.records().push_back(make_record(with_alt));
    // The phone that one stored record carries now names the sender of another record of the same
    // chat.
    EXPECT_EQ(rows.sender_label(from_alias), "Ana");
    // With neither id nor participant, an own reply is taken to quote the other person, who is
    // found by the same learned phone.
    EXPECT_EQ(rows.get_quoted_sender({{"stanzaId", ""}, {"participant", ""}}, *make_record(msg(alias, "o", true, "x", 0))),
              "Ana");
}

// Replaces the digits after @ by the name of each listed participant. The list may stand in the
// message part, beside it in the message, or on the record, and the argument where picks the
// place.
TEST_F(Rows, MentionsBecomeNames) {
    open(kRowsGroup);
    auto with = [&](const std::string& body, Json mentioned, const char* where = "part") {
        Json rec = msg(kRowsGroup, "t", false, {{"extendedTextMessage", {{"text", body}}}}, 0, "extendedTextMessage");
        Json ctx = {{"mentionedJid", std::move(mentioned)}};
        if (std::string(where) == "part") rec["message"]["extendedTextMessage"]["contextInfo"] = ctx;
        else if (std::string(where) == "message") rec["message"]["contextInfo"] = ctx;
        else rec["contextInfo"] = ctx;
        return rows.get_message_content(rec);
    };
    EXPECT_EQ(with("oi @5511987654321 tudo", {kRowsAna}), "oi @Ana tudo");
    EXPECT_EQ(with("oi @111222333", {kRowsBiaLid}), "oi @Bia");
    // The text holds the phone while the list holds the alias, so both spellings of a listed
    // participant have to be tried.
    EXPECT_EQ(with("oi @5511912345678", {kRowsBiaLid}), "oi @Bia");
    // The user's own mention becomes a fixed word; a text from the table would show as a key here.
    EXPECT_EQ(with("@5511900000001 olha", {kRowsMe}), "@eu olha");
    EXPECT_EQ(with("@5511900009999", {"5511900009999@s.whatsapp.net"}), "@+55 11 90000-9999");
    EXPECT_EQ(with("sem menção", {kRowsAna}), "sem menção");
    // One entry in the list replaces one occurrence, so the second mention of the same number
    // stays as it was written.
    EXPECT_EQ(with("@5511987654321 e @5511987654321", {kRowsAna}), "@Ana e @5511987654321");
    // An alias without name or phone leaves the text untouched, since there is nothing better to
    // show.
    EXPECT_EQ(with("@999 oi", {"999@lid"}), "@999 oi");
    // The number 5 in the list is passed over and the entries after it still count.
    EXPECT_EQ(with("@5511987654321 @111222333", {kRowsAna, 5, kRowsBiaLid}, "message"), "@Ana @Bia");
    EXPECT_EQ(with("@5511987654321", {kRowsAna}, "top"), "@Ana");

    // The record's own list wins over the part's; an empty list does not count.
    Json rec = msg(kRowsGroup, "t", false,
                   {{"extendedTextMessage",
                     {{"text", "@5511987654321 @111222333"}, {"contextInfo", {{"mentionedJid", {kRowsAna}}}}}}},
                   0, "extendedTextMessage");
    // The empty mentionedJid is skipped in favour of mentionedJidList beside it. Ana's digits then
    // stay, because her entry is in the part's list, which is no longer used.
    rec["contextInfo"] = {{"mentionedJid", Json::array()}, {"mentionedJidList", {kRowsBiaLid}}};
    EXPECT_EQ(rows.get_message_content(rec), "@5511987654321 @Bia");
}

// A contextInfo counts as a reply when it has a stanzaId or a quotedMessage; one that holds
// mentions alone does not. That is why the search goes past the record's own context here and
// finds q1 in the image part.
TEST_F(Rows, ReplyContextLookup) {
    Json rec =
        msg(kRowsAna, "r", false, {{"imageMessage", {{"contextInfo", {{"stanzaId", "q1"}}}}}}, 0, "imageMessage");
    rec["contextInfo"] = {{"mentionedJid", {kRowsAna}}};
    const Json* ctx = rows.get_context_info(rec);
    // Must stop the test on null, because the next line follows the pointer.
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(json_str(*ctx, "stanzaId"), "q1");

    // Once the record's own context has an id, it goes before the one in the part.
    rec["contextInfo"] = {{"stanzaId", "top"}};
    EXPECT_EQ(json_str(*rows.get_context_info(rec), "stanzaId"), "top");

    Json mention_only = msg(kRowsAna, "r", false, {{"extendedTextMessage", {{"contextInfo", {{"mentionedJid", {kRowsAna}}}}}}}, 0,
                            "extendedTextMessage");
    EXPECT_EQ(rows.get_context_info(mention_only), nullptr);

    // A quotedMessage is enough even when it is empty and no id is given.
    Json listed = msg(kRowsAna, "r", false, {{"listMessage", {{"contextInfo", {{"quotedMessage", Json::object()}}}}}}, 0, "listMessage");
    EXPECT_NE(rows.get_context_info(listed), nullptr);
    // The part of a poll is not searched, although its context has an id.
    Json poll = msg(kRowsAna, "r", false, {{"pollCreationMessage", {{"contextInfo", {{"stanzaId", "q"}}}}}}, 0, "pollCreationMessage");
    EXPECT_EQ(rows.get_context_info(poll), nullptr);
}

// The author is looked for by the quoted message's id among the rows and by the participant. In a
// personal chat the direction of the reply settles the remaining cases, since there are just two
// people.
TEST_F(Rows, QuotedSender) {
    open(kRowsAna);
    add_row(text(kRowsAna, "own", true, "x", 0));
    add_row(text(kRowsAna, "hers", false, "x", 0));
    Json incoming = text(kRowsAna, "i", false, "x", 0);
    Json outgoing = text(kRowsAna, "o", true, "x", 0);
    auto ctx = [](const std::string& stanza, const std::string& participant) {
        return Json{{"stanzaId", stanza}, {"participant", participant}, {"quotedMessage", {{"conversation", ""}}}};
    };
    EXPECT_EQ(rows.get_quoted_sender(ctx("own", ""), incoming), "‹sender_you›");
    EXPECT_EQ(rows.get_quoted_sender(ctx("hers", ""), outgoing), "Ana");
    // The original is not among the rows: an own reply then quotes the other person, and an
    // incoming one quotes the user.
    EXPECT_EQ(rows.get_quoted_sender(ctx("gone", ""), outgoing), "Ana");
    EXPECT_EQ(rows.get_quoted_sender(ctx("gone", ""), incoming), "‹sender_you›");
    EXPECT_EQ(rows.get_quoted_sender(ctx("", "5511900000001:3@s.whatsapp.net"), incoming), "‹sender_you›");
    EXPECT_EQ(rows.get_quoted_sender(ctx("", "5511987654321@c.us"), outgoing), "Ana");
    // This participant is neither of the two people in the chat, so the direction decides again
    // and the unknown number is not shown.
    EXPECT_EQ(rows.get_quoted_sender(ctx("", "5511911112222@s.whatsapp.net"), incoming), "‹sender_you›");

    // A personal chat under its alias; the quoted author given by phone.
    open(kRowsBiaLid);
    // The chat is known by the alias and the quote by the phone; they have to be recognised as the
    // same person.
    EXPECT_EQ(rows.get_quoted_sender(ctx("", kRowsBia), outgoing), "Bia");

    // Chat name fallbacks: push name, then the number.
    open("5511944446666@s.whatsapp.net", {{"pushName", "Zé"}});
    EXPECT_EQ(rows.get_quoted_sender(ctx("", ""), outgoing), "Zé");
    open("5511944447777@s.whatsapp.net");
    EXPECT_EQ(rows.get_quoted_sender(ctx("", ""), outgoing), "+55 11 94444-7777");

    open(kRowsGroup);
    EXPECT_EQ(rows.get_quoted_sender(ctx("q", kRowsAna), incoming), "Ana");
    EXPECT_EQ(rows.get_quoted_sender(ctx("q", kRowsMe), incoming), "‹sender_you›");
    EXPECT_EQ(rows.get_quoted_sender(ctx("q", "111222333:5@lid"), incoming), "Bia");
    // In a group the direction says nothing about the author, so an unknown participant is shown
    // by number.
    EXPECT_EQ(rows.get_quoted_sender(ctx("q", "5511900009999@s.whatsapp.net"), incoming), "+55 11 90000-9999");

    state.conversation.reset();
    // With no open conversation a participant can still be named, but an id that is not among the
    // rows leaves nothing to go by.
    EXPECT_EQ(rows.get_quoted_sender(ctx("q", kRowsAna), incoming), "Ana");
    EXPECT_EQ(rows.get_quoted_sender(ctx("gone", ""), outgoing), "");
}

// Quotes come in two shapes, a map with type, caption and body, or a map of message parts, and
// both must give the same words. The preview says Foto and Áudio with a capital, where the row
// content has foto and áudio.
TEST_F(Rows, QuotedPreview) {
    struct Case {
        // A body or caption like kServerThumbnail is dropped, leaving the label or the next usable
        // field, as with the text fallback. An audio quote shows no duration. A value that is no
        // map, or one with unknown fields alone, gives an empty preview.
        Json quoted;
        std::string expected;
    } cases[] = {
        {"text", ""},
        {Json::object(), ""},
        {{{"conversation", "olá"}}, "olá"},
        {{{"conversation", kServerThumbnail}}, ""},
        {{{"type", "video"}, {"body", kServerThumbnail}}, "‹video›"},
        {{{"extendedTextMessage", {{"text", "t"}}}}, "t"},
        {{{"type", "image"}, {"caption", "/9j/abc"}}, "Foto"},
        {{{"type", "image"}, {"caption", "sol"}}, "Foto: sol"},
        {{{"type", "image"}, {"caption", ""}, {"body", "data:image/jpeg;base64,xx"}}, "Foto"},
        {{{"type", "image"}, {"body", "praia"}}, "Foto: praia"},
        {{{"type", "ptt"}}, "Áudio"},
        {{{"type", "audio"}}, "Áudio"},
        {{{"type", "video"}, {"body", "vid"}}, "‹video›: vid"},
        {{{"type", "document"}}, "‹document›"},
        {{{"type", "sticker"}}, "‹sticker›"},
        {{{"type", "contact"}}, "‹contact_label›"},
        {{{"type", "chat"}, {"body", "hello"}}, "hello"},
        {{{"body", "/9j/xxx"}, {"text", "fallback"}}, "fallback"},
        {{{"text", "t2"}}, "t2"},
        {{{"imageMessage", Json::object()}}, "Foto"},
        {{{"audioMessage", {{"seconds", 3}}}}, "Áudio"},
        {{{"contactMessage", Json::object()}}, "‹contact_label›"},
        {{{"foo", 1}}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(rows.get_quoted_preview(c.quoted), c.expected) << c.quoted.dump();
}

// Follows one number, fe, from the bare phone up through better sources: a name in the given
// record, the list of group participants, and the push name in a displayed row.
TEST_F(Rows, ParticipantNames) {
    open(kRowsGroup);
    const std::string fe = "5511966667777@s.whatsapp.net";
    // Saved under the c.us spelling and with blanks around the name; the lookup uses the other
    // spelling and expects the name trimmed.
    contact("5511955550000@c.us", {{"name", "  Cê  "}});
    contact("5511955551111@s.whatsapp.net", {{"name", "Contato sem nome"}});
    store.presence_pushname_map["5511955552222@s.whatsapp.net"] = "Lu";
    store.lid_to_phone["333@lid"] = "5511977776666@s.whatsapp.net";
    store.rebuild_phone_to_lid();

    EXPECT_EQ(rows.get_participant_name(kRowsMe), "‹sender_you›");
    EXPECT_EQ(rows.get_participant_name("5511955550000@s.whatsapp.net"), "Cê");
    // Unlike sender_label, this lookup keeps the placeholder name of a contact.
    EXPECT_EQ(rows.get_participant_name("5511955551111@s.whatsapp.net"), "Contato sem nome");
    EXPECT_EQ(rows.get_participant_name(kRowsBiaLid), "Bia");
    EXPECT_EQ(rows.get_participant_name("5511955552222@s.whatsapp.net"), "Lu");
    EXPECT_EQ(rows.get_participant_name("333@lid"), "+55 11 97777-6666");
    EXPECT_EQ(rows.get_participant_name(fe), "+55 11 96666-7777");

    // A push name of digits and an empty one are passed over, so the name field is used.
    Json who = {{"pushName", "5511966667777"}, {"pushname", ""}, {"name", "Fê"}};
    EXPECT_EQ(rows.get_participant_name(fe, &who), "Fê");
    Json display = {{"displayName", "Dê"}};
    EXPECT_EQ(rows.get_participant_name(fe, &display), "Dê");

    state.group_participants_cache.push_back({"Hugo", fe});
    EXPECT_EQ(rows.get_participant_name(fe), "Hugo");
    // The row's push name wins over Hugo from the participant list, although its participant is
    // spelled with c.us.
    add_row(msg(kRowsGroup, "p", false, {{"conversation", "x"}}, 0, "conversation", "5511966667777@c.us", "Gil"));
    EXPECT_EQ(rows.get_participant_name(fe), "Gil");
    EXPECT_EQ(rows.get_participant_name(jid::to_c_us(fe)), "Gil");

    // An alias without a known phone: the record's phone is learned.
    EXPECT_EQ(rows.get_participant_name("444@lid"), "444");
    Json carrier = {{"pnJid", {{"_serialized", "5511988887777@c.us"}}}};
    // The phone found in the record is shown and also stored in lid_to_phone, in the
    // s.whatsapp.net spelling, so the later call without a record still shows it.
    EXPECT_EQ(rows.get_participant_name("444@lid", &carrier), "+55 11 98888-7777");
    {
        // The lock covers this read alone and ends with the block, before the next lookup goes to
        // the store.
        auto lk = store.lock();
        EXPECT_EQ(store.lid_to_phone["444@lid"], "5511988887777@s.whatsapp.net");
    }
    EXPECT_EQ(rows.get_participant_name("444@lid"), "+55 11 98888-7777");
    Json text_carrier = {{"phoneNumber", "5511988886666@s.whatsapp.net"}};
    EXPECT_EQ(rows.get_participant_name("555@lid", &text_carrier), "+55 11 98888-6666");
}

// Both functions take a number or a numeric text and drop the fraction: 65.9 seconds count as 65.
// Null, other text and, for durations, a boolean give an empty result, not a zero.
TEST_F(Rows, DurationsAndSizes) {
    // Hours appear from 3600 on, and smaller units stay even at zero. 7322 is 2 * 3600 + 2 * 60 +
    // 2, so three times 2 with plural words; a 1 takes the singular.
    struct Duration {
        Json value;
        std::string expected;
    } durations[] = {
        {0, "0 ‹seconds›"},
        {1, "1 ‹second›"},
        {59, "59 ‹seconds›"},
        {60, "1 ‹minute› ‹and› 0 ‹seconds›"},
        {61, "1 ‹minute› ‹and› 1 ‹second›"},
        {125, "2 ‹minutes› ‹and› 5 ‹seconds›"},
        {3600, "1 ‹hour›, 0 ‹minutes› ‹and› 0 ‹seconds›"},
        {7322, "2 ‹hours›, 2 ‹minutes› ‹and› 2 ‹seconds›"},
        {3661, "1 ‹hour›, 1 ‹minute› ‹and› 1 ‹second›"},
        {65.9, "1 ‹minute› ‹and› 5 ‹seconds›"},
        {"90", "1 ‹minute› ‹and› 30 ‹seconds›"},
        {nullptr, ""},
        {"abc", ""},
        {true, ""},
    };
    for (const auto& d : durations) EXPECT_EQ(rows.format_duration(d.value), d.expected) << d.value.dump();

    // The unit is chosen before rounding: 1048575 is still below a megabyte, and divided by 1024
    // it rounds to 1024,0 kb. Kilobytes and megabytes have one decimal, gigabytes two.
    struct Size {
        Json value;
        std::string expected;
    } sizes[] = {
        {0, "0 b"},           {1023, "1023 b"},         {1024, "1,0 kb"},         {1536, "1,5 kb"},
        {1048575, "1024,0 kb"}, {1048576, "1,0 mb"},    {5767168, "5,5 mb"},      {1073741824, "1,00 gb"},
        {1610612736, "1,50 gb"}, {"2048", "2,0 kb"},    {2048.7, "2,0 kb"},       {nullptr, ""},
        {"x", ""},
    };
    for (const auto& s : sizes) EXPECT_EQ(rows.format_filesize(s.value), s.expected) << s.value.dump();
    // The decimal sign comes from the texts, so a change of language takes effect at the next
    // call.
    texts["decimal_separator"] = ".";
    EXPECT_EQ(rows.format_filesize(Json(1536)), "1.5 kb");
}

TEST_F(Rows, TimeTextInLocalTime) {
    EXPECT_EQ(rows.format_date(0), "");
    EXPECT_EQ(rows.format_date(local_time(2023, 11, 14, 0, 30)), "00:30");  // 03:30 UTC
    EXPECT_EQ(rows.format_date(local_time(2023, 11, 14, 22, 30)), "22:30");  // next day in UTC
    EXPECT_EQ(rows.format_date(local_time(2023, 11, 13, 23, 59)), "13/11/2023 23:59");
    // Same day and month but a year earlier, so comparing without the year would wrongly show a
    // bare time.
    EXPECT_EQ(rows.format_date(local_time(2022, 11, 14, 9, 0)), "14/11/2022 09:00");
    // An empty pattern gives an empty text for a date other than today.
    texts["datetime_fmt"] = "";
    EXPECT_EQ(rows.format_date(local_time(2023, 11, 13, 9, 0)), "");
}

// Rows of the list and entries of sorted_messages share their index, with the separator at 0, so
// the document has to be rewritten at index 1.
TEST_F(Rows, DownloadProgressAndRefreshRewriteRowsInPlace) {
    open(kRowsAna);
    state.sorted_messages.push_back(make_separator(2));
    add_row(msg(kRowsAna, "d1", false, {{"documentMessage", {{"fileName", "a.pdf"}, {"fileLength", 1536}}}}, at_0915,
                "documentMessage"));
    add_row(text(kRowsAna, "t1", false, "oi", at_0915));
    FakeList list;
    list.rows = {"SEP", "doc", "text"};

    rows.update_message_download_progress(list, "d1", 0.5);
    EXPECT_EQ(list.rows, (std::vector<std::string>{"SEP", "Ana: ‹document›, a.pdf, downloading 50%, 09:15", "text"}));
    rows.update_message_download_progress(list, "d1", 1.0);
    EXPECT_EQ(list.rows[1], "Ana: ‹document›, a.pdf, 1,5 kb, 09:15");
    // The progress of a message that has no row here is still kept in state, ready for when its
    // chat is shown.
    rows.update_message_download_progress(list, "elsewhere", 0.3);
    EXPECT_EQ(state.download_progress.at("elsewhere"), 0.3);

    (**store.contacts.find(kRowsAna))["name"] = "Ana Paula";
    // Writes the message rows again with the new name and passes over the separator, which keeps
    // SEP instead of becoming 2 unread.
    rows.refresh_active_conversation_messages(list);
    EXPECT_EQ(list.rows, (std::vector<std::string>{"SEP", "Ana Paula: ‹document›, a.pdf, 1,5 kb, 09:15",
                                                   "Ana Paula: oi, 09:15"}));
    // The refresh freezes the list once for all its rows, and the single-row progress updates
    // before it did not freeze at all.
    EXPECT_EQ(list.freezes, 1);

    // Without an open conversation the refresh leaves the list as it is, even though
    // sorted_messages still holds records.
    state.conversation.reset();
    list.rows[2] = "kept";
    rows.refresh_active_conversation_messages(list);
    EXPECT_EQ(list.rows[2], "kept");
}

}  // namespace
