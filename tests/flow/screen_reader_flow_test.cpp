// What a screen-reader user meets in the built window, from the keyboard, against the test peer:
// what the accessibility bus announces while chats change, where the message cursor stays,
// the unread separator, what the composer takes, what is said when the local server stops
// answering, the title's changes kept from the screen reader, the synchronisation's statuses
// said once, and the chat row read once after Enter on the navigation list.
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <sstream>

#include "a11y_bus.hpp"
#include "flow_helpers.hpp"
#include "program_install.hpp"
#include "server_messages.hpp"

using namespace lumorel::test::program;
using lumorel::test::kAna;
using lumorel::test::kBia;
using lumorel::test::kGroup;
using lumorel::test::run_capture;
using pjson = nlohmann::json;

namespace {

// A text received in `chat`, named Ana (`author`: its author in a group).
pjson received_text(const std::string& chat, const std::string& id, std::int64_t t, const std::string& text,
                    const std::string& author = "") {
    return lumorel::test::server_text_message(chat, id, t, text, false, {"Ana", 0, author});
}

pjson list_named(const pjson& dump, const std::string& name) {
    if (dump.is_object())
        for (const auto& list : dump.value("lists", pjson::array()))
            if (list.value("name", "") == name) return list;
    return pjson::object();
}

// The rows of `list`.
std::vector<std::string> rows_in(const pjson& list) { return list.value("rows", std::vector<std::string>{}); }

std::string cursor_text(const pjson& list) {
    const auto rows = rows_in(list);
    const int cursor = list.value("cursor", -1);
    return cursor >= 0 && static_cast<std::size_t>(cursor) < rows.size() ? rows[static_cast<std::size_t>(cursor)] : "";
}

// Active-descendant events of the list `name`.
int descendant_events(const pjson& events, const std::string& name) {
    int n = 0;
    for (const auto& e : events)
        if (e.value("type", "") == "object:active-descendant-changed" && e.value("name", "") == name) ++n;
    return n;
}

class Window {
public:
    explicit Window(std::string id) : id_(std::move(id)) {}
    void key(const std::string& keys, std::chrono::milliseconds settle = 300ms) const {
        run_capture("xdotool key --window " + id_ + " " + keys);
        std::this_thread::sleep_for(settle);
    }
    void type(const std::string& text) const {
        run_capture("xdotool type --window " + id_ + " --delay 40 '" + text + "'");
        std::this_thread::sleep_for(200ms);
    }
    // The list `name` once `done` holds for it (or the last one seen after `timeout`).
    static pjson list_when(const std::string& name, const std::function<bool(const pjson&)>& done,
                           std::chrono::milliseconds timeout = 10s) {
        pjson list;
        for (auto deadline = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < deadline;) {
            list = list_named(lumorel::test::atspi_dump("Lumorel").value_or(pjson()), name);
            if (done(list)) break;
            std::this_thread::sleep_for(150ms);
        }
        return list;
    }

private:
    std::string id_;
};

}  // namespace

