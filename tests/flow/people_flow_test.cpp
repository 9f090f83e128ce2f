// Starting conversations and making a group in the built window, from the keyboard, against the
// test peer: Ctrl+N finds a chat by part of its name and opens it, a typed number is offered as
// one row, the new contact dialog refuses six digits, and a new group of checked people (one an
// alias chat mapped to a phone, one an alias of unknown phone) and a typed number is made with
// the right numbers, the one left out is said, and the group opens under its name, which its row
// in the chat list shows once the first message is sent.
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <fstream>

#include "flow_helpers.hpp"
#include "program_flow.hpp"
#include "server_messages.hpp"
#include "tray_host.hpp"

using namespace lumorel::test::program;
using lumorel::test::kAnaStored;
using lumorel::test::kBia2222Stored;
using lumorel::test::list_of;
using lumorel::test::requests_to;
using lumorel::test::run_capture;
using pjson = nlohmann::json;

namespace {

const std::string kCaioLid = "77700001@lid";  // mapped to Caio's phone
const std::string kCaio3333Stored = "5511933330003@s.whatsapp.net";
const std::string kDoraLid = "88800002@lid";  // its phone is not known

pjson text(const std::string& chat, const std::string& id, std::int64_t t, const std::string& body) {
    return {{"key", {{"remoteJid", chat}, {"fromMe", false}, {"id", id}}},
            {"messageType", "conversation"},
            {"message", {{"conversation", body}}},
            {"messageTimestamp", t}};
}

// The store as an earlier run kept it: the chats of Ana, Bia, Caio (under his alias, mapped to his
// phone) and Dora (under an alias nothing maps), their contacts.
void keep_people(const Install& install, std::int64_t earlier) {
    auto chat = [](const std::string& jid, const std::string& name, std::int64_t t, const std::string& id,
                   const std::string& body) {
        return pjson{{"remoteJid", jid}, {"name", name}, {"t", t},
                     {"messages", {{"messages", {{"records", pjson::array({text(jid, id, t, body)})}}}}}};
    };
    const pjson chats = {{kAnaStored, chat(kAnaStored, "Ana", earlier, "A1", "oi da Ana")},
                         {kBia2222Stored, chat(kBia2222Stored, "Bia", earlier - 60, "B1", "oi da Bia")},
                         {kCaioLid, chat(kCaioLid, "Caio", earlier - 120, "C1", "oi do Caio")},
                         {kDoraLid, chat(kDoraLid, "Dora", earlier - 180, "D1", "oi da Dora")}};
    const pjson contacts = {{kAnaStored, {{"name", "Ana"}}},
                            {kBia2222Stored, {{"name", "Bia"}}},
                            {kCaioLid, {{"name", "Caio"}}},
                            {kDoraLid, {{"name", "Dora"}}}};
    const fs::path data = install.dir / "data";
    const std::string key = lumorel::generate_key();
    std::ofstream(data / "secret.key") << key;
    std::ofstream(data / "messages.dat") << lumorel::encrypt(
        pjson{{"chats", chats},
              {"contacts", contacts},
              {"lid_to_phone", {{kCaioLid, kCaio3333Stored}}},
              {"unresolvable_lids", {kDoraLid}}}
            .dump(),
        key);
}

}  // namespace

