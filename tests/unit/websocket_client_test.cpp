/*
 * Runs a WebSocketClient against a local test peer and checks what it asks of the program around
 * it. The fixture plays the program's side itself: calls from the client become text lines or JSON
 * records, kept under one mutex. A test emits events through the peer control, drains the post
 * queue until an effect shows, then compares the records, the settings and the link state. A
 * marker event sent after the tested one bounds the wait, so a test can also assert that nothing
 * happened. The last tests check value mappings and the bounded id set without a connection.
 */
#include "net/websocket_client.hpp"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/app_paths.hpp"
#include "core/settings.hpp"
#include "peer_control.hpp"
#include "post_queue.hpp"
#include "store_fixture.hpp"
#include "test_peer.hpp"

using namespace lumorel;
using lumorel::test::eventually;
using json = nlohmann::json;
using Record = ChatEventSink::Record;

namespace {

// The program's side records what the link asks of it.
class WebSocketClientTest : public ::testing::Test,
                            protected Feedback,
                            protected EventLinkWindow,
                            protected AccountSession,
                            protected AccountData,
                            protected PairingView,
                            protected ChatEventSink {
protected:
    // The members are built before this body runs, so the peer's port is known here. The directory
    // override and the data directory come before the first settings write.
    WebSocketClientTest() {
        set_install_dir_override(dir_.path);
        std::filesystem::create_directories(dir_.path / "data");
        settings_.set("connection", "wpp_port", peer_.port());
        // The peer, the stored settings and the client must agree on one token. It belongs to
        // session "s", which is why events naming "s" count as ours in the tests and "other" does
        // not.
        token_ = control_.generate_token("s");
        control_.set_session("s", {{"status", "CONNECTED"}});
        settings_.set("privateinfo", "WA_token", token_);
        settings_.set("privateinfo", "WA_phone_number", "5511900000000");
    }
    ~WebSocketClientTest() override {
        // The client's host refers to this object and its queue, so the client goes first, while
        // both still stand and the directory override is in force.
        client_.reset();
        set_install_dir_override({});
    }

    // One object fills nearly every role, so calls made through different interfaces land in one
    // list, in call order. The login test compares positions across interfaces and depends on
    // that.
    EventLinkHost host() {
        return {.ui = queue_,
                .wa_connected = connected_,
                .feedback = *this,
                .window = *this,
                .account = *this,
                .data = *this,
                .pairing = *this,
                .chats = *this};
    }

    void speak(const std::string& s, bool) override { note("speak:" + s); }
    // Only these two cues leave a line; other sounds pass without a trace.
    void play(SoundCue sound) override {
        if (sound == SoundCue::error) note("error_sound");
        if (sound == SoundCue::pairing_code_updated) note("pairing_sound");
    }
    std::string status() const override { return status_; }
    // The text is kept as well as noted, so a test can seed status_ and see whether an event
    // replaced it.
    void set_status(const std::string& s) override {
        status_ = s;
        note("status:" + s);
    }
    void show_error_box(const std::string& text, const std::string&) override { note("box:" + text); }
    void server_link_changed(bool up) override { note(up ? "link:up" : "link:lost"); }
    std::string token() const override { return token_; }
    // Only the line is recorded and token_ keeps its value. The logout test needs the old token
    // afterwards to check the request header.
    void set_token(const std::string& s) override { note("token:" + s); }
    std::shared_ptr<EventLink> event_link() const override { return client_; }
    std::shared_ptr<EventLink> new_event_link(const std::string&) override { return nullptr; }
    void clear_local_data() override { note("clear_local_data"); }
    void reset_sync() override { note("reset_sync"); }
    void set_own_jid(const std::string& s) override { note("own_jid:" + s); }
    void start_sync() override { note("start_sync"); }
    // Counted rather than noted, so a test can take the count before an event and see it grow
    // without draining the queue.
    void flush_message_queue() override { ++flushes_; }
    std::string connection_mode() const override { return mode_; }
    void display_qrcode_image(const std::string& s) override { note("qr:" + s); }
    void destroy_pairing_dialogs() override { note("destroy_dialogs"); }
    void show_connection_dial() override { note("connection_dial"); }
    void session_failed() override { note("session_failed"); }
    // The const operator[] requires the "key" member to exist. A key without an id is noted as
    // "lid:".
    void extract_lid_mapping(const Record& r) override { note("lid:" + r["key"].value("id", "")); }
    bool is_own_sent_id(const std::string& id) const override { return own_.contains(id); }
    // Messages, updates and presence are kept whole instead of as lines, because the tests look
    // into their nested fields.
    void on_new_message(Record r) override { push(messages_, std::move(r)); }
    void on_message_status_update(Record r) override { push(updates_, std::move(r)); }
    void on_chat_unread_update(const std::string& c, std::int64_t n) override {
        note("unread:" + c + "=" + std::to_string(n));
    }
    // emit_and_settle waits for a line of exactly this form, such as "archive:mark1=1", so the two
    // must change together.
    void on_chat_archive_update(const std::string& c, bool a) override {
        note(std::string("archive:") + c + "=" + (a ? "1" : "0"));
    }
    // Both arguments go into one record, so that one list entry stands for one call.
    void on_presence_update(const std::string& c, Record p) override {
        push(presence_, Record{{"chat", c}, {"map", std::move(p)}});
    }

    WebSocketClient& connect() {
        // The pointer is stored before connecting, so event_link() already returns this client to
        // a call made during connect(). The short retry wait must also be set before connect() for
        // its retries to use it.
        client_ = std::make_shared<WebSocketClient>(host(), settings_, token_);
        client_->connect_retry_wait = std::chrono::milliseconds(10);
        client_->connect();
        return *client_;
    }

    // The lock allows for calls from threads other than the test's own.
    void note(const std::string& s) {
        std::lock_guard lk(mutex_);
        calls_.push_back(s);
    }
    void push(std::vector<Record>& list, Record r) {
        std::lock_guard lk(mutex_);
        list.push_back(std::move(r));
    }
    // Returns a copy, so the caller can search it without holding the lock while new lines arrive.
    std::vector<std::string> calls() {
        std::lock_guard lk(mutex_);
        return calls_;
    }
    // Compares whole lines, not prefixes: called("token:") is true only if an empty token was set.
    bool called(const std::string& s) {
        auto c = calls();
        return std::find(c.begin(), c.end(), s) != c.end();
    }
    std::size_t count_of(std::vector<Record>& list) {
        std::lock_guard lk(mutex_);
        return list.size();
    }
    void clear() {
        // Draining first lets work already posted leave its lines before they are wiped; otherwise
        // they would count for the next case. It runs outside the lock because that work calls
        // note(), which takes the same non-recursive mutex. The record lists and the flush count
        // are kept.
        queue_.drain();
        std::lock_guard lk(mutex_);
        calls_.clear();
    }
    // Emits `event` and then a marker, and waits until the marker's effect is seen, so that
    // everything the event caused has been posted and run.
    void emit_and_settle(const std::string& event, const json& data) {
        control_.emit(event, data);
        // A fresh number per call keeps an earlier marker's line from ending this wait. The method
        // relies on events being handled in the order they are emitted.
        const std::string mark = "mark" + std::to_string(++marks_);
        control_.emit("chats-update", {{"data", {{"id", mark}, {"archived", true}}}});
        // A failed ASSERT returns from this helper only; the calling test goes on.
        ASSERT_TRUE(eventually([&] { return called("archive:" + mark + "=1"); }, &queue_)) << event;
    }
    bool requested(const std::string& op) {
        for (const auto& r : control_.requests()) {
            const std::string path = r["path"].get<std::string>();
            // The length check comes first because the unsigned subtraction would wrap for a path
            // shorter than the suffix, and compare() would then throw.
            if (path.size() >= op.size() && path.compare(path.size() - op.size(), op.size(), op) == 0) return true;
        }
        return false;
    }

    // Order matters: control_ refers to peer_, so the peer is built before it and destroyed after
    // it. client_ stands last, as it uses most of what is above.
    lumorel::test::StoreDir dir_;
    lumorel::test::TestPeer peer_;
    lumorel::test::PeerControl control_{peer_};
    lumorel::test::PostQueue queue_;
    SettingsStore settings_{logged_failures()};
    std::string token_;
    AccountLink connected_;
    std::atomic<int> flushes_{0};
    std::string status_;
    // The answer of connection_mode(); the pairing test switches it between cases.
    std::string mode_ = "qrcode";
    OwnSentIds own_;
    std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<Record> messages_, updates_, presence_;
    int marks_ = 0;
    std::shared_ptr<WebSocketClient> client_;
};

json wpp(const std::string& id, bool from_me) {
    const std::string chat = "5511911110001@c.us";
    return {{"id", std::string(from_me ? "true_" : "false_") + chat + "_" + id},
            {"body", "oi"},
            {"type", "chat"},
            {"t", 1700000000},
            {"from", from_me ? "5511900000000@c.us" : chat},
            {"to", from_me ? chat : "5511900000000@c.us"},
            {"fromMe", from_me},
            {"chatId", chat},
            {"ack", 1}};
}

TEST_F(WebSocketClientTest, ConnectsWithTheTokenAsApiKey) {
    auto& c = connect();
    EXPECT_TRUE(c.connected());
    EXPECT_TRUE(c.connect_time().has_value());
    EXPECT_EQ(c.instance_name(), "s");
    auto sockets = control_.sockets();
    ASSERT_FALSE(sockets.empty());
    // The last entry is the newest socket, the one this client opened.
    EXPECT_EQ(sockets.back()["apikey"], token_);
}

TEST_F(WebSocketClientTest, PairingEvents) {
    auto& c = connect();
    struct Case {
        std::string mode;
        json data;
        // The image, the sound and the announcement are expected together or not at all.
        bool shown;
    };
    // Only the first case shows an image. The same image is ignored in phone mode, and an empty
    // one does nothing. A bare string must not stop the handling of later events either, since the
    // marker still has to arrive.
    const std::vector<Case> cases = {
        {"qrcode", {{"data", "data:image/png;base64,AAAA"}, {"session", "s"}}, true},
        {"phone", {{"data", "data:image/png;base64,AAAA"}, {"session", "s"}}, false},
        {"qrcode", {{"data", ""}}, false},
        {"qrcode", "not an object", false},
    };
    for (const auto& k : cases) {
        clear();
        mode_ = k.mode;
        emit_and_settle("qrCode", k.data);
        EXPECT_EQ(called("qr:data:image/png;base64,AAAA"), k.shown) << k.data.dump();
        EXPECT_EQ(called("pairing_sound"), k.shown) << ::testing::PrintToString(calls());
        EXPECT_EQ(called("speak:qrcode_image_updated"), k.shown);
    }

    // Cleared before each emit, so the wait cannot return a code left from before. In the second
    // event "data" is empty and the code is taken from "phoneCode".
    c.phone_code().clear();
    control_.emit("phoneCode", {{"data", "ABCD-1234"}, {"session", "s"}});
    EXPECT_EQ(c.phone_code().wait_for(std::chrono::seconds(10)).value_or(""), "ABCD-1234");
    c.phone_code().clear();
    control_.emit("phoneCode", {{"data", ""}, {"phoneCode", "WXYZ-9876"}});
    EXPECT_EQ(c.phone_code().wait_for(std::chrono::seconds(10)).value_or(""), "WXYZ-9876");
}

TEST_F(WebSocketClientTest, SessionLoggedForOurSessionLogsIn) {
    connect();
    // An event without a session name counts as ours, just like one naming "s".
    for (const json& data : {json{{"status", true}, {"session", "s"}}, json{{"status", true}}}) {
        clear();
        // The link, the paired flag and the status are put back to their logged-out state, so that
        // the second round cannot pass on what the first one left.
        connected_.report(false);
        settings_.erase("privateinfo", "paired");
        status_ = "tray_wa_disconnected";
        const int flushes = flushes_;
        emit_and_settle("session-logged", data);
        EXPECT_TRUE(connected_.up()) << data.dump();
        EXPECT_GT(flushes_, flushes);
        EXPECT_TRUE(settings_.get<bool>("privateinfo", "paired", false));
        EXPECT_TRUE(settings_.get<bool>("status", "messages_set_completed", false));
        EXPECT_EQ(status_, "");
        auto c = calls();
        // Gives the position of a line, or c.size() if it is absent. The second check below
        // therefore proves that "start_sync" is there, and with it the first check proves the same
        // of "destroy_dialogs".
        auto at = [&](const std::string& s) { return std::find(c.begin(), c.end(), s) - c.begin(); };
        EXPECT_LT(at("destroy_dialogs"), at("start_sync"));
        EXPECT_LT(at("start_sync"), static_cast<long>(c.size()));
        // The own id arrives later than the rest. The workers are waited for first and the queue
        // drained after, so that what they posted has run too.
        client_->wait_workers();
        queue_.drain();
        EXPECT_TRUE(called("own_jid:5511900000000@c.us"));
    }
    // set-limit is not asked: the server mounts it without its token check, so it can only fail.
    int limits = 0;
    for (const auto& r : control_.requests())
        if (r["path"].get<std::string>().ends_with("/set-limit")) ++limits;
    EXPECT_EQ(limits, 0);
}

TEST_F(WebSocketClientTest, SessionLoggedOtherSessionOrClosed) {
    connect();
    connected_.report(true);
    emit_and_settle("session-logged", {{"status", true}, {"session", "other"}});
    EXPECT_FALSE(called("start_sync"));
    EXPECT_FALSE(called("destroy_dialogs"));

    // A false status for our session takes the link down with a sound, speech and a status text,
    // but opens no connection dial; that belongs to a logout.
    emit_and_settle("session-logged", {{"status", false}, {"session", "s"}});
    EXPECT_FALSE(connected_.up());
    EXPECT_TRUE(called("error_sound"));
    EXPECT_TRUE(called("speak:wa_disconnected_temp"));
    EXPECT_EQ(status_, "tray_wa_disconnected");
    EXPECT_FALSE(called("connection_dial"));
}

TEST_F(WebSocketClientTest, SessionErrorOfOurSessionFailsTheAttempt) {
    auto& c = connect();
    c.phone_code().clear();
    // None of these names our session: another name as bare text, the same in an object, and null.
    // They must leave a waiting phone attempt alone.
    for (const json& other : {json("other"), json{{"session", "other"}}, json(nullptr)})
        emit_and_settle("session-error", other);
    EXPECT_FALSE(c.phone_code().is_set());
    EXPECT_FALSE(called("session_failed"));
    // The session name may also come as bare text instead of in an object.
    emit_and_settle("session-error", "s");
    EXPECT_TRUE(c.phone_code().failed()) << "a phone attempt waiting for its code stops";
    EXPECT_TRUE(called("session_failed"));
}

TEST_F(WebSocketClientTest, StatusFindLogsOutAPairedLinkedDevice) {
    auto& c = connect();
    // Link down or not paired: nothing but the line.
    settings_.set("privateinfo", "paired", true);
    // Each of the four events misses exactly one condition of a logout: the link is down, the
    // account is not paired, the session is another one, or the status is not a logged-out one.
    connected_.report(false);
    emit_and_settle("status-find", {{"status", "notLogged"}, {"session", "s"}});
    settings_.erase("privateinfo", "paired");
    connected_.report(true);
    emit_and_settle("status-find", {{"status", "notLogged"}, {"session", "s"}});
    settings_.set("privateinfo", "paired", true);
    emit_and_settle("status-find", {{"status", "notLogged"}, {"session", "other"}});
    emit_and_settle("status-find", {{"status", "inChat"}, {"session", "s"}});
    EXPECT_FALSE(called("clear_local_data"));

    // Earlier requests are dropped, so a "/close-session" found below was caused by this logout.
    control_.clear_requests();
    // Plain emit, because the logout also ends the client's connection and a marker might not come
    // through. The dial is the line waited for; the checks after it expect the rest to be done by
    // then.
    control_.emit("status-find", {{"status", "disconnectedMobile"}, {"session", "s"}});
    ASSERT_TRUE(eventually([&] { return called("connection_dial"); }, &queue_));
    EXPECT_FALSE(connected_.up());
    EXPECT_FALSE(settings_.contains("privateinfo", "WA_token"));
    EXPECT_FALSE(settings_.contains("privateinfo", "WA_phone_number"));
    EXPECT_FALSE(settings_.contains("privateinfo", "paired"));
    // The default is true, so this passes only if false was really stored; a missing key would
    // fail it.
    EXPECT_FALSE(settings_.get<bool>("status", "messages_set_completed", true));
    EXPECT_TRUE(called("token:"));
    EXPECT_TRUE(called("clear_local_data"));
    EXPECT_TRUE(called("reset_sync"));
    EXPECT_TRUE(called("box:device_logged_out"));
    EXPECT_FALSE(c.connected());
    // Waits without the queue, as the request is seen at the peer and needs no posted work from
    // the test's side.
    ASSERT_TRUE(eventually([&] { return requested("/close-session"); }));
    for (const auto& r : control_.requests()) {
        if (r["path"].get<std::string>().ends_with("/close-session")) {
            // The request must carry the token of the session being closed, although the settings
            // no longer hold it.
            EXPECT_EQ(r["headers"]["authorization"], "Bearer " + token_);
        }
    }
    // The logged-out session's data is cleared too: the server would start it at each start.
    ASSERT_TRUE(eventually([&] { return requested("/clear-session-data"); }));
    for (const auto& r : control_.requests()) {
        if (r["path"].get<std::string>().ends_with("/clear-session-data")) {
            // This path holds the API key from the settings, where the request above used the
            // session's token.
            EXPECT_EQ(r["path"], "/api/s/" + path_segment(settings_.ensure_api_key()) + "/clear-session-data");
        }
    }
    // No recorded line, spoken or shown, may contain the token from its third character on.
    for (const auto& line : calls()) EXPECT_EQ(line.find(token_.substr(2)), std::string::npos) << line;
}

TEST_F(WebSocketClientTest, QuickDisconnectThenLoginEndsConnected) {
    auto& c = connect();
    emit_and_settle("session-logged", {{"status", true}, {"session", "s"}});
    ASSERT_TRUE(connected_.up());
    // Copied, because the reconnection replaces the connect time. A later value proves a new
    // connection rather than the old one still reported as up.
    const auto first = *c.connect_time();
    // The peer goes away and comes back; the client reconnects by itself. The login that
    // follows is applied before the disconnect's posted work runs.
    peer_.restart();
    // The queue is deliberately not passed here or in the next wait, so the disconnect's posted
    // work stays pending. It first runs at drain(), after the login, and must not take the link
    // down again.
    ASSERT_TRUE(eventually([&] { return c.connected() && *c.connect_time() > first; }));
    // The growing flush count shows that the login was applied, without draining the queue to find
    // out.
    const int flushes = flushes_;
    control_.emit("session-logged", {{"status", true}, {"session", "s"}});
    ASSERT_TRUE(eventually([&] { return flushes_ > flushes; }));
    queue_.drain();
    EXPECT_TRUE(connected_.up());
}

TEST_F(WebSocketClientTest, ALostServerIsReportedOnceAndItsReturn) {
    auto& c = connect();
    ASSERT_TRUE(eventually([&] { return called("link:up"); }, &queue_));
    clear();
    // The peer goes away for longer than one reconnection attempt, then comes back.
    peer_.stop();
    ASSERT_TRUE(eventually([&] { return called("link:lost"); }, &queue_));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    peer_.restart();
    // The reconnection waits grow (2 s, then some 4 s and 8 s with their random part) while a busy
    // machine restarts the peer.
    ASSERT_TRUE(eventually([&] { return called("link:up"); }, &queue_, std::chrono::seconds(40)));
    // Attempts that fail while the peer is away must not add further "link:lost" lines.
    auto seen = calls();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "link:lost"), 1);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "link:up"), 1);
    // A disconnect of the client's own is no loss.
    clear();
    c.disconnect();
    // Absence has to be given time here: with the connection closed, no marker event can bound the
    // wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    queue_.drain();
    EXPECT_FALSE(called("link:lost"));
}

