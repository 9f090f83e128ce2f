// The commands on whole chats in the built window, from the keyboard, against the test peer:
// Alt+3 without unread messages, the number copied and spoken, mute and unmute said, a block the
// server refuses said, clearing the open chat and the message after it, archiving the open chat from
// its list row, and a group's number that is none, its read mark and its archiving (reaching the group).
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>

#include "core/phone.hpp"
#include "flow_helpers.hpp"
#include "program_flow.hpp"
#include "server_messages.hpp"

using namespace lumorel::test::program;
using lumorel::test::clipboard_text;
using lumorel::test::has;
using lumorel::test::kAna;
using lumorel::test::kAnaStored;
using lumorel::test::kBia2222;
using lumorel::test::kBia2222Stored;
using lumorel::test::requests_to;
using lumorel::test::run_capture;
using pjson = nlohmann::json;

namespace {

const std::string kCommandsGroup = "120363000000000088@g.us";

}  // namespace

TEST(ChatCommandsFlow, MuteBlockClearArchiveAndCopyNumberFromTheKeyboard) {
    lumorel::test::A11yBus bus;
    Install install;
    install.pair();
    lumorel::test::PeerControl control(*install.peer);
    const std::int64_t earlier = std::time(nullptr) - 7200;
    auto peer_chat = [](const std::string& id, const std::string& name, std::int64_t t) {
        return pjson{{"id", {{"_serialized", id}}}, {"name", name}, {"t", t}, {"isGroup", id.ends_with("@g.us")}};
    };
    control.seed({{"chats", pjson::array({peer_chat(kAna, "Ana", earlier + 120),
                                          peer_chat(kCommandsGroup, "Família", earlier),
                                          peer_chat(kBia2222, "Bia", earlier - 1200)})},
                  {"contacts",
                   pjson::array({{{"id", {{"_serialized", kAna}}}, {"name", "Ana"}, {"isMyContact", true}},
                                 {{"id", {{"_serialized", kBia2222}}}, {"name", "Bia"}, {"isMyContact", true}}})}});
    auto chat = [](const std::string& jid, const std::string& name, std::int64_t t, pjson records) {
        return pjson{{"remoteJid", jid}, {"name", name}, {"t", t}, {"messages", {{"messages", {{"records", records}}}}}};
    };
    keep_store(install,
               {{kAnaStored, chat(kAnaStored, "Ana", earlier + 120,
                                  pjson::array({stored_text(kAnaStored, "A1", earlier + 60, "oi"),
                                                stored_text(kAnaStored, "A2", earlier + 120, "tudo bem?")}))},
                {kCommandsGroup, chat(kCommandsGroup, "Família", earlier, pjson::array({stored_text(kCommandsGroup, "G1", earlier, "bom dia", kAna)}))},
                {kBia2222Stored, chat(kBia2222Stored, "Bia", earlier - 1200,
                                  pjson::array({stored_text(kBia2222Stored, "B1", earlier - 1200, "oi da Bia")}))}},
               pjson::object());

    // Every question is answered Yes.
    auto env = bus.environment();
    env["TZ"] = "UTC";
    env["LANG"] = "en_US.UTF-8";
    env["LUMOREL_SPEECH_LOG"] = (install.dir / "speech.log").string();
    env["LUMOREL_TEST_BOX_ANSWER"] = "yes";
    auto app = install.start({}, env);
    const std::string window = wait_for_window(app->pid(), 60s);
    ASSERT_FALSE(window.empty()) << read_file(install.dir / "output.log") << install.boxes();
    auto speech = [&] { return read_file(install.dir / "speech.log"); };
    auto key = [&](const std::string& keys, std::chrono::milliseconds settle = 400ms) {
        run_capture("xdotool key --window " + window + " " + keys);
        std::this_thread::sleep_for(settle);
    };
    ASSERT_TRUE(eventually([] { return rows_of("Chats").size() == 3; }, 30s))
        << pjson(rows_of("Chats")).dump() << read_file(install.dir / "output.log");
    ASSERT_NE(rows_of("Chats")[0].find("Ana"), std::string::npos) << pjson(rows_of("Chats")).dump();
    give_keyboard_to(window);

    // Ana's chat, opened without unread messages: Alt+3 says there are none.
    key("alt+1", 500ms);
    key("Return", 800ms);
    ASSERT_TRUE(eventually([] { return rows_of("Messages").size() == 2; })) << pjson(rows_of("Messages")).dump();
    key("alt+3");
    EXPECT_TRUE(eventually([&] { return speech().find("No unread messages in this chat") != std::string::npos; }, 3s))
        << speech();

    // Alt+Shift+C: her number on the clipboard and spoken.
    const std::string number = lumorel::format_number(kAnaStored);
    key("alt+shift+c");
    EXPECT_TRUE(eventually([&] { return speech().find(number) != std::string::npos; }, 3s)) << number << "\n" << speech();
    EXPECT_EQ(clipboard_text(), number);

    // Alt+Shift+S mutes for eight hours, which is said; again, unmutes, which is said too.
    control.clear_requests();
    auto said_since = [&](std::size_t from, const std::string& line) {
        return eventually([&] { return speech().find(line + "\n", from) != std::string::npos; }, 3s);
    };
    auto said_at = speech().size();
    key("alt+shift+s");
    EXPECT_TRUE(said_since(said_at, "Muted for 8 hours")) << speech().substr(said_at);
    std::vector<pjson> mutes;
    ASSERT_TRUE(eventually([&] { return (mutes = requests_to(control, "send-mute")).size() == 1; }))
        << control.requests().dump();
    EXPECT_EQ(mutes[0]["body"]["time"], 8);
    EXPECT_EQ(mutes[0]["body"]["type"], "hours");
    EXPECT_FALSE(mutes[0]["body"].contains("isGroup"));
    EXPECT_EQ(mutes[0]["acted"]["mute"], true);
    said_at = speech().size();
    key("alt+shift+s");
    EXPECT_TRUE(said_since(said_at, "Unmuted")) << speech().substr(said_at);
    ASSERT_TRUE(eventually([&] { return (mutes = requests_to(control, "send-mute")).size() == 2; }))
        << control.requests().dump();
    // The library's unmute: no number `time`.
    EXPECT_FALSE(mutes[1]["body"].contains("time"));
    EXPECT_EQ(mutes[1]["status"], 200) << mutes[1].dump();
    EXPECT_EQ(mutes[1]["acted"], pjson({{"op", "send-mute"}, {"to", {kAna}}, {"mute", false}}));

    // Ctrl+Shift+B, Yes, and the server refuses: the refusal is said.
    control.add_rule({{"method", "POST"},
                      {"op", "block-contact"},
                      {"status", 500},
                      {"body", {{"status", "error"}, {"message", "Error on block contact"}}}});
    said_at = speech().size();
    key("ctrl+shift+b", 800ms);
    ASSERT_TRUE(said_since(said_at, "Ana could not be blocked. The server refused it or could not be reached."))
        << speech().substr(said_at) << install.boxes() << control.requests().dump();
    EXPECT_EQ(install.boxes().find("could not be blocked"), std::string::npos) << install.boxes();
    EXPECT_NE(install.boxes().find("[Block contact]\nBlock Ana?"), std::string::npos) << install.boxes();
    EXPECT_EQ(requests_to(control, "block-contact").size(), 1u);

    // Ctrl+Shift+L, Yes: the list is empty; the next message shows alone after a new separator,
    // which Alt+3 finds: the cursor lands on it for the screen reader to read, unspoken by the
    // program.
    key("ctrl+shift+l", 800ms);
    EXPECT_NE(install.boxes().find("[Clear messages]\nClear the messages of this chat"), std::string::npos)
        << install.boxes();
    ASSERT_TRUE(eventually([] { return rows_of("Messages").empty(); }, 5s)) << pjson(rows_of("Messages")).dump();
    control.emit("received-message", {{"response", lumorel::test::server_text_message(kAna, "A3", std::time(nullptr), "depois da limpeza", false, {"Ana", 0, ""})}});
    std::vector<std::string> rows;
    ASSERT_TRUE(eventually([&] { return (rows = rows_of("Messages")).size() == 2; }))
        << pjson(rows).dump() << read_file(install.dir / "output.log");
    EXPECT_NE(rows[1].find("depois da limpeza"), std::string::npos) << rows[1];
    EXPECT_EQ(rows[0].find("depois da limpeza"), std::string::npos) << rows[0];
    const auto said_before = speech().size();
    key("alt+3");
    EXPECT_TRUE(eventually([] { return lumorel::test::list_of(dump(), "Messages").value("cursor", -1) == 0; }, 3s))
        << dump().dump();
    // Alt+3 again, the cursor already there and nothing for the screen reader to read: the program
    // says the row. Said once since, so the first Alt+3 said nothing.
    key("alt+3");
    EXPECT_TRUE(eventually([&] { return lumorel::test::count_of(speech().substr(said_before), rows[0]) > 0; }, 5s))
        << rows[0] << "\n" << speech();
    EXPECT_EQ(lumorel::test::count_of(speech().substr(said_before), rows[0]), 1u) << rows[0] << "\n" << speech();
    run_capture("mkdir -p " + std::string(LUMOREL_BINARY_DIR) + "/test-artifacts; import -window root " +
                std::string(LUMOREL_BINARY_DIR) + "/test-artifacts/chat_cleared.png");

    // Alt+1 puts the cursor on the open chat's row; Ctrl+Q closes the chat and archives it.
    control.clear_requests();
    key("alt+1", 500ms);
    key("ctrl+q", 800ms);
    std::vector<pjson> archives;
    ASSERT_TRUE(eventually([&] { return !(archives = requests_to(control, "archive-chat")).empty(); }))
        << control.requests().dump();
    EXPECT_EQ(archives[0]["body"]["value"], true);
    EXPECT_NE(archives[0]["body"].value("phone", "").find("5511911110001"), std::string::npos) << archives[0].dump();
    std::vector<std::string> chats;
    EXPECT_TRUE(eventually([&] {
        chats = rows_of("Chats");
        return chats.size() == 2 && !chats[0].starts_with("Ana") && !chats[1].starts_with("Ana");
    })) << pjson(chats).dump();
    EXPECT_TRUE(eventually([] { return !has(dump()["labels"], "Messages"); }, 3s)) << dump()["labels"].dump();

    // The group: Alt+Shift+C copies and says nothing.
    chats = rows_of("Chats");
    ASSERT_EQ(chats.size(), 2u);
    key("alt+1", 500ms);
    key("Home");
    if (chats[0].find("Família") == std::string::npos) key("Down");
    key("Return", 800ms);
    ASSERT_TRUE(eventually([] { return rows_of("Messages").size() == 1; })) << pjson(rows_of("Messages")).dump();
    std::this_thread::sleep_for(800ms);
    const std::string before = speech();
    key("alt+shift+c", 800ms);
    EXPECT_EQ(speech(), before);
    EXPECT_EQ(clipboard_text(), number);

    // Ctrl+Shift+M twice: unread here, then read, which the group gets.
    control.clear_requests();
    key("ctrl+shift+m", 600ms);
    key("ctrl+shift+m", 600ms);
    std::vector<pjson> seen;
    ASSERT_TRUE(eventually([&] { return !(seen = requests_to(control, "send-seen")).empty(); }))
        << control.requests().dump();
    EXPECT_EQ(seen[0]["body"]["isGroup"], true);
    EXPECT_EQ(seen[0]["status"], 201) << seen[0].dump();
    EXPECT_EQ(seen[0]["acted"]["to"], pjson::array({kCommandsGroup}));

    // Ctrl+Q archives the group: named as a group, the group is archived.
    key("alt+1", 500ms);
    key("ctrl+q", 800ms);
    ASSERT_TRUE(eventually([&] { return !(archives = requests_to(control, "archive-chat")).empty(); }))
        << control.requests().dump();
    EXPECT_EQ(archives[0]["body"]["isGroup"], true);
    EXPECT_EQ(archives[0]["status"], 201) << archives[0].dump();
    EXPECT_EQ(archives[0]["acted"], pjson({{"op", "archive-chat"}, {"chat", kCommandsGroup}, {"value", true}}));

    app->kill_group(SIGTERM);
    app->wait(10s);
}