TEST(PeopleFlow, NewConversationNewContactAndNewGroupFromTheKeyboard) {
    lumorel::test::A11yBus bus;
    Install install;
    install.pair();
    lumorel::test::PeerControl control(*install.peer);
    const std::int64_t earlier = std::time(nullptr) - 3600;
    auto peer_chat = [](const std::string& id, const std::string& name, std::int64_t t) {
        return pjson{{"id", {{"_serialized", id}}}, {"name", name}, {"t", t}, {"isGroup", false}};
    };
    auto contact = [](const std::string& id, const std::string& name) {
        return pjson{{"id", {{"_serialized", id}}}, {"name", name}, {"isMyContact", true}};
    };
    control.seed({{"chats", pjson::array({peer_chat("5511911110001@c.us", "Ana", earlier),
                                          peer_chat("5511922220002@c.us", "Bia", earlier - 60)})},
                  {"contacts", pjson::array({contact("5511911110001@c.us", "Ana"), contact("5511922220002@c.us", "Bia"),
                                             contact(kCaioLid, "Caio"), contact(kDoraLid, "Dora")})}});
    keep_people(install, earlier);

    auto [app, window] = start_speaking(install, bus);
    ASSERT_FALSE(window.empty()) << read_file(install.dir / "output.log") << install.boxes();
    auto activate = [&](const std::string& id) {
        give_keyboard_to(id);
    };
    auto key = [&](const std::string& keys, std::chrono::milliseconds settle = 400ms) {
        run_capture("xdotool key --delay 120 " + keys);
        std::this_thread::sleep_for(settle);
    };
    auto type = [&](const std::string& text) {
        run_capture("xdotool type --delay 60 '" + text + "'");
        std::this_thread::sleep_for(400ms);
    };
    // The program's dialog whose title begins with `title`, made active; its X id (empty: none came).
    auto dialog = [&](const std::string& title) {
        const std::string id = wait_for_window(app->pid(), 10s, title);
        if (!id.empty()) activate(id);
        std::this_thread::sleep_for(300ms);
        return id;
    };
    auto dialog_rows = [](const std::string& title) {
        const pjson d = lumorel::test::atspi_dump(title).value_or(pjson::object());
        return list_of(d, "Chats").value("rows", std::vector<std::string>{});
    };
    const auto said = [&] { return read_file(install.dir / "speech.log"); };
    ASSERT_TRUE(eventually([] { return rows_of("Chats").size() == 4; }, 30s))
        << pjson(rows_of("Chats")).dump() << read_file(install.dir / "output.log");
    // The user starts once the chats are brought up to date, from the chat list.
    ASSERT_TRUE(eventually([&] { return said().find("Synchronization complete") != std::string::npos; }, 30s))
        << said();
    ASSERT_TRUE(give_keyboard_to(window));
    key("alt+1", 0ms);
    ASSERT_TRUE(eventually([] { return list_of(dump(), "Chats").value("focused", false); }, 10s))
        << dump().dump() << said();

    // Ctrl+N, part of a name, Enter: that chat opens.
    key("ctrl+n", 0ms);
    const std::string finder = dialog("New conversation");
    if (finder.empty()) screenshot("people_no_finder.png");
    ASSERT_FALSE(finder.empty()) << install.boxes() << dump().dump() << said()
                                 << run_capture("xdotool getwindowfocus getwindowname");
    type("Bi");
    EXPECT_TRUE(eventually([&] { return dialog_rows("New conversation") == std::vector<std::string>{"Bia"}; }, 5s))
        << pjson(dialog_rows("New conversation")).dump();
    key("Return", 800ms);
    activate(window);
    EXPECT_TRUE(eventually([] {
        const auto rows = rows_of("Messages");
        return rows.size() == 1 && rows[0].find("oi da Bia") != std::string::npos;
    })) << pjson(rows_of("Messages")).dump();
    key("Escape", 600ms);

    // A 13-digit number written with "+", spaces, parentheses and a hyphen: one row, that number.
    key("ctrl+n", 600ms);
    ASSERT_FALSE(dialog("New conversation").empty());
    type("+55 (11) 98888-7777");
    EXPECT_TRUE(eventually(
        [&] { return dialog_rows("New conversation") == std::vector<std::string>{"+55 11 98888-7777"}; }, 5s))
        << pjson(dialog_rows("New conversation")).dump();

    // The new contact button (after the list and the new group button) refuses six digits.
    key("Tab Tab Tab space", 800ms);
    ASSERT_FALSE(dialog("New contact").empty()) << install.boxes();
    type("Eva");
    key("Tab Tab");
    type("12-34-56");
    key("Return", 800ms);
    EXPECT_TRUE(eventually([&] {
        return install.boxes().find("Type a phone number with at least 7 digits.") != std::string::npos;
    }, 5s)) << install.boxes();
    key("Escape", 500ms);
    ASSERT_FALSE(dialog("New conversation").empty());
    key("Escape", 500ms);
    activate(window);

    // A new group: Caio (an alias mapped to his phone) and Dora (an alias of unknown phone) checked
    // through the search, one typed number.
    control.clear_requests();
    key("ctrl+n", 600ms);
    ASSERT_FALSE(dialog("New conversation").empty());
    key("Tab Tab space", 800ms);
    ASSERT_FALSE(dialog("New group").empty()) << install.boxes();
    type("Amigos");
    key("Tab");
    type("Caio");
    key("Tab Down space");
    const pjson shown = lumorel::test::atspi_dump("New group").value_or(pjson::object());
    EXPECT_EQ(list_of(shown, "Participants").value("rows", pjson::array()), (pjson{"Caio"})) << shown.dump();
    EXPECT_TRUE(shown.value("text_fields", pjson::array()).dump().find("Group name") != std::string::npos)
        << shown.dump();
    key("shift+Tab ctrl+a");
    type("Dora");
    key("Tab Down space");
    key("Tab");
    type("+55 11 97777-0001");
    key("Return", 1500ms);
    std::vector<pjson> created;
    EXPECT_TRUE(eventually([&] { return !(created = requests_to(control, "create-group")).empty(); }))
        << control.requests().dump() << install.boxes();
    if (!created.empty()) {
        EXPECT_EQ(created[0]["body"]["name"], (pjson{"Amigos"})) << "one group, whatever its name holds";
        EXPECT_EQ(created[0]["body"]["participants"], (pjson{"5511933330003@c.us", "5511977770001@c.us"}))
            << "Caio as his phone, Dora left out, the typed number";
    }
    EXPECT_TRUE(eventually([&] {
        return read_file(install.dir / "speech.log").find("Left out, their phone number is not known: Dora") !=
               std::string::npos;
    }, 5s)) << read_file(install.dir / "speech.log");
    // Both dialogs are gone, and the focus is in the new group's message field, untouched.
    EXPECT_TRUE(eventually([&] { return wait_for_window(app->pid(), 1s, "New conversation").empty(); }, 5s))
        << "the New conversation dialog stays in front of the group";
    EXPECT_TRUE(eventually([] {
        const pjson d = dump();
        if (!lumorel::test::has(d.value("labels", pjson::array()), "Type a message to the group Amigos")) return false;
        // The focused field is the composer, not the chat search.
        for (const auto& f : d.value("text_fields", pjson::array()))
            if (f.value("focused", false) && f.value("description", "") != "Ctrl+F") return true;
        return false;
    }, 5s)) << dump().dump();
    // The group opens under the number the server gave, titled and listed by its name.
    activate(window);
    EXPECT_TRUE(eventually([] {
        for (const auto& b : dump().value("buttons", pjson::array()))
            if (b.value("name", "").starts_with("Group details") && b.value("name", "").find("Amigos") != std::string::npos)
                return true;
        return false;
    }, 5s)) << dump()["buttons"].dump();
    // A first message from Caio, under his own push name, brings the group's row, by its name.
    std::string group;
    for (const auto& r : control.requests())
        if (const std::string path = r.value("path", ""); path.find("/group-info/") != std::string::npos)
            group = path.substr(path.rfind('/') + 1);
    EXPECT_TRUE(group.ends_with("@g.us")) << control.requests().dump();
    control.emit("received-message",
                 {{"response", lumorel::test::server_text_message(group, "G1", std::time(nullptr), "oi!", false,
                                                                  {"Caio", 2, "5511933330003@c.us"})}});
    EXPECT_TRUE(eventually([] {
        for (const auto& row : rows_of("Chats"))
            if (row.starts_with("Amigos")) return true;
        return false;
    }, 10s)) << pjson(rows_of("Chats")).dump();

    app->kill_group(SIGTERM);
    app->wait(10s);
}