TEST_F(WebSocketClientTest, AServerThatEndsTheConnectionItselfIsALossAndTheLinkComesBack) {
    auto& c = connect();
    emit_and_settle("session-logged", {{"status", true}, {"session", "s"}});
    ASSERT_TRUE(connected_.up());
    clear();
    const auto first = *c.connect_time();
    // The peer closes the connection but keeps running, unlike the stop and restart in the tests
    // above.
    control_.call("POST", "disconnect");
    ASSERT_TRUE(eventually([&] { return called("link:lost"); }, &queue_));
    EXPECT_FALSE(connected_.up()) << "the queue waits";
    ASSERT_TRUE(eventually([&] { return c.connected() && *c.connect_time() > first; }, &queue_));
    ASSERT_TRUE(eventually([&] { return called("link:up"); }, &queue_));
    auto seen = calls();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "link:lost"), 1);
    // Events reach the new connection.
    emit_and_settle("session-logged", {{"status", true}, {"session", "s"}});
    EXPECT_TRUE(connected_.up());
}

TEST_F(WebSocketClientTest, ReceivedMessages) {
    connect();
    // The id is registered as sent by this program, so its echo must not reach on_new_message.
    // "OTHERDEVICE" is also from the account but not registered, so it is delivered.
    own_.add("OWNSENT");
    control_.emit("received-message", {{"response", wpp("M1", false)}});
    json bad = wpp("BAD", false);
    // An ack that is an object makes this message unusable. It is dropped alone, and the messages
    // after it still arrive.
    bad["ack"] = json::object();
    control_.emit("received-message", {{"response", bad}});
    control_.emit("received-message", {{"response", wpp("OWNSENT", true)}});
    // These two skip the conversion and enter in the inner record form: a reaction from the
    // account itself and a key without an id. Neither is delivered.
    client_->on_messages_upsert({{"data", {{"key", {{"id", "REACT"}, {"fromMe", true}}}, {"messageType", "reactionMessage"}}}});
    client_->on_messages_upsert({{"data", {{"key", json::object()}}}});
    control_.emit("received-message", {{"response", wpp("OTHERDEVICE", true)}});
    control_.emit("received-message", {{"response", nullptr}});
    emit_and_settle("received-message", {{"response", wpp("M2", false)}});
    std::vector<std::string> ids;
    {
        // The inner scope releases the mutex before it is locked again below; locking it twice in
        // one thread is not allowed.
        std::lock_guard lk(mutex_);
        for (const auto& m : messages_) ids.push_back(m["key"]["id"].get<std::string>());
    }
    const std::vector<std::string> want = {"M1", "OTHERDEVICE", "M2"};
    EXPECT_EQ(ids, want);
    std::lock_guard lk(mutex_);
    ASSERT_FALSE(messages_.empty());
    // The server's "@c.us" address of a person is delivered as "@s.whatsapp.net".
    EXPECT_EQ(messages_[0]["key"]["remoteJid"], "5511911110001@s.whatsapp.net");
    EXPECT_EQ(messages_[0]["key"]["fromMe"], false);
    // Identity learning sees every valid message, echoes included.
    EXPECT_NE(std::find(calls_.begin(), calls_.end(), "lid:OWNSENT"), calls_.end());
}