TEST(ScreenReaderFlow, AnnouncementsCursorSeparatorAndComposer) {
    lumorel::test::A11yBus bus;
    Install install;
    install.pair();
    lumorel::test::PeerControl control(*install.peer);

    // Ana wrote last (ten messages, the last three unread), then Bia, then the group.
    const std::int64_t base = std::time(nullptr) - 3600;
    pjson ana = pjson::array();
    for (int i = 1; i <= 10; ++i) ana.push_back(received_text(kAna, "A" + std::to_string(i), base + i * 60, "mensagem " + std::to_string(i)));
    const pjson chats = pjson::array({{{"id", {{"_serialized", kAna}}}, {"name", "Ana"}, {"unreadCount", 3}, {"t", base + 600}},
                                      {{"id", {{"_serialized", kBia}}}, {"name", "Bia"}, {"t", base + 100}},
                                      {{"id", {{"_serialized", kGroup}}}, {"name", "Grupo"}, {"t", base + 50}}});
    control.seed({{"chats", chats},
                  {"contacts", pjson::array({{{"id", {{"_serialized", kAna}}}, {"name", "Ana"}, {"isMyContact", true}},
                                             {{"id", {{"_serialized", kBia}}}, {"name", "Bia"}, {"isMyContact", true}}})},
                  {"messages", {{kAna, ana},
                                {kBia, pjson::array({received_text(kBia, "B1", base + 100, "oi")})},
                                {kGroup, pjson::array({received_text(kGroup, "G1", base + 50, "bom dia", kBia)})}}}});

    auto env = bus.environment();
    env["TZ"] = "UTC";
    env["LUMOREL_SPEECH_LOG"] = (install.dir / "speech.log").string();
    auto app = install.start({}, env);
    const std::string id = wait_for_window(app->pid(), 60s);
    ASSERT_FALSE(id.empty()) << read_file(install.dir / "output.log") << install.boxes();
    const Window window(id);
    auto chat_list = Window::list_when("Chats", [](const pjson& l) { return rows_in(l).size() == 3; }, 30s);
    ASSERT_EQ(rows_in(chat_list).size(), 3u) << read_file(install.dir / "output.log");
    give_keyboard_to(id);

    // The cursor rests on Ana; a message for Bia moves Bia to the top: the rows change, but
    // the screen reader hears nothing, and the cursor is still on Ana.
    window.key("alt+1", 500ms);
    {
        lumorel::test::AtspiEventLog log("Lumorel");
        ASSERT_TRUE(log.ready());
        control.emit("received-message", {{"response", received_text(kBia, "B2", std::time(nullptr), "chegou agora")}});
        chat_list = Window::list_when("Chats", [](const pjson& l) {
            const auto rows = rows_in(l);
            return !rows.empty() && rows[0].rfind("Bia", 0) == 0;
        });
        std::this_thread::sleep_for(800ms);
        const pjson events = log.events();
        EXPECT_EQ(descendant_events(events, "Chats"), 0) << events.dump(1);
    }
    chat_list = list_named(lumorel::test::atspi_dump("Lumorel").value_or(pjson()), "Chats");
    EXPECT_EQ(cursor_text(chat_list).rfind("Ana", 0), 0u) << chat_list.dump(1);
    {
        // The listener does hear a move of the reader's own.
        lumorel::test::AtspiEventLog log("Lumorel");
        ASSERT_TRUE(log.ready());
        window.key("Down", 0ms);
        EXPECT_TRUE(lumorel::test::wait_for([&] { return descendant_events(log.seen(), "Chats") >= 1; }, 5s))
            << log.events().dump(1);
        window.key("Up");
    }

    // Opening Ana: the history refresh answers late (held until released below). The composer has
    // the focus, the cursor of the list waits on the separator, which stays until the reader's
    // focus rests on it.
    control.add_rule({{"method", "GET"}, {"op", "get-messages/" + kAna}, {"hold", "ana-history"}});
    window.key("Return", 2500ms);
    auto messages = Window::list_when("Messages", [](const pjson& l) { return rows_in(l).size() == 11; });
    ASSERT_EQ(rows_in(messages).size(), 11u) << messages.dump(1);
    const std::string separator = rows_in(messages)[7];
    EXPECT_EQ(separator.rfind("3 ", 0), 0u) << separator;
    // Alt+3 from the composer: the focus lands on the separator, which the screen reader reads
    // then; the program does not say it too.
    {
        lumorel::test::AtspiEventLog log("Lumorel");
        ASSERT_TRUE(log.ready());
        window.key("alt+3", 0ms);
        const auto on_separator = [&] {
            int n = 0;
            for (const auto& e : log.seen())
                if (e.value("name", "") == separator || e.value("child", "") == separator) ++n;
            return n;
        };
        EXPECT_TRUE(lumorel::test::wait_for([&] { return on_separator() >= 1; }, 5s)) << log.events().dump(1);
        EXPECT_EQ(read_file(install.dir / "speech.log").find(separator), std::string::npos)
            << read_file(install.dir / "speech.log");
    }
    messages = list_named(lumorel::test::atspi_dump("Lumorel").value_or(pjson()), "Messages");
    EXPECT_EQ(cursor_text(messages), separator) << messages.dump(1);
    // It stays while the cursor rests on it, however long a screen reader takes to say it.
    std::this_thread::sleep_for(3s);
    messages = list_named(lumorel::test::atspi_dump("Lumorel").value_or(pjson()), "Messages");
    EXPECT_EQ(cursor_text(messages), separator) << messages.dump(1);
    EXPECT_EQ(rows_in(messages).size(), 11u) << messages.dump(1);
    // Down: gone, and cursor and selection on the first unread message, which is said once.
    {
        lumorel::test::AtspiEventLog log("Lumorel");
        ASSERT_TRUE(log.ready());
        window.key("Down");
        messages = Window::list_when("Messages", [](const pjson& l) { return rows_in(l).size() == 10; }, 5s);
        std::this_thread::sleep_for(500ms);
        const pjson events = log.events();
        ASSERT_EQ(rows_in(messages).size(), 10u) << messages.dump(1);
        EXPECT_NE(cursor_text(messages).find("mensagem 8"), std::string::npos) << messages.dump(1);
        EXPECT_EQ(messages.value("selected", pjson::array()), pjson::array({messages.value("cursor", -1)}))
            << messages.dump(1);
        EXPECT_EQ(descendant_events(events, "Messages"), 1) << events.dump(1);
    }

    // The reader moves up; the late refresh brings one message more and keeps the cursor.
    window.key("Up");
    window.key("Up");
    window.key("Up");
    messages = list_named(lumorel::test::atspi_dump("Lumorel").value_or(pjson()), "Messages");
    const std::string reading = cursor_text(messages);
    EXPECT_NE(reading.find("mensagem 5"), std::string::npos) << messages.dump(1);
    ana.push_back(received_text(kAna, "A11", base + 660, "mensagem 11"));
    control.seed({{"messages", {{kAna, ana},
                                {kBia, pjson::array({received_text(kBia, "B1", base + 100, "oi")})},
                                {kGroup, pjson::array({received_text(kGroup, "G1", base + 50, "bom dia", kBia)})}}}});
    ASSERT_EQ(control.release("ana-history"), 1) << "the refresh was not held";
    messages = Window::list_when("Messages", [](const pjson& l) { return rows_in(l).size() == 11; }, 15s);
    ASSERT_EQ(rows_in(messages).size(), 11u) << "the refresh did not end";
    EXPECT_NE(rows_in(messages).back().find("mensagem 11"), std::string::npos);
    EXPECT_EQ(cursor_text(messages), reading);

    // A capital typed on the message list goes to the composer; Shift+Enter makes a second
    // line; Enter sends the two lines once.
    control.clear_requests();
    window.type("Olá");
    window.key("shift+Return");
    window.key("ctrl+Return");
    window.type("linha 2");
    window.key("Return", 1500ms);
    std::vector<pjson> sends;
    for (const auto& r : control.requests())
        if (r.value("path", "").find("send-message") != std::string::npos) sends.push_back(r);
    ASSERT_EQ(sends.size(), 1u) << control.requests().dump();
    EXPECT_EQ(sends[0]["body"]["message"], "Olá\n\nlinha 2");

    // The local server stops answering: said once, in speech and in the title. A message
    // written meanwhile waits, and goes out once the server is back, which is said too.
    auto said = [&](const std::string& text) {
        const std::string log = read_file(install.dir / "speech.log");
        int n = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    };
    auto title = [&] { return run_capture("xdotool getwindowname " + id); };
    auto wait_for = [](const std::function<bool()>& done, std::chrono::seconds timeout) {
        for (auto deadline = std::chrono::steady_clock::now() + timeout; !done();) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(100ms);
        }
        return true;
    };
    const std::string lost = "The local server stopped answering", back = "The local server is answering again";
    install.peer->stop();
    ASSERT_TRUE(wait_for([&] { return said(lost) > 0; }, 15s)) << read_file(install.dir / "speech.log");
    EXPECT_NE(title().find("Local server not answering"), std::string::npos) << title();
    window.type("depois");
    window.key("Return", 3000ms);
    install.peer->restart();
    control.set_session("0123456789abcdef0123456789abcdef", {{"status", "CONNECTED"}});
    ASSERT_TRUE(wait_for([&] { return said(back) > 0; }, 20s)) << read_file(install.dir / "speech.log");
    EXPECT_TRUE(wait_for(
        [&] {
            for (const auto& r : control.requests())
                if (r.value("path", "").find("send-message") != std::string::npos) return true;
            return false;
        },
        15s))
        << "the waiting message did not go out";
    EXPECT_EQ(said(lost), 1);
    EXPECT_EQ(title().find("Local server not answering"), std::string::npos) << title();

    run_capture("mkdir -p " + std::string(LUMOREL_BINARY_DIR) + "/test-artifacts; import -window root " +
                std::string(LUMOREL_BINARY_DIR) + "/test-artifacts/screen_reader_flow.png");
    app->kill_group(SIGTERM);
    app->wait(10s);
}

