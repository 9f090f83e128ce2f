// The archived view in the built window, from the keyboard, against the test peer: archived
// chats are listed there and not in the main list; a row opens in the conversations view and
// closes back to the main list, and Ctrl+Q there acts on it; a delete there closes the chat open
// in the conversations view; an unarchive moves the chat to the main list, also one the phone
// archived; with none left the view shows an empty list with the focus on it. A notification
// activated meanwhile opens its chat in the conversations view.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <ctime>

#include "flow_helpers.hpp"
#include "notification_bus.hpp"
#include "program_flow.hpp"
#include "server_messages.hpp"

using namespace lumorel::test::program;
using lumorel::test::ChildProcess;
using lumorel::test::has;
using lumorel::test::kAna;
using lumorel::test::kBia;
using lumorel::test::list_of;
using lumorel::test::run_capture;
using pjson = nlohmann::json;

namespace {

const std::string kBiaStored = "5511911110002@s.whatsapp.net";
const std::string kCaio = "5511911110003@c.us";
const std::string kCaioStored = "5511911110003@s.whatsapp.net";

bool contains(const std::vector<std::string>& rows, const std::string& part) {
    for (const auto& row : rows)
        if (row.find(part) != std::string::npos) return true;
    return false;
}

// Ana in the main list, Bia archived on the phone (the server's list marks her), each with a message.
void seed_ana_and_archived_bia(lumorel::test::PeerControl& control, bool bia_is_a_contact) {
    using lumorel::test::server_text_message;
    const std::int64_t base = std::time(nullptr) - 3600;
    pjson contacts = pjson::array({{{"id", {{"_serialized", kAna}}}, {"name", "Ana"}, {"isMyContact", true}}});
    if (bia_is_a_contact) contacts.push_back({{"id", {{"_serialized", kBia}}}, {"name", "Bia"}, {"isMyContact", true}});
    control.seed(
        {{"chats", pjson::array({{{"id", {{"_serialized", kAna}}}, {"name", "Ana"}, {"t", base + 60}},
                                 {{"id", {{"_serialized", kBia}}}, {"name", "Bia"}, {"t", base}, {"archive", true}}})},
         {"contacts", contacts},
         {"messages",
          {{kAna, pjson::array({server_text_message(kAna, "A1", base + 60, "bom dia", false, {"Ana", 0, ""})})},
           {kBia, pjson::array({server_text_message(kBia, "B1", base, "guardada", false, {"Bia", 0, ""})})}}}});
}

}  // namespace