TEST_F(WebSocketClientTest, AcksBecomeStatusUpdates) {
    connect();
    struct Case {
        json data;
        std::string id, chat;
        int status;
    };
    const std::vector<Case> cases = {
        {{{"ack", 3}, {"id", "true_5511911110001@c.us_ABC"}}, "ABC", "5511911110001@s.whatsapp.net", 4},
        {{{"ack", 0}, {"id", "true_5511911110001@c.us_A0"}, {"to", "5511911110002@c.us"}}, "A0",
         "5511911110002@s.whatsapp.net", 0},
        {{{"ack", -1}, {"id", {{"_serialized", "true_x@c.us_A1"}, {"remote", "5511911110003@c.us"}}}}, "A1",
         "5511911110003@s.whatsapp.net", -1},
        {{{"ack", 4}, {"id", "A4"}}, "A4", "", 5},
        {{{"ack", 2}, {"id", "true_g@g.us_A2_p@c.us"}}, "A2", "g@g.us", 3},
    };
    for (const auto& k : cases) control_.emit("onack", k.data);
    // Must add no update, which the size check below confirms; its marker also shows that the
    // earlier acks were handled.
    emit_and_settle("onack", "not an object");
    std::lock_guard lk(mutex_);
    ASSERT_EQ(updates_.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& u = updates_[i];
        EXPECT_EQ(u["key"]["id"], cases[i].id) << i;
        EXPECT_EQ(u["key"]["remoteJid"], cases[i].chat) << i;
        EXPECT_EQ(u["key"]["fromMe"], true);
        EXPECT_EQ(u["update"]["status"], cases[i].status) << i;
    }
}