namespace {

// Focus events (a focused cell, or an active descendant) of the list `name` and its rows.
int focus_events(const pjson& events, const std::string& name, const std::vector<std::string>& rows) {
    int n = 0;
    for (const auto& e : events) {
        const std::string type = e.value("type", ""), source = e.value("name", "");
        if (type == "object:active-descendant-changed" && source == name) ++n;
        if (type == "object:state-changed:focused" && e.value("role", "") == "table cell" &&
            std::find(rows.begin(), rows.end(), source) != rows.end())
            ++n;
    }
    return n;
}

}  // namespace

TEST(ScreenReaderFlow, DefaultWindowOneLineNamesAndQuietLists) {
    lumorel::test::A11yBus bus;
    Install install;
    install.settings["user_interface"]["messages_page_size"] = 40;
    install.write_settings();
    install.pair();
    lumorel::test::PeerControl control(*install.peer);

    // Ana: twelve messages, forty to a page; Bia wrote four lines; the group got a photo whose
    // body is a short thumbnail.
    const std::int64_t base = std::time(nullptr) - 3600;
    pjson ana = pjson::array();
    for (int i = 1; i <= 12; ++i) ana.push_back(received_text(kAna, "A" + std::to_string(i), base + i * 60, "mensagem " + std::to_string(i)));
    pjson photo = received_text(kGroup, "G1", base + 30, "/9j/4AAQSkZJRgABAQAAAQABAAD");
    photo["type"] = "image";
    const pjson chats = pjson::array({{{"id", {{"_serialized", kAna}}}, {"name", "Ana"}, {"t", base + 720}},
                                      {{"id", {{"_serialized", kBia}}}, {"name", "Bia"}, {"t", base + 100}},
                                      {{"id", {{"_serialized", kGroup}}}, {"name", "Grupo"}, {"t", base + 30}}});
    control.seed({{"chats", chats},
                  {"contacts", pjson::array({{{"id", {{"_serialized", kAna}}}, {"name", "Ana"}, {"isMyContact", true}},
                                             {{"id", {{"_serialized", kBia}}}, {"name", "Bia"}, {"isMyContact", true}}})},
                  {"messages", {{kAna, ana},
                                {kBia,
                                 pjson::array({received_text(kBia, "B1", base + 100, "um\ndois\r\ntrês\nquatro")})},
                                {kGroup, pjson::array({photo})}}}});

    auto env = bus.environment();
    env["TZ"] = "UTC";
    env["LUMOREL_SPEECH_LOG"] = (install.dir / "speech.log").string();
    auto app = install.start({}, env);
    const std::string id = wait_for_window(app->pid(), 60s);
    ASSERT_FALSE(id.empty()) << read_file(install.dir / "output.log") << install.boxes();
    const Window window(id);
    auto chat_list = Window::list_when("Chats", [](const pjson& l) { return rows_in(l).size() == 3; }, 30s);
    ASSERT_EQ(rows_in(chat_list).size(), 3u) << read_file(install.dir / "output.log");
    give_keyboard_to(id);

    // Every name on one line; the photo has no caption.
    for (const auto& row : rows_in(chat_list)) EXPECT_EQ(row.find_first_of("\r\n"), std::string::npos) << row;
    EXPECT_NE(rows_in(chat_list)[1].find("um dois três quatro"), std::string::npos) << chat_list.dump(1);
    EXPECT_EQ(rows_in(chat_list)[2].find("/9j/"), std::string::npos) << chat_list.dump(1);

    // Ana opened at the default size: the message rows are on the screen, and the data
    // button's name is one line.
    window.key("alt+1", 500ms);
    window.key("Return", 1500ms);
    auto messages = Window::list_when("Messages", [](const pjson& l) { return rows_in(l).size() == 12; });
    ASSERT_EQ(rows_in(messages).size(), 12u) << messages.dump(1);
    EXPECT_GE(messages.value("height", -1), 4 * 20) << messages.dump(1);
    const auto dump = lumorel::test::atspi_dump("Lumorel").value_or(pjson());
    for (const auto& button : dump.value("buttons", pjson::array()))
        EXPECT_EQ(button.value("name", "").find_first_of("\r\n"), std::string::npos) << button.dump();
    run_capture("mkdir -p " + std::string(LUMOREL_BINARY_DIR) + "/test-artifacts; import -window " + id + " " +
                std::string(LUMOREL_BINARY_DIR) + "/test-artifacts/default_window.png");

    // Typing in the composer while a chat moves to the top of the list: the list, which does
    // not have the focus, sends no focus event; the spoken notice is one line.
    {
        lumorel::test::AtspiEventLog log("Lumorel");
        ASSERT_TRUE(log.ready());
        window.type("oi");
        control.emit("received-message",
                     {{"response", received_text(kBia, "B2", std::time(nullptr), "linha 1\nlinha 2")}});
        chat_list = Window::list_when("Chats", [](const pjson& l) {
            const auto rows = rows_in(l);
            return !rows.empty() && rows[0].rfind("Bia", 0) == 0;
        });
        window.type("x");
        // Sending moves Ana, the chat under the list's cursor, back to the top.
        window.key("Return");
        chat_list = Window::list_when("Chats", [](const pjson& l) {
            const auto rows = rows_in(l);
            return !rows.empty() && rows[0].find("oix") != std::string::npos;
        });
        ASSERT_EQ(rows_in(chat_list).at(0).rfind("Ana", 0), 0u) << chat_list.dump(1);
        std::this_thread::sleep_for(800ms);
        const pjson events = log.events();
        EXPECT_EQ(focus_events(events, "Chats", rows_in(chat_list)), 0) << events.dump(1);
    }
    // The reader comes back to the list: the cursor is on the open chat, told once.
    {
        lumorel::test::AtspiEventLog log("Lumorel");
        ASSERT_TRUE(log.ready());
        const std::vector<std::string> rows = rows_in(chat_list);
        window.key("alt+1", 0ms);
        // The cell's focus and the list's active descendant, once: all that came before the
        // Down typed after them (which tells the next row) is counted.
        EXPECT_TRUE(lumorel::test::wait_for([&] { return focus_events(log.seen(), "Chats", rows) >= 2; }, 10s))
            << log.seen().dump(1);
        ASSERT_GE(rows.size(), 2u);
        window.key("Down", 0ms);
        const auto next_told = [&](const pjson& events) {
            for (std::size_t i = 0; i < events.size(); ++i)
                if (events[i].value("name", "") == rows[1] || events[i].value("child", "") == rows[1]) return i;
            return events.size();
        };
        EXPECT_TRUE(lumorel::test::wait_for([&] { const pjson e = log.seen(); return next_told(e) < e.size(); }, 10s))
            << log.seen().dump(1);
        const pjson events = log.events();
        const pjson before(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(next_told(events)));
        EXPECT_EQ(focus_events(before, "Chats", rows), 2) << events.dump(1);
        window.key("Up", 0ms);
        EXPECT_TRUE(lumorel::test::wait_for([&] {
            chat_list = list_named(lumorel::test::atspi_dump("Lumorel").value_or(pjson()), "Chats");
            return cursor_text(chat_list).rfind("Ana", 0) == 0;
        }, 10s)) << chat_list.dump(1);
    }
    EXPECT_EQ(cursor_text(chat_list).rfind("Ana", 0), 0u) << chat_list.dump(1);
    window.key("Return", 800ms);

    const std::string speech = read_file(install.dir / "speech.log");
    EXPECT_NE(speech.find("linha 1 linha 2"), std::string::npos) << speech;
    EXPECT_EQ(speech.find("linha 1\n"), std::string::npos) << speech;
    // The key typed after it stops the program's speech.
    EXPECT_NE(speech.find("linha 1 linha 2\n-\n"), std::string::npos) << speech;

    // Home on the message list loads the older page from the server, larger than what was
    // shown: the message the reader was on is announced once.
    pjson older = pjson::array();
    for (int i = 1; i <= 40; ++i) older.push_back(received_text(kAna, "O" + std::to_string(i), base - 3600 + i * 60, "antiga " + std::to_string(i)));
    older.insert(older.end(), ana.begin(), ana.end());
    control.seed({{"messages", {{kAna, older}}}});
    window.key("shift+Tab");
    {
        lumorel::test::AtspiEventLog log("Lumorel");
        ASSERT_TRUE(log.ready());
        window.key("Home", 200ms);
        messages = Window::list_when("Messages", [](const pjson& l) { return rows_in(l).size() == 53; });
        std::this_thread::sleep_for(800ms);
        const pjson events = log.events();
        ASSERT_EQ(rows_in(messages).size(), 53u) << messages.dump(1);
        EXPECT_NE(cursor_text(messages).find("mensagem 1,"), std::string::npos) << messages.dump(1);
        EXPECT_EQ(descendant_events(events, "Messages"), 1) << events.dump(1);
    }
    app->kill_group(SIGTERM);
    app->wait(10s);
}

