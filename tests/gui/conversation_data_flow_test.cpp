// A chat's data dialog in the built window, from the keyboard, against the test peer: a person's
// name and number; a group's participants with their admin column, one without a chat opened
// from there.
#include <gtest/gtest.h>

#include <ctime>

#include "core/phone.hpp"
#include "program_flow.hpp"

using namespace lumorel::test::program;
using lumorel::test::run_capture;
using pjson = nlohmann::json;

namespace {

// Runs the built program from outside: it pairs an installation, gives the test peer and the local
// store the same two chats, and starts the window. Keys are then sent with xdotool, and the
// results are read back from the accessibility tree. Keys reach whichever window has the focus, so
// focus is set explicitly before the steps that depend on it. The state on screen is polled,
// because the program answers in its own time.
const std::string kGroup = "120363000000000077@g.us";
const std::string kAna = "5511911110001@c.us";
// The same number as kAna with the suffix used in the local store, while the peer's data uses the
// other form.
const std::string kAnaStored = "5511911110001@s.whatsapp.net";
// Caio appears only as a group participant, with no chat, contact or name, so his number has to
// stand in for his name.
const std::string kCaio = "5511933330003@c.us";

// An empty object when there is no such window lets the polling callers read defaults and try
// again.
pjson dialog_dump(const std::string& title) {
    return lumorel::test::atspi_dump(title).value_or(pjson::object());
}

}  // namespace