TEST_F(WebSocketClientTest, PresenceAndChatChanges) {
    connect();
    control_.emit("onpresencechanged", {{"id", "5511911110001@c.us"}, {"isGroup", false}, {"state", "Online"}, {"t", 17}});
    // A group gives one record with an entry per participant. An empty state becomes
    // "unavailable", and a participant with an empty id is left out.
    control_.emit("onpresencechanged", {{"id", {{"_serialized", "g@g.us"}}},
                                        {"isGroup", true},
                                        {"participants", json::array({{{"id", "a@c.us"}, {"state", "typing"}},
                                                                      {{"id", {{"_serialized", "b@c.us"}}}, {"state", ""}},
                                                                      {{"id", ""}, {"state", "online"}}})}});
    // A group without participants and an event without an id produce no record, hence the two
    // records expected below.
    control_.emit("onpresencechanged", {{"id", "h@g.us"}, {"isGroup", true}});
    control_.emit("onpresencechanged", {{"id", ""}, {"state", "online"}});
    // A list is handled entry by entry, and "data" may also be a single object as in the next
    // event. c3 carries neither a count nor an archive flag, so it must leave no line.
    control_.emit("chats-update", {{"data", json::array({{{"remoteJid", "c1@c.us"}, {"unreadCount", 0}},
                                                         {{"id", "c2@c.us"}, {"archived", false}},
                                                         {{"id", "c3@c.us"}}})}});
    control_.emit("chats-update", {{"data", {{"id", "c4@c.us"}, {"unreadCount", "x"}, {"archive", true}}}});
    emit_and_settle("chats-update", {{"data", {{"id", "c5@c.us"}, {"unreadCount", 7}}}});
    EXPECT_TRUE(called("unread:c1@c.us=0"));
    EXPECT_TRUE(called("archive:c2@c.us=0"));
    EXPECT_TRUE(called("unread:c5@c.us=7"));
    for (const auto& line : calls()) EXPECT_EQ(line.find("c3@c.us"), std::string::npos);
    EXPECT_FALSE(called("archive:c4@c.us=1"));  // the bad count ends that event

    std::lock_guard lk(mutex_);
    ASSERT_EQ(presence_.size(), 2u);
    EXPECT_EQ(presence_[0]["chat"], "5511911110001@c.us");
    EXPECT_EQ(presence_[0]["map"], (Record{{"5511911110001@c.us", {{"lastKnownPresence", "available"}, {"lastSeen", 17}}}}));
    EXPECT_EQ(presence_[1]["chat"], "g@g.us");
    // lastSeen is null where no "t" was sent; the single contact above got its 17 from there.
    EXPECT_EQ(presence_[1]["map"], (Record{{"a@c.us", {{"lastKnownPresence", "typing"}, {"lastSeen", nullptr}}},
                                           {"b@c.us", {{"lastKnownPresence", "unavailable"}, {"lastSeen", nullptr}}}}));
}