// The title shows the unread count and the status, and its changes never reach the screen reader
// (which reads each one aloud, after the program said the same); the first synchronisation's
// statuses are said once each, in order. Enter on the navigation list's Chats row leaves the row
// to the screen reader, which reads the list the focus comes to.
TEST(ScreenReaderFlow, TitleChangesAreNotToldAndTheChatsRowIsReadOnce) {
    lumorel::test::A11yBus bus;
    Install install;
    install.pair();
    lumorel::test::PeerControl control(*install.peer);
    const std::int64_t base = std::time(nullptr) - 3600;
    control.seed({{"chats", pjson::array({{{"id", {{"_serialized", kAna}}}, {"name", "Ana"}, {"unreadCount", 2}, {"t", base + 200}},
                                          {{"id", {{"_serialized", kBia}}}, {"name", "Bia"}, {"t", base + 100}}})},
                  {"contacts", pjson::array({{{"id", {{"_serialized", kAna}}}, {"name", "Ana"}, {"isMyContact", true}},
                                             {{"id", {{"_serialized", kBia}}}, {"name", "Bia"}, {"isMyContact", true}}})},
                  {"messages", {{kAna, pjson::array({received_text(kAna, "A1", base + 150, "oi"),
                                                     received_text(kAna, "A2", base + 200, "tudo bem?")})},
                                {kBia, pjson::array({received_text(kBia, "B1", base + 100, "olá")})}}}});

    auto env = bus.environment();
    env["TZ"] = "UTC";
    env["LUMOREL_SPEECH_LOG"] = (install.dir / "speech.log").string();
    auto app = install.start({}, env);
    const std::string id = wait_for_window(app->pid(), 60s);
    ASSERT_FALSE(id.empty()) << read_file(install.dir / "output.log") << install.boxes();
    const Window window(id);
    auto chat_list = Window::list_when("Chats", [](const pjson& l) { return rows_in(l).size() == 2; }, 30s);
    ASSERT_EQ(rows_in(chat_list).size(), 2u) << read_file(install.dir / "output.log");
    give_keyboard_to(id);
    auto title = [&] { return run_capture("xdotool getwindowname " + id); };
    const auto eventually = [](const std::function<bool()>& done, std::chrono::seconds timeout) {
        return lumorel::test::comes_true(done, timeout);
    };
    auto speech = [&] { return read_file(install.dir / "speech.log"); };
    ASSERT_TRUE(eventually([&] { return speech().find("Downloading media...") != std::string::npos; }, 30s)) << speech();
    ASSERT_TRUE(eventually([&] { return title().rfind("Lumorel (1)", 0) == 0; }, 10s)) << title();

    // Ctrl+Shift+M twice on Ana's row: read, unread again. The title follows; the window's name,
    // which is what the screen reader reads, stays the program's.
    window.key("alt+1", 500ms);
    {
        lumorel::test::AtspiEventLog log("Lumorel", 60s, {"object:property-change:accessible-name"});
        ASSERT_TRUE(log.ready());
        window.key("ctrl+shift+m");
        EXPECT_TRUE(eventually([&] { return title().rfind("Lumorel (1)", 0) != 0; }, 5s)) << title();
        window.key("ctrl+shift+m");
        EXPECT_TRUE(eventually([&] { return title().rfind("Lumorel (1)", 0) == 0; }, 5s)) << title();
        // A name event of the title would come before the cursor's move to Bia and back, which the
        // program tells after it: once the move back is on the bus, all that came before is too.
        const std::size_t before = log.seen().size();
        window.key("Down", 0ms);
        window.key("Up", 0ms);
        const auto moved_back = [&] {
            const pjson seen = log.seen();
            bool on_bia = false;
            for (std::size_t i = before; i < seen.size(); ++i) {
                if (seen[i].value("type", "") != "object:active-descendant-changed") continue;
                const std::string row = seen[i].value("child", "");
                if (row.rfind("Bia", 0) == 0) on_bia = true;
                else if (on_bia && row.rfind("Ana", 0) == 0) return true;
            }
            return false;
        };
        EXPECT_TRUE(eventually(moved_back, 5s)) << log.seen().dump(1);
        const pjson events = log.events();
        for (const auto& e : events)
            EXPECT_FALSE(e.value("type", "") == "object:property-change:accessible-name" && e.value("role", "") == "frame")
                << e.dump();
    }
    EXPECT_EQ(lumorel::test::atspi_dump("Lumorel").value_or(pjson()).value("window", ""), "Lumorel");

    // The first synchronisation's statuses, each once, in order.
    std::vector<std::string> statuses;
    {
        std::istringstream lines(speech());
        for (std::string line; std::getline(lines, line);)
            for (const char* status : {"Synchronization started", "Synchronization complete", "Downloading media..."})
                if (line.size() > 2 && line.substr(2) == status) statuses.push_back(status);
    }
    EXPECT_EQ(statuses, (std::vector<std::string>{"Synchronization started", "Synchronization complete",
                                                  "Downloading media..."}))
        << speech();

    // Enter on the navigation list's Chats row: the focus comes to the list, its cursor row is told
    // on the bus, and the program says nothing of it.
    window.key("ctrl+f", 500ms);
    window.key("shift+Tab", 800ms);
    ASSERT_EQ(list_named(lumorel::test::atspi_dump("Lumorel").value_or(pjson()), "Navigation").value("cursor", -1), 0);
    const std::size_t said_before = speech().size();
    {
        lumorel::test::AtspiEventLog log("Lumorel");
        ASSERT_TRUE(log.ready());
        window.key("Return", 1200ms);
        const pjson events = log.events();
        chat_list = list_named(lumorel::test::atspi_dump("Lumorel").value_or(pjson()), "Chats");
        EXPECT_GE(focus_events(events, "Chats", rows_in(chat_list)), 1) << events.dump(1);
    }
    const std::string after = speech().substr(said_before);
    EXPECT_EQ(after.find("Ana"), std::string::npos) << after;
    app->kill_group(SIGTERM);
    app->wait(10s);
}
