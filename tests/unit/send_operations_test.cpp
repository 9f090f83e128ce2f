/*
 * Tests how SendOperations turns texts, files, voice notes, cards, reactions, edits and deletions
 * into server requests, and what it does with the answers. The first fixture puts a scripted fake
 * API under a real store and identity, so a test can read the exact request and choose the reply;
 * the second sends over HTTP to a test peer whose log tells what the request led to. Both share a
 * link state that answers can raise or lower, and a store that must be locked while it is read or
 * changed. Some tests put a MessageQueue on top, whose outcomes arrive only when the test drains
 * its post queue.
 */
#include "outbox/send_operations.hpp"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "chat/chat_identity.hpp"
#include "core/app_paths.hpp"
#include "core/crypto.hpp"
#include "failure_log.hpp"
#include "fake_server_api.hpp"
#include "fake_store_owner.hpp"
#include "net/rest_client.hpp"
#include "peer_control.hpp"
#include "platform/subprocess.hpp"
#include "post_queue.hpp"
#include "store/cache_files.hpp"
#include "store/message_record.hpp"
#include "store_fixture.hpp"
#include "test_peer.hpp"

using namespace lumorel;
using lumorel::test::StoreDir;
using lumorel::test::json_answer;
using lumorel::test::success_answer;
using lumorel::test::text_answer;
using pjson = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The same person in two spellings. Callers pass the @s.whatsapp.net form; text, card and
// whole-message ids carry @c.us, while the file and voice requests below keep the caller's form.
// Expectations therefore differ by request, not by person.
const std::string kSendAna = "5511911110001@s.whatsapp.net";
const std::string kAnaCUs = "5511911110001@c.us";
const std::string kGroup = "120363000000000001@g.us";
const std::string kSendMe = "5511900000000@s.whatsapp.net";

