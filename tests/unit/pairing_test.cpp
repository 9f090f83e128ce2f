/*
 * Exercises the pairing code against a scripted peer server, with settings, log and session
 * folders in a temporary directory made for the test. Work meant for the UI thread collects in a
 * queue that the test thread drains itself, so results of background attempts show up when a test
 * pumps. A typical test scripts the peer's answers through control_, runs a free function or a
 * PairingFlows over a context from ctx(), pumps until a condition holds, then checks the stored
 * settings, the account's token, the recorded requests and the log. The peer is one static object
 * shared by the fixture tests, so its state has to be reset before each of them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "core/app_paths.hpp"
#include "core/log.hpp"
#include "core/settings.hpp"
#include "peer_control.hpp"
#include "polling_link.hpp"
#include "post_queue.hpp"
#include "server_fixtures.hpp"
#include "session/pairing.hpp"
#include "session_fakes.hpp"
#include "test_peer.hpp"

using namespace lumorel;
using namespace std::chrono_literals;
using lumorel::test::PeerControl;
using lumorel::test::PollingLink;
using lumorel::test::read_text;
using lumorel::test::TestPeer;
using nlohmann::json;

namespace {

// The same key is given to the fake server access and expected in request paths, so tests can
// build full paths from it and search the log for it.
constexpr const char* kKey = lumorel::test::kPeerSecret;

// Session names of the program's form (32 lowercase hexadecimal characters).
const std::string kKept = "0123456789abcdef0123456789abcdef";
const std::string kStale1 = "11111111111111111111111111111111";
const std::string kStale2 = "2222222222222222222222222222222a";

// The names in a folder ("" when it does not exist).
std::set<std::string> entries_of(const fs::path& dir) {
    std::set<std::string> names;
    std::error_code ec;
    // The error_code forms keep a missing folder from throwing: the constructor sets ec, the body
    // does not run and the set stays empty. A link inside the folder is listed under its own name,
    // whatever it points to.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        names.insert(it->path().filename().string());
    return names;
}

// A session as the server keeps it in its folder `server`: its browser folder and token file.
void store_session(const fs::path& server, const std::string& name) {
    // The nested Default folder makes the browser folder non-empty, so removing it takes a
    // recursive removal.
    fs::create_directories(server / "userDataDir" / name / "Default");
    fs::create_directories(server / "tokens");
    // The stream is a temporary: it is closed at the end of the statement, so the file is complete
    // when the function returns.
    std::ofstream(server / "tokens" / (name + ".data.json")) << "{}";
}

// The UI thread's call-after queue, pumped by the test.
class UiQueue : public UiThread {
public:
    // May be called from any thread. The lock covers the push alone, so the woken pump does not
    // find the mutex still held by the notifier.
    void post(std::function<void()> work) override {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(work));
        }
        cv_.notify_all();
    }
    // The owner is the thread that built the fixture, which is the one that runs the test body and
    // pumps.
    bool on_ui_thread() const override { return std::this_thread::get_id() == owner_; }
    // Runs queued work until `done` holds; false after `limit`.
    bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
        // One deadline covers the whole pump, not each piece of work.
        auto deadline = std::chrono::steady_clock::now() + limit;
        // The condition is checked between pieces of work, on the pumping thread and without the
        // lock. It may therefore read plain fields that queued work writes, such as logged_in_ or
        // the strings of PhoneResults.
        while (!done()) {
            std::function<void()> work;
            {
                std::unique_lock lock(mutex_);
                // On time-out the condition gets one last look, since it may have come true
                // without a post. Such a change is otherwise noticed only when the next work
                // arrives, because the wait watches the queue and not the condition.
                if (!cv_.wait_until(lock, deadline, [this] { return !queue_.empty(); })) return done();
                work = std::move(queue_.front());
                queue_.pop_front();
            }
            // Runs with the mutex released, so the work can itself post more without a deadlock.
            work();
        }
        return true;
    }

private:
    std::thread::id owner_ = std::this_thread::get_id();
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
};

// A link whose connection always fails.
class DeadLink : public EventLink {
public:
    // The exception is what the flows meet when the event channel cannot be opened: the QR start
    // turns it into ChannelFailed, while reconnect_websocket lets a runtime_error through.
    void connect() override { throw std::runtime_error("refused"); }
    void disconnect() override {}
    bool connected() const override { return false; }
    PhoneCodeSignal& phone_code() override { return signal_; }
    PhoneCodeSignal signal_;
};

// The results of phone attempts, as the UI thread gets them.
struct PhoneResults : PhoneFlowHandlers {
    void on_code(const std::string& c) override { code = c; }
    void on_no_code() override { ++no_code; }
    void on_failure(const std::string& e) override { failure = e; }
    void on_token_refused(const std::string& r) override { refused = r; }
    void on_session_failed() override { ++failed; }

    // The fields have no lock, because the callbacks run as queued work on the thread that reads
    // them. The strings keep the last text received, and an empty one means nothing has come yet.
    std::string code, failure, refused;
    // Counters rather than flags, so a test that runs two attempts can wait for the second result
    // with `no_code > 1`.
    int no_code = 0, failed = 0;
};

// Gives a test its own folder, settings and log, plus fakes that the contexts from ctx() share.
// Links are made through account_.make_link, which hooks the login and QR events to the queue;
// TearDown checks that none of those links is still held.
class PairingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so it needs a writable array and not a
        // string literal.
        char tmpl[] = "/tmp/lumorel_pairing_XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        fs::create_directories(dir_ / "data");
        // The store below is given no folder, so the override has to be in place before it is
        // made.
        set_install_dir_override(dir_);
        logging::open_log_file(dir_ / "log.log");
        settings_ = std::make_unique<SettingsStore>(logged_failures());
        // The peer outlives the fixture, so what the previous test left in it is cleared before
        // this one sends anything.
        control_.reset();
        // The handlers hold neither the link nor anything that outlives the test; every link made
        // is ended by the end of the test (the peer, shared by the tests, sends to every link).
        account_.make_link = [this](const std::string& token) -> std::shared_ptr<EventLink> {
            // Read at each call, not in SetUp, so a test can switch to failing links halfway
            // through.
            if (dead_links_) return std::make_shared<DeadLink>();
            auto link = std::make_shared<PollingLink>(base_, token);
            {
                std::lock_guard lock(made_mutex_);
                // A weak reference: the list must not keep a link alive, or the check in TearDown
                // would always fail.
                made_links_.push_back(link);
            }
            link->on("session-logged", [this](const json& data) {
                // The peer sends an event to every link, so a login counts only with a true status
                // and the name of the session now in use. With the token "abc:hash", an event for
                // "abc" is taken and one for "abd" is ignored. The token is read when the event
                // comes, not when the link was made.
                if (data.is_object() && data.value("status", false) &&
                    data.value("session", "") == session_name_of(link_token()))
                    queue_.post([this] {
                        // Posted rather than done in the handler, so the setting and the flag
                        // change while the test pumps and not in the middle of its checks.
                        settings_->set("privateinfo", "paired", true);
                        logged_in_ = true;
                    });
            });
            link->on("qrCode", [this](const json& data) {
                std::string image = data.value("data", "");
                // The image is captured by value, because the work runs after the handler, and its
                // reference to the event data, are gone.
                queue_.post([this, image] { images_.push_back(image); });
            });
            return link;
        };
    }
    void TearDown() override {
        // The order matters. Background calls stop first, as they use the settings, the log and
        // the folders taken down below. The account's link is then disconnected and released,
        // after which no strong reference should be left.
        background_.stop();
        if (auto link = account_.event_link()) link->disconnect();
        account_.set_link(nullptr);
        for (const auto& made : made_links_) EXPECT_TRUE(made.expired()) << "a link outlives the test";
        // A link that is still held has already failed the test; it is disconnected all the same,
        // since its handlers point into this fixture and the peer lives on.
        for (const auto& made : made_links_)
            if (auto link = made.lock()) link->disconnect();
        // The log file and the store are closed while their folder still exists, and the override
        // is lifted before the folder goes.
        logging::close_log();
        settings_.reset();
        set_install_dir_override({});
        fs::remove_all(dir_);
    }

    // Each call builds a new context over the same fixture objects, so a free function and a
    // PairingFlows made from separate contexts see the same settings, token and queue. Timings and
    // user_data_dir can be changed in one context without touching the next.
    PairingContext ctx() {
        PairingContext c{.settings = *settings_,
                         .ui = queue_,
                         .server = server_,
                         .account = account_,
                         .data = data_,
                         .feedback = feedback_,
                         .user_data_dir = dir_ / "userDataDir"};
        // Short waits keep failing attempts quick. The wait for a code is longer than the time-out
        // of the start request, so a start that hangs gives up (1 s) before the code wait does (2
        // s).
        c.timings.phone_code_wait = 2s;
        c.timings.close_before_start_wait = 1s;
        c.timings.phone_start_timeout = 1s;
        return c;
    }
    // The token in use, which can differ from stored("WA_token"): a bare name is upgraded here but
    // stays bare in the settings, and a failed attempt empties the stored one while this one still
    // tells which session was meant.
    std::string link_token() { return account_.token(); }
    std::shared_ptr<EventLink> link() { return account_.event_link(); }
    std::string stored(const char* key) { return settings_->get("privateinfo", key, ""); }
    bool paired() { return settings_->get<bool>("privateinfo", "paired", false); }
    std::string log_text() { return read_text(dir_ / "log.log"); }

    // Matches the end of the path, because the session name, and for some calls the key, stand
    // before the operation. The result keeps the order in which control_ lists the requests.
    std::vector<json> requests_to(const std::string& suffix) {
        std::vector<json> out;
        for (auto& r : control_.requests()) {
            std::string path = r["path"];
            // The length is compared first because the subtraction is unsigned: a path of 5
            // characters and a suffix of 14 would wrap to a huge offset, and compare would throw.
            if (path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
                out.push_back(r);
        }
        return out;
    }
    // Background calls: waits until the peer has seen `count` calls ending in `suffix`.
    bool wait_requests(const std::string& suffix, std::size_t count = 1) {
        // Looks up to 500 times with 10 ms between, so about 5 s. The count covers everything
        // recorded since the last clear; a caller waiting for a new request passes the earlier
        // count plus one.
        for (int i = 0; i < 500; ++i) {
            if (requests_to(suffix).size() >= count) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // Whether the session `name` was discarded within about 5 s: its close-session, then its
    // clear-session-data (the name and the key in the path, no bearer).
    bool wait_discarded(const std::string& name) {
        // The clear call is matched by its whole path, so a wrong key or a token in place of the
        // bare name would not be accepted.
        const std::string clear = "/api/" + name + "/" + kKey + "/clear-session-data";
        for (int i = 0; i < 500; ++i) {
            bool closed = false;
            // Every look rescans the list from its start, so `closed` says whether a close stands
            // before the clear in the recorded order, not merely whether one exists.
            for (auto& r : control_.requests()) {
                const std::string path = r["path"];
                // The name is matched as a prefix because the close call carries the full token in
                // its path, as in "/api/gone:hash/close-session" for the session "gone".
                if (path.starts_with("/api/" + name) && path.ends_with("/close-session")) closed = true;
                if (path == clear) {
                    EXPECT_TRUE(closed) << "closed before it is cleared";
                    EXPECT_FALSE(r["headers"].contains("authorization"));
                    return true;
                }
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    std::size_t clears() { return requests_to("/clear-session-data").size(); }

    static TestPeer& peer() {
        // A function-local static: the peer starts at the first use and serves the rest of the
        // process, so the tests do not each pay for a start.
        static TestPeer p;
        return p;
    }

    fs::path dir_;
    std::unique_ptr<SettingsStore> settings_;
    PeerControl control_{peer()};
    // Members are initialised in the order of declaration, and server_ below reads base_, so base_
    // has to stay above it.
    std::string base_ = peer().base_url();
    lumorel::test::FakeServerAccess server_{base_, kKey};
    lumorel::test::FakeAccountSession account_;
    lumorel::test::FakeAccountData data_;
    lumorel::test::RecordingFeedback feedback_;
    UiQueue queue_;
    // The close-session calls of the start-up checks and the disconnection.
    Workers background_;
    bool dead_links_ = false;
    std::mutex made_mutex_;
    std::vector<std::weak_ptr<PollingLink>> made_links_;  // made on any thread, read at the end
    std::vector<std::string> images_;
    bool logged_in_ = false;
};

}  // namespace

// 32 hexadecimal characters are 128 bits, so a repeat among 200 names would mean the generator is
// not random, not that the test had bad luck.
TEST(SessionToken, RandomNamesAre32LowercaseHexAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string t = generate_random_token();
        ASSERT_EQ(t.size(), 32u);
        EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
        seen.insert(t);
    }
    EXPECT_EQ(seen.size(), 200u);
    // The name ends at the first colon. The part after it may hold colons too: cutting at the last
    // one would give "abc:$2b$10$x" instead of "abc". Text without a colon is a name as a whole.
    EXPECT_EQ(session_name_of("abc:$2b$10$x:y"), "abc");
    EXPECT_EQ(session_name_of("bare"), "bare");
}

// Builds a server folder mixing removable sessions, links and foreign names, next to an `outside`
// folder that the links point to. After the removals the foreign names and everything in `outside`
// must still be there.
TEST(SessionToken, OnlyTheProgramsSessionFilesAreRemovedAndNoLinkIsFollowed) {
    char tmpl[] = "/tmp/lumorel_session_files_XXXXXX";
    const fs::path root = ::mkdtemp(tmpl);
    const fs::path server = root / "api";
    const fs::path outside = root / "outside";
    fs::create_directories(outside / "tokens");
    std::ofstream(outside / "keep.txt") << "keep";
    // Bears the kept session's file name, so entering the linked tokens folder further down would
    // delete exactly this file.
    std::ofstream(outside / "tokens" / (kKept + ".data.json")) << "{}";
    // The program's session, with a link inside its browser folder.
    store_session(server, kKept);
    // A recursive removal has to delete this link itself and not descend through it into
    // `outside`.
    fs::create_directory_symlink(outside, server / "userDataDir" / kKept / "Default" / "out");
    // Another of the program's form whose entries are links out of the folders.
    fs::create_directory_symlink(outside, server / "userDataDir" / kStale1);
    // Here the token file itself is the link: the link should go and keep.txt stay.
    fs::create_symlink(outside / "keep.txt", server / "tokens" / (kStale1 + ".data.json"));
    // Names the program never makes.
    store_session(server, "Notes");
    // The right length and digits but in capitals, which is not the form the program makes, so it
    // is left alone.
    store_session(server, "0123456789ABCDEF0123456789ABCDEF");

    struct Case {
        fs::path server;
        std::string name;
        bool result;
    };
    // A second server folder whose tokens entry is a link to a real folder, to test the parent and
    // not the entry.
    const fs::path linked = root / "linked";
    fs::create_directories(linked / "userDataDir");
    fs::create_directory_symlink(outside / "tokens", linked / "tokens");
    // The cases run in this order on the same tree. True means that nothing of the session is
    // left, not that something was deleted: the second stale name has no files at all and still
    // gives true. The empty name has to be refused because appending it to a folder path names the
    // folder itself.
    const Case cases[] = {
        {server, kKept, true},
        {server, kStale1, true},
        {server, kStale2, true},  // nothing of it is there
        {server, "Notes", false},
        {server, "0123456789ABCDEF0123456789ABCDEF", false},
        {server, "../outside", false},
        {server, "", false},
        {linked, kKept, false},  // its tokens folder is a link: not entered
    };
    for (const auto& c : cases) {
        EXPECT_EQ(remove_session_files(c.server, c.name), c.result) << c.server << " " << c.name;
    }
    // What is left are the names that do not have the program's form; the link standing in for a
    // browser folder is gone as well.
    EXPECT_EQ(entries_of(server / "userDataDir"), (std::set<std::string>{"Notes", "0123456789ABCDEF0123456789ABCDEF"}));
    EXPECT_EQ(entries_of(server / "tokens"),
              (std::set<std::string>{"Notes.data.json", "0123456789ABCDEF0123456789ABCDEF.data.json"}));
    EXPECT_EQ(entries_of(outside), (std::set<std::string>{"keep.txt", "tokens"}));
    EXPECT_EQ(read_text(outside / "keep.txt"), "keep");
    EXPECT_TRUE(fs::is_regular_file(outside / "tokens" / (kKept + ".data.json")));
    // One character too many: 33 instead of 32.
    EXPECT_FALSE(is_own_session_name(kKept + "0"));
    EXPECT_TRUE(is_own_session_name(generate_random_token()));
    fs::remove_all(root);
}

// The third argument swaps the bearer from the session token to the key. The flow tests below see
// both: start-session carries the key, while the status checks and the close of a discarded
// session carry the token.
TEST(SessionToken, HeadersCarryTheTokenOrTheKey) {
    EXPECT_EQ(wpp_headers("S:T", "K"),
              (HeaderList{{"Authorization", "Bearer S:T"}, {"Content-Type", "application/json"}}));
    EXPECT_EQ(wpp_headers("S:T", "K", true),
              (HeaderList{{"Authorization", "Bearer K"}, {"Content-Type", "application/json"}}));
}

// With 55 the first two local digits form a group, and a hyphen stands before the last four once
// more than six digits follow that group. "55119876543" loses 55, leaves the group 11 and the rest
// 9876543, and is shown as "+55 11 987-6543". For the other codes tested the local digits stay in
// one piece. Digits equal to the code give the code alone, without a trailing space.
TEST(PhoneDisplay, FormatsByDialCode) {
    struct Case {
        const char *digits, *cc, *shown;
    };
    for (auto c : {
             Case{"", "55", "+55"},
             Case{"55", "55", "+55"},
             Case{"551", "55", "+55 1"},
             Case{"5511", "55", "+55 11"},
             Case{"55119", "55", "+55 11 9"},
             Case{"55119876", "55", "+55 11 9876"},
             Case{"5511987654", "55", "+55 11 987654"},
             Case{"55119876543", "55", "+55 11 987-6543"},
             Case{"551198765432", "55", "+55 11 9876-5432"},
             Case{"5511987654321", "55", "+55 11 98765-4321"},
             Case{"55119876543210", "55", "+55 11 987654-3210"},
             Case{"11987654321", "55", "+55 11 98765-4321"},  // no dial code: all local
             Case{"351912345678", "351", "+351 912345678"},
             Case{"351", "351", "+351"},
             Case{"1", "1", "+1"},
             Case{"12025550123", "1", "+1 2025550123"},
         }) {
        EXPECT_EQ(format_phone_display(c.digits, c.cc), c.shown) << c.digits << " / " << c.cc;
    }
    EXPECT_EQ(digits_of("+55 (11) 98765-4321"), "5511987654321");
}

// offer fills the signal only while it is empty and says whether it did; deliver replaces what is
// there. That is how a code from an event wins over one from the start reply, whichever comes
// first.
TEST(PhoneCodeSignalTest, DeliverOverridesOfferDoesNot) {
    PhoneCodeSignal s;
    // Nothing was set, so the wait times out and yields no value, which is different from the
    // empty text that release gives.
    EXPECT_FALSE(s.wait_for(1ms).has_value());
    EXPECT_TRUE(s.offer("A"));
    EXPECT_FALSE(s.offer("B"));
    EXPECT_EQ(s.wait_for(1ms).value(), "A");
    s.deliver("C");
    EXPECT_EQ(s.value(), "C");
    s.clear();
    EXPECT_FALSE(s.is_set());
    // Wakes a waiter with an empty text, so an attempt can be ended at once instead of sitting out
    // its wait.
    s.release();
    EXPECT_EQ(s.wait_for(1ms).value(), "");
}

// ---- check_connection_status, row by row ----------------------------------------------------

TEST_F(PairingTest, CheckConnectionStatusDecisionTable) {
    // Client: the server holds the session's client, but its state is not CONNECTED (a login it did
    // not record); HalfMade: a start before the login.
    enum class Check { Connected, Client, HalfMade, StatusText, Other, NotJson };
    // The answer of the second probe, status-session. None adds no rule for it, Empty answers with
    // an object that has no state, and Error answers with a 503.
    enum class State { None, Connected, Qrcode, Other, Empty, Error };
    struct Row {
        const char* name;
        bool paired;
        Check check;
        State state;
        // The expected return value, followed by what must be true afterwards: whether the token
        // is still stored, the paired flag, whether the account's data was wiped, and whether the
        // session was closed and cleared on the server.
        bool result;
        bool token_kept;
        bool paired_after;
        bool wiped;
        bool closed;
        // Text the log must contain; an empty one means the log is not checked for a message.
        const char* log;
    };
    // The number opening a name is the row of the decision table, so several entries can share
    // one. Dropping the token, wiping the data and discarding the session are separate outcomes:
    // the unpaired entry of row 7 discards without a wipe, and the unpaired entry of row 9 drops
    // the token and does neither.
    const Row rows[] = {
        {"2: connected, not yet paired", false, Check::Connected, State::None, true, true, true, false, false, ""},
        {"2: connected, paired", true, Check::Connected, State::None, true, true, true, false, false, ""},
        {"2: a client not connected, not paired", false, Check::Client, State::None, true, true, false, false, false,
         "holds the session's client, but the session is not connected"},
        {"2: a client not connected, paired", true, Check::Client, State::None, true, true, true, false, false, ""},
        {"3: status as text, paired", true, Check::StatusText, State::None, true, true, true, false, false, ""},
        {"3: half-made record, paired", true, Check::HalfMade, State::None, true, true, true, false, false, ""},
        {"4: half-made record, not paired", false, Check::HalfMade, State::None, false, false, false, true, true,
         "check-connection-session returned false and paired=False"},
        {"4: status false, not paired", false, Check::StatusText, State::None, false, false, false, true, true,
         "check-connection-session returned false and paired=False"},
        {"5: state CONNECTED", false, Check::Other, State::Connected, true, true, true, false, false, ""},
        {"6: other state, paired", true, Check::Other, State::Other, true, true, true, false, false, ""},
        {"7: QRCODE, paired", true, Check::Other, State::Qrcode, false, false, false, true, true,
         "session status is 'QRCODE' and paired=True"},
        {"7: other state, not paired", false, Check::Other, State::Other, false, false, false, false, true,
         "session status is 'DISCONNECTED' and paired=False"},
        {"7: no state, paired", true, Check::Other, State::Empty, false, false, false, true, true,
         "session status is '' and paired=True"},
        {"8: both refuse", false, Check::Other, State::Error, false, true, false, false, false, ""},
        {"9: not JSON, paired", true, Check::NotJson, State::None, true, true, true, false, false,
         "Could not reach API to validate token"},
        {"9: not JSON, not paired", false, Check::NotJson, State::None, false, false, false, false, false,
         "API unreachable and paired=False"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Rules, requests, the wipe count and the log start afresh, so a message or call of an
        // earlier row cannot satisfy this one.
        control_.reset();
        data_.wipes = 0;
        logging::close_log();
        fs::remove(dir_ / "log.log");
        logging::open_log_file(dir_ / "log.log");
        const std::string token = control_.generate_token("row");
        // Stored with blanks around it, while the bearer expected below has none: the token has to
        // be trimmed before use.
        settings_->set("privateinfo", "WA_token", "  " + token + " ");
        if (row.paired)
            settings_->set("privateinfo", "paired", true);
        else
            settings_->erase("privateinfo", "paired");

        switch (row.check) {
            case Check::Connected: control_.set_session("row", {{"status", "CONNECTED"}}); break;
            case Check::Client: control_.set_session("row", {{"status", "INITIALIZING"}, {"client", true}}); break;
            case Check::HalfMade: control_.set_session("row", {{"status", "INITIALIZING"}}); break;
            case Check::StatusText:
            case Check::Other:
            case Check::NotJson: control_.set_session("row", {{"status", "CLOSED"}}); break;
        }
        // The text "true" is not the boolean true, so it does not count as connected. The paired
        // entry keeps its token; the unpaired one is dropped, wiped and discarded.
        if (row.check == Check::StatusText)
            control_.add_rule({{"op", "check-connection-session"}, {"status", 200}, {"body", {{"status", "true"}}}});
        // A refused first probe is what makes the outcome depend on status-session, as in rows 5
        // to 8.
        if (row.check == Check::Other) control_.add_rule({{"op", "check-connection-session"}, {"status", 500}});
        // A 200 whose body is not JSON says nothing about the session, so it ends like an
        // unreachable server: the paired flag alone decides whether the token stays.
        if (row.check == Check::NotJson)
            control_.add_rule({{"op", "check-connection-session"}, {"status", 200}, {"body", "<html>"}});
        // Stays null for None and Error, which is how the check below tells them from Empty: an
        // empty object is not null and gets its rule.
        json state_body;
        switch (row.state) {
            // The three bodies place the state differently, under response.status, status and
            // state, so the rows also cover each place it is read from.
            case State::Connected: state_body = {{"response", {{"status", "CONNECTED"}}}}; break;
            case State::Qrcode: state_body = {{"status", "QRCODE"}}; break;
            case State::Other: state_body = {{"state", "DISCONNECTED"}}; break;
            case State::Empty: state_body = json::object(); break;
            default: break;
        }
        if (!state_body.is_null())
            control_.add_rule({{"op", "status-session"}, {"status", 200}, {"body", state_body}});
        if (row.state == State::Error) control_.add_rule({{"op", "status-session"}, {"status", 503}});

        EXPECT_EQ(check_connection_status(ctx(), background_), row.result);
        EXPECT_EQ(stored("WA_token").empty(), !row.token_kept);
        EXPECT_EQ(paired(), row.paired_after);
        EXPECT_EQ(data_.wipes.load(), row.wiped ? 1 : 0);
        if (row.closed) {
            // A dropped token abandons its session: closed, and its data cleared.
            ASSERT_TRUE(wait_discarded("row"));
            auto close = requests_to("/close-session").front();
            EXPECT_EQ(close["headers"]["authorization"], "Bearer " + token);
        } else {
            // Without this wait the checks below could pass merely because a discard had not been
            // sent yet.
            background_.wait_idle();  // where a discard would run
            EXPECT_TRUE(requests_to("/close-session").empty());
            EXPECT_EQ(clears(), 0u);
        }
        // Both probes carry the token as bearer and the JSON type.
        auto checks = requests_to("/check-connection-session");
        // Exactly one: the probe is not repeated, not even after an error or an unreadable body.
        ASSERT_EQ(checks.size(), 1u);
        EXPECT_EQ(checks[0]["headers"]["authorization"], "Bearer " + token);
        EXPECT_EQ(checks[0]["headers"]["content-type"], "application/json");
        std::string log = log_text();
        if (*row.log) {
            EXPECT_NE(log.find(row.log), std::string::npos) << log;
        }
        // Looks for the part after the colon. The session name may appear in the log, the secret
        // half of the token may not.
        EXPECT_EQ(log.find(token.substr(token.find(':') + 1)), std::string::npos) << "the log holds the token";
    }
}

TEST_F(PairingTest, CheckConnectionStatusWithoutTokenOrServer) {
    // Row 1: no stored token (white space only counts as empty), no request.
    settings_->set("privateinfo", "WA_token", "   ");
    EXPECT_FALSE(check_connection_status(ctx(), background_));
    std::ofstream(dir_ / "data" / "token.tk") << "legacy";
    // The file token.tk alone is enough for true while the setting is blank, and neither call asks
    // the server, as the empty request list shows.
    EXPECT_TRUE(check_connection_status(ctx(), background_));
    EXPECT_TRUE(control_.requests().empty());

    // Row 9: unreachable server keeps a paired token, drops an unpaired one, never wipes.
    server_.set_base("http://127.0.0.1:1");
    settings_->set("privateinfo", "WA_token", "s:h");
    settings_->set("privateinfo", "paired", true);
    EXPECT_TRUE(check_connection_status(ctx(), background_));
    EXPECT_EQ(stored("WA_token"), "s:h");
    // Stored as false here, where the table above erases it; both count as unpaired.
    settings_->set("privateinfo", "paired", false);
    EXPECT_FALSE(check_connection_status(ctx(), background_));
    EXPECT_EQ(stored("WA_token"), "");
    EXPECT_EQ(data_.wipes.load(), 0);
    EXPECT_NE(log_text().find("API unreachable and paired=False"), std::string::npos);
}

// ---- retrieve_token, probe, disconnection ------------------------------------------------------

TEST_F(PairingTest, RetrieveTokenUpgradesLegacyForms) {
    // A bare session name in token.tk: copied, then upgraded through generate-token.
    std::ofstream(dir_ / "data" / "token.tk") << "  legacy01\n";
    // The blanks and the line break around the name are dropped before it goes into the request
    // path, and the upgraded token is what ends up in the settings.
    std::string token = retrieve_token(ctx());
    EXPECT_TRUE(token.starts_with("legacy01:$2")) << token;
    EXPECT_EQ(stored("WA_token"), token);
    auto gen = requests_to("/generate-token");
    ASSERT_EQ(gen.size(), 1u);
    EXPECT_EQ(gen[0]["path"], "/api/legacy01/" + std::string(kKey) + "/generate-token");
    // The key in the path authorises this call, so it carries no bearer.
    EXPECT_FALSE(gen[0]["headers"].contains("authorization"));

    // A full token is used as it is, without a call.
    control_.clear_requests();
    // The colon marks a complete token, so there is nothing to upgrade.
    EXPECT_EQ(retrieve_token(ctx()), token);
    EXPECT_TRUE(control_.requests().empty());

    // Unreachable server: the bare name stays, the failure is logged without the key.
    settings_->set("privateinfo", "WA_token", "bare02");
    server_.set_base("http://127.0.0.1:1");
    EXPECT_EQ(retrieve_token(ctx()), "bare02");
    EXPECT_EQ(stored("WA_token"), "bare02");
    std::string log = log_text();
    EXPECT_NE(log.find("[retrieve_token] Failed to migrate WPPConnect token: "), std::string::npos);
    // The key is part of the generate-token path, so an error text that quotes the address would
    // carry it into the log.
    EXPECT_EQ(log.find(kKey), std::string::npos);

    // Nothing anywhere.
    settings_->set("privateinfo", "WA_token", "");
    // An empty setting falls back to the file, so both have to be gone for an empty result.
    fs::remove(dir_ / "data" / "token.tk");
    EXPECT_EQ(retrieve_token(ctx()), "");
}

TEST_F(PairingTest, ConnectionProbeActsByState) {
    const std::string token = control_.generate_token("probe");
    account_.set_token(token);
    AccountLink connected;

    struct Case {
        const char* state;
        bool starts;
    };
    // The first three states mean that a session is already under way, and starting it again is
    // not wanted. "CLOSED" and a missing state each lead to one start-session, sent without
    // waiting for a QR code.
    for (auto c : {Case{"QRCODE", false}, Case{"PHONECODE", false}, Case{"INITIALIZING", false},
                   Case{"CLOSED", true}, Case{"", true}}) {
        SCOPED_TRACE(c.state);
        control_.clear_requests();
        control_.add_rule({{"op", "status-session"}, {"status", 200}, {"body", {{"status", c.state}}}});
        check_wa_connection_http(ctx(), connected);
        auto starts = requests_to("/start-session");
        EXPECT_EQ(starts.size(), c.starts ? 1u : 0u);
        if (c.starts) {
            EXPECT_EQ(starts[0]["body"], json({{"waitQrCode", false}}));
        }
    }
    // None of these states, including the ones that caused a start, marks the account as
    // connected.
    EXPECT_FALSE(connected.up());

    control_.set_session("probe", {{"status", "CONNECTED"}});
    // The number can come as an object with a _serialized field, as here, or as plain text, as in
    // the next case; both must end as the account's own jid.
    control_.add_rule({{"op", "host-device"},
                       {"status", 200},
                       {"body", {{"response", {{"phoneNumber", {{"_serialized", "5511999@c.us"}}}}}}}});
    check_wa_connection_http(ctx(), connected);
    EXPECT_TRUE(connected.up());
    EXPECT_TRUE(queue_.pump_until([&] { return data_.own_jid() == "5511999@c.us"; })) << data_.own_jid();
    // No login event was sent in this test: the probe itself records the pairing when it finds the
    // session connected.
    EXPECT_TRUE(paired());

    // "open" counts as connected; a phone number given as text is taken as it is.
    control_.set_session("probe", {{"status", "CLOSED"}});
    control_.add_rule({{"op", "status-session"}, {"status", 200}, {"body", {{"response", {{"state", "open"}}}}}});
    control_.add_rule({{"op", "host-device"}, {"status", 200}, {"body", {{"response", {{"phoneNumber", "5511888@c.us"}}}}}});
    control_.clear_requests();
    // Taken down again, so that up() below proves this probe's report and not the one before.
    connected.report(false);
    check_wa_connection_http(ctx(), connected);
    EXPECT_TRUE(connected.up());
    EXPECT_TRUE(queue_.pump_until([&] { return data_.own_jid() == "5511888@c.us"; })) << data_.own_jid();
    EXPECT_TRUE(requests_to("/start-session").empty());

    // The link is lost while the probe waits for its answer: the late "CONNECTED" leaves it lost.
    control_.set_session("probe", {{"status", "CONNECTED"}});
    // The peer holds back its answer under this name until release is called, which fixes the
    // order of events: request sent, link lost, answer received.
    control_.add_rule({{"op", "status-session"}, {"hold", "probe"}});
    // Earlier status requests are still in the list, so the wait below asks for one more than
    // there are now. Reporting the loss before the probe had sent its request would not test the
    // late answer.
    const std::size_t asked = requests_to("/status-session").size();
    std::thread probe([&] { check_wa_connection_http(ctx(), connected); });
    EXPECT_TRUE(wait_requests("/status-session", asked + 1));
    connected.report(false);
    // Returns how many held answers were let go; 1 confirms that the probe was still waiting when
    // the loss was reported.
    EXPECT_EQ(control_.release("probe"), 1);
    probe.join();
    // A probe that simply wrote "up" on seeing CONNECTED would fail here: a loss reported after it
    // began has to win.
    EXPECT_FALSE(connected.up());

    // A failing status call is logged, nothing else happens.
    server_.set_base("http://127.0.0.1:1");
    check_wa_connection_http(ctx(), connected);
    EXPECT_NE(log_text().find("[check_wa_connection_http] Error checking connection state: "), std::string::npos);
}

TEST_F(PairingTest, ForgetAccountWipesAndClosesTheSession) {
    const std::string token = control_.generate_token("gone");
    control_.set_session("gone", {{"status", "CONNECTED"}});
    settings_->set("privateinfo", "WA_token", token);
    settings_->set("privateinfo", "WA_phone_number", "5511");
    settings_->set("privateinfo", "paired", true);
    settings_->set("status", "messages_set_completed", true);
    account_.set_token(token);
    auto link = std::make_shared<PollingLink>(base_, token);
    account_.set_link(link);
    link->connect();

    // Returns once the local state is gone; the calls to the server run on background_, which is
    // why they are waited for below.
    forget_account(ctx(), background_);
    EXPECT_FALSE(settings_->contains("privateinfo", "WA_token"));
    EXPECT_FALSE(settings_->contains("privateinfo", "WA_phone_number"));
    EXPECT_FALSE(settings_->contains("privateinfo", "paired"));
    // The default is true, so false proves that the flag was written as false and not just erased.
    EXPECT_FALSE(settings_->get<bool>("status", "messages_set_completed", true));
    EXPECT_EQ(link_token(), "");
    EXPECT_EQ(data_.wipes.load(), 1);
    EXPECT_EQ(data_.sync_resets.load(), 1);
    EXPECT_FALSE(link->connected());
    ASSERT_TRUE(wait_discarded("gone"));
    EXPECT_EQ(requests_to("/close-session")[0]["headers"]["authorization"], "Bearer " + token);
    // Read back from the file: the removal must be on disk at once, or the next start would find
    // the old token.
    auto saved = json::parse(read_text(SettingsStore::file_path()));
    EXPECT_FALSE(saved["privateinfo"].contains("WA_token"));
}

// ---- QR flow ------------------------------------------------------------------------------------

TEST_F(PairingTest, FirstStartPairsByQrCode) {
    // Set beforehand so that the reset by a new session can be seen.
    settings_->set("status", "messages_set_completed", true);
    // A session an earlier run left behind: a new session abandons it.
    fs::create_directories(dir_ / "userDataDir" / kStale1);
    QrFlowResult r;
    {
        // The inner scope ends the flows before the final check, which stands for the next start
        // of the program.
        PairingFlows flows(ctx());
        r = flows.start_qrcode_connection();
        ASSERT_EQ(r.kind, QrFlowResult::Kind::Started) << r.error;
        EXPECT_TRUE(flows.qrcode_connection_started());
        EXPECT_TRUE(wait_discarded(kStale1));

        const std::string token = link_token();
        const std::string name = session_name_of(token);
        EXPECT_EQ(name.size(), 32u);
        EXPECT_EQ(stored("WA_token"), token);
        EXPECT_FALSE(settings_->get<bool>("status", "messages_set_completed", true));
        // A new session belongs to a possibly different account, so the data is wiped, and only
        // once.
        EXPECT_EQ(data_.wipes.load(), 1);
        auto saved = json::parse(read_text(SettingsStore::file_path()));
        EXPECT_EQ(saved["privateinfo"]["WA_token"], token);

        auto starts = requests_to("/start-session");
        ASSERT_EQ(starts.size(), 1u);
        EXPECT_EQ(starts[0]["headers"]["authorization"], "Bearer " + std::string(kKey));
        EXPECT_EQ(starts[0]["body"], json({{"waitQrCode", false}}));
        auto sockets = control_.sockets();
        ASSERT_FALSE(sockets.empty());
        // The event channel identifies itself with the full token, unlike start-session, which
        // used the key.
        EXPECT_EQ(sockets.back()["apikey"], token);

        // The first image from status-session (once the peer reached QRCODE), then the events.
        std::optional<std::string> first;
        // The peer takes a moment to reach QRCODE, so an empty result is asked for again, for
        // about 1 s.
        for (int i = 0; i < 100 && !first; ++i) {
            first = flows.first_qrcode_image();
            if (!first) std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(first.has_value());
        EXPECT_TRUE(first->starts_with("data:image/png;base64,"));

        control_.emit("qrCode", {{"data", "data:image/png;base64,AAAA"}, {"session", name}});
        // Set before the event, and kept by the peer, so the status check after this block finds a
        // connected session.
        control_.set_session(name, {{"status", "CONNECTED"}});
        control_.emit("session-logged", {{"status", true}, {"session", name}});
        // Both handlers post to the same queue. The image event was sent first, so its image is
        // already in images_ when the login is seen.
        ASSERT_TRUE(queue_.pump_until([&] { return logged_in_; }));
        EXPECT_EQ(images_.back(), "data:image/png;base64,AAAA");
        EXPECT_TRUE(paired());
    }
    // The next start sees a paired session.
    EXPECT_TRUE(check_connection_status(ctx(), background_));
}

TEST_F(PairingTest, QrFlowWithAStoredBareNameUpgradesWithoutStoringIt) {
    settings_->set("privateinfo", "WA_token", "oldname");
    PairingFlows flows(ctx());
    auto r = flows.start_qrcode_connection();
    ASSERT_EQ(r.kind, QrFlowResult::Kind::Started) << r.error;
    EXPECT_TRUE(link_token().starts_with("oldname:$2"));
    // The complete token is used for the link but not written back; the absence of a wipe shows
    // that a stored name counts as the existing session and not as a new one.
    EXPECT_EQ(stored("WA_token"), "oldname");
    EXPECT_EQ(data_.wipes.load(), 0);
    EXPECT_EQ(requests_to("/generate-token").size(), 1u);
}

TEST_F(PairingTest, QrFlowFailures) {
    // generate-token refused (a wrong key) for a new session: the flow says what the server said,
    // without the key, and no session is started.
    {
        server_.set_key("wrong-key");
        PairingFlows flows(ctx());
        auto r = flows.start_qrcode_connection();
        EXPECT_EQ(r.kind, QrFlowResult::Kind::Refused);
        EXPECT_EQ(r.error, "HTTP 400: The SECRET_KEY is incorrect");
        // After a refusal the flow does not count as started, so another switch to QR can try
        // again.
        EXPECT_FALSE(flows.qrcode_connection_started());
    }
    // The channel does not connect.
    server_.set_key(kKey);
    control_.reset();
    // Emptied so that this case goes through making a new session as well, now with a valid key.
    settings_->set("privateinfo", "WA_token", "");
    dead_links_ = true;
    PairingFlows flows(ctx());
    EXPECT_EQ(flows.start_qrcode_connection().kind, QrFlowResult::Kind::ChannelFailed);
    EXPECT_THROW(flows.reconnect_websocket(), std::runtime_error);
}

TEST_F(PairingTest, CreateInstanceAcceptsRunningSessionsAndRedactsFailures) {
    const std::string token = control_.generate_token("inst");
    PairingFlows flows(ctx());
    struct Case {
        int status;
        json body;
        bool ok;
    };
    // A 400 is accepted whatever its text, and the 500 and 409 replies here say "already" or
    // "active" in mixed case, meaning that the session runs. The last case has neither word and
    // must fail, with the token placed in the message to test that it is removed.
    for (const auto& c : {Case{201, json::object(), true}, Case{400, {{"message", "bad"}}, true},
                          Case{500, {{"message", "Session ALREADY started"}}, true},
                          Case{409, {{"message", "session is Active"}}, true},
                          Case{500, {{"message", "boom " + token}}, false}}) {
        SCOPED_TRACE(c.status);
        control_.add_rule({{"op", "start-session"}, {"status", c.status}, {"body", c.body}});
        if (c.ok) {
            EXPECT_NO_THROW(flows.create_instance(token));
        } else {
            try {
                flows.create_instance(token);
                ADD_FAILURE() << "no failure";
            } catch (const std::runtime_error& e) {
                std::string text = e.what();
                EXPECT_TRUE(text.starts_with("HTTP 500: ")) << text;
                EXPECT_NE(text.find("boom"), std::string::npos);
                // "inst:" is five characters, so this searches for the part after the colon; the
                // session name itself may stay in the text.
                EXPECT_EQ(text.find(token.substr(5)), std::string::npos) << text;
            }
        }
    }
}

// ---- phone flow ---------------------------------------------------------------------------------

TEST_F(PairingTest, FirstStartPairsByPhoneCodeAndReusesTheSession) {
    // Declared before the flows: locals are destroyed in reverse order, so the results outlive the
    // background work that reports to them.
    PhoneResults r;
    std::string &code = r.code, &failure = r.failure;
    int& no_code = r.no_code;
    settings_->set("status", "messages_set_completed", true);
    PairingFlows flows(ctx());
    flows.start_phone_flow("5511987654321", r);
    EXPECT_EQ(flows.phone_number(), "5511987654321");
    // Any outcome ends the wait, so a failed attempt shows its text right away instead of running
    // into the 20 s limit.
    ASSERT_TRUE(queue_.pump_until([&] { return !code.empty() || no_code || !failure.empty(); }));
    EXPECT_EQ(code, "ABCD-EFGH") << failure;
    const std::string token = link_token();
    EXPECT_TRUE(token.find(':') != std::string::npos);
    EXPECT_EQ(stored("WA_token"), token);
    EXPECT_EQ(stored("WA_phone_number"), "5511987654321");
    EXPECT_EQ(data_.wipes.load(), 1);
    EXPECT_FALSE(settings_->get<bool>("status", "messages_set_completed", true));
    auto starts = requests_to("/start-session");
    ASSERT_EQ(starts.size(), 1u);
    // Unlike the QR start, this one carries the number and asks the server to wait, because the
    // code may come in the reply itself.
    EXPECT_EQ(starts[0]["body"], json({{"phone", "5511987654321"}, {"waitQrCode", true}}));
    EXPECT_EQ(starts[0]["headers"]["authorization"], "Bearer " + std::string(kKey));
    auto closes = requests_to("/close-session");
    // Even a session just made is closed once by a phone attempt. The bearer is the key here,
    // whereas the close of a discarded session carries the token.
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0]["headers"]["authorization"], "Bearer " + std::string(kKey));

    // The login closes the dialogs.
    const std::string name = session_name_of(token);
    control_.emit("session-logged", {{"status", true}, {"session", name}});
    ASSERT_TRUE(queue_.pump_until([&] { return logged_in_; }));
    // The attempt has to be over before the next one starts, and its end can depend on queued
    // work, so the test pumps for it.
    ASSERT_TRUE(queue_.pump_until([&] { return !flows.phone_flow_running(); }));

    // Same number again: no wipe, no new session, but closed and started again.
    control_.clear_requests();
    // Otherwise the wait below would be satisfied by the first attempt's code.
    code.clear();
    link()->disconnect();
    flows.start_phone_flow("5511987654321", r);
    ASSERT_TRUE(queue_.pump_until([&] { return !code.empty() || no_code || !failure.empty(); }));
    EXPECT_EQ(link_token(), token);
    // Still 1 from the first attempt. With the same number the stored token is reused, so there is
    // neither a wipe nor a generate-token call.
    EXPECT_EQ(data_.wipes.load(), 1);
    EXPECT_TRUE(requests_to("/generate-token").empty());
    EXPECT_EQ(requests_to("/close-session").size(), 1u);
    EXPECT_EQ(requests_to("/start-session").size(), 1u);
    ASSERT_TRUE(queue_.pump_until([&] { return !flows.phone_flow_running(); }));
}

TEST_F(PairingTest, PhoneFlowWithoutACodeOrWithAFailureEmptiesTheToken) {
    PhoneResults r;
    std::string &code = r.code, &failure = r.failure;
    int& no_code = r.no_code;
    PairingFlows flows(ctx());

    // start-session answers without a code and no event comes.
    settings_->set("privateinfo", "WA_token", "old:token");
    control_.add_rule({{"op", "start-session"}, {"status", 200}, {"body", {{"status", "INITIALIZING"}}}});
    flows.start_phone_flow("351912345678", r);
    ASSERT_TRUE(queue_.pump_until([&] { return no_code > 0; }));
    // Both the token and the number are emptied, so a later attempt with the same number does not
    // take up the failed session again.
    EXPECT_EQ(stored("WA_token"), "");
    EXPECT_EQ(stored("WA_phone_number"), "");
    ASSERT_TRUE(queue_.pump_until([&] { return !flows.phone_flow_running(); }));
    // The account still holds the attempt's token after the stored one was emptied, which is how
    // the test learns the session's name.
    EXPECT_TRUE(wait_discarded(session_name_of(link_token()))) << "the attempt's session is abandoned";

    // start-session hangs past its time-out: the signal is released without a code.
    control_.reset();
    control_.add_rule({{"op", "start-session"}, {"hang", true}});
    flows.start_phone_flow("351912345678", r);
    // The first attempt left the count at 1, so only a second result ends this wait.
    ASSERT_TRUE(queue_.pump_until([&] { return no_code > 1; }));
    ASSERT_TRUE(queue_.pump_until([&] { return !flows.phone_flow_running(); }));

    // No event link can be made: the failure path.
    control_.reset();
    // A token is put in place first, so that its removal by the failure path can be seen.
    settings_->set("privateinfo", "WA_token", "x:y");
    account_.make_link = {};
    PairingFlows broken(ctx());
    broken.start_phone_flow("351912345678", r);
    ASSERT_TRUE(queue_.pump_until([&] { return !failure.empty(); }));
    EXPECT_EQ(stored("WA_token"), "");
    ASSERT_TRUE(queue_.pump_until([&] { return !broken.phone_flow_running(); }));
    EXPECT_TRUE(code.empty());
    EXPECT_TRUE(wait_discarded(session_name_of(link_token())));
}

TEST_F(PairingTest, PhoneCodeEventBeatsTheStartReply) {
    // The event arrives first; the reply's code is not taken.
    control_.add_rule({{"op", "start-session"}, {"delayMs", 400}, {"status", 200}, {"body", {{"phoneCode", "LATE-CODE"}}}});
    PhoneResults r;
    std::string& code = r.code;
    PairingFlows flows(ctx());
    flows.start_phone_flow("5511987654321", r);
    // The event goes only to connected links, so it must not be sent before the link is up. The
    // start reply is delayed by 400 ms to leave room for the event to come first.
    for (int i = 0; i < 300 && !(link() && link()->connected()); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(link() && link()->connected());
    control_.emit("phoneCode", {{"phoneCode", "EVENT-CODE"}});
    ASSERT_TRUE(queue_.pump_until([&] { return !code.empty(); }));
    EXPECT_EQ(code, "EVENT-CODE");
    ASSERT_TRUE(queue_.pump_until([&] { return !flows.phone_flow_running(); }));
}

TEST_F(PairingTest, OrphanSessionsAreClosedAndClearedExceptTheKeptOne) {
    // The server keeps a session as a browser folder and a stored token; either names one.
    fs::create_directories(dir_ / "userDataDir" / kKept);
    // This session has a folder and a token file, while the second stale one has the file alone.
    // Both must be found, and the first must not be discarded twice.
    fs::create_directories(dir_ / "userDataDir" / kStale1);
    fs::create_directories(dir_ / "tokens");
    std::ofstream(dir_ / "tokens" / (kKept + ".data.json")) << "{}";
    std::ofstream(dir_ / "tokens" / (kStale1 + ".data.json")) << "{}";
    std::ofstream(dir_ / "tokens" / (kStale2 + ".data.json")) << "{}";
    // Names the program never makes are left alone.
    store_session(dir_, "Notes");
    {
        // wait_discarded sees requests, not files. The folders are listed after this scope has
        // ended the flows, and with them the workers that remove the files.
        PairingFlows flows(ctx());
        // The kept session is given as a full token, while folders and files bear the bare name,
        // so the part before the colon is what is compared.
        flows.cleanup_orphan_sessions(kKept + ":hash");
        ASSERT_TRUE(wait_discarded(kStale1));
        ASSERT_TRUE(wait_discarded(kStale2));
    }
    // Each orphan is discarded on a worker of its own: their requests come in any order.
    std::set<std::string> gens, closed;
    // There is no stored token for an orphan, just its name, so one is generated with the key
    // before the session can be closed.
    for (const auto& r : requests_to("/generate-token")) gens.insert(r["path"].get<std::string>());
    for (const auto& r : requests_to("/close-session")) {
        const auto path = r["path"].get<std::string>();
        // Cuts "/api/name:hash/close-session" down to "/api/name", because the generated part
        // differs from run to run.
        closed.insert(path.substr(0, path.find(':')));
    }
    EXPECT_EQ(gens, (std::set<std::string>{"/api/" + kStale1 + "/" + kKey + "/generate-token",
                                           "/api/" + kStale2 + "/" + kKey + "/generate-token"}));
    EXPECT_EQ(closed, (std::set<std::string>{"/api/" + kStale1, "/api/" + kStale2}));
    EXPECT_EQ(clears(), 2u) << "the kept one is left alone";
    // The program removes their files itself: the server leaves the token files.
    EXPECT_EQ(entries_of(dir_ / "userDataDir"), (std::set<std::string>{kKept, "Notes"}));
    EXPECT_EQ(entries_of(dir_ / "tokens"), (std::set<std::string>{kKept + ".data.json", "Notes.data.json"}));

    control_.clear_requests();
    {
        PairingFlows flows(ctx());
        // Without an argument no session is kept, so the one spared above goes too. The name that
        // is not of the program's form still stays.
        flows.cleanup_orphan_sessions();
        ASSERT_TRUE(wait_discarded(kKept));
    }
    EXPECT_EQ(clears(), 1u);
    EXPECT_EQ(entries_of(dir_ / "userDataDir"), std::set<std::string>{"Notes"});
    EXPECT_EQ(entries_of(dir_ / "tokens"), std::set<std::string>{"Notes.data.json"});
}

// What the user meets: each failed attempt made a session that the server stored (a browser
// folder and a token file, which clear-session-data leaves); none of them is left for the
// server's next start to start again.
TEST_F(PairingTest, FailedAttemptsLeaveNothingTheServerStartsAgain) {
    // Without a browser the peer accepts a start but the session never gets as far as a QR code or
    // a phone code.
    control_.call("POST", "browser", {{"available", false}});
    const fs::path server = peer().folder();
    PairingContext c = ctx();
    // Points the flows at the folder the peer really writes to. The tokens folder lies beside
    // userDataDir, so files made by the peer and removals by the program meet in one place.
    c.user_data_dir = server / "userDataDir";
    std::set<std::string> names;
    {
        PairingFlows flows(c);
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(flows.start_qrcode_connection().kind, QrFlowResult::Kind::Started);
            const std::string name = session_name_of(link_token());
            names.insert(name);
            // The token file has to exist before the attempt is failed; otherwise an empty folder
            // at the end would prove nothing about the removal.
            ASSERT_TRUE(lumorel::test::eventually(
                [&] { return fs::is_regular_file(server / "tokens" / (name + ".data.json")); }));
            flows.session_failed();
            EXPECT_TRUE(wait_discarded(name));
        }
        PhoneResults r;
        flows.start_phone_flow("5511987654321", r);
        ASSERT_TRUE(queue_.pump_until([&] { return r.failed > 0; }, 20s));
        names.insert(session_name_of(link_token()));
        EXPECT_TRUE(wait_discarded(session_name_of(link_token())));
    }
    // Two QR attempts and one phone attempt. A smaller number would mean that a failed session had
    // been taken up again.
    EXPECT_EQ(names.size(), 3u);
    EXPECT_EQ(entries_of(server / "tokens"), std::set<std::string>{});
    EXPECT_EQ(entries_of(server / "userDataDir"), std::set<std::string>{});
    // The peer starts the sessions it finds stored, so an empty list after the restart shows that
    // nothing startable was left.
    peer().restart();
    EXPECT_EQ(control_.sessions(), json::object()) << "the server's next start starts no session";
}

// A start: the server has started every session it stored; the program closes those of earlier
// attempts and removes them, and the next server start starts only the kept one.
TEST_F(PairingTest, AStartLeavesOnlyTheKeptSession) {
    const fs::path server = peer().folder();
    for (const auto& name : {kKept, kStale1, kStale2, std::string("Notes")}) store_session(server, name);
    // Makes the peer read the folders just written and start their sessions, as a server does
    // before the program comes to clean up.
    peer().restart();
    const auto state = [&](const std::string& name) {
        // Asks the peer anew at each call; an unknown session gives an empty text instead of an
        // exception.
        return control_.sessions().value(name, json::object()).value("status", "");
    };
    // Up to 200 looks, about 2 s, as the sessions come up some time after the restart returns.
    for (int i = 0; i < 200 && state(kStale2) != "QRCODE"; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(state(kStale1), "QRCODE") << "the server started the stored sessions";
    const std::string kept = control_.generate_token(kKept);
    PairingContext c = ctx();
    c.user_data_dir = server / "userDataDir";
    {
        PairingFlows flows(c);
        flows.cleanup_orphan_sessions(kept);
        EXPECT_TRUE(wait_discarded(kStale1));
        EXPECT_TRUE(wait_discarded(kStale2));
    }
    // Closed: the browsers the server started for them are gone.
    EXPECT_EQ(state(kStale1), "CLOSED");
    // The peer still remembers the session and reports it closed; whether it would come back is
    // tested by the second restart.
    EXPECT_EQ(state(kStale2), "CLOSED");
    EXPECT_EQ(state(kKept), "QRCODE");
    EXPECT_EQ(entries_of(server / "tokens"), (std::set<std::string>{kKept + ".data.json", "Notes.data.json"}));
    EXPECT_EQ(entries_of(server / "userDataDir"), (std::set<std::string>{kKept, "Notes"}));
    // The foreign name must not appear in a request at all, not even in one that would fail.
    for (const auto& r : control_.requests()) EXPECT_EQ(r["path"].get<std::string>().find("Notes"), std::string::npos);
    // This start depends on what is left on disk, so the discarded sessions must be missing from
    // the list, not merely closed.
    peer().restart();
    for (int i = 0; i < 200 && state(kKept) != "QRCODE"; ++i) std::this_thread::sleep_for(10ms);
    const json started = control_.sessions();
    EXPECT_TRUE(started.contains(kKept));
    EXPECT_FALSE(started.contains(kStale1));
    EXPECT_FALSE(started.contains(kStale2));
}

TEST_F(PairingTest, AbandonedAttemptClosesTheSessionAndKeepsTheSettings) {
    const std::string token = control_.generate_token("abandon");
    settings_->set("privateinfo", "WA_token", token);
    account_.set_token(token);
    auto link = std::make_shared<PollingLink>(base_, token);
    account_.set_link(link);
    link->connect();
    PairingFlows flows(ctx());
    flows.abandon_attempt();
    EXPECT_FALSE(link->connected());
    ASSERT_TRUE(wait_requests("/close-session"));
    EXPECT_EQ(requests_to("/close-session")[0]["headers"]["authorization"], "Bearer " + token);
    // Abandoning is milder than failing: the link and the server's session are closed, but the
    // token stays for another attempt.
    EXPECT_EQ(stored("WA_token"), token);
    flows.background().wait_idle();  // where a discard would run
    EXPECT_EQ(clears(), 0u) << "a new attempt with the same number reuses the session";
}

// ---- a server that cannot start sessions ---------------------------------------------------------

TEST_F(PairingTest, SessionsThatNeverStartAreDroppedAndAnotherAttemptMakesANewOne) {
    control_.call("POST", "browser", {{"available", false}});
    PairingFlows flows(ctx());
    ASSERT_EQ(flows.start_qrcode_connection().kind, QrFlowResult::Kind::Started);
    const std::string first = link_token();
    EXPECT_TRUE(flows.qrcode_connection_started());
    // The start was accepted, yet the session stays in its first state; telling the flows that it
    // failed is up to the caller.
    EXPECT_EQ(flows.session_state().state, "INITIALIZING");

    flows.session_failed();
    EXPECT_EQ(stored("WA_token"), "");
    EXPECT_FALSE(flows.qrcode_connection_started()) << "the next switch to QR starts a new attempt";
    EXPECT_TRUE(wait_discarded(session_name_of(first)));
    // The close goes out with the token of the first attempt, although the stored one has been
    // emptied.
    EXPECT_EQ(requests_to("/close-session")[0]["path"], "/api/" + first + "/close-session");

    ASSERT_EQ(flows.start_qrcode_connection().kind, QrFlowResult::Kind::Started);
    EXPECT_NE(session_name_of(link_token()), session_name_of(first));
    auto starts = requests_to("/start-session");
    ASSERT_EQ(starts.size(), 2u);
    // The two starts have different paths, so the second attempt did not reuse the session that
    // failed.
    EXPECT_NE(starts[0]["path"], starts[1]["path"]);

    // A forgotten account (File > Disconnect) also makes the next QR switch start anew.
    forget_account(ctx(), background_);
    EXPECT_FALSE(flows.qrcode_connection_started());
}

TEST_F(PairingTest, PhoneFlowTellsWhenTheSessionNeverStartsOrTheTokenIsRefused) {
    control_.call("POST", "browser", {{"available", false}});
    PhoneResults r;
    int &failed = r.failed, &no_code = r.no_code;
    std::string &refused = r.refused, &failure = r.failure;
    {
        PairingFlows flows(ctx());
        flows.start_phone_flow("5511987654321", r);
        ASSERT_TRUE(queue_.pump_until([&] { return failed || no_code || !failure.empty(); }));
        // A session that cannot start is reported apart from a missing code, since the number is
        // not to blame and the user should not be told to check it.
        EXPECT_EQ(failed, 1) << "not \"check the number\"";
        EXPECT_EQ(no_code, 0);
        EXPECT_EQ(stored("WA_token"), "");
        EXPECT_TRUE(wait_discarded(session_name_of(link_token())));
    }
    // A key the server does not take: nothing is started, and the user hears what the server said.
    control_.clear_requests();
    // The peer answers 400 to this key, so the attempt ends at generate-token, before a session
    // exists that would need closing.
    server_.set_key("wrong-key");
    PairingFlows flows(ctx());
    flows.start_phone_flow("5511987654321", r);
    ASSERT_TRUE(queue_.pump_until([&] { return !refused.empty(); }));
    EXPECT_EQ(refused, "HTTP 400: The SECRET_KEY is incorrect");
    EXPECT_TRUE(requests_to("/start-session").empty());
    // The key in use was "wrong-key", so this, and not kKey, is the text that must not reach the
    // log.
    EXPECT_EQ(log_text().find("wrong-key"), std::string::npos);
    EXPECT_NE(log_text().find("refused a session token: HTTP 400"), std::string::npos) << log_text();
}

// ---- the flows' background work ends with them -------------------------------------------------

TEST_F(PairingTest, EndingTheFlowsCutsAWaitingPhoneAttemptShortAndStillSendsItsCloses) {
    // Without a browser the server never answers the phone start.
    control_.call("POST", "browser", {{"available", false}});
    PairingContext c = ctx();
    // Both waits are far above the 5 s allowed below, so the end can only be quick if the waiting
    // attempt is cut short.
    c.timings.phone_code_wait = 60s;
    c.timings.phone_start_timeout = 60s;
    PhoneResults r;
    // An optional lets the test choose the moment of destruction and time it; r is declared
    // earlier and outlives it.
    std::optional<PairingFlows> flows(std::in_place, c);
    flows->start_phone_flow("5511987654321", r);
    // The attempt must really be waiting for the start reply before it is ended.
    ASSERT_TRUE(wait_requests("/start-session"));
    // The phone attempt sends a close of its own before this point; clearing leaves just the one
    // from abandon_attempt to be counted.
    control_.clear_requests();
    flows->abandon_attempt();
    const auto started = std::chrono::steady_clock::now();
    flows.reset();
    const auto ending = std::chrono::steady_clock::now() - started;
    // Checked without waiting: the destructor must not return before the pending close has been
    // sent.
    EXPECT_EQ(requests_to("/close-session").size(), 1u) << "sent before the flows ended";
    EXPECT_LT(ending, 5s);
    // A condition that stays false makes the pump run whatever is still queued for the full 200
    // ms, so a late result would be recorded and caught below.
    queue_.pump_until([] { return false; }, 200ms);
    EXPECT_TRUE(r.code.empty() && r.failure.empty() && r.no_code == 0 && r.failed == 0) << "no result after the end";
}

TEST_F(PairingTest, ALaterStateReadReachesTheUiThreadOnlyWhileTheFlowsLast) {
    control_.call("POST", "browser", {{"available", false}});
    std::optional<SessionState> seen;
    int late = 0;
    {
        PairingFlows flows(ctx());
        ASSERT_EQ(flows.start_qrcode_connection().kind, QrFlowResult::Kind::Started);
        flows.session_state_later([&](const SessionState& state) { seen = state; });
        ASSERT_TRUE(queue_.pump_until([&] { return seen.has_value(); }));
        EXPECT_EQ(seen->state, "INITIALIZING");
        // Asked for right before the flows end. Its answer may already be queued or still be on
        // its way; in either case the callback must not run once they are gone.
        flows.session_state_later([&](const SessionState&) { ++late; });
    }
    // Runs leftover work for 200 ms, which would raise `late` if the callback were still tied to
    // the queue.
    queue_.pump_until([] { return false; }, 200ms);
    EXPECT_EQ(late, 0);
}
