// What the program keeps of the user's data through exits, kills and a change of account, as a
// user meets it against the test peer: sends under way at exit, what the user deleted or cleared,
// a steady stream of live messages, the user's own files beside the store, and texts queued by a
// forgotten account.
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <functional>

#include "a11y_bus.hpp"
#include "core/crypto.hpp"
#include "flow_helpers.hpp"
#include "program_install.hpp"
#include "server_messages.hpp"

using namespace lumorel::test::program;
using lumorel::test::comes_true;
using lumorel::test::kAna;
using lumorel::test::kAnaStored;
using lumorel::test::run_capture;
using pjson = nlohmann::json;

namespace {

const std::string kSession = "0123456789abcdef0123456789abcdef";

// A text from Ana as the server hands it out.
pjson ana_message(const std::string& id, std::int64_t t, const std::string& text) {
    return lumorel::test::server_text_message(kAna, id, t, text, false, {"Ana", 0, ""});
}

// Ana's chat on the peer, with one message of an hour ago.
void seed_ana(lumorel::test::PeerControl& control) {
    const std::int64_t base = std::time(nullptr) - 3600;
    control.seed({{"chats", pjson::array({{{"id", {{"_serialized", kAna}}}, {"name", "Ana"}, {"t", base}}})},
                  {"contacts", pjson::array({{{"id", {{"_serialized", kAna}}}, {"name", "Ana"}, {"isMyContact", true}}})},
                  {"messages", {{kAna, pjson::array({ana_message("A1", base, "oi")})}}}});
}

// The store as the program last wrote it (null when it cannot be read).
pjson stored(const Install& install) {
    const fs::path data = install.dir / "data";
    try {
        return pjson::parse(lumorel::decrypt_bytes(read_file(data / "messages.dat"), read_file(data / "secret.key")));
    } catch (const std::exception&) {
        return nullptr;
    }
}

// Ana's stored record whose text is `text` (null when there is none).
pjson stored_record(const Install& install, const std::string& text) {
    const pjson store = stored(install);
    if (!store.is_object()) return nullptr;
    const pjson records = store["chats"][kAnaStored]["messages"]["messages"].value("records", pjson::array());
    for (const auto& r : records)
        if (r["message"].value("conversation", "") == text) return r;
    return nullptr;
}

// The rows of the list `list_name` as the accessibility bus shows them.
std::vector<std::string> list_rows(const std::string& list_name) {
    const pjson dump = lumorel::test::atspi_dump("Lumorel").value_or(pjson());
    if (dump.is_object())
        for (const auto& list : dump.value("lists", pjson::array()))
            if (list.value("name", "") == list_name) return list.value("rows", std::vector<std::string>{});
    return {};
}

std::string row_with(const std::vector<std::string>& rows, const std::string& part) {
    for (const auto& r : rows)
        if (r.find(part) != std::string::npos) return r;
    return {};
}

// How many requests to `op` the peer received.
int request_count(lumorel::test::PeerControl& control, const std::string& op) {
    int n = 0;
    for (const auto& r : control.requests())
        if (r.value("path", "").ends_with("/" + op)) ++n;
    return n;
}

// The running program's main window, driven from the keyboard.
class Session {
public:
    Session(const Install& install, const std::map<std::string, std::string>& env) {
        app_ = install.start({}, env);
        window_ = wait_for_window(app_->pid(), 60s);
    }
    bool shown() const { return !window_.empty(); }
    lumorel::test::ChildProcess& app() { return *app_; }
    const std::string& window() const { return window_; }
    void key(const std::string& keys, std::chrono::milliseconds settle = 300ms) const {
        run_capture("xdotool key --window " + window_ + " " + keys);
        std::this_thread::sleep_for(settle);
    }
    void type(const std::string& text) const {
        run_capture("xdotool type --window " + window_ + " --delay 40 '" + text + "'");
        std::this_thread::sleep_for(200ms);
    }
    // Opens the first chat of the list once it is there; false when it never came.
    bool open_first_chat() const {
        if (!comes_true([] { return !list_rows("Chats").empty(); }, 30s)) return false;
        run_capture("xdotool windowactivate --sync " + window_ + " 2>/dev/null; xdotool windowfocus --sync " + window_);
        key("alt+1", 500ms);
        key("Return", 1500ms);
        return comes_true([] { return !list_rows("Messages").empty(); });
    }
    // The exit command; the program ends with code 0.
    void exit_now() {
        run_capture("xdotool windowfocus --sync " + window_ + " key --clearmodifiers ctrl+alt+shift+q");
        auto code = app_->wait(30s);
        ASSERT_TRUE(code.has_value());
        EXPECT_EQ(*code, 0);
    }

private:
    std::unique_ptr<lumorel::test::ChildProcess> app_;
    std::string window_;
};

}  // namespace