TEST(ArchivedFlow, ArchivedChatsOpenCloseDeleteAndUnarchiveFromTheirOwnView) {
    lumorel::test::A11yBus bus;
    Install install;
    // Caio is archived in the settings, Bia by the server.
    install.settings["archived_chats"] = pjson::array({kCaioStored});
    install.write_settings();
    install.pair();
    lumorel::test::PeerControl control(*install.peer);
    const std::int64_t base = std::time(nullptr) - 3600;
    auto peer_chat = [](const std::string& id, const std::string& name, std::int64_t t) {
        return pjson{{"id", {{"_serialized", id}}}, {"name", name}, {"t", t}};
    };
    pjson bia = peer_chat(kBia, "Bia", base + 600);
    bia["archive"] = true;
    auto contact = [](const std::string& id, const std::string& name) {
        return pjson{{"id", {{"_serialized", id}}}, {"name", name}, {"isMyContact", true}};
    };
    using lumorel::test::server_text_message;
    control.seed(
        {{"chats", pjson::array({peer_chat(kAna, "Ana", base + 900), bia, peer_chat(kCaio, "Caio", base)})},
         {"contacts", pjson::array({contact(kAna, "Ana"), contact(kBia, "Bia"), contact(kCaio, "Caio")})},
         {"messages",
          {{kAna, pjson::array({server_text_message(kAna, "A1", base + 900, "oi da Ana", false, {"Ana", 0, ""})})},
           {kBia, pjson::array({server_text_message(kBia, "B1", base + 600, "guardada", false, {"Bia", 0, ""})})},
           {kCaio, pjson::array({server_text_message(kCaio, "C1", base, "do Caio", false, {"Caio", 0, ""})})}}}});

    auto env = bus.environment();
    env["TZ"] = "UTC";
    env["LANG"] = "en_US.UTF-8";
    env["LUMOREL_SPEECH_LOG"] = (install.dir / "speech.log").string();
    env["LUMOREL_TEST_BOX_ANSWER"] = "yes";
    auto app = install.start({}, env);
    const std::string window = wait_for_window(app->pid(), 60s);
    ASSERT_FALSE(window.empty()) << read_file(install.dir / "output.log") << install.boxes();
    auto key = [&](const std::string& keys, std::chrono::milliseconds settle = 500ms) {
        run_capture("xdotool key --window " + window + " " + keys);
        std::this_thread::sleep_for(settle);
    };
    auto screenshot = [](const std::string& name) {
        run_capture("mkdir -p " + std::string(LUMOREL_BINARY_DIR) + "/test-artifacts; import -window root " +
                    std::string(LUMOREL_BINARY_DIR) + "/test-artifacts/archived_flow_" + name + ".png");
    };
    const std::string archived = "Archived chats";

    // The main list holds Ana alone; the archived one Bia (newer) and Caio.
    ASSERT_TRUE(eventually([&] { return rows_of("Chats").size() == 1 && rows_of(archived).size() == 2; }, 30s))
        << dump().dump(1) << read_file(install.dir / "output.log");
    EXPECT_TRUE(contains(rows_of("Chats"), "Ana"));
    ASSERT_TRUE(eventually(
        [&] { return read_file(install.dir / "speech.log").find("Synchronization complete") != std::string::npos; },
        30s));
    give_keyboard_to(window);
    {
        const auto rows = rows_of(archived);
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_NE(rows[0].find("Bia"), std::string::npos) << rows[0];
        EXPECT_NE(rows[1].find("Caio"), std::string::npos) << rows[1];
    }

    // Alt+4: the archived view, its list with the focus (its cursor row is the focused cell).
    key("alt+4", 800ms);
    pjson d = dump();
    EXPECT_TRUE(has(d["labels"], archived)) << d["labels"].dump();
    EXPECT_FALSE(has(d["labels"], "Chats")) << d["labels"].dump();
    EXPECT_EQ(list_of(d, archived).value("cursor", -1), 0) << list_of(d, archived).dump();
    EXPECT_EQ(list_of(d, "Chats").value("cursor", -1), -1);
    screenshot("shown");

    // Space opens Bia in the conversations view; she stays archived.
    key("space", 1000ms);
    EXPECT_TRUE(eventually([] { return contains(rows_of("Messages"), "guardada"); }, 5s)) << dump().dump(1);
    d = dump();
    EXPECT_FALSE(has(d["labels"], archived)) << d["labels"].dump();
    EXPECT_TRUE(has(d["labels"], "Messages")) << d["labels"].dump();
    EXPECT_EQ(rows_of(archived).size(), 2u);
    EXPECT_EQ(rows_of("Chats").size(), 1u);
    screenshot("opened");

    // Ctrl+Q in her chat acts on her, not on the main list's Ana: she is unarchived (listed in the
    // main list at once) and her chat stays open; pressed again, she is archived and her chat closes.
    auto archive_bodies = [&](std::size_t n) {
        pjson bodies = pjson::array();
        EXPECT_TRUE(eventually([&] {
            bodies = pjson::array();
            for (const auto& r : control.requests())
                if (r.value("path", "").ends_with("/archive-chat")) bodies.push_back(r["body"]);
            return bodies.size() >= n;
        }, 5s)) << control.requests().dump();
        return bodies;
    };
    control.clear_requests();
    key("ctrl+q", 800ms);
    EXPECT_EQ(archive_bodies(1), pjson::array({{{"phone", kBiaStored}, {"value", false}}}));
    EXPECT_TRUE(eventually([&] { return rows_of("Chats").size() == 2 && rows_of(archived).size() == 1; }, 5s))
        << dump().dump(1);
    EXPECT_TRUE(has(dump()["labels"], "Messages")) << "her chat stays open";
    key("ctrl+q", 800ms);
    EXPECT_EQ(archive_bodies(2), pjson::array({{{"phone", kBiaStored}, {"value", false}},
                                               {{"phone", kBiaStored}, {"value", true}}}));
    EXPECT_TRUE(eventually([&] { return rows_of("Chats").size() == 1 && rows_of(archived).size() == 2; }, 5s))
        << dump().dump(1);
    EXPECT_TRUE(eventually([] { return !has(dump()["labels"], "Messages"); }, 3s)) << "archived, her chat closes";

    // Opened again from the archived view.
    key("alt+4", 800ms);
    ASSERT_EQ(list_of(dump(), archived).value("cursor", -1), 0) << list_of(dump(), archived).dump();
    key("space", 1000ms);
    EXPECT_TRUE(eventually([] { return contains(rows_of("Messages"), "guardada"); }, 5s)) << dump().dump(1);

    // Escape closes it: the cursor on the main list's first row (Bia is not listed there).
    key("Escape", 800ms);
    EXPECT_TRUE(eventually([] { return !has(dump()["labels"], "Messages"); }, 3s)) << dump()["labels"].dump();
    EXPECT_EQ(list_of(dump(), "Chats").value("cursor", -1), 0);

    // The navigation list's archived row (Shift+Tab from the search field, Down, Space) shows the view
    // as Alt+4 does.
    key("ctrl+f", 500ms);
    key("shift+Tab", 500ms);
    ASSERT_EQ(list_of(dump(), "Navigation").value("cursor", -1), 0) << list_of(dump(), "Navigation").dump();
    key("Down", 300ms);
    key("space", 800ms);
    d = dump();
    EXPECT_TRUE(has(d["labels"], archived)) << d["labels"].dump();
    EXPECT_EQ(list_of(d, archived).value("cursor", -1), 0) << list_of(d, archived).dump();

    // Opened again with Enter, then back in the archived view: the menu's second entry deletes
    // her after the question, and closes her chat in the conversations view.
    key("Return", 1000ms);
    ASSERT_TRUE(eventually([] { return has(dump()["labels"], "Messages"); }, 5s));
    key("alt+4", 800ms);
    ASSERT_EQ(list_of(dump(), archived).value("cursor", -1), 0);
    key("Menu", 800ms);
    key("Down", 200ms);
    key("Return", 1000ms);
    EXPECT_TRUE(eventually([&] { return rows_of(archived).size() == 1; }, 5s)) << pjson(rows_of(archived)).dump();
    EXPECT_NE(install.boxes().find("[Delete chat]\nDelete this chat from this computer?"), std::string::npos)
        << install.boxes();
    d = dump();
    EXPECT_TRUE(has(d["labels"], archived)) << d["labels"].dump();
    EXPECT_EQ(list_of(d, archived).value("cursor", -1), 0) << list_of(d, archived).dump();
    key("alt+1", 800ms);
    d = dump();
    EXPECT_FALSE(has(d["labels"], "Messages")) << "the deleted chat stayed open: " << d["labels"].dump();
    EXPECT_EQ(rows_of("Chats").size(), 1u);

    // Caio's menu, the first entry: unarchived without a question, he moves to the main list.
    control.clear_requests();
    key("alt+4", 800ms);
    key("Menu", 800ms);
    key("Return", 1000ms);
    EXPECT_TRUE(eventually([&] { return rows_of(archived).empty() && rows_of("Chats").size() == 2; }, 5s))
        << dump().dump(1);
    EXPECT_TRUE(contains(rows_of("Chats"), "Caio"));
    bool sent = false;
    for (const auto& r : control.requests())
        if (r.value("path", "").ends_with("/archive-chat"))
            sent = r["body"] == pjson{{"phone", kCaioStored}, {"value", false}};
    EXPECT_TRUE(sent) << control.requests().dump();
    const std::string boxes = install.boxes();
    EXPECT_EQ(std::count(boxes.begin(), boxes.end(), '['), 1) << boxes;

    // No archived chat left: Alt+4 shows the empty list with the focus on it.
    key("alt+1", 800ms);
    {
        lumorel::test::AtspiEventLog log("Lumorel");
        ASSERT_TRUE(log.ready());
        key("alt+4", 1000ms);
        const pjson events = log.events();
        bool focused = false;
        for (const auto& e : events)
            focused =
                focused || (e.value("type", "") == "object:state-changed:focused" && e.value("name", "") == archived);
        EXPECT_TRUE(focused) << events.dump(1);
    }
    d = dump();
    EXPECT_TRUE(has(d["labels"], archived)) << d["labels"].dump();
    EXPECT_TRUE(list_of(d, archived).value("rows", pjson::array()).empty());
    screenshot("empty");

    app->kill_group(SIGTERM);
    app->wait(10s);
}