TEST(ConversationDataFlow, APersonsDataAndAGroupsParticipantsFromTheKeyboard) {
    lumorel::test::A11yBus bus;
    Install install;
    install.pair();
    lumorel::test::PeerControl control(*install.peer);
    const std::int64_t now = std::time(nullptr);
    auto peer_chat = [](const std::string& id, const std::string& name, std::int64_t t) {
        return pjson{{"id", {{"_serialized", id}}}, {"name", name}, {"t", t}, {"isGroup", id.ends_with("@g.us")}};
    };
    // Ana's chat is the newer by a minute, and the key steps below count on her row coming first,
    // with the group one Down below it.
    control.seed({{"chats", pjson::array({peer_chat(kAna, "Ana", now - 60), peer_chat(kGroup, "Família", now - 120)})},
                  {"contacts", pjson::array({{{"id", {{"_serialized", kAna}}}, {"name", "Ana"}, {"isMyContact", true}}})}});
    control.call("POST", "groups",
                 {{kGroup,
                   {{"id", kGroup},
                    {"subject", "Família"},
                    {"desc", "Fotos da família"},
                    {"size", 2},
                    {"participants",
                     pjson::array({{{"id", {{"_serialized", kAna}}}, {"admin", "admin"}},
                                   {{"id", {{"_serialized", kCaio}}}, {"admin", nullptr}}})}}}});
    auto chat = [](const std::string& jid, const std::string& name, std::int64_t t, pjson records) {
        return pjson{{"remoteJid", jid}, {"name", name}, {"t", t}, {"messages", {{"messages", {{"records", records}}}}}};
    };
    keep_store(install,
               {{kAnaStored, chat(kAnaStored, "Ana", now - 60, {stored_text(kAnaStored, "A1", now - 60, "oi")})},
                {kGroup, chat(kGroup, "Família", now - 120, {stored_text(kGroup, "G1", now - 120, "bom dia", kAna)})}},
               pjson::object());

    auto [app, window] = start_speaking(install, bus);
    ASSERT_FALSE(window.empty()) << read_file(install.dir / "output.log") << install.boxes();
    // xdotool returns before the program has acted on the key, hence the pause. Steps that open or
    // switch something pass a longer one.
    auto key = [&](const std::string& keys, std::chrono::milliseconds settle = 400ms) {
        run_capture("xdotool key " + keys);
        std::this_thread::sleep_for(settle);
    };
    // The semicolon lets the focus command run even if activation fails, and --sync waits for each
    // to take effect.
    auto focus_main = [&] {
        run_capture("xdotool windowactivate --sync " + window + " 2>/dev/null; xdotool windowfocus --sync " + window);
    };
    // Keys sent before both rows are listed could land on the wrong chat or on none.
    ASSERT_TRUE(eventually([] { return rows_of("Chats").size() == 2; }, 30s))
        << pjson(rows_of("Chats")).dump() << read_file(install.dir / "output.log");
    focus_main();

    // Ctrl+Shift+D on Ana's row in the chat list: her name and number, the text focused.
    key("alt+1", 500ms);
    key("ctrl+shift+d", 800ms);
    screenshot("conversation_data_person.png");
    std::string dialog = wait_for_window(app->pid(), 10s, "Ana | Chat details");
    ASSERT_FALSE(dialog.empty()) << install.boxes();
    pjson shown;
    // The whole field must match, so an additional line would fail too. The last dump is kept
    // outside the lambda for the failure message.
    EXPECT_TRUE(eventually([&] {
        shown = dialog_dump("Ana | Chat details");
        for (const auto& text : shown.value("field_texts", pjson::array()))
            if (text.get<std::string>() == "Chats: Ana\nPhone: " + lumorel::format_number(kAna)) return true;
        return false;
    })) << shown.dump();
    key("Escape", 600ms);
    // An empty window id means that none was found within the second, which here is the wanted
    // outcome.
    EXPECT_TRUE(eventually([&] { return wait_for_window(app->pid(), 1s, "Ana | Chat details").empty(); }));
    focus_main();

    // The group, opened: Ctrl+Shift+D lists its participants with the admin column.
    key("alt+1", 500ms);
    key("Down");
    key("Return", 800ms);
    key("ctrl+shift+d", 800ms);
    screenshot("conversation_data_group_open.png");
    dialog = wait_for_window(app->pid(), 10s, "Família | Group details");
    ASSERT_FALSE(dialog.empty()) << install.boxes();
    // Gives the keyboard to the group's dialog by its id, so that the Tab and arrow keys below go
    // there and not to the main window.
    run_capture("xdotool windowactivate --sync " + dialog + " 2>/dev/null; xdotool windowfocus --sync " + dialog);
    const std::string caio = lumorel::format_number(kCaio);
    // A row reads as its cells joined by blanks. Caio's number fills both the name and the number
    // cell, and no admin mark follows.
    const std::vector<std::string> expected = {"Ana " + lumorel::format_number(kAna) + " admin", caio + " " + caio};
    std::vector<std::string> rows;
    // The comparison covers order and count as well as text, and repeats until the group's data
    // has filled the list.
    EXPECT_TRUE(eventually([&] {
        shown = dialog_dump("Família | Group details");
        for (const auto& list : shown.value("lists", pjson::array()))
            if (list.value("name", "") == "Participants") rows = list.value("rows", std::vector<std::string>{});
        return rows == expected;
    })) << shown.dump();

    // Back, the overview and participants tabs, the list: Caio, who has no chat, opens one.
    key("Tab");
    // Moves from the overview tab to the participants tab, after which Tab enters the list and
    // Down reaches Caio on the second row.
    key("Right", 600ms);
    key("Tab", 600ms);
    key("Down");
    screenshot("conversation_data_group.png");
    key("Return", 1000ms);
    // Opening a participant's chat also has to close the dialog.
    EXPECT_TRUE(eventually([&] { return wait_for_window(app->pid(), 1s, "Família | Group details").empty(); }));
    std::vector<std::string> named;
    // The names are cleared on each attempt so that earlier readings do not add up. Exactly one
    // "Chat details" button, carrying Caio's number, shows that his chat has taken the group's
    // place in the main window.
    EXPECT_TRUE(eventually([&] {
        named.clear();
        for (const auto& b : dump().value("buttons", pjson::array()))
            if (b.value("name", "").starts_with("Chat details")) named.push_back(b.value("name", ""));
        return named.size() == 1 && named[0].find(caio) != std::string::npos;
    })) << pjson(named).dump();
}
