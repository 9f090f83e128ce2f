/*
 * Drives SessionStart against a scripted peer server, with a real store, identity and sync behind
 * it, and checks when a first synchronisation starts, what it says and how a failed connection
 * ends. The fixture plays the window itself: its callbacks append short texts to one mutex-guarded
 * list, which the tests read back. Effects sent to the UI sit in a queue, so a test drains it or
 * hands it to the waiting helper before it looks for them. A run started before set_ui_ready waits
 * for that call, and several tests use this to hold a run still. The closing test covers
 * SessionStartWatch alone, fed by a fake count of failed browser starts.
 */
#include "session/session_start.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "chat/chat_identity.hpp"
#include "chat/chat_sync.hpp"
#include "core/app_paths.hpp"
#include "core/settings.hpp"
#include "fake_store_owner.hpp"
#include "net/websocket_client.hpp"
#include "peer_control.hpp"
#include "post_queue.hpp"
#include "session/session_start_watch.hpp"
#include "session_fakes.hpp"
#include "store_fixture.hpp"
#include "test_peer.hpp"

using namespace lumorel;
using lumorel::test::eventually;
using pjson = nlohmann::json;

namespace {

// An event link host that does nothing: the tests only connect the link.
class QuietLinkSide final : public EventLinkWindow, public PairingView, public ChatEventSink, public AccountData {
public:
    std::string status() const override { return {}; }
    void set_status(const std::string&) override {}
    void show_error_box(const std::string&, const std::string&) override {}
    void server_link_changed(bool) override {}
    std::string connection_mode() const override { return "phone"; }
    void display_qrcode_image(const std::string&) override {}
    void destroy_pairing_dialogs() override {}
    void show_connection_dial() override {}
    void session_failed() override {}
    void extract_lid_mapping(const Record&) override {}
    bool is_own_sent_id(const std::string&) const override { return false; }
    void on_new_message(Record) override {}
    void on_message_status_update(Record) override {}
    void on_chat_unread_update(const std::string&, std::int64_t) override {}
    void on_chat_archive_update(const std::string&, bool) override {}
    void on_presence_update(const std::string&, Record) override {}
    void clear_local_data() override {}
    void reset_sync() override {}
    void set_own_jid(const std::string&) override {}
    void start_sync() override {}
    void flush_message_queue() override {}
};

// The window's side records what the session start asks of it.
class SessionStartTest : public ::testing::Test,
                         protected Feedback,
                         protected AccountSession,
                         protected SessionStartView,
                         protected SessionStartWork {
protected:
    // The install folder is redirected before the store and its users are built, and the token is
    // generated before the client that carries it. Store, identity and sync then follow in that
    // order, because each takes a reference to the ones before it.
    SessionStartTest() {
        set_install_dir_override(dir_.path);
        std::filesystem::create_directories(dir_.path / "data");
        settings_.set("connection", "wpp_port", peer_.port());
        token_ = control_.generate_token("s");
        control_.set_session("s", {{"status", "CONNECTED"}});
        // A single chat, so a completed run must leave exactly one entry in the store.
        control_.seed({{"chats", pjson::array({{{"id", "5511911110001@c.us"}, {"name", "Ana"}, {"unreadCount", 1}}})}});
        client_ = std::make_unique<RestClient>(peer_.base_url(), token_);
        api_ = std::make_unique<RestServerApi>(*client_);
        // Reads the flag at each call, so a test that changes connected_ later also changes what
        // the store is told about the link.
        store_owner_.link_up = [this] { return connected_.load(); };
        store_ = std::make_unique<ChatStore>(store_owner_, dir_.path / "data");
        identity_ = std::make_unique<ChatIdentity>(*store_, api_.get(), &settings_);
        identity_->lookup_pause = identity_->batch_pause = identity_->scan_delay = std::chrono::milliseconds(0);
        sync_ = std::make_unique<ChatSync>(*store_, *identity_, *api_, &settings_);
        // Two attempts 5 ms apart keep a run short when the server refuses the chat list.
        sync_->chat_retry_wait = std::chrono::milliseconds(5);
        sync_->chat_attempts = 2;
    }
    ~SessionStartTest() override {
        // The start goes first, since it refers to the store, the sync and this fixture. The
        // implicit order would not do: mutex_ and calls_ are declared after start_, so they would
        // be destroyed before it while a run could still call note(). The rest goes in reverse
        // order of construction.
        start_.reset();
        link_.reset();
        sync_.reset();
        identity_.reset();
        store_.reset();
        // The override outlives the fixture object, so it is cleared for the tests that follow.
        set_install_dir_override({});
    }

    SessionStartHost host() {
        return {.ui = queue_,
                .wa_connected = connected_,
                .account = *this,
                .feedback = *this,
                .view = *this,
                .work = *this};
    }
    // A link that only connects.
    std::shared_ptr<WebSocketClient> quiet_link() {
        // The link gets its own link_connected_. Connecting it therefore leaves connected_, the
        // flag the session start and the store look at, as the test set it.
        EventLinkHost host{.ui = queue_,
                           .wa_connected = link_connected_,
                           .feedback = *this,
                           .window = quiet_,
                           .account = *this,
                           .data = quiet_,
                           .pairing = quiet_,
                           .chats = quiet_};
        return std::make_shared<WebSocketClient>(host, settings_, token_);
    }

    // Notes carry a prefix because the same text can arrive by several ways: synchronizing is a
    // status, while sync_complete is spoken here and also has a sound, noted as
    // sync_complete_sound.
    void speak(const std::string& s, bool) override { note("speak:" + s); }
    // Four cues leave a note; the others are dropped, so the tests do not depend on them.
    void play(SoundCue sound) override {
        switch (sound) {
            case SoundCue::connected:
                note("connected_sound");
                break;
            case SoundCue::synchronizing:
                note("synchronizing_sound");
                break;
            case SoundCue::sync_complete:
                note("sync_complete_sound");
                break;
            case SoundCue::error:
                note("error_sound");
                break;
            default:
                break;
        }
    }
    std::string token() const override { return token_; }
    void set_token(const std::string&) override {}
    // Null until a test assigns link_, so the connect_at_start tests do that before they call it.
    std::shared_ptr<EventLink> event_link() const override { return link_; }
    std::shared_ptr<EventLink> new_event_link(const std::string&) override { return nullptr; }
    void set_status(const std::string& s) override { note("status:" + s); }
    void set_chats() override { note("set_chats"); }
    void preselect_conversations() override {}
    void not_connected() override { note("not_connected"); }
    // Keeps the first text and drops the second, so a test compares against one string such as
    // box:websocket_failed_reconnect.
    void show_warning_box(const std::string& s, const std::string&) override { note("box:" + s); }
    void show_connection_dial() override { note("connection_dial"); }
    void set_just_paired() override { note("just_paired"); }
    void check_wa_connection_http() override { note("check"); }
    void sync_media_for_all_chats() override {}

    // Builds a new SessionStart and shortens its waits. The fields are set before it is returned,
    // so before a test can start a prober or a run that reads them. A second call destroys the
    // previous object, once the new one exists.
    SessionStart& make(bool background = false) {
        start_ = std::make_unique<SessionStart>(settings_, *store_, *sync_, host(), background);
        start_->redirect_std_streams = false;
        start_->connect_check = std::chrono::milliseconds(1);
        start_->probe_interval = std::chrono::milliseconds(5);
        start_->empty_retry_wait = std::chrono::milliseconds(5);
        return *start_;
    }
    // Locked because a run calls back from its own thread while the test thread reads the list.
    void note(const std::string& s) {
        std::lock_guard lk(mutex_);
        calls_.push_back(s);
    }
    // Compares whole strings, so the prefix has to be part of what is asked for.
    bool called(const std::string& s) {
        std::lock_guard lk(mutex_);
        return std::find(calls_.begin(), calls_.end(), s) != calls_.end();
    }
    // Returns a copy, so the caller can walk it without holding the lock.
    std::vector<std::string> calls() {
        std::lock_guard lk(mutex_);
        return calls_;
    }

    lumorel::test::StoreDir dir_;
    lumorel::test::TestPeer peer_;
    // Takes peer_ in its initialiser, so it must stay declared below it.
    lumorel::test::PeerControl control_{peer_};
    lumorel::test::PostQueue queue_;
    SettingsStore settings_{logged_failures()};
    std::string token_;
    std::atomic<bool> connected_{true};
    AccountLink link_connected_;
    QuietLinkSide quiet_;
    std::unique_ptr<RestClient> client_;
    std::unique_ptr<RestServerApi> api_;
    lumorel::test::FakeStoreOwner store_owner_;
    std::unique_ptr<ChatStore> store_;
    std::unique_ptr<ChatIdentity> identity_;
    std::unique_ptr<ChatSync> sync_;
    std::shared_ptr<WebSocketClient> link_;
    std::unique_ptr<SessionStart> start_;
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

TEST_F(SessionStartTest, LoginStartsTheFirstSynchronisationOnceAndAgainAfterLogout) {
    auto& s = make();
    s.prepare_sync();
    EXPECT_TRUE(called("connected_sound"));
    // The prober and two login reports: still one run, which waits for the window.
    s.start_sync_from_login();
    s.start_sync_from_login();
    // The window is not ready yet, so the run cannot have finished; that makes both this count and
    // sync_running() certain here.
    EXPECT_EQ(s.runs_started(), 1);
    EXPECT_TRUE(s.sync_running());
    s.set_ui_ready();
    s.wait_idle();
    // Waiting for idle ends the run's thread work, but what it posted to the UI is still queued
    // until this call.
    queue_.drain();
    EXPECT_EQ(s.runs_started(), 1);
    EXPECT_TRUE(s.sync_completed());
    EXPECT_FALSE(s.initial_sync_running());
    {
        auto lk = store_->lock();
        EXPECT_EQ(store_->chats().size(), 1u);
    }
    const auto c = calls();
    // Checks presence alone, in no order; the next test looks at the order of the spoken ones.
    for (const char* want : {"check", "synchronizing_sound", "status:synchronizing", "speak:synchronization_started",
                             "set_chats", "sync_complete_sound", "speak:sync_complete", "status:downloading_media"})
        EXPECT_NE(std::find(c.begin(), c.end(), want), c.end()) << want;

    // A later login after a completed run starts nothing.
    s.start_sync_from_login();
    EXPECT_EQ(s.runs_started(), 1);
    // The account is forgotten and paired again: the first synchronisation runs again.
    s.reset_sync();
    s.start_sync_from_login();
    s.wait_idle();
    EXPECT_EQ(s.runs_started(), 2);
    EXPECT_TRUE(s.sync_completed());
}

TEST_F(SessionStartTest, EachStatusOfTheFirstSynchronisationIsSaidOnceInOrder) {
    auto& s = make();
    s.start_sync_from_login();
    s.set_ui_ready();
    s.wait_idle();
    queue_.drain();
    std::vector<std::string> said;
    // The prefix is six characters long, so "speak:sync_complete" is kept as "sync_complete".
    for (const auto& line : calls())
        if (line.rfind("speak:", 0) == 0) said.push_back(line.substr(6));
    // Comparing the whole list fails on a repeated or misplaced text, which a search for each one
    // would miss.
    EXPECT_EQ(said, (std::vector<std::string>{"synchronization_started", "sync_complete", "downloading_media"}));
}

TEST_F(SessionStartTest, LogoutDuringARunRunsAgainForTheNewLogin) {
    auto& s = make();
    s.start_sync_from_login();  // waits for the window
    s.reset_sync();
    s.start_sync_from_login();
    // The second login does not start a run beside the first, which is still waiting for the
    // window. It is remembered and served when that one ends, so the count reaches 2 only after
    // set_ui_ready.
    EXPECT_EQ(s.runs_started(), 1);
    s.set_ui_ready();
    ASSERT_TRUE(eventually([&] { return s.runs_started() == 2; }));
    s.wait_idle();
    EXPECT_TRUE(s.sync_completed());
}

TEST_F(SessionStartTest, FallbackProberStartsOneRunWhenTheServerAnswers) {
    auto& s = make(true);
    s.set_ui_ready();
    s.prepare_sync();
    ASSERT_TRUE(eventually([&] { return s.runs_started() == 1; }));
    // Already true once the run counts as started, before it has finished.
    EXPECT_TRUE(settings_.get<bool>("status", "messages_set_completed", false));
    // The prober was first this time; a login report that follows must not add a second run.
    s.start_sync_from_login();
    s.wait_idle();
    queue_.drain();
    EXPECT_EQ(s.runs_started(), 1);
    // Background mode: sounds, no status text or speech.
    EXPECT_TRUE(called("sync_complete_sound"));
    for (const auto& line : calls()) {
        // With a start position of 0, rfind can match at the very beginning or not at all, so a
        // result other than 0 means the line lacks the prefix.
        EXPECT_NE(line.rfind("status:", 0), 0u) << line;
        EXPECT_NE(line.rfind("speak:", 0), 0u) << line;
    }
}

TEST_F(SessionStartTest, ProberGivesUpAndStartsARunAnyway) {
    // The chat list is refused throughout, so no probe can succeed.
    control_.add_rule({{"op", "list-chats"}, {"times", -1}, {"status", 500}});
    auto& s = make(true);
    // Three refused probes, 5 ms apart, and the prober starts the run regardless.
    s.probes = 3;
    s.set_ui_ready();
    s.prepare_sync();
    ASSERT_TRUE(eventually([&] { return s.runs_started() == 1; }));
    int probes = 0;
    for (const auto& r : control_.requests())
        if (r["path"].get<std::string>().ends_with("/list-chats")) ++probes;
    EXPECT_EQ(probes, 3);
    s.wait_idle();
}

// check-connection-session says true for any client the server holds; the prober waits for the
// session's state to say CONNECTED before it asks for the chats.
TEST_F(SessionStartTest, ProberWaitsForAConnectedStateNotJustAClient) {
    connected_ = false;
    control_.set_session("s", {{"status", "INITIALIZING"}, {"client", true}});
    // Establishes the trap first: the server does answer true here. If it did not, the test would
    // pass without proving anything.
    ASSERT_EQ(client_->get("check-connection-session").json()["status"], true);
    // Drops the request made by the check above, so the loop below sees what the session start
    // itself asked for.
    control_.clear_requests();
    auto& s = make(true);
    s.probes = 3;
    s.connect_checks = 1;
    s.set_ui_ready();
    s.prepare_sync();
    // Not taken as connected: no chat list asked, the run started only once the prober gave up.
    ASSERT_TRUE(eventually([&] { return called("check"); }));
    s.wait_idle();
    EXPECT_EQ(s.runs_started(), 1);
    int states = 0;
    for (const auto& r : control_.requests()) {
        const std::string path = r["path"];
        EXPECT_FALSE(path.ends_with("/list-chats") || path.ends_with("/all-chats")) << path;
        if (path.ends_with("/status-session")) ++states;
    }
    // One question about the state for each of the three probes.
    EXPECT_EQ(states, 3);
}

TEST_F(SessionStartTest, ARunWithoutAConnectedSessionSaysSoAndRunsAgainAtTheLogin) {
    // The stored chats are there, but the server never starts the session.
    connected_ = false;
    control_.set_session("s", {{"status", "INITIALIZING"}});
    auto& s = make();
    // Three checks, 1 ms apart as set in make(), let the run give up on the connection quickly.
    s.connect_checks = 3;
    s.set_ui_ready();
    s.prepare_sync();
    // The note arrives through the UI queue, so the wait is given the queue to work off.
    ASSERT_TRUE(eventually([&] { return called("not_connected"); }, &queue_));
    s.wait_idle();
    EXPECT_FALSE(called("speak:sync_complete"));
    EXPECT_FALSE(called("sync_complete_sound"));
    EXPECT_FALSE(s.sync_completed()) << "nothing was synchronised";
    for (const auto& r : control_.requests()) {
        const std::string path = r["path"];
        EXPECT_FALSE(path.ends_with("/all-chats") || path.ends_with("/list-chats"))
            << "no call the server can only refuse: " << path;
    }
    // The login report starts the run again.
    connected_ = true;
    // The flag and the server's state change together before the login is reported, so the new run
    // finds a connected session whichever it consults.
    control_.set_session("s", {{"status", "CONNECTED"}});
    s.start_sync_from_login();
    ASSERT_TRUE(eventually([&] { return called("speak:sync_complete"); }, &queue_));
    s.wait_idle();
    EXPECT_EQ(s.runs_started(), 2);
}

TEST_F(SessionStartTest, ConnectAtStartFailures) {
    struct Case {
        std::string refuse;  // "" stops the peer
        bool box;
    };
    // The empty entry has to stay last: it stops the peer for the rest of the test, and the
    // refusal needs a peer that still answers.
    const std::vector<Case> cases = {{"Invalid namespace", false}, {"", true}};
    for (const auto& k : cases) {
        {
            // Without this, notes of the first case would satisfy the checks of the second.
            std::lock_guard lk(mutex_);
            calls_.clear();
        }
        if (k.refuse.empty())
            peer_.stop();
        else
            control_.call("POST", "socket", {{"refuse", k.refuse}});
        link_ = quiet_link();
        link_->connect_retry_wait = std::chrono::milliseconds(1);
        auto& s = make();
        EXPECT_FALSE(s.connect_at_start()) << k.refuse;
        EXPECT_TRUE(called("error_sound"));
        // Both failures sound the error and open the connection dialog; the warning box comes only
        // when the server cannot be reached, not when it refuses the namespace.
        EXPECT_EQ(called("box:websocket_failed_reconnect"), k.box) << k.refuse;
        EXPECT_TRUE(called("connection_dial"));
        EXPECT_TRUE(called("just_paired"));
    }
}

TEST_F(SessionStartTest, ConnectAtStartSucceeds) {
    link_ = quiet_link();
    auto& s = make();
    EXPECT_TRUE(s.connect_at_start());
    EXPECT_TRUE(link_->connected());
    EXPECT_FALSE(called("connection_dial"));
}

}  // namespace

namespace {

// The server's output as the watch reads it: the failed browser starts of each session.
class FakeBrowserStarts final : public BrowserStartReports {
public:
    int failed_browser_starts(const std::string& session) const override {
        // Looks up with find, so asking about an unknown session gives 0 and adds no entry.
        std::lock_guard lock(mutex_);
        auto it = failed_.find(session);
        return it == failed_.end() ? 0 : it->second;
    }
    void fail(const std::string& session) {
        std::lock_guard lock(mutex_);
        // The count only grows. The watch has to remember how many it has already reported.
        ++failed_[session];
    }

private:
    // Mutable because the const reader locks it too.
    mutable std::mutex mutex_;
    std::map<std::string, int> failed_;
};

}  // namespace

TEST(SessionStartWatch, ReportsEachFailedStartOfTheCurrentSessionOnceTheLinkTakesIt) {
    FakeBrowserStarts output;
    lumorel::test::FakeAccountSession account;
    std::mutex mutex;
    std::vector<std::string> reports;
    std::atomic<bool> taken{false};
    // A failure of the paired session printed before the watch began counts too.
    account.set_token("a:hash");
    output.fail("a");
    output.fail("other");
    // Declared after all it refers to, so it is destroyed first and cannot call the lambda once
    // mutex, reports or taken are gone. The lambda's result says whether the report was accepted;
    // after false the same failure is offered again.
    SessionStartWatch watch(output, account, [&](const std::string& session) {
        std::lock_guard lock(mutex);
        reports.push_back(session);
        return taken.load();
    }, std::chrono::milliseconds(5));
    const auto reported = [&] {
        std::lock_guard lock(mutex);
        return reports;
    };
    const auto count = [&] { return reported().size(); };
    // The link of another session does not take it: asked again until one does.
    ASSERT_TRUE(eventually([&] { return count() >= 2; }));
    taken = true;
    ASSERT_TRUE(eventually([&] { return count() >= 3; }));
    const std::size_t once = count();
    account.set_token("b:hash");
    output.fail("b");
    ASSERT_TRUE(eventually([&] { return count() > once; }));
    // Sent only after the first failure of "b" was reported, so two failures have to produce two
    // separate reports.
    output.fail("b");
    ASSERT_TRUE(eventually([&] { return count() > once + 1; }));
    const auto all = reported();
    EXPECT_EQ(std::count(all.begin(), all.end(), "other"), 0) << "only the current session's";
    EXPECT_EQ(std::count(all.begin(), all.end(), "b"), 2) << "each failed start once";
    account.set_token("a:hash");
    // Nothing new of "a": it is not reported again (the watch looks every few milliseconds).
    output.fail("c");
    account.set_token("c");
    ASSERT_TRUE(eventually([&] { return reported().back() == "c"; }));
    const auto last = reported();
    EXPECT_EQ(std::count(last.begin(), last.end(), "b"), 2);
    // The token went back to "a" in between. Had its old failure been reported again, an "a" would
    // stand between the last "b" and the "c".
    EXPECT_EQ(last[last.size() - 2], "b") << "a, already reported, was not again";
}
