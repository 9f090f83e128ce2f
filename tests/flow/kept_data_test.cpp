// What the program keeps of the user's data through exits, kills and a change of account, as a
// user meets it against the test peer: sends under way at exit, what the user deleted or cleared,
// a mute and an unarchive, a steady stream of live messages, the user's own files beside the
// store, and texts queued by a forgotten account.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <functional>
#include <iostream>
#include <map>

#include "a11y_bus.hpp"
#include "core/crypto.hpp"
#include "flow_helpers.hpp"
#include "program_install.hpp"
#include "server_messages.hpp"
#include "stored_store.hpp"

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

// The store as the program last wrote it, its journal included (null when it cannot be read).
pjson stored(const Install& install) {
    try {
        return lumorel::test::stored_document(install.dir / "data");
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

// The texts of the stored records of the chat kept under `key`.
std::vector<std::string> stored_texts(const Install& install, const std::string& key) {
    std::vector<std::string> out;
    const pjson store = stored(install);
    if (!store.is_object() || !store["chats"].contains(key)) return out;
    for (const auto& r : store["chats"][key]["messages"]["messages"].value("records", pjson::array()))
        out.push_back(r["message"].value("conversation", ""));
    return out;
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
        give_keyboard_to(window_);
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

// Ana, Caio and Bia on the peer, each with a message of an hour ago; Bia's history may hold more.
// The program, started on them, answers every box Yes.
class ThreeChats {
public:
    static inline const std::string kBiaChat = "5511911110002@c.us", kCaioChat = "5511911110003@c.us";
    static inline const std::string kBiaStored = "5511911110002@s.whatsapp.net",
                                    kCaioStored = "5511911110003@s.whatsapp.net";

    ThreeChats() : base_(std::time(nullptr) - 3600) {
        install_.pair();
        control_ = std::make_unique<lumorel::test::PeerControl>(*install_.peer);
        seed({});
        control_->set_session(kSession, {{"onStart", "CONNECTED"}});
        env_ = bus_.environment();
        env_["TZ"] = "UTC";
        env_["LANG"] = "en_US.UTF-8";
        env_["LUMOREL_SPEECH_LOG"] = (install_.dir / "speech.log").string();
        env_["LUMOREL_TEST_BOX_ANSWER"] = "yes";
    }
    Install& install() { return install_; }
    lumorel::test::PeerControl& control() { return *control_; }
    const std::map<std::string, std::string>& env() const { return env_; }
    static pjson text(const std::string& chat, const std::string& id, std::int64_t t, const std::string& body,
                      const std::string& name) {
        return lumorel::test::server_text_message(chat, id, t, body, false, {name, 0, ""});
    }
    // The peer's chats and histories; `more_from_bia` follows Bia's first message (the chat's time
    // is the last message's).
    void seed(const pjson& more_from_bia) {
        auto chat = [](const std::string& id, const std::string& name, std::int64_t t) {
            return pjson{{"id", {{"_serialized", id}}}, {"name", name}, {"t", t}};
        };
        auto contact = [](const std::string& id, const std::string& name) {
            return pjson{{"id", {{"_serialized", id}}}, {"name", name}, {"isMyContact", true}};
        };
        pjson bia = pjson::array({text(kBiaChat, "B1", base_, "antes de apagar", "Bia")});
        for (const auto& m : more_from_bia) bia.push_back(m);
        const std::int64_t bia_t = bia.back().value("t", base_);
        control_->seed(
            {{"chats", pjson::array({chat(kAna, "Ana", base_ + 120), chat(kCaioChat, "Caio", base_ + 60),
                                     chat(kBiaChat, "Bia", bia_t)})},
             {"contacts", pjson::array({contact(kAna, "Ana"), contact(kBiaChat, "Bia"), contact(kCaioChat, "Caio")})},
             {"messages",
              {{kAna, pjson::array({ana_message("A1", base_ + 120, "fica")})},
               {kCaioChat, pjson::array({text(kCaioChat, "C1", base_ + 60, "limpar isto", "Caio")})},
               {kBiaChat, bia}}}});
    }
    // A first synchronisation is over since the speech log held `said_before` characters (a log
    // begun again holds fewer).
    bool synchronized(std::size_t said_before) {
        return comes_true(
            [&] {
                const std::string said = read_file(install_.dir / "speech.log");
                const std::size_t from = said.size() < said_before ? 0 : said_before;
                return said.find("Synchronization complete", from) != std::string::npos;
            },
            60s);
    }
    std::size_t said() { return read_file(install_.dir / "speech.log").size(); }
    // The chat of the list's row named `name` opens; true once the server's page for `id` was answered.
    bool open(Session& s, const std::string& name, const std::string& id) {
        give_keyboard_to(s.window());
        const std::vector<std::string> rows = list_rows("Chats");
        int row = -1;
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (rows[i].find(name) != std::string::npos) row = static_cast<int>(i);
        if (row < 0) return false;
        control_->clear_requests();
        s.key("alt+1", 500ms);
        s.key("Home", 300ms);
        for (int i = 0; i < row; ++i) s.key("Down", 300ms);
        s.key("Return", 1000ms);
        return comes_true([&] {
            for (const auto& r : control_->requests())
                if (r.value("path", "").find("/get-messages/" + id.substr(0, id.find('@'))) != std::string::npos &&
                    r.contains("status"))
                    return true;
            return false;
        });
    }

private:
    lumorel::test::A11yBus bus_;
    Install install_;
    std::unique_ptr<lumorel::test::PeerControl> control_;
    const std::int64_t base_;
    std::map<std::string, std::string> env_;
};

// Whether `listed` comes true of settings.json within `limit`, looked at every few milliseconds.
bool settings_soon(const Install& install, const std::function<bool(const pjson&)>& listed,
                   std::chrono::milliseconds limit = 20s) {
    const fs::path file = install.dir / "data" / "settings.json";
    return lumorel::test::comes_true([&] {
        try {
            return listed(pjson::parse(read_file(file)));
        } catch (const std::exception&) {
            return false;
        }
    }, limit, 2ms);
}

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
    EXPECT_TRUE(held.starts_with("You: segurando, ") && held.ends_with(", failed to send")) << pjson(rows).dump(1);
    EXPECT_TRUE(sent.starts_with("You: respondida, ")) << pjson(rows).dump(1);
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
    // As the server lists a chat: with its last message, which it keeps whatever was removed here.
    auto chat = [](const std::string& id, const std::string& name, std::int64_t t, const pjson& last) {
        return pjson{{"id", {{"_serialized", id}}}, {"name", name}, {"t", t}, {"lastMessage", last}};
    };
    auto contact = [](const std::string& id, const std::string& name) {
        return pjson{{"id", {{"_serialized", id}}}, {"name", name}, {"isMyContact", true}};
    };
    auto text = [](const std::string& chat, const std::string& id, std::int64_t t, const std::string& body,
                   const std::string& name) {
        return lumorel::test::server_text_message(chat, id, t, body, false, {name, 0, ""});
    };
    const pjson ana_last = ana_message("A3", base + 120, "fica"), caio_last = text(kCaio, "C1", base + 60, "limpar isto", "Caio"),
                bia_last = text(kBia, "B1", base, "antes de apagar", "Bia");
    control.seed({{"chats", pjson::array({chat(kAna, "Ana", base + 120, ana_last), chat(kCaio, "Caio", base + 60, caio_last),
                                          chat(kBia, "Bia", base, bia_last)})},
                  {"contacts", pjson::array({contact(kAna, "Ana"), contact(kBia, "Bia"), contact(kCaio, "Caio")})},
                  {"messages",
                   {{kAna, pjson::array({ana_message("A1", base, "oi"), ana_message("A2", base + 60, "apagar isto"), ana_last})},
                    {kCaio, pjson::array({caio_last})},
                    {kBia, pjson::array({bia_last})}}}});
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
        give_keyboard_to(s.window());
        // Ana's middle message, deleted for the user.
        ASSERT_TRUE(open(s, 0, kAna)) << pjson(list_rows("Chats")).dump();
        ASSERT_TRUE(comes_true([] { return list_rows("Messages").size() == 3; }))
            << pjson(list_rows("Messages")).dump();
        s.key("alt+2");
        s.key("Up");
        s.key("Delete", 600ms);
        const std::string dialog = wait_for_window(s.app().pid(), 10s, "Delete message");
        ASSERT_FALSE(dialog.empty()) << install.boxes();
        give_keyboard_to(dialog);
        run_capture("xdotool key Return");
        ASSERT_TRUE(comes_true([] { return list_rows("Messages").size() == 2; }))
            << pjson(list_rows("Messages")).dump();
        EXPECT_TRUE(row_with(list_rows("Messages"), "apagar isto").empty());
        // Caio's chat cleared, Bia's deleted (each asked, and answered Yes).
        give_keyboard_to(s.window());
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
    give_keyboard_to(s.window());
    ASSERT_TRUE(open(s, 0, kAna)) << pjson(list_rows("Chats")).dump();
    // The list the synchronisation made (the chat was opened from it): the deleted chat is not
    // listed; the cleared one is, showing nothing of what it held.
    const auto chats = list_rows("Chats");
    EXPECT_TRUE(row_with(chats, "Bia").empty()) << pjson(chats).dump();
    EXPECT_FALSE(row_with(chats, "Caio").empty()) << pjson(chats).dump();
    EXPECT_TRUE(row_with(chats, "limpar isto").empty()) << pjson(chats).dump();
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

// A mute and an unarchive made here are the server's too: after a restart Ana is still muted and
// Bia, archived on the phone, stays in the main list.
TEST(KeptData, AMuteAndAnUnarchiveStaySoAfterARestart) {
    lumorel::test::A11yBus bus;
    Install install;
    install.pair();
    lumorel::test::PeerControl control(*install.peer);
    const std::string kBia = "5511911110002@c.us";
    const std::int64_t base = std::time(nullptr) - 3600;
    control.seed({{"chats", pjson::array({{{"id", {{"_serialized", kAna}}}, {"name", "Ana"}, {"t", base + 60}},
                                          {{"id", {{"_serialized", kBia}}}, {"name", "Bia"}, {"t", base}, {"archive", true}}})},
                  {"contacts", pjson::array({{{"id", {{"_serialized", kAna}}}, {"name", "Ana"}, {"isMyContact", true}},
                                             {{"id", {{"_serialized", kBia}}}, {"name", "Bia"}, {"isMyContact", true}}})},
                  {"messages", {{kAna, pjson::array({ana_message("A1", base + 60, "oi")})},
                                {kBia, pjson::array({lumorel::test::server_text_message(kBia, "B1", base, "guardada", false,
                                                                                         {"Bia", 0, ""})})}}}});
    control.set_session(kSession, {{"onStart", "CONNECTED"}});
    auto env = bus.environment();
    env["LANG"] = "en_US.UTF-8";
    env["LUMOREL_SPEECH_LOG"] = (install.dir / "speech.log").string();
    auto speech = [&] { return read_file(install.dir / "speech.log"); };
    auto said_since = [&](std::size_t from, const std::string& line) {
        return comes_true([&] { return speech().find(line + "\n", from) != std::string::npos; }, 5s);
    };
    // The answered requests to `op`.
    auto answered = [&](const std::string& op) {
        int n = 0;
        for (const auto& r : control.requests())
            if (r.value("path", "").ends_with("/" + op) && r.contains("status")) ++n;
        return n;
    };
    const std::string archived = "Archived chats";
    {
        Session s(install, env);
        ASSERT_TRUE(s.shown()) << read_file(install.dir / "output.log") << install.boxes();
        ASSERT_TRUE(comes_true([&] { return list_rows("Chats").size() == 1 && list_rows(archived).size() == 1; }, 30s))
            << pjson(list_rows("Chats")).dump();
        give_keyboard_to(s.window());
        // Ana muted for eight hours from the chat list.
        s.key("alt+1", 500ms);
        auto said_at = speech().size();
        s.key("alt+shift+s", 500ms);
        ASSERT_TRUE(said_since(said_at, "Muted for 8 hours")) << speech().substr(said_at);
        ASSERT_TRUE(comes_true([&] { return answered("send-mute") == 1; })) << control.requests().dump();
        // Bia unarchived from the archived view's menu.
        s.key("alt+4", 800ms);
        s.key("Menu", 800ms);
        s.key("Return", 1000ms);
        ASSERT_TRUE(comes_true([&] { return list_rows(archived).empty() && list_rows("Chats").size() == 2; }, 5s))
            << pjson(list_rows("Chats")).dump();
        ASSERT_TRUE(comes_true([&] { return answered("archive-chat") == 1; })) << control.requests().dump();
        s.exit_now();
    }

    const std::size_t said_before = speech().size();
    control.clear_requests();
    Session s(install, env);
    ASSERT_TRUE(s.shown()) << read_file(install.dir / "output.log") << install.boxes();
    ASSERT_TRUE(comes_true([&] { return speech().find("Synchronization complete", said_before) != std::string::npos; }, 60s))
        << speech().substr(said_before);
    EXPECT_EQ(list_rows("Chats").size(), 2u) << pjson(list_rows("Chats")).dump();
    EXPECT_TRUE(list_rows(archived).empty()) << pjson(list_rows(archived)).dump();
    // Alt+Shift+S on Ana unmutes her: she was still muted.
    give_keyboard_to(s.window());
    s.key("alt+1", 500ms);
    s.key("Home", 300ms);
    ASSERT_NE(list_rows("Chats").at(0).find("Ana"), std::string::npos) << pjson(list_rows("Chats")).dump();
    const auto said_at = speech().size();
    s.key("alt+shift+s", 500ms);
    EXPECT_TRUE(said_since(said_at, "Unmuted")) << speech().substr(said_at);
    s.app().kill_group(SIGTERM);
    s.app().wait(10s);
}

// Ten live messages a second: the store (its file or its journal) is written at least once a
// second meanwhile, so a kill loses at most about the last second.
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
    const fs::path data = install.dir / "data";
    // The latest write of either file.
    auto written_at = [&](std::error_code& ec) {
        auto at = fs::last_write_time(data / "messages.dat", ec);
        std::error_code jec;
        const auto journal = fs::last_write_time(data / "messages.journal", jec);
        if (!jec && journal > at) at = journal;
        return at;
    };
    std::vector<Clock::time_point> writes;
    std::error_code start_ec;
    auto last_mtime = written_at(start_ec);
    const int kMessages = 50;
    const auto first = Clock::now();
    for (int sent = 0; sent < kMessages || Clock::now() < first + std::chrono::milliseconds(100 * kMessages);) {
        if (sent < kMessages && Clock::now() >= first + std::chrono::milliseconds(100 * sent)) {
            control.emit("received-message",
                         {{"response", ana_message("L" + std::to_string(sent), std::time(nullptr), "ao vivo " + std::to_string(sent))}});
            ++sent;
        }
        std::error_code ec;
        const auto mtime = written_at(ec);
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

// A clear or a delete, and the program killed the moment settings.json lists it (before the store
// is written): the next start shows nothing the user removed, and a deleted chat whose person
// writes again comes back with that message only.
TEST(KeptData, AClearOrADeleteCutShortByAKillStaysSo) {
    for (const bool clear : {true, false}) {
        SCOPED_TRACE(clear ? "cleared" : "deleted");
        ThreeChats peer;
        const std::string chat = clear ? ThreeChats::kCaioChat : ThreeChats::kBiaChat;
        const std::string stored_key = clear ? ThreeChats::kCaioStored : ThreeChats::kBiaStored;
        const std::string name = clear ? "Caio" : "Bia", removed = clear ? "limpar isto" : "antes de apagar";
        bool store_behind = false;
        {
            Session s(peer.install(), peer.env());
            ASSERT_TRUE(s.shown()) << read_file(peer.install().dir / "output.log") << peer.install().boxes();
            ASSERT_TRUE(comes_true([] { return list_rows("Chats").size() == 3; }, 30s))
                << pjson(list_rows("Chats")).dump();
            ASSERT_TRUE(peer.synchronized(0)) << read_file(peer.install().dir / "speech.log");
            ASSERT_TRUE(peer.open(s, name, chat)) << pjson(list_rows("Chats")).dump();
            ASSERT_TRUE(comes_true([&] { return !row_with(list_rows("Messages"), removed).empty(); }));
            if (clear) {
                s.key("ctrl+shift+l", 0ms);
            } else {
                s.key("alt+1", 500ms);
                s.key("Delete", 0ms);
            }
            ASSERT_TRUE(settings_soon(peer.install(), [&](const pjson& doc) {
                if (clear) return doc.value("cleared_chats", pjson::object()).contains(stored_key);
                const pjson deleted = doc.value("deleted_chats", pjson::array());
                return std::find(deleted.begin(), deleted.end(), pjson(stored_key)) != deleted.end();
            })) << read_file(peer.install().dir / "data" / "settings.json");
            s.app().kill_group(SIGKILL);
            s.app().wait(10s);
            const std::vector<std::string> kept = stored_texts(peer.install(), stored_key);
            store_behind = std::find(kept.begin(), kept.end(), removed) != kept.end();
        }
        // Whether the kill came before the store write (it nearly always does): told, not required.
        std::cout << "[ KILLED   ] the store " << (store_behind ? "still held" : "no longer held") << " \"" << removed
                  << "\"" << std::endl;

        const std::size_t said_before = peer.said();
        Session s(peer.install(), peer.env());
        ASSERT_TRUE(s.shown()) << read_file(peer.install().dir / "output.log") << peer.install().boxes();
        ASSERT_TRUE(peer.synchronized(said_before)) << read_file(peer.install().dir / "speech.log");
        if (clear) {
            // Listed or not (a chat holding no message shows only with a last message), no row
            // holds what was cleared, nor does the chat.
            ASSERT_TRUE(comes_true([] { return !row_with(list_rows("Chats"), "Ana").empty(); }));
            EXPECT_TRUE(row_with(list_rows("Chats"), removed).empty()) << pjson(list_rows("Chats")).dump();
            if (!row_with(list_rows("Chats"), name).empty()) {
                ASSERT_TRUE(peer.open(s, name, chat)) << pjson(list_rows("Chats")).dump();
                EXPECT_FALSE(comes_true([&] { return !list_rows("Messages").empty(); }, 3s))
                    << pjson(list_rows("Messages")).dump();
            }
        } else {
            EXPECT_TRUE(row_with(list_rows("Chats"), name).empty()) << pjson(list_rows("Chats")).dump();
            peer.control().emit("received-message",
                                {{"response", ThreeChats::text(chat, "B2", std::time(nullptr), "voltei", name)}});
            ASSERT_TRUE(comes_true([&] { return !row_with(list_rows("Chats"), name).empty(); }))
                << pjson(list_rows("Chats")).dump();
            ASSERT_TRUE(peer.open(s, name, chat)) << pjson(list_rows("Chats")).dump();
            EXPECT_TRUE(comes_true([] { return !row_with(list_rows("Messages"), "voltei").empty(); }))
                << pjson(list_rows("Messages")).dump();
            EXPECT_FALSE(comes_true([&] { return !row_with(list_rows("Messages"), removed).empty(); }, 3s))
                << pjson(list_rows("Messages")).dump();
        }
        const std::vector<std::string> kept = stored_texts(peer.install(), stored_key);
        EXPECT_EQ(std::find(kept.begin(), kept.end(), removed), kept.end()) << "the store agrees";
        s.app().kill_group(SIGTERM);
        s.app().wait(10s);
    }
}

// Bia's chat deleted; she writes while the program is closed. At the next start her chat is
// listed again, with the new message only.
TEST(KeptData, ADeletedChatWhosePersonWroteWhileTheProgramWasClosedIsBack) {
    ThreeChats peer;
    {
        Session s(peer.install(), peer.env());
        ASSERT_TRUE(s.shown()) << read_file(peer.install().dir / "output.log") << peer.install().boxes();
        ASSERT_TRUE(comes_true([] { return list_rows("Chats").size() == 3; }, 30s)) << pjson(list_rows("Chats")).dump();
        ASSERT_TRUE(peer.synchronized(0)) << read_file(peer.install().dir / "speech.log");
        ASSERT_TRUE(peer.open(s, "Bia", ThreeChats::kBiaChat)) << pjson(list_rows("Chats")).dump();
        s.key("alt+1", 500ms);
        s.key("Delete", 800ms);
        ASSERT_TRUE(comes_true([] { return row_with(list_rows("Chats"), "Bia").empty(); }))
            << pjson(list_rows("Chats")).dump();
        s.exit_now();
    }
    peer.seed(pjson::array(
        {ThreeChats::text(ThreeChats::kBiaChat, "B2", std::time(nullptr), "escrevi enquanto fechado", "Bia")}));

    const std::size_t said_before = peer.said();
    Session s(peer.install(), peer.env());
    ASSERT_TRUE(s.shown()) << read_file(peer.install().dir / "output.log") << peer.install().boxes();
    ASSERT_TRUE(peer.synchronized(said_before)) << read_file(peer.install().dir / "speech.log");
    ASSERT_TRUE(comes_true([] { return !row_with(list_rows("Chats"), "Bia").empty(); }))
        << pjson(list_rows("Chats")).dump();
    ASSERT_TRUE(peer.open(s, "Bia", ThreeChats::kBiaChat)) << pjson(list_rows("Chats")).dump();
    EXPECT_TRUE(comes_true([] { return !row_with(list_rows("Messages"), "escrevi enquanto fechado").empty(); }))
        << pjson(list_rows("Messages")).dump();
    EXPECT_FALSE(comes_true([] { return !row_with(list_rows("Messages"), "antes de apagar").empty(); }, 3s))
        << pjson(list_rows("Messages")).dump();
    s.app().kill_group(SIGTERM);
    s.app().wait(10s);
}