// A notification activated while the archived view is shown: the conversations view comes back
// with the chat open in it.
TEST(ArchivedFlow, ANotificationOpensItsChatInTheConversationsViewFromTheArchivedView) {
    lumorel::test::A11yBus bus;
    lumorel::test::NotificationBus notifications("actions,body");
    Install install;
    install.pair();
    lumorel::test::PeerControl control(*install.peer);
    seed_ana_and_archived_bia(control, false);
    auto env = bus.environment();
    env["DBUS_SESSION_BUS_ADDRESS"] = notifications.address();
    env["LANG"] = "en_US.UTF-8";
    auto app = install.start({}, env);
    const std::string window = wait_for_window(app->pid(), 60s);
    ASSERT_FALSE(window.empty()) << read_file(install.dir / "output.log") << install.boxes();
    ASSERT_TRUE(eventually([] { return rows_of("Chats").size() == 1 && rows_of("Archived chats").size() == 1; }, 30s))
        << dump().dump(1);
    ASSERT_TRUE(eventually([&] { return control.emit("noop", pjson::object()) > 0; }, 30s));
    give_keyboard_to(window);
    run_capture("xdotool key --window " + window + " alt+4");
    ASSERT_TRUE(eventually([] { return has(dump()["labels"], "Archived chats"); }, 5s)) << dump()["labels"].dump();

    // Another program in front; Ana writes, and the user activates her notification.
    ChildProcess other({"xmessage", "-title", "Outra janela", "outra"});
    const std::string id = run_capture("xdotool search --sync --name '^Outra janela$' | head -1");
    run_capture("xdotool windowfocus --sync " + id.substr(0, id.find('\n')));
    std::this_thread::sleep_for(500ms);
    control.emit("received-message",
                 {{"response", lumorel::test::server_text_message(kAna, "A2", std::time(nullptr), "chegou", false, {"Ana", 0, ""})}});
    const pjson seen = notifications.wait_for(1, 15s);
    ASSERT_EQ(seen.size(), 1u) << read_file(install.dir / "output.log");
    notifications.activate(seen[0]["id"].get<std::uint32_t>());
    EXPECT_TRUE(eventually([] { return contains(rows_of("Messages"), "chegou"); }, 20s)) << dump().dump(1);
    const pjson d = dump();
    EXPECT_TRUE(has(d["labels"], "Messages")) << "the chat opened in a hidden view: " << d["labels"].dump();
    EXPECT_FALSE(has(d["labels"], "Archived chats")) << d["labels"].dump();

    app->kill_group(SIGTERM);
    app->wait(10s);
}