// A text whose send is under way when the user exits is in the history at the next start:
// failed when the server had not answered by the end of the exit, sent when it answered
// during the exit's wait.
TEST(KeptData, SendsUnderWayAtExitAreInTheNextStartsHistory) {
    lumorel::test::A11yBus bus;
    Install install;
    install.pair();
    lumorel::test::PeerControl control(*install.peer);
    seed_ana(control);
    // Each exit closes the session; the next start starts it again, and the phone is linked.
    control.set_session(kSession, {{"onStart", "CONNECTED"}});
    auto env = bus.environment();
    env["TZ"] = "UTC";
    env["LUMOREL_SPEECH_LOG"] = (install.dir / "speech.log").string();

    // The server holds the send; the user exits at once.
    {
        Session s(install, env);
        ASSERT_TRUE(s.shown()) << read_file(install.dir / "output.log") << install.boxes();
        ASSERT_TRUE(s.open_first_chat()) << read_file(install.dir / "output.log");
        control.add_rule({{"method", "POST"}, {"op", "send-message"}, {"hang", true}});
        s.type("segurando");
        s.key("Return", 0ms);
        ASSERT_TRUE(comes_true([&] { return request_count(control, "send-message") == 1; }));
        s.exit_now();
    }
    const pjson held_record = stored_record(install, "segurando");
    ASSERT_TRUE(held_record.is_object()) << "the text is not in the store: " << stored(install).dump();
    EXPECT_EQ(held_record.value("_local_pending", false), true) << held_record.dump();

    // The server answers a second after the send, while the program ends.
    {
        Session s(install, env);
        ASSERT_TRUE(s.shown());
        ASSERT_TRUE(s.open_first_chat());
        control.add_rule({{"method", "POST"}, {"op", "send-message"}, {"delayMs", 1000}});
        s.type("respondida");
        s.key("Return", 0ms);
        ASSERT_TRUE(comes_true([&] { return request_count(control, "send-message") == 2; }));
        s.exit_now();
    }
    const pjson answered = stored_record(install, "respondida");
    ASSERT_TRUE(answered.is_object()) << "the text is not in the store: " << stored(install).dump();
    EXPECT_EQ(answered.value("_local_pending", true), false) << answered.dump();
    EXPECT_TRUE(answered["key"].value("id", "").starts_with("3EB0")) << "the server's id: " << answered.dump();

    // The next start shows both.
    Session s(install, env);
    ASSERT_TRUE(s.shown());
    ASSERT_TRUE(s.open_first_chat());
    std::vector<std::string> rows;
    comes_true([&] {
        rows = list_rows("Messages");
        return !row_with(rows, "respondida").empty();
    });
    const std::string held = row_with(rows, "segurando"), sent = row_with(rows, "respondida");
    EXPECT_TRUE(held.starts_with("You: segurando , ") && held.ends_with(", failed to send")) << pjson(rows).dump(1);
    EXPECT_TRUE(sent.starts_with("You: respondida , ")) << pjson(rows).dump(1);
    EXPECT_EQ(sent.find("failed"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("pending"), std::string::npos) << sent;
    EXPECT_EQ(request_count(control, "send-message"), 2) << "nothing is sent again";
    s.app().kill_group(SIGTERM);
    s.app().wait(10s);
}

// What the user deleted or cleared on this computer stays so after a restart, though the server
// still holds it: a message deleted for the user, a cleared chat, a deleted chat. The deleted
// chat comes back when a new message arrives in it, with that message only.
TEST(KeptData, DeletedAndClearedStaySoAfterARestartAndADeletedChatComesBackWithANewMessage) {
    lumorel::test::A11yBus bus;
    Install install;
    install.pair();
    lumorel::test::PeerControl control(*install.peer);
    const std::string kBia = "5511911110002@c.us", kCaio = "5511911110003@c.us";
    const std::int64_t base = std::time(nullptr) - 3600;
    auto chat = [](const std::string& id, const std::string& name, std::int64_t t) {
        return pjson{{"id", {{"_serialized", id}}}, {"name", name}, {"t", t}};
    };
    auto contact = [](const std::string& id, const std::string& name) {
        return pjson{{"id", {{"_serialized", id}}}, {"name", name}, {"isMyContact", true}};
    };
    auto text = [](const std::string& chat, const std::string& id, std::int64_t t, const std::string& body,
                   const std::string& name) {
        return lumorel::test::server_text_message(chat, id, t, body, false, {name, 0, ""});
    };
    control.seed({{"chats", pjson::array({chat(kAna, "Ana", base + 120), chat(kCaio, "Caio", base + 60), chat(kBia, "Bia", base)})},
                  {"contacts", pjson::array({contact(kAna, "Ana"), contact(kBia, "Bia"), contact(kCaio, "Caio")})},
                  {"messages",
                   {{kAna, pjson::array({ana_message("A1", base, "oi"), ana_message("A2", base + 60, "apagar isto"), ana_message("A3", base + 120, "fica")})},
                    {kCaio, pjson::array({text(kCaio, "C1", base + 60, "limpar isto", "Caio")})},
                    {kBia, pjson::array({text(kBia, "B1", base, "antes de apagar", "Bia")})}}}});
    control.set_session(kSession, {{"onStart", "CONNECTED"}});
    auto env = bus.environment();
    env["TZ"] = "UTC";
    env["LANG"] = "en_US.UTF-8";
    env["LUMOREL_SPEECH_LOG"] = (install.dir / "speech.log").string();
    env["LUMOREL_TEST_BOX_ANSWER"] = "yes";
    // A first synchronisation is over since the speech log held `said_before` characters (a log
    // begun again holds fewer).
    auto synchronized = [&](std::size_t said_before) {
        return comes_true([&] {
            const std::string said = read_file(install.dir / "speech.log");
            const std::size_t from = said.size() < said_before ? 0 : said_before;
            return said.find("Synchronization complete", from) != std::string::npos;
        }, 60s);
    };
    // The chat of the list's row `row` opens; true once the server's page for it was answered.
    auto open = [&](Session& s, int row, const std::string& id) {
        control.clear_requests();
        s.key("alt+1", 500ms);
        s.key("Home", 300ms);
        for (int i = 0; i < row; ++i) s.key("Down", 300ms);
        s.key("Return", 1000ms);
        return comes_true([&] {
            for (const auto& r : control.requests())
                if (r.value("path", "").find("/get-messages/" + id.substr(0, id.find('@'))) != std::string::npos &&
                    r.contains("status"))
                    return true;
            return false;
        });
    };
    // Whether a row holding `part` shows within three seconds.
    auto shows = [](const std::string& part) {
        return comes_true([&] { return !row_with(list_rows("Messages"), part).empty(); }, 3s);
    };

    {
        Session s(install, env);
        ASSERT_TRUE(s.shown()) << read_file(install.dir / "output.log") << install.boxes();
        ASSERT_TRUE(comes_true([] { return list_rows("Chats").size() == 3; }, 30s)) << pjson(list_rows("Chats")).dump();
        ASSERT_TRUE(synchronized(0)) << read_file(install.dir / "speech.log");
        run_capture("xdotool windowactivate --sync " + s.window() + " 2>/dev/null; xdotool windowfocus --sync " + s.window());
        // Ana's middle message, deleted for the user.
        ASSERT_TRUE(open(s, 0, kAna)) << pjson(list_rows("Chats")).dump();
        ASSERT_TRUE(comes_true([] { return list_rows("Messages").size() == 3; }))
            << pjson(list_rows("Messages")).dump();
        s.key("alt+2");
        s.key("Up");
        s.key("Delete", 600ms);
        const std::string dialog = wait_for_window(s.app().pid(), 10s, "Delete message");
        ASSERT_FALSE(dialog.empty()) << install.boxes();
        run_capture("xdotool windowactivate --sync " + dialog + " 2>/dev/null; xdotool key Return");
        ASSERT_TRUE(comes_true([] { return list_rows("Messages").size() == 2; }))
            << pjson(list_rows("Messages")).dump();
        EXPECT_TRUE(row_with(list_rows("Messages"), "apagar isto").empty());
        // Caio's chat cleared, Bia's deleted (each asked, and answered Yes).
        run_capture("xdotool windowactivate --sync " + s.window() + " 2>/dev/null; xdotool windowfocus --sync " + s.window());
        ASSERT_TRUE(open(s, 1, kCaio)) << pjson(list_rows("Chats")).dump();
        ASSERT_TRUE(shows("limpar isto"));
        s.key("ctrl+shift+l", 800ms);
        ASSERT_TRUE(comes_true([] { return list_rows("Messages").empty(); }, 5s));
        ASSERT_TRUE(open(s, 2, kBia)) << pjson(list_rows("Chats")).dump();
        s.key("alt+1", 500ms);
        s.key("Delete", 800ms);
        ASSERT_TRUE(comes_true([] { return row_with(list_rows("Chats"), "Bia").empty(); })) << pjson(list_rows("Chats")).dump();
        s.exit_now();
    }

    const std::size_t said_before = read_file(install.dir / "speech.log").size();
    Session s(install, env);
    ASSERT_TRUE(s.shown()) << read_file(install.dir / "output.log") << install.boxes();
    // Every chat's page came again from the server.
    ASSERT_TRUE(synchronized(said_before)) << read_file(install.dir / "speech.log");
    run_capture("xdotool windowactivate --sync " + s.window() + " 2>/dev/null; xdotool windowfocus --sync " + s.window());
    // Neither the deleted chat nor the cleared chat's message is listed.
    EXPECT_TRUE(row_with(list_rows("Chats"), "Bia").empty()) << pjson(list_rows("Chats")).dump();
    EXPECT_TRUE(row_with(list_rows("Chats"), "limpar isto").empty()) << pjson(list_rows("Chats")).dump();
    ASSERT_TRUE(open(s, 0, kAna)) << pjson(list_rows("Chats")).dump();
    ASSERT_TRUE(shows("fica"));
    EXPECT_FALSE(shows("apagar isto")) << pjson(list_rows("Messages")).dump();
    EXPECT_EQ(list_rows("Messages").size(), 2u) << pjson(list_rows("Messages")).dump();

    // Bia writes again: her chat is back, with the new message only.
    control.emit("received-message", {{"response", text(kBia, "B2", std::time(nullptr), "voltei", "Bia")}});
    ASSERT_TRUE(comes_true([] { return !row_with(list_rows("Chats"), "Bia").empty(); })) << pjson(list_rows("Chats")).dump();
    ASSERT_TRUE(open(s, 0, kBia)) << pjson(list_rows("Chats")).dump();
    EXPECT_TRUE(shows("voltei")) << pjson(list_rows("Messages")).dump();
    EXPECT_FALSE(shows("antes de apagar")) << pjson(list_rows("Messages")).dump();
    s.app().kill_group(SIGTERM);
    s.app().wait(10s);
}

// Ten live messages a second: the store is written at least once a second meanwhile, so a
// kill loses at most about the last second.
TEST(KeptData, SteadyLiveMessagesAreWrittenEverySecond) {
    Install install;
    install.pair();
    lumorel::test::PeerControl control(*install.peer);
    seed_ana(control);
    Session s(install, {{"LUMOREL_SPEECH_LOG", (install.dir / "speech.log").string()}});
    ASSERT_TRUE(s.shown()) << read_file(install.dir / "output.log") << install.boxes();
    ASSERT_TRUE(comes_true([&] { return stored(install).dump().find(kAnaStored) != std::string::npos; }, 30s))
        << "the first synchronisation did not end";
    ASSERT_TRUE(comes_true([&] { return control.emit("noop", nullptr) > 0; }));
    std::this_thread::sleep_for(2s);

    using Clock = std::chrono::steady_clock;
    const fs::path file = install.dir / "data" / "messages.dat";
    std::vector<Clock::time_point> writes;
    auto last_mtime = fs::last_write_time(file);
    const int kMessages = 50;
    const auto first = Clock::now();
    for (int sent = 0; sent < kMessages || Clock::now() < first + std::chrono::milliseconds(100 * kMessages);) {
        if (sent < kMessages && Clock::now() >= first + std::chrono::milliseconds(100 * sent)) {
            control.emit("received-message",
                         {{"response", ana_message("L" + std::to_string(sent), std::time(nullptr), "ao vivo " + std::to_string(sent))}});
            ++sent;
        }
        std::error_code ec;
        const auto mtime = fs::last_write_time(file, ec);
        if (!ec && mtime != last_mtime) {
            last_mtime = mtime;
            writes.push_back(Clock::now());
        }
        std::this_thread::sleep_for(10ms);
    }
    const auto last = Clock::now();
    s.app().kill_group(SIGKILL);
    s.app().wait(10s);

    ASSERT_FALSE(writes.empty());
    const auto most = std::chrono::milliseconds(1500);
    EXPECT_LE(writes.front() - first, most);
    for (std::size_t i = 1; i < writes.size(); ++i) EXPECT_LE(writes[i] - writes[i - 1], most) << i;
    EXPECT_LE(last - writes.back(), most);
    int kept = 0;
    const std::string text = stored(install).dump();
    for (int i = 0; i < kMessages; ++i) kept += text.find("ao vivo " + std::to_string(i) + "\"") != std::string::npos;
    EXPECT_GE(kept, kMessages - 15) << "a kill lost more than about a second of messages";
}

// The user's own files beside the store are not taken for leftovers of interrupted writes.
TEST(KeptData, UsersOwnFilesBesideTheStoreSurviveAStart) {
    Install install;
    install.pair();
    const fs::path data = install.dir / "data";
    const auto yesterday = fs::file_time_type::clock::now() - std::chrono::hours(24);
    const std::vector<fs::path> own = {data / "secret.key.backup", data / ".messages.dat.backup", data / ".notes.tmp"};
    for (const auto& p : own) {
        std::ofstream(p) << "mine";
        fs::last_write_time(p, yesterday);
    }
    const fs::path leftover = data / ".settings.json.lumorel-tmp-a1B2c3";
    std::ofstream(leftover) << "{";
    fs::last_write_time(leftover, yesterday);
    Session s(install, {{"LUMOREL_SPEECH_LOG", (install.dir / "speech.log").string()}});
    ASSERT_TRUE(s.shown()) << read_file(install.dir / "output.log") << install.boxes();
    EXPECT_TRUE(comes_true([&] { return !fs::exists(leftover); })) << "what an interrupted write left is removed";
    s.exit_now();
    for (const auto& p : own) EXPECT_EQ(read_file(p), "mine") << p;
}

// Texts queued while the account was not connected belong to it: after a logout and a pairing,
// perhaps with another account, none of them is sent.
TEST(KeptData, ForgottenAccountsQueuedTextsAreNotSentFromTheNext) {
    lumorel::test::A11yBus bus;
    Install install;
    install.pair();
    lumorel::test::PeerControl control(*install.peer);
    // The session is still starting: the link to the account is not up, sends wait.
    control.set_session(kSession, {{"status", "INITIALIZING"}});
    // Ana's chat is in the local store from an earlier run.
    const fs::path data = install.dir / "data";
    const std::string key = lumorel::generate_key();
    std::ofstream(data / "secret.key") << key;
    const std::int64_t earlier = std::time(nullptr) - 3600;
    const pjson hello = {{"key", {{"remoteJid", kAnaStored}, {"fromMe", false}, {"id", "A1"}}},
                         {"messageType", "conversation"},
                         {"message", {{"conversation", "oi"}}},
                         {"messageTimestamp", earlier},
                         {"pushName", "Ana"}};
    const pjson ana = {{"remoteJid", kAnaStored}, {"name", "Ana"}, {"t", earlier},
                       {"messages", {{"messages", {{"records", pjson::array({hello})}}}}}};
    std::ofstream(data / "messages.dat") << lumorel::encrypt(pjson{{"chats", {{kAnaStored, ana}}}, {"contacts", pjson::object()}}.dump(), key);
    auto env = bus.environment();
    env["LUMOREL_SPEECH_LOG"] = (install.dir / "speech.log").string();
    Session s(install, env);
    ASSERT_TRUE(s.shown()) << read_file(install.dir / "output.log") << install.boxes();
    ASSERT_TRUE(s.open_first_chat()) << read_file(install.dir / "output.log");
    s.type("primeira");
    s.key("Return", 500ms);
    s.type("segunda");
    s.key("Return", 1000ms);
    ASSERT_EQ(request_count(control, "send-message"), 0) << "the texts wait for the link";
    EXPECT_FALSE(row_with(list_rows("Messages"), "segunda").empty());

    // File > Disconnect, then pairing again by QR code.
    run_capture("xdotool windowfocus --sync " + s.window() + " key --clearmodifiers ctrl+alt+shift+d");
    const std::string dialog = wait_for_window(s.app().pid(), 30s, "Connect WhatsApp to Lumorel");
    ASSERT_FALSE(dialog.empty()) << install.boxes();
    run_capture("xdotool windowfocus --sync " + dialog + " key Tab Tab Return");
    std::string session;
    ASSERT_TRUE(comes_true([&] {
        const pjson all = control.sessions();
        for (const auto& [name, state] : all.items())
            if (state.value("status", "") == "QRCODE") session = name;
        return !session.empty();
    })) << control.requests().dump();
    control.set_session(session, {{"status", "CONNECTED"}});
    control.emit("session-logged", {{"status", true}, {"session", session}});
    ASSERT_TRUE(comes_true([&] { return wait_for_window(s.app().pid(), 1s, "Connect WhatsApp").empty(); }, 30s))
        << "the pairing dialog did not close";
    std::this_thread::sleep_for(5s);
    EXPECT_EQ(request_count(control, "send-message"), 0) << control.requests().dump();
    s.app().kill_group(SIGTERM);
    s.app().wait(10s);
}

// Quitting from the pairing dialog ends as the exit command does: what waits in a debounce is
// written (here a profile name learnt from a message on the new session's channel) and the
// program's threads are not left running while it ends.
TEST(KeptData, QuittingThePairingDialogWritesWhatIsPending) {
    Install install;
    install.pair();
    lumorel::test::PeerControl control(*install.peer);
    Session s(install, {{"LUMOREL_SPEECH_LOG", (install.dir / "speech.log").string()}});
    ASSERT_TRUE(s.shown()) << read_file(install.dir / "output.log") << install.boxes();
    // File > Disconnect opens the pairing dialog; the QR code mode connects the new session.
    run_capture("xdotool windowfocus --sync " + s.window() + " key --clearmodifiers ctrl+alt+shift+d");
    const std::string dialog = wait_for_window(s.app().pid(), 30s, "Connect WhatsApp to Lumorel");
    ASSERT_FALSE(dialog.empty()) << install.boxes();
    run_capture("xdotool windowfocus --sync " + dialog + " key Tab Tab Return");
    std::string session;
    ASSERT_TRUE(comes_true([&] {
        const pjson all = control.sessions();
        for (const auto& [name, state] : all.items())
            if (state.value("status", "") == "QRCODE") session = name;
        return !session.empty();
    })) << control.requests().dump();
    ASSERT_TRUE(comes_true([&] {
        for (const auto& socket : control.sockets())
            if (socket.value("apikey", "").starts_with(session) && socket.value("connected", false)) return true;
        return false;
    }));
    const pjson msg = lumorel::test::server_text_message("5511933330002@c.us", "Q1", std::time(nullptr), "oi", false,
                                                         {"Dora Pareamento", 2, ""});
    control.emit("received-message", {{"response", msg}});
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(read_file(install.dir / "data" / "settings.json").find("Dora Pareamento"), std::string::npos)
        << "the name waits in the settings' debounce";
    run_capture("xdotool windowfocus --sync " + dialog + " key Escape");
    auto code = s.app().wait(20s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    EXPECT_NE(read_file(install.dir / "data" / "settings.json").find("Dora Pareamento"), std::string::npos);
}