// Writes a mono 16-bit WAV at 16000 Hz: a 44-byte header, then two bytes a sample, so the default
// 8000 samples give half a second and 16044 bytes. The samples climb from -16000 to 15200 over 40
// steps and start again, so the encoder gets a real tone and not silence.
void write_wav(const std::filesystem::path& path, int samples = 8000) {
    auto le = [](std::ofstream& o, std::uint32_t v, int n) {
        // Bytes go out lowest first by shifting, so the file is the same whatever the byte order
        // of the machine.
        for (int i = 0; i < n; ++i) o.put(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    std::ofstream o(path, std::ios::binary);
    o << "RIFF";
    le(o, 36 + samples * 2, 4);
    o << "WAVEfmt ";
    le(o, 16, 4); le(o, 1, 2); le(o, 1, 2); le(o, 16000, 4); le(o, 32000, 4); le(o, 2, 2); le(o, 16, 2);
    o << "data";
    le(o, samples * 2, 4);
    for (int i = 0; i < samples; ++i) le(o, static_cast<std::uint32_t>(static_cast<std::int16_t>((i % 40) * 800 - 16000)), 2);
}

// The server's answers to the sends: each phone's message with a new id "true_<chat>_3EB0...".
void answer_sends_like_the_server(lumorel::test::FakeServerApi& api) {
    // The handlers outlive this function, so they share one counter by pointer. Ids therefore run
    // on across all kinds of send in a test: the first is 3EB0000000000001 and the next
    // 3EB0000000000002, which the voice tests rely on.
    auto counter = std::make_shared<std::atomic<int>>(0);
    auto sent = [counter](const pjson& phones, pjson extra) {
        pjson list = pjson::array();
        // JSON routes give the phone as an array and the file form gives a single text; both are
        // read as a list here.
        for (const auto& p : phones.is_array() ? phones : pjson::array({phones})) {
            std::string chat = p.get<std::string>();
            if (auto at = chat.find("@s.whatsapp.net"); at != std::string::npos) chat = chat.substr(0, at) + "@c.us";
            char id[32];
            std::snprintf(id, sizeof id, "3EB0%012d", ++*counter);
            pjson m = {{"id", "true_" + chat + "_" + id}, {"ack", 0}, {"from", "me"}, {"to", chat}};
            // Extra fields are merged last, so a file's answer also has its type and name.
            m.update(extra);
            list.push_back(m);
        }
        return success_answer(list, 201);
    };
    for (const char* op : {"send-message", "send-reply", "send-mentioned", "send-voice-base64", "contact-vcard"})
        api.answer_with(op, [sent](const auto& call) { return sent(call.body["phone"], pjson::object()); });
    api.answer_with("send-file", [sent](const auto& call) {
        if (call.body["files"].empty())
            return json_answer(400, {{"status", "error"}, {"message", "File parameter is required!"}});
        return sent(call.body["fields"]["phone"], {{"type", "document"}, {"filename", call.body["fields"]["filename"]}});
    });
    api.answer_with("react-message", [](const auto&) { return success_answer({{"sendMsgResult", "OK"}}, 201); });
    api.answer_with("edit-message", [](const auto& call) {
        return success_answer({{"id", call.body["id"]}, {"body", call.body["newText"]}}, 201);
    });
    api.answer_with("delete-message", [](const auto& call) { return success_answer({{"id", call.body["messageId"]}}); });
}

// Runs SendOperations over a real store in a temporary folder and a fake API. Tests script the
// next answers, call one operation, then compare the recorded request, the result, the link state
// and the files left behind. The answers set in the constructor apply wherever a test has not
// queued its own.
class SendOperationsTest : public ::testing::Test {
protected:
    SendOperationsTest() {
        // The install folder is set outside the fixture, so it is pointed at the temporary folder
        // before anything is built and put back by the destructor; otherwise later tests would use
        // a folder that is gone.
        set_install_dir_override(dir_.path);
        std::filesystem::create_directories(dir_.path / "data");
        answer_sends_like_the_server(api_);
        store_ = std::make_unique<ChatStore>(failures_, no_store_owner(), dir_.path / "data");
        lumorel::test::start_store(*store_);
        identity_ = std::make_unique<ChatIdentity>(*store_, &api_, nullptr);
        // Without this the identity's lookups would wait between requests and slow each test.
        identity_->lookup_pause = identity_->batch_pause = 0ms;
        identity_->set_my_jid(kSendMe);
        ops_ = std::make_unique<SendOperations>(*store_, *identity_, api_, connected_, rows_);
        // A folder that does not exist, so FFmpeg can be found only through the environment a test
        // puts in ffmpeg_env. That lets one test run with it and the next without.
        ops_->ffmpeg_search_dir = dir_.path / "no-such-folder";
        // Forgets the requests made during setup, so that counts and lists of requests begin at
        // zero. The answers registered above stay in force, here and at the later calls to clear.
        api_.clear();
    }
    ~SendOperationsTest() override {
        // Torn down in reverse order of building: the operations hold references to the identity
        // and the store, and the identity holds one to the store.
        ops_.reset();
        identity_.reset();
        store_.reset();
        set_install_dir_override({});
    }
    lumorel::test::FakeServerApi::Call last_request(const std::string& op) { return api_.last(op); }
    std::vector<std::string> ops_asked() { return api_.ops(); }
    // Pairs an alias with a phone, as if the store had learned it. The reverse table is rebuilt
    // under the same lock, since the ids of quotes, reactions and deletions go from phone to alias
    // and would otherwise miss the new pair.
    void map_lid(const std::string& lid, const std::string& phone) {
        auto lk = store_->lock();
        store_->lid_to_phone[lid] = phone;
        store_->rebuild_phone_to_lid();
    }

    StoreDir dir_;
    lumorel::test::FakeServerApi api_;
    // The texts as the window shows them, with these translations.
    lumorel::test::FailureLog failures_{[](const std::string& key) {
                                            // Just this key has text with a place for the reason;
                                            // other keys come back as they are, so a test can see
                                            // which message was chosen. The title given below also
                                            // stands in for the reason when a failure has none.
                                            if (key == "media_send_failed") return std::string("Not sent: {error}");
                                            return key;
                                        },
                                        "Error - Lumorel"};
    AccountLink connected_;
    std::unique_ptr<ChatStore> store_;
    std::unique_ptr<ChatIdentity> identity_;
    lumorel::test::FakeRowUpdates rows_;
    std::unique_ptr<SendOperations> ops_;
};

// Sends the same text to a person, a group and aliases, plain, as a reply and with mentions, and
// compares the whole body. A mapped alias goes out as its phone, while an unmapped one goes as
// itself with its flag.
TEST_F(SendOperationsTest, TextRequestsForEachKind) {
    map_lid("999@lid", "5511911110003@s.whatsapp.net");
    {
        auto lk = store_->lock();
        // With the alias marked as having no known phone, the send needs no lookup first, so the
        // exact list of requests below can hold a single entry.
        store_->unresolvable_lids.insert("12345678901234@lid");
    }
    Json quoted_private = {{"key", {{"id", "Q1"}, {"fromMe", true}, {"remoteJid", kSendAna}}}};
    Json quoted_group = {{"key", {{"id", "Q2"}, {"fromMe", false}, {"remoteJid", kGroup}, {"participant", kSendAna}}}};
    // One person in two spellings plus an empty entry: the request must mention that person once,
    // in the @c.us form, and drop the empty text.
    std::vector<std::string> mentions = {"5511911110002@c.us", "5511911110002@s.whatsapp.net", ""};
    struct Case {
        std::string jid;
        const Json* quoted;
        const std::vector<std::string>* mentions;
        std::string op;
        pjson body;
    };
    // A group is named with isGroup, an alias whose phone is unknown with isLid; send-reply and
    // send-mentioned read no options.
    const std::vector<Case> cases = {
        {kSendAna, nullptr, nullptr, "send-message", {{"phone", {kAnaCUs}}, {"message", "hi"}, {"options", {{"linkPreview", false}}}}},
        {kGroup, nullptr, nullptr, "send-message",
         {{"phone", {kGroup}}, {"message", "hi"}, {"isGroup", true}, {"options", {{"linkPreview", false}}}}},
        {"12345678901234@lid", nullptr, nullptr, "send-message",
         {{"phone", {"12345678901234@lid"}}, {"message", "hi"}, {"isLid", true}, {"options", {{"linkPreview", false}}}}},
        {"999@lid", nullptr, nullptr, "send-message",
         {{"phone", {"5511911110003@c.us"}}, {"message", "hi"}, {"options", {{"linkPreview", false}}}}},
        {kSendAna, &quoted_private, nullptr, "send-reply",
         {{"phone", {kAnaCUs}}, {"message", "hi"}, {"messageId", "true_" + kAnaCUs + "_Q1"}}},
        {kGroup, &quoted_group, nullptr, "send-reply",
         {{"phone", {kGroup}}, {"message", "hi"}, {"isGroup", true}, {"messageId", "false_" + kGroup + "_Q2_" + kAnaCUs}}},
        {kGroup, nullptr, &mentions, "send-mentioned",
         {{"phone", {kGroup}}, {"message", "hi"}, {"isGroup", true}, {"mentioned", {"5511911110002@c.us"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op + " " + c.jid);
        api_.clear();
        // The link starts down, so the check after the send shows that a good answer raises it.
        connected_.report(false);
        SendResult r = ops_->send_text_message(c.jid, "hi", c.quoted, c.mentions);
        ASSERT_TRUE(r.is_string()) << r.dump();
        // The result is the bare message id, without the "true_<chat>_" part that the server put
        // before it. Searching from position 0 makes this a test of the beginning.
        EXPECT_EQ(r.get<std::string>().rfind("3EB0", 0), 0u);
        EXPECT_TRUE(connected_.up());
        EXPECT_EQ(ops_asked(), std::vector<std::string>{c.op});
        auto req = last_request(c.op);
        EXPECT_EQ(req.body, c.body);
        EXPECT_EQ(req.method, "POST");
    }
    // The server sends mentions without a quote: nothing goes, the queue sends them without it.
    api_.clear();
    SendResult r = ops_->send_text_message(kGroup, "hi", &quoted_group, &mentions);
    EXPECT_EQ(r["without_quote"], true) << r.dump();
    EXPECT_EQ(r["ok"], false);
    EXPECT_TRUE(ops_asked().empty());
}

// A change of the link made while a send is under way outranks what that send's answer says about
// it. Both directions are tried, because a stale success must not raise the link and a stale
// "Connection Closed" must not lower it.
TEST_F(SendOperationsTest, ASendAnsweredAfterTheLinkWasLostLeavesItLost) {
    // The link drops while the send waits for its answer; the answer is older than the drop.
    for (const bool took : {true, false}) {
        SCOPED_TRACE(took);
        connected_.report(true);
        // The handler runs once the request has been made and before its answer is returned, so a
        // report made inside it falls exactly between the two.
        api_.next_with("send-message", [this, took](const auto&) {
            connected_.report(false);
            return took ? json_answer(201, {{"status", "success"}, {"response", {{"id", "true_" + kAnaCUs + "_3EB0X"}}}})
                        : json_answer(500, {{"status", "error"}, {"response", {{"message", {"Connection Closed"}}}}});
        });
        ops_->send_text_message(kSendAna, "hi");
        EXPECT_FALSE(connected_.up());
        // A login that came meanwhile stays in force after a late "Connection Closed".
        api_.next_with("send-message", [this](const auto&) {
            connected_.report(true);
            return json_answer(500, {{"status", "error"}, {"response", {{"message", {"Connection Closed"}}}}});
        });
        ops_->send_text_message(kSendAna, "hi");
        EXPECT_TRUE(connected_.up());
    }
}

TEST_F(SendOperationsTest, OnlyAReplyTheLibraryRefusedGoesAgainWithoutItsQuote) {
    Json quoted = {{"key", {{"id", "Q1"}, {"fromMe", false}, {"remoteJid", kSendAna}}}};
    const pjson closed = {{"status", "error"}, {"response", {{"message", {"Error: Connection Closed"}}}}};
    // Ana's latest messages hold no reply of the user's.
    const std::string latest = "get-messages/" + kAnaCUs + "?count=50";
    const pjson quoted_there = {{"id", "false_" + kAnaCUs + "_Q1"}, {"fromMe", false}, {"body", "antes"},
                                {"type", "chat"}, {"t", std::time(nullptr) - 60}};
    // Registered for the whole test, unlike the single answers queued with next, because the loop
    // may ask for this page more than once.
    api_.reply(latest, success_answer(pjson::array({quoted_there})));
    // The expected outcome of one refusal: whether the text may go again without its quote, and
    // whether the link still counts as up afterwards.
    struct Case {
        HttpResponse answer;
        bool without_quote;
        bool link_up;
    };
    // 500, and the reply is not among the chat's latest messages: the library refused before
    // anything went. A 400 or 404 comes from the phone middleware, whose route still runs: the
    // reply may have gone.
    const std::vector<Case> cases = {
        {json_answer(500, {{"status", "Error"}, {"message", "Erro ao enviar a mensagem."}, {"error", pjson::object()}}), true,
         true},
        {json_answer(400, {{"response", nullptr}, {"status", "Connected"}, {"message", "O número 5511911110001 não existe."}}),
         false, true},
        {json_answer(404, {{"response", nullptr}, {"status", "Disconnected"}, {"message", "A sessão do WhatsApp não está ativa."}}),
         false, true},
        {json_answer(500, closed), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.body);
        api_.clear();
        connected_.report(true);
        api_.next("send-reply", c.answer);
        SendResult r = ops_->send_text_message(kSendAna, "hi", &quoted, nullptr);
        EXPECT_EQ(r["ok"], false);
        EXPECT_EQ(r.value("without_quote", false), c.without_quote) << r.dump();
        // For a refused reply the two flags go together: the queue may try again exactly when it
        // may drop the quote.
        EXPECT_EQ(r["retry"], c.without_quote);
        // The chat's messages are read only after a 500 that leaves doubt. A 400 or 404 is final
        // at once, and a closed connection lowers the link, so neither leads to a second request.
        const std::vector<std::string> asked =
            c.without_quote ? std::vector<std::string>{"send-reply", latest} : std::vector<std::string>{"send-reply"};
        EXPECT_EQ(ops_asked(), asked);
        EXPECT_EQ(connected_.up(), c.link_up);
    }
}

// The library's reply sends, then reads the sent message back: a 500 can follow a reply that went.
// It is looked for among the chat's latest messages before the text goes again without its quote.
TEST_F(SendOperationsTest, AReplyAnswered500ThatWentIsNotSentAgain) {
    OwnSentIds sent_before;
    // An id this program already sent cannot be the reply now in question, even when its text and
    // quote match.
    sent_before.add("3EB0OLD");
    ops_->own_sent_ids = &sent_before;
    const Json quoted = {{"key", {{"id", "Q1"}, {"fromMe", false}, {"remoteJid", kGroup}, {"participant", kSendAna}}}};
    const std::string latest = "get-messages/" + kGroup + "?count=50";
    const std::int64_t now = std::time(nullptr);
    // Builds one of the user's own group messages as the server lists it. A test case varies just
    // what the match depends on: the id, the text, the quoted message and the time.
    const auto reply = [&](const std::string& id, const std::string& body, const std::string& quoting, std::int64_t t) {
        return pjson{{"id", "true_" + kGroup + "_" + id + "_5511900000000@c.us"},
                     {"fromMe", true},
                     {"body", body},
                     {"type", "chat"},
                     {"t", t},
                     {"from", "5511900000000@c.us"},
                     {"author", "5511900000000@c.us"},
                     {"quotedStanzaID", quoting},
                     {"quotedParticipant", kAnaCUs}};
    };
    {
        // A message the store already holds was known before this send, so finding it on the page
        // proves nothing about the new reply. It is only a minute old, so its age alone would not
        // rule it out.
        Json phone = lumorel::test::msg_record(kGroup, "3EB0PHONE", true);
        phone["messageTimestamp"] = now - 60;
        auto lk = store_->lock();
        store_->put_chat(kGroup, lumorel::test::chat_with(kGroup, {phone}));
    }
    const HttpResponse refused =
        json_answer(500, {{"status", "Error"}, {"message", "Erro ao enviar a mensagem."}, {"error", pjson::object()}});
    struct Case {
        std::string what;
        HttpResponse page;
        pjson result;  // the id, or whether the text goes again without its quote
    };
    const std::vector<Case> cases = {
        {"the reply is there", success_answer(pjson::array({reply("3EB0NEW", "certo", "Q1", now)})), "3EB0NEW"},
        {"blanks around it", success_answer(pjson::array({reply("3EB0NEW", " certo\n", "Q1", now)})), "3EB0NEW"},
        {"another text", success_answer(pjson::array({reply("3EB0NEW", "errado", "Q1", now)})), true},
        {"quoting another", success_answer(pjson::array({reply("3EB0NEW", "certo", "Q2", now)})), true},
        {"sent before, by this program", success_answer(pjson::array({reply("3EB0OLD", "certo", "Q1", now)})), true},
        {"sent long ago", success_answer(pjson::array({reply("3EB0NEW", "certo", "Q1", now - 3600)})), true},
        {"the same words sent from the phone a minute before, held here",
         success_answer(pjson::array({reply("3EB0PHONE", "certo", "Q1", now - 60)})), true},
        // The messages cannot be read: it may have gone, so it is not sent again.
        {"not read", json_answer(401, {{"status", "error"}, {"response", "Error on open list"}}), false},
    };
    // Each case answers the reply with the same 500 and then serves a different page. A match must
    // agree in text (blanks at the ends aside) and quoted id, be recent, and have an id that was
    // not known before; one hour old is too old.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        api_.clear();
        api_.next("send-reply", refused);
        api_.next(latest, c.page);
        const SendResult r = ops_->send_text_message(kGroup, "certo", &quoted, nullptr);
        EXPECT_EQ(ops_asked(), (std::vector<std::string>{"send-reply", latest}));
        // A text stands for success under the id found on the page. A flag stands for failure:
        // true when the page rules the reply out, false when the page could not be read.
        if (c.result.is_string()) {
            EXPECT_EQ(r, c.result) << r.dump();
        } else {
            EXPECT_EQ(r["ok"], false) << r.dump();
            EXPECT_EQ(r.value("without_quote", false), c.result.get<bool>()) << r.dump();
        }
    }
}

// Dropping a quote removes the quoted id, its author and its content from the record but leaves
// the mentions, which still go with the text. When nothing else was there, as in L2, the whole
// contextInfo goes, so the row no longer looks like a reply.
TEST_F(SendOperationsTest, AMessageThatGoesWithoutItsQuoteLosesItInItsRecord) {
    Json ctx = {{"stanzaId", "Q1"}, {"participant", kSendAna}, {"quotedMessage", {{"conversation", "antes"}}},
                {"mentionedJid", {kAnaCUs}}};
    pjson pending = {{"key", {{"id", "L1"}, {"fromMe", true}, {"remoteJid", kGroup}}}, {"_local_id", "L1"},
                     {"_local_pending", true}, {"message", {{"conversation", "oi"}}}, {"contextInfo", ctx}};
    pjson quote_only = pending;
    quote_only["_local_id"] = "L2";
    quote_only["contextInfo"].erase("mentionedJid");
    {
        auto lk = store_->lock();
        store_->put_chat(kGroup, lumorel::test::chat_with(kGroup, {pending, quote_only}));
    }
    ops_->on_message_unquoted("L1");
    ops_->on_message_unquoted("L2");
    // The records are read under the lock, and it is taken only after both calls, which change the
    // store themselves.
    auto lk = store_->lock();
    const auto& records = (*store_->chats().find(kGroup))->records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ((*records[0])["contextInfo"], (Json{{"mentionedJid", {kAnaCUs}}}));
    EXPECT_FALSE(records[1]->contains("contextInfo"));
}

// Message A meets a closed connection, which lowers the link; B, queued after that, has to wait.
// Once the link is back and the queue flushed, B goes, while A stays failed and is not sent again.
TEST_F(SendOperationsTest, ConnectionClosedPausesTheQueueUntilReconnect) {
    api_.next("send-message",
              json_answer(500, {{"status", "error"}, {"response", {{"message", {"Error: Connection Closed"}}}}}));
    // Plays the application's part for the queue: it answers whether sending is allowed and notes
    // the outcomes. It reads the same link that SendOperations lowers, and that is how one failed
    // send holds back the next.
    struct Window : SendGate, SendOutcomes {
        AccountLink& connected;
        std::vector<std::string> results;
        explicit Window(AccountLink& c) : connected(c) {}
        bool offline_mode() const override { return false; }
        bool wa_connected() const override { return connected.up(); }
        void on_message_sent(const std::string& id, const std::string&, const std::string&) override {
            results.push_back("sent:" + id);
        }
        void on_message_failed(const std::string& id, const std::string&, const std::string&, bool) override {
            results.push_back("failed:" + id);
        }
        void on_message_unquoted(const std::string& id) override { results.push_back("unquoted:" + id); }
        void on_send_withdrawn(const std::string& id, const std::string&, bool, const std::string&,
                               const std::string&) override {
            results.push_back("withdrawn:" + id);
        }
    } window(connected_);
    std::vector<std::string>& results = window.results;
    lumorel::test::PostQueue ui;
    connected_.report(true);
    MessageQueue queue(*ops_, window, window, ui, nullptr, std::chrono::hours(1));
    PendingMessage a, b;
    a.local_id = "A";
    b.local_id = "B";
    a.jid = b.jid = kSendAna;
    a.text = "one";
    b.text = "two";
    queue.enqueue(a);
    // Outcomes are posted and run only when this thread drains them, so the loop drains between
    // short sleeps. It gives up after 500 turns of 10 ms, about five seconds, and the checks below
    // then fail instead of hanging.
    for (int i = 0; i < 500 && !results.size(); ++i) {
        std::this_thread::sleep_for(10ms);
        ui.drain();
    }
    EXPECT_FALSE(connected_.up());
    queue.enqueue(b);
    // Gives the queue time to send B wrongly; without the wait, B would still be pending whether
    // the gate held or not.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(queue.pending_ids(), std::vector<std::string>{"B"});
    connected_.report(true);
    queue.flush();
    for (int i = 0; i < 500 && results.size() < 2; ++i) {
        std::this_thread::sleep_for(10ms);
        ui.drain();
    }
    EXPECT_EQ(results, (std::vector<std::string>{"failed:A", "sent:B"}));
}

// When the request itself fails, a text may be tried again but a file may not. The same dead
// server serves both, so the difference comes from the kind of send.
TEST_F(SendOperationsTest, RequestThatRaisesMayBeRetried) {
    lumorel::test::FakeServerApi dead;
    dead.set_unreachable(true);
    SendOperations ops(*store_, *identity_, dead, connected_, no_row_updates());
    SendResult r = ops.send_text_message(kSendAna, "hi");
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["retry"], true);
    r = ops.send_media_attachment(kSendAna, (dir_.path / "data" / "messages.dat").string(), "document", "");
    EXPECT_EQ(r["retry"], false);
}

TEST_F(SendOperationsTest, ReplyIdRules) {
    struct Case {
        std::string body;
        bool rule_b;
        Json id;
    };
    const std::vector<Case> cases = {
        {R"({"response":[{"id":{"_serialized":"true_1@c.us_ABC"}}]})", false, "ABC"},
        {R"({"response":{"id":"ABC"}})", false, "ABC"},
        {R"({"response":{}})", false, true},
        {"not json", false, true},
        {R"({"id":"true_1@c.us_XYZ"})", false, true},
        {R"({"id":"true_1@c.us_XYZ"})", true, "XYZ"},
        {R"([{"id":"true_1@c.us_XYZ_2@c.us"}])", true, "XYZ"},
        {R"({"response":[]})", false, true},
    };
    for (const auto& c : cases) EXPECT_EQ(SendOperations::reply_id(c.body, c.rule_b), c.id) << c.body;
}

// A whole id is "true_" or "false_" for the sender, the chat, the bare id and, in a group, the
// author. Chats and authors use the alias when one is paired with the phone, otherwise @c.us. A
// missing fromMe counts as false, and an empty or missing id gives no value.
TEST_F(SendOperationsTest, QuotedIdSerialization) {
    map_lid("999@lid", "5511911110003@s.whatsapp.net");
    struct Case {
        Json key;
        std::optional<std::string> id;
    };
    const std::vector<Case> cases = {
        {{{"id", "ABC"}, {"fromMe", true}, {"remoteJid", kSendAna}}, "true_" + kAnaCUs + "_ABC"},
        {{{"id", "ABC"}, {"fromMe", false}, {"remoteJid", kGroup}, {"participant", kSendAna}}, "false_" + kGroup + "_ABC_" + kAnaCUs},
        {{{"id", "ABC"}, {"fromMe", false}, {"remoteJid", kGroup}, {"participant", "5511911110003@s.whatsapp.net"}},
         "false_" + kGroup + "_ABC_999@lid"},
        {{{"id", "ABC"}, {"fromMe", true}, {"remoteJid", kGroup}}, "true_" + kGroup + "_ABC_5511900000000@c.us"},
        {{{"id", "true_" + kSendAna + "_ABC"}}, "true_" + kAnaCUs + "_ABC"},
        {{{"id", "ABC"}, {"remoteJid", "5511911110003@c.us"}}, "false_999@lid_ABC"},
        {{{"id", ""}}, std::nullopt},
        {Json::object(), std::nullopt},
    };
    for (const auto& c : cases) {
        Json quoted = {{"key", c.key}};
        EXPECT_EQ(ops_->serialize_quoted_id(&quoted), c.id) << c.key.dump();
    }
    EXPECT_EQ(ops_->serialize_quoted_id(nullptr), std::nullopt);
    // Mentions go the other way, from alias to phone. The first two entries are then the same
    // person and merge, the empty one is dropped, and 1@lid stays because no phone is known for
    // it.
    EXPECT_EQ(ops_->canonical_mention_jids({"999@lid", "5511911110003@c.us", "", "1@lid"}),
              (std::vector<std::string>{"5511911110003@s.whatsapp.net", "1@lid"}));
}

// The cases fit one second for each 102400 bytes, rounded down and held between 120 and 1800. For
// example, 12390399 bytes still give 120 and one byte more gives 121; 73400320 bytes give 716.8,
// so 716.
TEST_F(SendOperationsTest, UploadTimeoutGrowsWithSize) {
    const std::vector<std::pair<std::uintmax_t, int>> cases = {
        {0, 120}, {12390399, 120}, {12390400, 121}, {73400320, 716}, {184320000, 1800}, {1073741824, 1800}};
    for (auto [size, secs] : cases) EXPECT_EQ(SendOperations::media_timeout(size).count(), secs) << size;
}

// Follows one file through a good upload, a timeout, a refusal, a missing file and an unreadable
// name. No failed file may be retried: after a timeout nothing tells whether the server already
// took it.
TEST_F(SendOperationsTest, FileIsStreamedAsMultipart) {
    auto file = dir_.path / "big report.pdf";
    {
        std::ofstream o(file, std::ios::binary);
        std::string block(1 << 20, 'x');
        for (int i = 0; i < 30; ++i) o << block;
    }
    Json quoted = {{"key", {{"id", "Q1"}, {"fromMe", false}, {"remoteJid", kSendAna}}}};
    SendResult r = ops_->send_media_attachment(kSendAna, file.string(), "document", "a caption", &quoted);
    EXPECT_TRUE(r.is_string()) << r.dump();
    // Unlike a text, an accepted file does not raise the link, which has not been reported up in
    // this test.
    EXPECT_FALSE(connected_.up());
    auto req = last_request("send-file");
    EXPECT_EQ(req.body["fields"], (pjson{{"phone", kSendAna}, {"filename", "big report.pdf"}, {"caption", "a caption"},
                                          {"quotedMessageId", "false_" + kAnaCUs + "_Q1"}}));
    ASSERT_EQ(req.body["files"].size(), 1u);
    EXPECT_EQ(req.body["files"][0]["size"], 30 << 20);
    EXPECT_EQ(req.body["files"][0]["mimetype"], "application/pdf");
    EXPECT_EQ(req.body["files"][0]["field"], "file");
    EXPECT_EQ(req.body["files"][0]["path"], file.string());
    // 30 MiB is 31457280 bytes, which gives a wait of 307 seconds.
    EXPECT_EQ(req.timeout.read, SendOperations::media_timeout(30 << 20));

    api_.next_unanswered("send-file");
    // The override replaces the wait worked out from the size, as the recorded request shows. It
    // has to be reset below, or the later uploads would keep it.
    ops_->media_timeout_override = 300ms;
    r = ops_->send_media_attachment(kSendAna, file.string(), "document", "");
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["retry"], false);
    EXPECT_EQ(last_request("send-file").timeout.read, 300ms);

    ops_->media_timeout_override.reset();
    api_.next("send-file", json_answer(413, {{"message", "too large"}}));
    r = ops_->send_media_attachment(kSendAna, file.string(), "document", "");
    EXPECT_EQ(r, (Json{{"ok", false}, {"error", "HTTP 413: too large"}, {"retry", false}}));

    // A file that cannot be read fails with the reason, which the user is shown.
    r = ops_->send_media_attachment(kSendAna, (dir_.path / "gone.pdf").string(), "document", "");
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["retry"], false);
    EXPECT_NE(json_str(r, "error"), "") << r.dump();

    // A name on disk that is not UTF-8: the file is read by it, the server is given a readable one.
    const auto raw = dir_.path / "caf\xe9.pdf";
    std::ofstream(raw, std::ios::binary) << "pdf";
    r = ops_->send_media_attachment(kSendAna, raw.string(), "document", "");
    // Plain dump throws on text that is not UTF-8, so the failure message asks for replacement
    // instead.
    EXPECT_TRUE(r.is_string()) << r.dump(-1, ' ', false, Json::error_handler_t::replace);
    req = last_request("send-file");
    EXPECT_EQ(req.body["fields"]["filename"], "caf\uFFFD.pdf");
    EXPECT_EQ(req.body["files"][0]["filename"], "caf\uFFFD.pdf");
    EXPECT_EQ(req.body["files"][0]["path"], raw.string());
    EXPECT_EQ(req.body["files"][0]["size"], 3);

    // As form fields the flags are texts, any of them true: only a group or an alias has one.
    for (const auto& [chat, flag] : std::vector<std::pair<std::string, std::string>>{
             {kGroup, "isGroup"}, {"12345678901234@lid", "isLid"}, {kSendAna, ""}}) {
        ops_->send_media_attachment(chat, file.string(), "document", "");
        pjson fields = last_request("send-file").body["fields"];
        EXPECT_EQ(fields["phone"], chat);
        for (const char* name : {"isGroup", "isLid"}) {
            if (name == flag) {
                EXPECT_EQ(fields[name], "true") << chat;
            } else {
                EXPECT_FALSE(fields.contains(name)) << chat << " " << name;
            }
        }
    }
}

// Checks the note's format on the wire, the encrypted copy kept under the server's id and the
// files left beside the recording, first with FFmpeg and then without. The send itself leaves the
// WAV in place; removing it belongs to the handling of the outcome.
TEST_F(SendOperationsTest, VoiceIsConvertedToOpusWithFfmpeg) {
    auto wav = dir_.path / "rec.wav";
    write_wav(wav);
    // Passes on this process's own environment, so the conversion uses the FFmpeg found on its
    // PATH.
    ops_->ffmpeg_env = environment_with({});
    SendResult r = ops_->send_audio_message(kSendAna, wav.string());
    EXPECT_TRUE(r.is_string()) << r.dump();
    EXPECT_TRUE(connected_.up());
    pjson body = last_request("send-voice-base64").body;
    std::string ptt = body["base64Ptt"];
    const std::string prefix = "data:audio/ogg;codecs=opus;base64,";
    ASSERT_EQ(ptt.rfind(prefix, 0), 0u) << ptt.substr(0, 40);
    std::string ogg = base64_decode(ptt.substr(prefix.size()));
    // An Ogg stream begins with "OggS", and "OpusHead" opens an Opus stream inside it. Together
    // they show a real conversion and not just a changed label.
    EXPECT_EQ(ogg.substr(0, 4), "OggS");
    EXPECT_NE(ogg.find("OpusHead"), std::string::npos);
    // The note is kept as it went, under the server's id.
    const auto voice_dir = dir_.path / "data" / "voice_messages";
    // The copy's file name comes from the id, so this has to hold before the file is read. It is
    // the first id the counter gives in this test.
    ASSERT_EQ(r, "3EB0000000000001");
    EXPECT_EQ(decrypt_bytes(read_file_bytes(voice_dir / "3EB0000000000001.msv"), store_->key), ogg);
    EXPECT_EQ(body["phone"], pjson::array({kSendAna}));
    EXPECT_FALSE(body.contains("isGroup"));
    // The converted file is written beside the recording under its name plus ".ogg" and is not
    // needed once the send succeeded.
    EXPECT_FALSE(std::filesystem::exists(wav.string() + ".ogg"));
    EXPECT_TRUE(std::filesystem::exists(wav));

    // Without FFmpeg the WAV itself goes out.
    ops_->ffmpeg_env = {"PATH=" + (dir_.path / "empty").string()};
    // The quoted message is the user's own and names no participant, so the whole id expected
    // below ends in the user's own number.
    Json quoted = {{"key", {{"id", "Q1"}, {"fromMe", true}, {"remoteJid", kGroup}}}};
    ops_->send_audio_message(kGroup, wav.string(), &quoted);
    body = last_request("send-voice-base64").body;
    EXPECT_EQ(body["base64Ptt"], "data:audio/wav;base64," + base64_encode(read_file_bytes(wav)));
    EXPECT_EQ(body["quotedMessageId"], "true_" + kGroup + "_Q1_5511900000000@c.us");
    EXPECT_EQ(body["isGroup"], true);
    EXPECT_EQ(decrypt_bytes(read_file_bytes(voice_dir / "3EB0000000000002.msv"), store_->key), read_file_bytes(wav));

    r = ops_->send_audio_message(kSendAna, (dir_.path / "missing.wav").string());
    EXPECT_EQ(r["retry"], false);
}

// The server reads JSON bodies of up to 50 MB: a voice note whose body would be longer is not
// sent (the server would answer 413), and it is told as such; the recording stays.
TEST_F(SendOperationsTest, AVoiceNoteAboveTheServersJsonLimitIsNotSent) {
    ops_->ffmpeg_env = {"PATH=" + (dir_.path / "empty").string()};
    const std::uintmax_t limit = SendOperations::kServerJsonLimit;
    ASSERT_EQ(limit, 52428800u);
    // The largest recording that still fits. 4096 bytes are set aside for the rest of the body and
    // 22 for the prefix, which leaves 52424682 characters; base64 turns 3 bytes into 4 characters,
    // so 39318510 bytes take 52424680. Three bytes more would need 52424684 and pass the limit.
    const std::uintmax_t longest = (limit - 4096 - std::string("data:audio/wav;base64,").size()) / 4 * 3;
    struct Case {
        std::uintmax_t bytes;
        bool sent;
    };
    for (const Case& k : {Case{longest, true}, Case{longest + 3, false}, Case{limit, false}}) {
        SCOPED_TRACE(k.bytes);
        api_.clear();
        const auto wav = dir_.path / "long.wav";
        std::ofstream(wav, std::ios::binary) << std::string(k.bytes, 'R');
        // A group reply adds a flag and a long quoted id to the body, so the length check below
        // also covers what the 4096 bytes are set aside for.
        const Json quoted = {{"key", {{"id", "Q1"}, {"fromMe", true}, {"remoteJid", kGroup}}}};
        const SendResult r = ops_->send_audio_message(kGroup, wav.string(), &quoted);
        EXPECT_EQ(api_.count_prefix("send-voice-base64"), k.sent ? 1u : 0u);
        if (k.sent) {
            // The dump is cut so that a failure does not print an enormous result.
            EXPECT_TRUE(r.is_string()) << r.dump().substr(0, 200);
            EXPECT_LE(last_request("send-voice-base64").body.dump().size(), limit);
        } else {
            EXPECT_EQ(r, (Json{{"ok", false}, {"error", std::string(SendOperations::kVoiceTooLong)}, {"retry", false}}));
        }
        EXPECT_EQ(std::filesystem::file_size(wav), k.bytes) << "the recording stays";
    }

    // The queue's report of it: the row marked failed, and the reason told.
    std::vector<std::string> marked;
    rows_.on_failed = [&](const std::string& l) { marked.push_back(l); };
    // This reason is recognised and told as a message of its own, not put into the general "not
    // sent" text. With the last argument false it is told without being shown at once.
    ops_->on_message_failed("V1", "", std::string(SendOperations::kVoiceTooLong), false);
    EXPECT_EQ(marked, (std::vector<std::string>{"V1"}));
    EXPECT_EQ(failures_.failures(), (std::vector<Failure>{{"voice_too_long", ""}}));
    EXPECT_EQ(failures_.told(), 1);
    EXPECT_EQ(failures_.shown_at_once(), 0);
}

// Runs the four smaller requests over two mapped people, a group and a status. Ana has a short
// alias and another contact a 15-digit one, because the card request treats the two differently.
TEST_F(SendOperationsTest, CardReactionEditAndDeleteRequests) {
    map_lid("777@lid", kSendAna);
    map_lid("123456789012345@lid", "5511911110004@s.whatsapp.net");
    Json contact = {{"pushName", "Bia"}, {"remoteJid", "5511911110002@s.whatsapp.net"}};
    // The card route rewrites `phone` once more without isLid: an alias goes only where it stays
    // itself there (more than 14 characters), an unmapped short one not at all.
    struct CardCase {
        std::string chat;
        pjson body;
    };
    const std::vector<CardCase> cards = {
        {kSendAna, {{"phone", {kAnaCUs}}, {"contactsId", {"5511911110002@c.us"}}}},
        {"5511911110004@s.whatsapp.net",
         {{"phone", {"123456789012345@lid"}}, {"contactsId", {"5511911110002@c.us"}}, {"isLid", true}}},
        {kGroup, {{"phone", {kGroup}}, {"contactsId", {"5511911110002@c.us"}}, {"isGroup", true}}},
    };
    for (const auto& c : cards) {
        SendResult r = ops_->send_contact_attachment(c.chat, contact);
        EXPECT_TRUE(r.is_string()) << c.chat;
        EXPECT_EQ(last_request("contact-vcard").body, c.body);
    }
    // The card of a person known by an alias names the phone it is mapped to.
    ops_->send_contact_attachment(kSendAna, Json{{"pushName", "Ana"}, {"remoteJid", "777@lid"}});
    EXPECT_EQ(last_request("contact-vcard").body["contactsId"], pjson::array({kAnaCUs}));
    api_.clear();
    // This alias has 14 digits, one too few, and no phone to use in its place, so the send is
    // refused before any request is made.
    SendResult refused = ops_->send_contact_attachment("12345678901234@lid", contact);
    EXPECT_EQ(refused["retry"], false);
    EXPECT_EQ(api_.count_prefix("contact-vcard"), 0u);
    // Nor is the card of an alias whose phone is not known: its digits are no phone number.
    refused = ops_->send_contact_attachment(kSendAna, Json{{"pushName", "Caio"}, {"remoteJid", "888@lid"}});
    EXPECT_EQ(refused["retry"], false);
    EXPECT_EQ(api_.count_prefix("contact-vcard"), 0u);
    api_.next("contact-vcard", text_answer(500, "x"));
    // A card the server refuses comes back as null, not as an object with an error; callers have
    // to tell that apart from the refusals above.
    EXPECT_TRUE(ops_->send_contact_attachment(kSendAna, contact).is_null());

    // A reaction names the message by its whole id, the chat in the server's form; a status by
    // its poster too.
    struct ReactionCase {
        std::string chat;
        Json key;
        std::string msg_id;
    };
    const std::vector<ReactionCase> reactions = {
        {kSendAna, {{"id", "M1"}}, "false_777@lid_M1"},
        {kGroup, {{"id", "G1"}, {"fromMe", false}, {"remoteJid", kGroup}, {"participant", "5511911110009@s.whatsapp.net"}},
         "false_" + kGroup + "_G1_5511911110009@c.us"},
        {"status@broadcast",
         {{"remoteJid", "status@broadcast"}, {"fromMe", false}, {"id", "S1"}, {"participant", "5511911110009@s.whatsapp.net"}},
         "false_status@broadcast_S1_5511911110009@c.us"},
        {"5511911110009@s.whatsapp.net", {{"id", "M2"}, {"fromMe", true}, {"remoteJid", "5511911110009@s.whatsapp.net"}},
         "true_5511911110009@c.us_M2"},
    };
    for (const auto& c : reactions) {
        EXPECT_TRUE(ops_->send_reaction(c.chat, c.key, "")) << c.msg_id;
        EXPECT_EQ(last_request("react-message").body, (pjson{{"msgId", c.msg_id}, {"reaction", ""}}));
    }
    api_.next("react-message", text_answer(500, "x"));
    EXPECT_FALSE(ops_->send_reaction(kSendAna, {{"id", "M1"}}, "x"));

    {
        auto lk = store_->lock();
        using lumorel::test::msg_record;
        // Edit and delete receive only the chat and the bare id. For a group message the author
        // part of the whole id comes from these records, so they have to be in the store first.
        store_->put_chat(kGroup,
                          lumorel::test::chat_with(kGroup, {msg_record(kGroup, "G1", false, "", kSendAna),
                                                            msg_record(kGroup, "G2", true),
                                                            msg_record(kGroup, "G3", false, "", "5511911110009@s.whatsapp.net")}));
    }
    // The expected ids and chat fields for one message. The edit id begins with "true_" whatever
    // from_me says, since edit_message is not told who sent it; the delete id follows from_me.
    struct Case {
        std::string chat, id;
        bool from_me;
        std::string edit_id, delete_id, delete_phone, flag;
    };
    const std::vector<Case> cases = {
        {kSendAna, "M1", true, "true_777@lid_M1", "true_777@lid_M1", "777@lid", "isLid"},
        {"5511911110009@s.whatsapp.net", "M2", false, "true_5511911110009@c.us_M2", "false_5511911110009@c.us_M2",
         "5511911110009@s.whatsapp.net", ""},
        {kGroup, "G2", true, "true_" + kGroup + "_G2_5511900000000@c.us", "true_" + kGroup + "_G2_5511900000000@c.us", kGroup,
         "isGroup"},
        // Ana's message, in the form a quote or a reaction gives it: her alias.
        {kGroup, "G1", false, "true_" + kGroup + "_G1_777@lid", "false_" + kGroup + "_G1_777@lid", kGroup, "isGroup"},
        {kGroup, "G3", false, "true_" + kGroup + "_G3_5511911110009@c.us", "false_" + kGroup + "_G3_5511911110009@c.us",
         kGroup, "isGroup"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chat + " " + c.id);
        // Success is the plain value true, while a refusal is an object with "ok" and "error", so
        // the comparison tells them apart.
        EXPECT_EQ(ops_->edit_message(c.chat, c.id, "new"), Json(true));
        EXPECT_EQ(last_request("edit-message").body, (pjson{{"id", c.edit_id}, {"newText", "new"}}));
        EXPECT_EQ(ops_->delete_message_for_everyone(c.chat, c.id, c.from_me), Json(true));
        pjson body = {{"phone", c.delete_phone}, {"messageId", c.delete_id}, {"onlyLocal", false}};
        if (!c.flag.empty()) body[c.flag] = true;
        EXPECT_EQ(last_request("delete-message").body, body);
    }
    // A record already gone from the store: the author given names the participant, by the same rule.
    EXPECT_EQ(ops_->delete_message_for_everyone(kGroup, "G9", false, kAnaCUs), Json(true));
    EXPECT_EQ(last_request("delete-message").body["messageId"], "false_" + kGroup + "_G9_777@lid");
    // No phone is paired with 888@lid, so the alias goes into the id unchanged.
    EXPECT_EQ(ops_->delete_message_for_everyone(kGroup, "G8", false, "888@lid"), Json(true));
    EXPECT_EQ(last_request("delete-message").body["messageId"], "false_" + kGroup + "_G8_888@lid");
    api_.next("edit-message", text_answer(500, "refused"));
    api_.next("delete-message", text_answer(400, "refused"));
    EXPECT_EQ(ops_->edit_message(kSendAna, "M1", "x")["ok"], false);
    // A body that is not JSON is still used as the reason, after the status number.
    EXPECT_EQ(ops_->delete_message_for_everyone(kSendAna, "M1", true)["error"], "HTTP 400: refused");
}

// A group participant's message the library names by phone is found under that name, also once
// the store pairs the phone with an alias: a quote, a reaction, a deletion and an older page.
TEST_F(SendOperationsTest, AGroupMessageTheLibraryNamesByPhoneKeepsThatAuthor) {
    const std::string whole = "false_" + kGroup + "_BBB1_5511911110003@c.us";
    // The record is made before the phone is paired with an alias, so it keeps the name the
    // library used for the author. The pairing below comes afterwards on purpose: rules that
    // prefer the alias would then build a different id, which the library does not hold.
    Json record = normalize_wpp_message(pjson{{"id", whole},
                                              {"fromMe", false},
                                              {"from", kGroup},
                                              {"author", "5511911110003@c.us"},
                                              {"type", "chat"},
                                              {"body", "oi"},
                                              {"t", std::time(nullptr)}});
    EXPECT_EQ(json_str(key_of(record), "id"), "BBB1");
    {
        auto lk = store_->lock();
        store_->put_chat(kGroup, lumorel::test::chat_with(kGroup, {record}));
    }
    map_lid("999@lid", "5511911110003@s.whatsapp.net");
    const std::string participant = json_str(key_of(record), "participant");
    // act performs one operation and named reads back the id it used. The last case sends nothing
    // and asks the identity directly, so its act is empty.
    struct Case {
        const char* what;
        std::function<void()> act;
        std::function<pjson()> named;
    };
    const Case cases[] = {
        {"a quote", [&] { ops_->send_text_message(kGroup, "certo", &record, nullptr); },
         [&] { return last_request("send-reply").body["messageId"]; }},
        {"a reaction", [&] { ops_->send_reaction(kGroup, key_of(record), "x"); },
         [&] { return last_request("react-message").body["msgId"]; }},
        {"a deletion for everyone", [&] { ops_->delete_message_for_everyone(kGroup, "BBB1", false, participant); },
         [&] { return last_request("delete-message").body["messageId"]; }},
        {"an older page's anchor", [] {}, [&] { return pjson(identity_->serialized_message_id(record, kGroup)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        api_.clear();
        c.act();
        EXPECT_EQ(c.named(), whole);
    }
    // A record kept before the store knew how the library named its author goes by the pairing.
    Json old = record;
    // Without this field nothing tells how the library named the author, so the alias paired with
    // the phone is used, as for other messages.
    old["key"].erase("libraryAuthor");
    EXPECT_EQ(identity_->serialized_message_id(old, kGroup), "false_" + kGroup + "_BBB1_999@lid");
}

// A sent note is kept once, under the server's id: the copy the send kept, else the player's
// copy moved there, else the recording.
TEST_F(SendOperationsTest, SentVoiceIsFiledOnceUnderTheServerId) {
    auto voice_dir = dir_.path / "data" / "voice_messages";
    std::vector<std::string> marked;
    rows_.on_sent = [&](const std::string& l, const std::string& s) { marked.push_back(l + ">" + s); };
    rows_.on_failed = [&](const std::string& l) { marked.push_back("failed " + l); };
    // Lists the names in the folder as a sorted set, so one comparison also shows that no copy
    // under a local id was left behind.
    auto files = [&] {
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(voice_dir)) names.insert(e.path().filename().string());
        return names;
    };
    auto wav = dir_.path / "one.wav";
    std::filesystem::create_directories(voice_dir);

    write_wav(wav, 100);
    std::string wav_bytes = read_file_bytes(wav);
    // No copy exists under either id, so the recording itself is encrypted and filed under SRV1,
    // then removed.
    ops_->on_message_sent("local1", wav.string(), "SRV1");
    EXPECT_FALSE(std::filesystem::exists(wav));
    EXPECT_EQ(decrypt_bytes(read_file_bytes(voice_dir / "SRV1.msv"), store_->key), wav_bytes);

    write_wav(wav, 100);
    // The distinct content "own" shows which source was used: the copy under the local id is
    // preferred to the recording.
    write_file_atomic(voice_dir / "local2.msv", encrypt("own", store_->key));
    ops_->on_message_sent("local2", wav.string(), "SRV2");
    EXPECT_EQ(decrypt_bytes(read_file_bytes(voice_dir / "SRV2.msv"), store_->key), "own");

    write_wav(wav, 100);
    write_file_atomic(voice_dir / "local3.msv", encrypt("own", store_->key));
    // The copy filed by the send already exists and wins; the local copy and the recording both
    // go, as the folder listing below confirms.
    write_file_atomic(voice_dir / "SRV3.msv", encrypt("as sent", store_->key));
    ops_->on_message_sent("local3", wav.string(), "SRV3");
    EXPECT_EQ(decrypt_bytes(read_file_bytes(voice_dir / "SRV3.msv"), store_->key), "as sent");
    EXPECT_EQ(files(), (std::set<std::string>{"SRV1.msv", "SRV2.msv", "SRV3.msv"}));

    write_wav(wav, 100);
    // This id contains a path step, so using it as a file name would write outside the voice
    // folder. No such file may appear, yet the row is still marked with the id and the recording
    // still goes.
    ops_->on_message_sent("local9", wav.string(), "../evil");
    EXPECT_FALSE(std::filesystem::exists(dir_.path / "data" / "evil.msv"));
    EXPECT_FALSE(std::filesystem::exists(wav));

    // With no reason and the last argument false nothing is told, though the row is marked. The
    // two calls after it pass true, so both are shown at once, and the one without a reason falls
    // back to the title.
    ops_->on_message_failed("local4", "", "", false);
    EXPECT_TRUE(failures_.texts().empty());
    ops_->on_message_failed("local5", "", "HTTP 413", true);
    ops_->on_message_failed("local6", "", "", true);
    EXPECT_EQ(marked, (std::vector<std::string>{"local1>SRV1", "local2>SRV2", "local3>SRV3", "local9>../evil", "failed local4",
                                                "failed local5", "failed local6"}));
    EXPECT_EQ(failures_.texts(), (std::vector<std::string>{"Not sent: HTTP 413", "Not sent: Error - Lumorel"}));
    EXPECT_EQ(failures_.sounds(), 2);
    EXPECT_EQ(failures_.shown_at_once(), 2);
}

// A note whose send ended without a copy under a server's id stays as the Opus that was sent, as
// its own copy (the recording is many times its size); every attempt sends that Opus. No
// recording is left; one withdrawn leaves nothing.
TEST_F(SendOperationsTest, ANoteNotFiledUnderAServerIdIsKeptAsItsOpusAndItsRecordingGoes) {
    const auto voice_dir = dir_.path / "data" / "voice_messages";
    std::filesystem::create_directories(voice_dir);
    const auto own = [&](const std::string& id) {
        return decrypt_bytes(read_file_bytes(voice_dir / (id + ".msv")), store_->key);
    };
    const std::string prefix = "data:audio/ogg;codecs=opus;base64,";

    // Refused twice: the same Opus both times, then kept in place of the recording's copy.
    const auto wav = dir_.path / "refused.wav";
    // The same name the send gives its converted file, which is how the outcome handlers find it
    // from the recording's path alone.
    const std::string opus_file = wav.string() + ".ogg";
    write_wav(wav);
    // The copy kept for playing starts out as the recording; the failure below should replace it
    // with the Opus.
    write_file_atomic(voice_dir / "L1.msv", encrypt(read_file_bytes(wav), store_->key));
    ops_->ffmpeg_env = environment_with({});
    const auto refused =
        json_answer(500, {{"status", "Error"}, {"message", "Erro ao enviar a mensagem."}, {"error", pjson::object()}});
    // Queues the refusal for two sends in a row.
    api_.next("send-voice-base64", refused, 2);
    EXPECT_EQ(ops_->send_audio_message(kSendAna, wav.string())["ok"], false);
    const std::string first = last_request("send-voice-base64").body.value("base64Ptt", "");
    ASSERT_TRUE(first.starts_with(prefix)) << first.substr(0, 40);
    // A refused send leaves the converted file for the next attempt. The second request must carry
    // exactly the same text as the first.
    EXPECT_TRUE(std::filesystem::exists(opus_file));
    EXPECT_EQ(ops_->send_audio_message(kSendAna, wav.string())["ok"], false);
    EXPECT_EQ(last_request("send-voice-base64").body.value("base64Ptt", ""), first);
    // Only now, when the send is given up, does the Opus replace the local copy and both files
    // beside it go.
    ops_->on_message_failed("L1", wav.string(), "HTTP 500", false);
    EXPECT_EQ(own("L1"), base64_decode(first.substr(prefix.size())));
    EXPECT_FALSE(std::filesystem::exists(wav));
    EXPECT_FALSE(std::filesystem::exists(opus_file));

    // Without an Opus: the recording's copy stays; with none, the recording becomes it.
    for (const bool copy : {true, false}) {
        SCOPED_TRACE(copy);
        const std::string id = copy ? "L2" : "L3";
        write_wav(wav);
        if (copy) write_file_atomic(voice_dir / (id + ".msv"), encrypt("copy", store_->key));
        const std::string recording = read_file_bytes(wav);
        ops_->on_message_failed(id, wav.string(), "HTTP 500", false);
        EXPECT_EQ(own(id), copy ? "copy" : recording);
        EXPECT_FALSE(std::filesystem::exists(wav));
    }

    // Sent without an id: the Opus becomes the note's copy; with an id but no copy filed under
    // it, the Opus is filed there.
    write_wav(wav);
    // Written by hand in place of a conversion; the short content shows which file ended up as the
    // copy.
    std::ofstream(opus_file) << "opus";
    write_file_atomic(voice_dir / "L4.msv", encrypt("recording", store_->key));
    // An empty server id gives no new name to file under, so the Opus replaces the copy under the
    // local id.
    ops_->on_message_sent("L4", wav.string(), "");
    EXPECT_EQ(own("L4"), "opus");
    write_wav(wav);
    std::ofstream(opus_file) << "opus 5";
    write_file_atomic(voice_dir / "L5.msv", encrypt("recording", store_->key));
    // Here the id is known but the send left no copy under it. The Opus goes to SRV5 in preference
    // to the older local copy, which is removed so that the note is kept once.
    ops_->on_message_sent("L5", wav.string(), "SRV5");
    EXPECT_EQ(own("SRV5"), "opus 5");
    EXPECT_FALSE(std::filesystem::exists(voice_dir / "L5.msv"));
    EXPECT_FALSE(std::filesystem::exists(wav));
    EXPECT_FALSE(std::filesystem::exists(opus_file));

    // Withdrawn: the recording, its Opus and the copy filed under the id it got all go.
    write_wav(wav);
    std::ofstream(opus_file) << "opus";
    write_file_atomic(voice_dir / "SRV6.msv", encrypt("sent", store_->key));
    ops_->on_send_withdrawn(wav.string(), true, "SRV6");
    EXPECT_FALSE(std::filesystem::exists(wav));
    EXPECT_FALSE(std::filesystem::exists(opus_file));
    EXPECT_FALSE(std::filesystem::exists(voice_dir / "SRV6.msv"));
}

// Every failed row is marked, but L2 was confirmed in the meantime and is not reported as a
// failure. The text quoted in the report is made short and put on one line.
TEST_F(SendOperationsTest, AFailedTextIsToldWithItsTextOnceItsRowIsMarked) {
    auto pending = [](const std::string& local_id, const std::string& text, bool confirmed) {
        return pjson{{"key", {{"id", local_id}, {"fromMe", true}, {"remoteJid", kSendAna}}},
                     {"_local_id", local_id},
                     {"_local_pending", !confirmed},
                     {"_ui_sent", confirmed},
                     {"message", {{"conversation", text}}}};
    };
    {
        auto lk = store_->lock();
        store_->put_chat(kSendAna, lumorel::test::chat_with(kSendAna, {pending("L1", "Olá\nmundo", false),
                                                               pending("L2", "já foi", true),
                                                               pending("L3", std::string(100, 'a'), false)}));
    }
    std::vector<std::string> marked;
    rows_.on_failed = [&](const std::string& l) { marked.push_back(l); };
    ops_->on_message_failed("L1", "", "HTTP 500: no", false);
    ops_->on_message_failed("L2", "", "HTTP 500: no", false);  // its echo confirmed it meanwhile
    ops_->on_message_failed("L3", "", "", false);
    EXPECT_EQ(marked, (std::vector<std::string>{"L1", "L2", "L3"}));
    // The line break in the first text becomes a space. The third has 100 letters, so 80 are kept
    // and an ellipsis follows; it had no reason, so it carries no detail entry.
    EXPECT_EQ(failures_.failures(),
              (std::vector<Failure>{{"message_send_failed", "\"Olá mundo\"", {{"message_send_reason", "HTTP 500: no"}}},
                                    {"message_send_failed", "\"" + std::string(80, 'a') + "\xE2\x80\xA6\""}}));
    EXPECT_EQ(failures_.told(), 2);
    EXPECT_EQ(failures_.shown_at_once(), 0);
}

// The sends against the test peer, which reads them as the server does (its phone middleware
// rewrites `phone` and checks the number); each request's log entry tells what the library was
// called with (`acted`).
class SendsAtTheServer : public ::testing::Test {
protected:
    static constexpr const char* kAlias = "12345678901234@lid";  // a person whose phone is not known

    // Seeds the peer with a connected session, the chats and the messages that the tests quote or
    // delete, then builds the same objects as the first fixture over a real HTTP client.
    SendsAtTheServer() {
        set_install_dir_override(dir_.path);
        std::filesystem::create_directories(dir_.path / "data");
        control_.set_session("s", {{"status", "CONNECTED"}});
        pjson chats = pjson::array();
        // The unmapped alias is listed as a chat in its own right, so that sends addressed to it
        // have somewhere to arrive.
        for (const std::string& id : {kAnaCUs, kGroup, std::string(kAlias)}) chats.push_back({{"id", {{"_serialized", id}}}});
        // The messages the library holds, as it keys them: the tests' quotes, reactions and deletions.
        const auto held = [](std::initializer_list<std::string> ids) {
            pjson list = pjson::array();
            for (const auto& id : ids) list.push_back({{"id", id}});
            return list;
        };
        control_.seed({{"chats", chats},
                       {"messages",
                        {{kAnaCUs, held({"false_" + kAnaCUs + "_3EB0A1"})},
                         {kGroup, held({"false_" + kGroup + "_G1_" + kAnaCUs,
                                        "true_" + kGroup + "_G2_5511900000000@c.us",
                                        "false_" + kGroup + "_3EB0G1_" + kAnaCUs})},
                         {std::string(kAlias), held({std::string("false_") + kAlias + "_A1"})},
                         {"status@broadcast", held({"false_status@broadcast_3EB0S1_" + kAnaCUs})}}}});
        store_ = std::make_unique<ChatStore>(failures_, no_store_owner(), dir_.path / "data");
        lumorel::test::start_store(*store_);
        identity_ = std::make_unique<ChatIdentity>(*store_, &api_, nullptr);
        identity_->lookup_pause = identity_->batch_pause = 0ms;
        identity_->set_my_jid(kSendMe);
        ops_ = std::make_unique<SendOperations>(*store_, *identity_, api_, connected_, no_row_updates());
        ops_->ffmpeg_search_dir = dir_.path / "no-such-folder";
        // No FFmpeg can be found here, so voice notes go out as WAV and these tests do not depend
        // on it being installed.
        ops_->ffmpeg_env = {"PATH=" + (dir_.path / "empty").string()};
        // Drops the requests made while setting up, so that each log entry a test reads comes from
        // its own sends.
        control_.clear_requests();
    }
    ~SendsAtTheServer() override {
        // Released in this order because each object refers to the ones released after it.
        ops_.reset();
        identity_.reset();
        store_.reset();
        set_install_dir_override({});
    }
    // The log entries of the requests to `op`, in order.
    std::vector<pjson> requests_to(const std::string& op) {
        std::vector<pjson> out;
        for (const auto& r : control_.requests())
            if (r.value("path", "").ends_with("/" + op)) out.push_back(r);
        return out;
    }
    // Gives a null value when the operation was not requested; callers check for an object before
    // reading its fields.
    pjson last(const std::string& op) {
        const auto all = requests_to(op);
        return all.empty() ? pjson() : all.back();
    }
    // The messages the server lists for `chat`, newest last.
    pjson c_messages(const std::string& chat) { return client_.get("get-messages/" + chat + "?count=50").payload(); }

    StoreDir dir_;
    // Members are built from top to bottom and each needs the one above: the control talks to the
    // peer, the client takes the peer's address and a token from the control, and the API wraps
    // the client. Moving them would use an object not yet built.
    lumorel::test::TestPeer peer_;
    lumorel::test::PeerControl control_{peer_};
    RestClient client_{peer_.base_url(), control_.generate_token("s")};
    RestServerApi api_{client_};
    lumorel::test::FailureLog failures_;
    AccountLink connected_;
    std::unique_ptr<ChatStore> store_;
    std::unique_ptr<ChatIdentity> identity_;
    std::unique_ptr<SendOperations> ops_;
};

// Sends each kind of message to a group, and a text and a deletion to an alias, then checks where
// the library was told to act. A good status alone would not show that, since a badly named chat
// could still be answered.
TEST_F(SendsAtTheServer, GroupAndAliasSendsReachTheirChat) {
    const auto file = dir_.path / "foto.jpg";
    std::ofstream(file, std::ios::binary) << "jpg";
    const auto wav = dir_.path / "voz.wav";
    write_wav(wav, 800);
    const Json group_message = {{"key", {{"id", "G1"}, {"fromMe", false}, {"remoteJid", kGroup}, {"participant", kSendAna}}}};
    const std::vector<std::string> mentions = {kSendAna};
    const Json contact = {{"remoteJid", "5511911110002@s.whatsapp.net"}};
    struct Case {
        std::string what, op;
        std::function<SendResult()> send;
        pjson acted;  // the fields of `acted` that name the chat
    };
    // Each send is a function, so it runs inside the loop under its own trace and its log entry is
    // the last one for its operation.
    const std::vector<Case> cases = {
        {"text", "send-message", [&] { return ops_->send_text_message(kGroup, "oi"); }, {{"to", {kGroup}}}},
        {"reply", "send-reply", [&] { return ops_->send_text_message(kGroup, "oi", &group_message); },
         {{"to", {kGroup}}, {"quoted", "false_" + kGroup + "_G1_" + kAnaCUs}}},
        {"mention", "send-mentioned", [&] { return ops_->send_text_message(kGroup, "oi @5511911110001", nullptr, &mentions); },
         {{"to", {kGroup}}, {"mentioned", {kAnaCUs}}}},
        {"photo", "send-file", [&] { return ops_->send_media_attachment(kGroup, file.string(), "image", "na praia"); },
         {{"to", {kGroup}}, {"caption", "na praia"}}},
        {"voice reply", "send-voice-base64", [&] { return ops_->send_audio_message(kGroup, wav.string(), &group_message); },
         {{"to", {kGroup}}, {"quoted", "false_" + kGroup + "_G1_" + kAnaCUs}}},
        {"card", "contact-vcard", [&] { return ops_->send_contact_attachment(kGroup, contact); }, {{"to", {kGroup}}}},
        {"delete", "delete-message", [&] { return ops_->delete_message_for_everyone(kGroup, "G2", true); },
         {{"chat", kGroup}, {"messageId", "true_" + kGroup + "_G2_5511900000000@c.us"}, {"revoke", true}}},
        {"alias text", "send-message", [&] { return ops_->send_text_message(kAlias, "oi"); }, {{"to", {kAlias}}}},
        {"alias delete", "delete-message", [&] { return ops_->delete_message_for_everyone(kAlias, "A1", false); },
         {{"chat", kAlias}, {"messageId", std::string("false_") + kAlias + "_A1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const SendResult r = c.send();
        // Sends return the new id and a deletion returns true; either counts as success here.
        EXPECT_TRUE(r.is_string() || r == Json(true)) << r.dump();
        const pjson entry = last(c.op);
        ASSERT_TRUE(entry.is_object()) << control_.requests().dump();
        EXPECT_GE(entry.value("status", 0), 200);
        EXPECT_LT(entry.value("status", 0), 300) << entry.dump();
        // Compares just the fields listed in the case; others that the peer logs may differ.
        for (const auto& [field, value] : c.acted.items()) EXPECT_EQ(entry["acted"][field], value) << entry.dump();
    }
}

// Each expected id is one that the constructor seeded, so the id built from the key has to agree
// with the library's own character by character, including the author in a group or a status.
TEST_F(SendsAtTheServer, ReactionsAndStatusLikesNameTheWholeMessage) {
    struct Case {
        std::string chat;
        Json key;
        std::string msg_id;
    };
    const std::vector<Case> cases = {
        {kSendAna, {{"id", "3EB0A1"}, {"fromMe", false}, {"remoteJid", kSendAna}}, "false_" + kAnaCUs + "_3EB0A1"},
        {kGroup, {{"id", "3EB0G1"}, {"fromMe", false}, {"remoteJid", kGroup}, {"participant", kSendAna}},
         "false_" + kGroup + "_3EB0G1_" + kAnaCUs},
        // A like: the key the status panel makes.
        {"status@broadcast", {{"remoteJid", "status@broadcast"}, {"fromMe", false}, {"id", "3EB0S1"}, {"participant", kSendAna}},
         "false_status@broadcast_3EB0S1_" + kAnaCUs},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(ops_->send_reaction(c.chat, c.key, "\u2764\uFE0F")) << c.msg_id;
        const pjson entry = last("react-message");
        EXPECT_EQ(entry["status"], 200);
        EXPECT_EQ(entry["acted"]["msgId"], c.msg_id);
    }
}

// Takes replies through the real queue in three situations: refused before anything went, refused
// although it went, and sent but answered with an error. In each one the peer's log must show a
// single text arriving in the chat.
TEST_F(SendsAtTheServer, ARepliedTextGoesOnceWithOrWithoutItsQuoteAndItsRowFollows) {
    struct Window : SendGate, SendOutcomes {
        SendOperations& ops;
        std::vector<std::string> results;
        explicit Window(SendOperations& o) : ops(o) {}
        bool offline_mode() const override { return false; }
        bool wa_connected() const override { return true; }
        std::vector<std::string> sent_ids;
        void on_message_sent(const std::string& id, const std::string&, const std::string& server_id) override {
            results.push_back("sent:" + id);
            sent_ids.push_back(server_id);
        }
        void on_message_failed(const std::string& id, const std::string&, const std::string&, bool) override {
            results.push_back("failed:" + id);
        }
        void on_message_unquoted(const std::string& id) override {
            results.push_back("unquoted:" + id);
            // Passed on to the operations, because they change the stored record; the outcomes for
            // sent and failed messages are just noted here.
            ops.on_message_unquoted(id);
        }
        void on_send_withdrawn(const std::string& id, const std::string&, bool, const std::string&,
                               const std::string&) override {
            results.push_back("withdrawn:" + id);
        }
    } window(*ops_);
    lumorel::test::PostQueue ui;
    MessageQueue queue(*ops_, window, window, ui, nullptr, std::chrono::hours(1));
    const auto pending = [](const std::string& local_id, const std::string& chat) {
        return pjson{{"key", {{"id", local_id}, {"fromMe", true}, {"remoteJid", chat}}},
                     {"_local_id", local_id},
                     {"_local_pending", true},
                     {"message", {{"conversation", "oi"}}},
                     {"contextInfo", {{"stanzaId", "L-1"}, {"quotedMessage", {{"conversation", "antes"}}}}}};
    };
    {
        auto lk = store_->lock();
        store_->put_chat(kGroup, lumorel::test::chat_with(kGroup, {pending("R1", kGroup)}));
    }
    // Drains the posted outcomes until there are n of them or about ten seconds have passed, and
    // returns whether they came, so that the caller can stop the test with the peer's log.
    const auto wait_results = [&](std::size_t n) {
        for (int i = 0; i < 1000 && window.results.size() < n; ++i) {
            std::this_thread::sleep_for(10ms);
            ui.drain();
        }
        return window.results.size() >= n;
    };

    // A quote the library cannot find (a message still pending): refused, the text goes once
    // without it, and its record drops it before its send.
    PendingMessage reply;
    reply.local_id = "R1";
    reply.jid = kGroup;
    reply.text = "oi";
    // The peer holds no message with this id, so the quoted reply is refused and the page it reads
    // next shows no such reply either.
    reply.quoted = Json{{"key", {{"id", "L-1"}, {"fromMe", true}, {"remoteJid", kGroup}}}};
    queue.enqueue(reply);
    // Two outcomes are expected from one queued message: first the notice that the quote is
    // dropped, then the send.
    ASSERT_TRUE(wait_results(2)) << control_.requests().dump();
    EXPECT_EQ(window.results, (std::vector<std::string>{"unquoted:R1", "sent:R1"}));
    ASSERT_EQ(requests_to("send-reply").size(), 1u);
    EXPECT_EQ(requests_to("send-reply")[0]["status"], 500);
    ASSERT_EQ(requests_to("send-message").size(), 1u);
    EXPECT_EQ(requests_to("send-message")[0]["acted"]["to"], pjson::array({kGroup}));
    {
        auto lk = store_->lock();
        // The record's contextInfo held just the quote, with no mentions, so nothing of it is
        // left.
        EXPECT_FALSE((*store_->chats().find(kGroup))->records()[0]->contains("contextInfo"));
    }

    // A number the server does not know: 400 from the middleware, after which the reply went
    // all the same. It is not sent a second time.
    control_.seed({{"messages", {{"5511911110077@c.us", pjson::array({{{"id", "false_5511911110077@c.us_3EB0Q2"}}})},
                                 {kGroup, pjson::array({{{"id", "false_" + kGroup + "_3EB0G1_" + kAnaCUs}}})}}}});
    // The log and the outcomes are emptied before each part, since the checks count from zero.
    control_.clear_requests();
    window.results.clear();
    reply.local_id = "R2";
    reply.jid = "5511911110077@s.whatsapp.net";
    reply.quoted = Json{{"key", {{"id", "3EB0Q2"}, {"fromMe", false}, {"remoteJid", reply.jid}}}};
    queue.enqueue(reply);
    ASSERT_TRUE(wait_results(1));
    EXPECT_EQ(window.results, std::vector<std::string>{"failed:R2"});
    ASSERT_EQ(requests_to("send-reply").size(), 1u);
    EXPECT_EQ(requests_to("send-reply")[0]["status"], 400);
    EXPECT_EQ(requests_to("send-reply")[0]["acted"],
              pjson({{"op", "send-reply"}, {"to", {"5511911110077@c.us"}}, {"message", "oi"},
                     {"quoted", "false_5511911110077@c.us_3EB0Q2"}}));
    EXPECT_TRUE(requests_to("send-message").empty());

    // The library sent the reply, then failed to read it back: 500. The chat's latest messages
    // hold it: it counts as sent, under its id, and goes once.
    const pjson refused = {{"status", "Error"}, {"message", "Erro ao enviar a mensagem."}, {"error", pjson::object()}};
    // The rule lets the route do its work and then replaces the answer, so the message is in the
    // chat although the client sees a 500.
    control_.add_rule({{"op", "send-reply"}, {"afterRoute", true}, {"status", 500}, {"body", refused}});
    control_.clear_requests();
    window.results.clear();
    reply.local_id = "R3";
    reply.jid = kGroup;
    reply.quoted =
        Json{{"key", {{"id", "3EB0G1"}, {"fromMe", false}, {"remoteJid", kGroup}, {"participant", kSendAna}}}};
    queue.enqueue(reply);
    ASSERT_TRUE(wait_results(1));
    ASSERT_EQ(requests_to("send-reply").size(), 1u);
    EXPECT_EQ(requests_to("send-reply")[0]["status"], 500);
    EXPECT_EQ(window.results, std::vector<std::string>{"sent:R3"});
    const auto page = c_messages(kGroup);
    // The seeded message and one reply: a second send would make three.
    ASSERT_EQ(page.size(), 2u) << page.dump();
    EXPECT_EQ(page[1]["body"], "oi");
    // The id found on the page is reported in its bare form, the same form a normal answer gives,
    // so the row can be matched to the message later.
    EXPECT_EQ(window.sent_ids.back(), lumorel::clean_msg_id(page[1].value("id", ""))) << page.dump();
    EXPECT_TRUE(requests_to("send-message").empty()) << "sent twice";
}

}  // namespace