// A chat archived on the phone (the server's list marks it): unarchived from the archived view's
// menu, it moves to the main list, as the server is told.
TEST(ArchivedFlow, AChatArchivedOnThePhoneIsUnarchivedFromTheKeyboard) {
    lumorel::test::A11yBus bus;
    Install install;
    install.pair();
    lumorel::test::PeerControl control(*install.peer);
    seed_ana_and_archived_bia(control, true);
    auto env = bus.environment();
    env["LANG"] = "en_US.UTF-8";
    auto app = install.start({}, env);
    const std::string window = wait_for_window(app->pid(), 60s);
    ASSERT_FALSE(window.empty()) << read_file(install.dir / "output.log") << install.boxes();
    const std::string archived = "Archived chats";
    ASSERT_TRUE(eventually([&] { return rows_of("Chats").size() == 1 && rows_of(archived).size() == 1; }, 30s))
        << dump().dump(1);
    give_keyboard_to(window);
    auto key = [&](const std::string& keys, std::chrono::milliseconds settle = 500ms) {
        run_capture("xdotool key --window " + window + " " + keys);
        std::this_thread::sleep_for(settle);
    };
    control.clear_requests();
    key("alt+4", 800ms);
    ASSERT_EQ(list_of(dump(), archived).value("cursor", -1), 0) << list_of(dump(), archived).dump();
    key("Menu", 800ms);
    key("Return", 1000ms);
    EXPECT_TRUE(eventually([&] { return rows_of(archived).empty() && rows_of("Chats").size() == 2; }, 5s))
        << dump().dump(1);
    EXPECT_TRUE(contains(rows_of("Chats"), "Bia"));
    pjson asked;
    EXPECT_TRUE(eventually([&] {
        for (const auto& r : control.requests())
            if (r.value("path", "").ends_with("/archive-chat") && r.contains("status")) asked = r;
        return asked.is_object();
    })) << control.requests().dump();
    EXPECT_EQ(asked["body"], (pjson{{"phone", kBiaStored}, {"value", false}})) << asked.dump();
    EXPECT_EQ(asked["status"], 201) << asked.dump();

    app->kill_group(SIGTERM);
    app->wait(10s);
}