TEST_F(WebSocketClientTest, ConnectTriesSixTimesAndThrowsTheLast) {
    // The peer is told to refuse connections with this text, which must reappear in the exception
    // that ends the last try.
    control_.call("POST", "socket", {{"refuse", "Invalid namespace"}});
    client_ = std::make_shared<WebSocketClient>(host(), settings_, token_);
    client_->connect_retry_wait = std::chrono::milliseconds(10);
    try {
        client_->connect();
        FAIL() << "connected";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("Invalid namespace"), std::string::npos) << e.what();
    }
    // Counted at the peer, so it is the number of real attempts. Sockets without the flag count as
    // accepted.
    int refused = 0;
    for (const auto& s : control_.sockets())
        if (s.value("refused", false)) ++refused;
    EXPECT_EQ(refused, 6);
    EXPECT_FALSE(client_->connected());
}

TEST(OwnSentIdsTest, KeepsAtMostTheLimit) {
    // With a limit of 3, adding "d" and "e" forces older ids out. The id just added must be found
    // and the size must stay within the limit after each step.
    OwnSentIds ids(3);
    for (const char* id : {"a", "b", "c", "d", "e"}) {
        ids.add(id);
        EXPECT_TRUE(ids.contains(id));
        EXPECT_LE(ids.size(), 3u);
    }
    EXPECT_FALSE(ids.contains("z"));
}

TEST(EventValuesTest, AckAndPresenceMappings) {
    // From 1 to 4 the status is one more than the ack; 0, -1 and -7 pass unchanged. The values
    // outside that range, the fraction, null and the text "3" fall back to 2.
    const std::vector<std::pair<json, int>> acks = {{1, 2}, {2, 3}, {3, 4}, {4, 5}, {0, 0}, {-1, -1}, {-7, -7},
                                                  {-8, 2}, {-0.5, 2}, {9, 2}, {nullptr, 2}, {"3", 2}};
    for (const auto& [ack, status] : acks) EXPECT_EQ(ack_status(ack), status) << ack.dump();
    // The case is ignored: "Online" becomes "available" and "Composing" only turns lowercase.
    // Empty text counts as "unavailable".
    const std::vector<std::pair<std::string, std::string>> states = {
        {"", "unavailable"}, {"Online", "available"}, {"OFFLINE", "unavailable"}, {"Composing", "composing"}, {"typing", "typing"}};
    for (const auto& [in, out] : states) EXPECT_EQ(presence_state(in), out) << in;
}

}  // namespace