// Ctrl+Q says what it did, in the list and in the open chat; the cursor stays beside the chat that
// left the list (the row that took its place, else the one before it), on a row the screen reader
// is told of.
TEST(ArchivedFlow, CtrlQSaysArchivedOrUnarchivedAndLeavesTheCursorBesideTheChat) {
    lumorel::test::A11yBus bus;
    Install install;
    install.pair();
    lumorel::test::PeerControl control(*install.peer);
    const std::int64_t base = std::time(nullptr) - 3600;
    const std::vector<std::pair<std::string, std::string>> people = {
        {kAna, "Ana"}, {kBia, "Bia"}, {kCaio, "Caio"}, {"5511911110004@c.us", "Duda"}, {"5511911110005@c.us", "Eva"}};
    pjson chats = pjson::array(), contacts = pjson::array(), messages = pjson::object();
    for (std::size_t i = 0; i < people.size(); ++i) {
        const auto& [id, name] = people[i];
        const std::int64_t t = base - static_cast<std::int64_t>(i) * 60;  // listed in this order
        chats.push_back({{"id", {{"_serialized", id}}}, {"name", name}, {"t", t}});
        contacts.push_back({{"id", {{"_serialized", id}}}, {"name", name}, {"isMyContact", true}});
        messages[id] = pjson::array({lumorel::test::server_text_message(id, "M" + std::to_string(i), t, "oi de " + name,
                                                                        false, {name, 0, ""})});
    }
    control.seed({{"chats", chats}, {"contacts", contacts}, {"messages", messages}});
    auto [app, window] = start_speaking(install, bus);
    ASSERT_FALSE(window.empty()) << read_file(install.dir / "output.log") << install.boxes();
    ASSERT_TRUE(eventually([] { return rows_of("Chats").size() == 5; }, 30s)) << read_file(install.dir / "output.log");
    ASSERT_TRUE(eventually(
        [&] { return read_file(install.dir / "speech.log").find("Synchronization complete") != std::string::npos; },
        30s));
    give_keyboard_to(window);
    // Keys reach the window in order: each step waits for its outcome, not for time.
    auto key = [&](const std::string& keys) { run_capture("xdotool key --window " + window + " " + keys); };
    // How often `line` was said, as a whole line.
    auto said = [&](const std::string& line) {
        return lumorel::test::count_of(read_file(install.dir / "speech.log"), "  " + line + "\n");
    };
    auto cursor_row = [](const std::string& list) {
        const pjson l = list_of(dump(), list);
        const auto rows = l.value("rows", std::vector<std::string>{});
        const int at = l.value("cursor", -1);
        return at >= 0 && static_cast<std::size_t>(at) < rows.size() ? rows[static_cast<std::size_t>(at)] : "";
    };
    // Ctrl+Q with the events the screen reader gets until the `archived`th "Archived" is said;
    // whether one of them tells the row starting with `name`, and the cursor rests on it in `list`.
    auto ctrl_q_lands_on = [&](const std::string& name, const std::string& list, std::size_t archived) {
        lumorel::test::AtspiEventLog log("Lumorel");
        EXPECT_TRUE(log.ready());
        key("ctrl+q");
        const bool rests = eventually([&] { return cursor_row(list).starts_with(name); }, 5s);
        EXPECT_TRUE(eventually([&] { return said("Archived") == archived; }, 5s)) << read_file(install.dir / "speech.log");
        const pjson events = log.events();
        bool told = false;
        for (const auto& e : events)
            told = told || e.value("name", "").starts_with(name) || e.value("child", "").starts_with(name);
        EXPECT_TRUE(told) << name << " not told: " << events.dump(1);
        EXPECT_TRUE(rests) << cursor_row(list) << "\n" << list_of(dump(), list).dump(1);
    };

    // Bia's row (the second): archived, said so; Caio takes her place under the cursor.
    key("alt+1");
    key("Down");
    ASSERT_TRUE(eventually([&] { return cursor_row("Chats").starts_with("Bia"); }, 5s)) << cursor_row("Chats");
    ctrl_q_lands_on("Caio", "Chats", 1);
    EXPECT_EQ(rows_of("Chats").size(), 4u);

    // The last row, Eva: the cursor goes to the one before her, Duda.
    key("End");
    ASSERT_TRUE(eventually([&] { return cursor_row("Chats").starts_with("Eva"); }, 5s)) << cursor_row("Chats");
    ctrl_q_lands_on("Duda", "Chats", 2);

    // Caio's chat open: Ctrl+Q there archives him and closes it; the list has the focus, on Duda
    // who took his place.
    key("Up");
    ASSERT_TRUE(eventually([&] { return cursor_row("Chats").starts_with("Caio"); }, 5s)) << cursor_row("Chats");
    key("Return");
    ASSERT_TRUE(eventually([] { return contains(rows_of("Messages"), "oi de Caio"); }, 5s)) << dump().dump(1);
    ctrl_q_lands_on("Duda", "Chats", 3);
    EXPECT_TRUE(eventually([] { return !has(dump()["labels"], "Messages"); }, 3s)) << dump()["labels"].dump();
    EXPECT_EQ(rows_of("Chats").size(), 2u);

    // An archived chat opened from the archived view: Ctrl+Q unarchives it, said so; it stays open.
    key("alt+4");
    key("space");
    ASSERT_TRUE(eventually([] { return has(dump()["labels"], "Messages"); }, 5s)) << dump()["labels"].dump();
    key("ctrl+q");
    EXPECT_TRUE(eventually([&] { return said("Unarchived") == 1; }, 5s)) << read_file(install.dir / "speech.log");
    EXPECT_TRUE(has(dump()["labels"], "Messages"));
    EXPECT_TRUE(eventually([] { return rows_of("Chats").size() == 3; }, 5s)) << pjson(rows_of("Chats")).dump();

    // The archived view (Caio, Eva): its menu's first entry unarchives Caio, said so, and the row
    // that takes his place under the cursor, Eva's, is told.
    key("alt+4");
    ASSERT_TRUE(eventually([&] { return cursor_row("Archived chats").starts_with("Caio"); }, 5s))
        << list_of(dump(), "Archived chats").dump();
    {
        lumorel::test::AtspiEventLog log("Lumorel");
        EXPECT_TRUE(log.ready());
        key("Menu");
        key("Return");
        EXPECT_TRUE(eventually([&] { return said("Unarchived") == 2; }, 5s)) << read_file(install.dir / "speech.log");
        EXPECT_TRUE(eventually([&] { return cursor_row("Archived chats").starts_with("Eva"); }, 5s))
            << list_of(dump(), "Archived chats").dump();
        bool told = false;
        EXPECT_TRUE(eventually([&] {
            for (const auto& e : log.events())
                told = told || e.value("name", "").starts_with("Eva") || e.value("child", "").starts_with("Eva");
            return told;
        }, 5s)) << log.events().dump(1);
    }
    EXPECT_EQ(rows_of("Chats").size(), 4u);

    app->kill_group(SIGTERM);
    app->wait(10s);
}
