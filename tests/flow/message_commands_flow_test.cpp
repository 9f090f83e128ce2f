// The commands on one message in the built window, from the keyboard, against the test peer:
// go to the quoted message (also one not shown), reply (in the group, reaching it with its whole
// quoted id, and in private), edit, delete (for the user; a participant's message in a group the
// user does not administer only for the user; for everyone refused, a send still queued, a send
// under way taken), the private chat with a group member and forward; in a group
// that keys its members by alias, an edit, a reply the server answered 500 after it went, and
// conversations the library holds no chat for.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <functional>

#include "flow_helpers.hpp"
#include "program_flow.hpp"
#include "server_messages.hpp"
#include "tray_host.hpp"

using namespace lumorel::test::program;
using lumorel::test::has;
using lumorel::test::kAna;
using lumorel::test::kAnaStored;
using lumorel::test::kBia2222;
using lumorel::test::kBia2222Stored;
using lumorel::test::list_of;
using lumorel::test::requests_to;
using lumorel::test::run_capture;
using pjson = nlohmann::json;

namespace {

const std::string kMessagesGroup = "120363000000000077@g.us";

pjson record(const std::string& chat, const std::string& id, std::int64_t t, bool from_me, const std::string& text,
             const std::string& participant = "") {
    pjson key = {{"remoteJid", chat}, {"fromMe", from_me}, {"id", id}};
    if (!participant.empty()) key["participant"] = participant;
    return {{"key", key},
            {"messageType", "conversation"},
            {"message", {{"conversation", text}}},
            {"messageTimestamp", t},
            {"pushName", from_me ? "" : "Ana"}};
}

// The chats as an earlier run kept them. The group Família: Ana's greeting, the user's own text
// (two hours old) and Ana's reply quoting the greeting; Ana's and Bia's own chats.
void keep_chats(const Install& install, std::int64_t earlier) {
    pjson reply = record(kMessagesGroup, "G3", earlier + 120, false, "", kAna);
    reply["messageType"] = "extendedTextMessage";
    reply["message"] = {{"extendedTextMessage",
                         {{"text", "respondendo"},
                          {"contextInfo",
                           {{"stanzaId", "G1"}, {"participant", kAna}, {"quotedMessage", {{"conversation", "bom dia"}}}}}}}};
    // Ana's chat: a reply to a message no page shows.
    pjson old_quote = record(kAnaStored, "A2", earlier - 600, false, "");
    old_quote["messageType"] = "extendedTextMessage";
    old_quote["message"] = {{"extendedTextMessage",
                             {{"text", "lembra disso?"},
                              {"contextInfo", {{"stanzaId", "GONE"}, {"quotedMessage", {{"conversation", "antiga"}}}}}}}};
    auto chat = [](const std::string& jid, const std::string& name, std::int64_t t, pjson records) {
        return pjson{{"remoteJid", jid}, {"name", name}, {"t", t}, {"messages", {{"messages", {{"records", records}}}}}};
    };
    const pjson chats = {
        {kMessagesGroup, chat(kMessagesGroup, "Família", earlier + 120,
                      pjson::array({record(kMessagesGroup, "G1", earlier, false, "bom dia", kAna),
                                    record(kMessagesGroup, "G2", earlier + 60, true, "minha mensagem"), reply}))},
        {kAnaStored, chat(kAnaStored, "Ana", earlier - 600,
                          pjson::array({record(kAnaStored, "A1", earlier - 660, false, "oi da Ana"), old_quote}))},
        {kBia2222Stored, chat(kBia2222Stored, "Bia", earlier - 1200,
                          pjson::array({record(kBia2222Stored, "B1", earlier - 1200, false, "oi da Bia")}))}};
    keep_store(install, chats, pjson::object());
}

}  // namespace

TEST(MessageCommandsFlow, ReplyGoToQuotedEditDeletePrivateChatAndForwardFromTheKeyboard) {
    lumorel::test::A11yBus bus;
    Install install;
    install.pair();
    lumorel::test::PeerControl control(*install.peer);
    const std::int64_t earlier = std::time(nullptr) - 7200;
    auto peer_chat = [](const std::string& id, const std::string& name, std::int64_t t) {
        return pjson{{"id", {{"_serialized", id}}}, {"name", name}, {"t", t}, {"isGroup", id.ends_with("@g.us")}};
    };
    // The greeting the replies quote, as the library holds it.
    const pjson greeting =
        lumorel::test::server_text_message(kMessagesGroup, "G1", earlier, "bom dia", false, {"Ana", 2, kAna});
    control.seed({{"chats", pjson::array({peer_chat(kMessagesGroup, "Família", earlier + 120), peer_chat(kAna, "Ana", earlier - 600),
                                          peer_chat(kBia2222, "Bia", earlier - 1200)})},
                  {"contacts", pjson::array({{{"id", {{"_serialized", kAna}}}, {"name", "Ana"}, {"isMyContact", true}},
                                             {{"id", {{"_serialized", kBia2222}}}, {"name", "Bia"}, {"isMyContact", true}}})},
                  {"messages", {{kMessagesGroup, pjson::array({greeting})}}}});
    keep_chats(install, earlier);

    auto [app, window] = start_speaking(install, bus);
    ASSERT_FALSE(window.empty()) << read_file(install.dir / "output.log") << install.boxes();
    auto activate = [&](const std::string& id) {
        give_keyboard_to(id);
    };
    auto key = [&](const std::string& keys, std::chrono::milliseconds settle = 400ms) {
        run_capture("xdotool key --window " + window + " " + keys);
        std::this_thread::sleep_for(settle);
    };
    // A key that opens a window is typed to the window focused first: sent to it while another takes
    // the keyboard, its release would go by another way, and the display would keep it held down.
    auto key_opening = [&](const std::string& keys) {
        run_capture("xdotool windowfocus --sync " + window + " key " + keys);
    };
    auto type = [&](const std::string& text) {
        run_capture("xdotool type --window " + window + " --delay 40 '" + text + "'");
        std::this_thread::sleep_for(300ms);
    };
    // A modal dialog of the program gets the keys (its window found by its title).
    auto in_dialog = [&](const std::string& title, const std::string& keys) {
        const std::string dialog = wait_for_window(app->pid(), 10s, title);
        if (dialog.empty()) return false;
        activate(dialog);
        run_capture("xdotool key --delay 150 " + keys);
        std::this_thread::sleep_for(500ms);
        return true;
    };
    auto cursor = [] { return list_of(dump(), "Messages").value("cursor", -1); };
    ASSERT_TRUE(eventually([] { return rows_of("Chats").size() == 3; }, 30s))
        << pjson(rows_of("Chats")).dump() << read_file(install.dir / "output.log");
    activate(window);

    // The group opens; Alt+2 puts the cursor on Ana's reply, Alt+Shift+Q on the message it quotes.
    key("alt+1", 500ms);
    key("Return", 800ms);
    ASSERT_TRUE(eventually([] { return rows_of("Messages").size() == 3; })) << rows_of("Chats")[0];
    key("alt+2");
    ASSERT_EQ(cursor(), 2);
    key("alt+shift+q", 600ms);
    EXPECT_TRUE(eventually([&] { return cursor() == 0; }, 3s)) << cursor();

    // Alt+R: the label above the field names Ana and the group; the text goes as a reply to G1.
    key("alt+r", 600ms);
    EXPECT_TRUE(eventually([] { return has(dump()["labels"], "Replying to Ana in Família"); }, 3s))
        << dump()["labels"].dump();
    control.clear_requests();
    type("certo");
    key("Return", 800ms);
    std::vector<pjson> replies;
    EXPECT_TRUE(eventually([&] { return !(replies = requests_to(control, "send-reply")).empty(); }))
        << control.requests().dump();
    if (!replies.empty()) {
        // To the group, named as one, quoting G1 by its whole id.
        const std::string quoted = "false_" + kMessagesGroup + "_G1_" + kAna;
        EXPECT_EQ(replies[0]["body"]["message"], "certo");
        EXPECT_EQ(replies[0]["body"]["messageId"], quoted) << replies[0].dump();
        EXPECT_EQ(replies[0]["body"]["isGroup"], true);
        EXPECT_EQ(replies[0]["status"], 201) << replies[0].dump();
        EXPECT_EQ(replies[0]["acted"], pjson({{"op", "send-reply"}, {"to", {kMessagesGroup}}, {"message", "certo"}, {"quoted", quoted}}));
    }
    EXPECT_TRUE(requests_to(control, "send-message").empty()) << "sent once, with its quote";
    EXPECT_TRUE(eventually([] {
        const pjson labels = dump()["labels"];
        return !has(labels, "Replying to Ana in Família") && labels.dump().find("Família") != std::string::npos;
    }, 3s)) << dump()["labels"].dump();
    ASSERT_TRUE(eventually([] { return rows_of("Messages").size() == 4; }));
    // The server took it: its row says sent (pending before, the acks after).
    EXPECT_TRUE(eventually([] {
        const auto rows = rows_of("Messages");
        return rows.back().find("certo") != std::string::npos && rows.back().find(", sent,") != std::string::npos;
    }, 5s)) << rows_of("Messages").back();

    // Alt+E on the own text of two hours ago: its text in the field. Deleting it leaves edit mode.
    key("alt+2");
    key("Up");
    key("Up");
    ASSERT_EQ(cursor(), 1);
    key("alt+e", 600ms);
    EXPECT_TRUE(eventually([] { return has(dump()["field_texts"], "minha mensagem"); }, 3s))
        << dump()["field_texts"].dump();
    key("alt+2");
    key("Up");
    key("Up");
    ASSERT_EQ(cursor(), 1);
    key_opening("Delete");
    // Delete for the user (chosen at first); Enter deletes.
    ASSERT_TRUE(in_dialog("Delete message", "Return")) << install.boxes();
    activate(window);
    std::vector<std::string> rows;
    EXPECT_TRUE(eventually([&] {
        rows = rows_of("Messages");
        return rows.size() == 3;
    })) << rows.size();
    for (const auto& row : rows) EXPECT_EQ(row.find("minha mensagem"), std::string::npos) << row;
    EXPECT_TRUE(eventually([] { return !has(dump()["field_texts"], "minha mensagem"); }, 3s))
        << dump()["field_texts"].dump();
    EXPECT_TRUE(requests_to(control, "delete-message").empty());

    // Ana's message, in a group the user does not administer: the library would delete it for the
    // user alone and still answer that it deleted, so only that is offered; Enter deletes it for
    // the user.
    key("alt+2");
    key("Up");
    ASSERT_EQ(cursor(), 1);
    key_opening("Delete");
    ASSERT_FALSE(wait_for_window(app->pid(), 10s, "Delete message").empty()) << install.boxes();
    std::vector<std::string> choices;
    for (const auto& b : lumorel::test::atspi_dump("Delete message").value_or(pjson::object()).value("buttons", pjson::array()))
        choices.push_back(b.value("name", ""));
    EXPECT_TRUE(std::find(choices.begin(), choices.end(), "Delete for me") != choices.end()) << pjson(choices).dump();
    EXPECT_TRUE(std::find(choices.begin(), choices.end(), "Delete for everyone") == choices.end()) << pjson(choices).dump();
    ASSERT_TRUE(in_dialog("Delete message", "Return")) << install.boxes();
    activate(window);
    EXPECT_TRUE(eventually([&] {
        rows = rows_of("Messages");
        return rows.size() == 2 && rows[1].find("certo") != std::string::npos;
    }, 3s)) << rows.size();
    EXPECT_TRUE(requests_to(control, "delete-message").empty()) << control.requests().dump();

    // Delete for everyone on the own reply, refused by the server after a while: the row goes at
    // once and the window answers the keys meanwhile; then the refusal is said.
    control.add_rule({{"method", "POST"},
                      {"op", "delete-message"},
                      {"status", 500},
                      {"body", {{"status", "error"}, {"message", "Error on delete message"}}},
                      {"delayMs", 6000}});
    key("alt+2");
    ASSERT_EQ(cursor(), 1);
    key_opening("Delete");
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(in_dialog("Delete message", "Down Tab Return")) << install.boxes();
    activate(window);
    EXPECT_TRUE(eventually([&] { return rows_of("Messages").size() == 1; }, 3s)) << rows_of("Messages").size();
    key("alt+2");
    EXPECT_EQ(cursor(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 6s) << "the window waited for the server";
    EXPECT_EQ(read_file(install.dir / "speech.log").find("did not delete"), std::string::npos);
    EXPECT_TRUE(eventually([&] {
        return read_file(install.dir / "speech.log").find("did not delete the message for everyone") != std::string::npos;
    })) << read_file(install.dir / "speech.log");
    auto deletions = requests_to(control, "delete-message");
    ASSERT_EQ(deletions.size(), 1u);
    EXPECT_TRUE(deletions[0]["body"].value("messageId", "").starts_with("true_" + kMessagesGroup + "_3EB0"))
        << deletions[0].dump();
    EXPECT_EQ(deletions[0]["body"]["isGroup"], true);

    // Alt+Shift+V on Ana's greeting (her "@c.us" participant): her stored chat opens, not an empty one.
    key("alt+2");
    key("Up");
    ASSERT_EQ(cursor(), 0);
    key("alt+shift+v", 800ms);
    EXPECT_TRUE(eventually([&] {
        rows = rows_of("Messages");
        return rows.size() == 2 && rows[0].find("oi da Ana") != std::string::npos;
    })) << (rows.empty() ? "no rows" : rows[0]);

    // Alt+Shift+Q on a reply whose quoted message is not shown: the information box.
    key("alt+2");
    key("alt+shift+q", 800ms);
    EXPECT_TRUE(eventually([&] { return install.boxes().find("not among the messages shown") != std::string::npos; }))
        << install.boxes();

    // Back in the group, Alt+Shift+R on the greeting: Ana's chat, replying to it there.
    key("ctrl+f");
    type("Fam");
    key("Down");
    key("Return", 800ms);
    ASSERT_TRUE(eventually([] { return rows_of("Messages").size() == 1; }));
    key("alt+2");
    ASSERT_EQ(cursor(), 0);
    key("alt+shift+r", 800ms);
    EXPECT_TRUE(eventually([] { return has(dump()["labels"], "Replying to Ana"); }, 3s)) << dump()["labels"].dump();
    EXPECT_EQ(rows_of("Messages").size(), 2u);
    control.clear_requests();
    type("ok");
    key("Return", 800ms);
    EXPECT_TRUE(eventually([&] { return !(replies = requests_to(control, "send-reply")).empty(); }))
        << control.requests().dump();
    if (!replies.empty()) {
        EXPECT_EQ(replies[0]["body"]["phone"][0], kAna);
        EXPECT_NE(replies[0]["body"].value("messageId", "").find("G1"), std::string::npos) << replies[0].dump();
    }
    ASSERT_TRUE(eventually([] { return rows_of("Messages").size() == 3; }));

    // Ctrl+Shift+E, part of Bia's name, Enter: the text goes to Bia.
    control.clear_requests();
    key("alt+2");
    key("Up");
    key("Up");
    ASSERT_EQ(cursor(), 0);
    key_opening("ctrl+shift+e");
    const std::string chooser = wait_for_window(app->pid(), 10s, "Forward");
    ASSERT_FALSE(chooser.empty()) << install.boxes();
    activate(chooser);
    run_capture("xdotool type --delay 60 'bi'");
    std::this_thread::sleep_for(500ms);
    run_capture("mkdir -p " + std::string(LUMOREL_BINARY_DIR) + "/test-artifacts; import -window root " +
                std::string(LUMOREL_BINARY_DIR) + "/test-artifacts/forward_dialog.png");
    run_capture("xdotool key Return");
    activate(window);
    std::vector<pjson> sends;
    EXPECT_TRUE(eventually([&] { return !(sends = requests_to(control, "send-message")).empty(); }))
        << control.requests().dump();
    if (!sends.empty()) {
        EXPECT_EQ(sends[0]["body"]["message"], "oi da Ana");
        EXPECT_EQ(sends[0]["body"]["phone"][0], kBia2222);
    }

    // Delete on a row whose send still waits in the queue: the server never gets it. Delete for
    // everyone on the row whose send is under way: once it went out, it is deleted for everyone,
    // and the user is told.
    control.clear_requests();
    // The send is held until the deletions are asked for, however slow the machine.
    control.add_rule({{"method", "POST"}, {"op", "send-message"}, {"times", 1}, {"hold", "first-send"}});
    type("um");
    key("Return", 300ms);
    type("dois");
    key("Return", 300ms);
    ASSERT_TRUE(eventually([] { return rows_of("Messages").size() == 5; }));
    key("alt+2");
    ASSERT_EQ(cursor(), 4);
    key_opening("Delete");
    ASSERT_TRUE(in_dialog("Delete message", "Tab Return")) << install.boxes();
    activate(window);
    EXPECT_TRUE(eventually([] { return rows_of("Messages").size() == 4; }));
    key("alt+2");
    ASSERT_EQ(cursor(), 3);
    key_opening("Delete");
    ASSERT_TRUE(in_dialog("Delete message", "Down Tab Return")) << install.boxes();
    activate(window);
    EXPECT_TRUE(eventually([] { return rows_of("Messages").size() == 3; }));
    EXPECT_TRUE(requests_to(control, "delete-message").empty()) << "asked before the send's outcome";
    ASSERT_EQ(control.release("first-send"), 1) << "the send was not held";
    ASSERT_TRUE(eventually([&] { return !(deletions = requests_to(control, "delete-message")).empty(); }, 20s))
        << control.requests().dump();
    sends = requests_to(control, "send-message");
    ASSERT_EQ(sends.size(), 1u) << control.requests().dump();
    EXPECT_EQ(sends[0]["body"]["message"], "um");
    EXPECT_EQ(deletions[0]["status"], 200) << deletions[0].dump();
    EXPECT_EQ(deletions[0]["acted"]["revoke"], true);
    EXPECT_TRUE(deletions[0]["acted"].value("messageId", "").starts_with("true_" + kAna + "_3EB0")) << deletions[0].dump();
    EXPECT_TRUE(eventually([&] {
        return read_file(install.dir / "speech.log").find("it was then deleted for everyone") != std::string::npos;
    })) << read_file(install.dir / "speech.log");
    EXPECT_EQ(rows_of("Messages").size(), 3u);

    app->kill_group(SIGTERM);
    app->wait(10s);
}

namespace {

const std::string kTrabalho = "120363000000000088@g.us";
const std::string kTrabalhoMe = "199900000000001@lid";  // the user's alias, which the group keys the user by
const std::string kTrabalhoCaioLid = "77700001@lid";
const std::string kTrabalhoCaioPhone = "5511933330003@c.us";
const std::string kTrabalhoEva = "5511944440004@c.us";  // a contact with no chat

}  // namespace

// In a group that names its members by alias, from the keyboard: an edit and a deletion for
// everyone name the message as the library keys it; a reply the server answers 500 after it went
// (and the user deleted for everyone meanwhile) is found among the chat's messages, not sent again,
// and deleted for everyone; conversations the library holds no chat for open without a word.
TEST(MessageCommandsFlow, EditReplyAndNewConversationsInAGroupKeyedByAliases) {
    lumorel::test::A11yBus bus;
    Install install;
    install.pair();
    lumorel::test::PeerControl control(*install.peer);
    const std::int64_t now = std::time(nullptr);
    const pjson caio_says = {{"id", "false_" + kTrabalho + "_3EB0C1_" + kTrabalhoCaioLid},
                             {"body", "bom dia"},
                             {"type", "chat"},
                             {"t", now - 3000},
                             {"from", kTrabalho},
                             {"to", "5511900000000@c.us"},
                             {"fromMe", false},
                             {"author", kTrabalhoCaioLid},
                             {"notifyName", "Caio"},
                             {"sender", {{"id", kTrabalhoCaioLid}, {"pushname", "Caio"}}}};
    // The user's own text of twenty minutes ago, keyed by the user's alias.
    const pjson mine = {{"id", "true_" + kTrabalho + "_3EB0E1_" + kTrabalhoMe},
                        {"body", "reuniao as 10"},
                        {"type", "chat"},
                        {"t", now - 1200},
                        {"to", kTrabalho},
                        {"fromMe", true},
                        {"ack", 3}};
    auto pair = [](const std::string& lid, const std::string& phone) {
        return pjson{{"lid", {{"_serialized", lid}}}, {"phoneNumber", {{"_serialized", phone}}}};
    };
    control.seed(
        {{"chats",
          pjson::array(
              {{{"id", {{"_serialized", kTrabalho}}}, {"name", "Trabalho"}, {"t", now - 1200}, {"isGroup", true}}})},
         {"contacts",
          pjson::array({{{"id", {{"_serialized", kTrabalhoEva}}}, {"name", "Eva"}, {"isMyContact", true}},
                        {{"id", {{"_serialized", kTrabalhoCaioPhone}}}, {"name", "Caio"}, {"isMyContact", true}}})},
         {"pnLid",
          {{"5511900000000@c.us", pair(kTrabalhoMe, "5511900000000@c.us")},
           {kTrabalhoCaioLid, pair(kTrabalhoCaioLid, kTrabalhoCaioPhone)},
           {kTrabalhoCaioPhone, pair(kTrabalhoCaioLid, kTrabalhoCaioPhone)}}},
         {"messages", {{kTrabalho, pjson::array({caio_says, mine})}}}});

    auto [app, window] = start_speaking(install, bus);
    ASSERT_FALSE(window.empty()) << read_file(install.dir / "output.log") << install.boxes();
    // Each key is followed by a wait for what it does.
    auto key = [&](const std::string& keys) { run_capture("xdotool key --window " + window + " " + keys); };
    auto key_opening = [&](const std::string& keys) {
        run_capture("xdotool windowfocus --sync " + window + " key " + keys);
    };
    auto type = [&](const std::string& text) {
        run_capture("xdotool type --window " + window + " --delay 40 '" + text + "'");
    };
    auto field_holds = [](const std::string& text) {
        return eventually([&] { return has(dump()["field_texts"], text); }, 3s);
    };
    auto speech = [&] { return read_file(install.dir / "speech.log"); };
    auto cursor = [] { return list_of(dump(), "Messages").value("cursor", -1); };
    auto cursor_on = [&](int row) { return eventually([&] { return cursor() == row; }, 3s); };
    // The requests whose path holds `part`, with their answers.
    auto asked = [&](const std::string& part) {
        std::vector<pjson> out;
        for (const auto& r : control.requests())
            if (r.value("path", "").find(part) != std::string::npos && r.contains("status")) out.push_back(r);
        return out;
    };
    ASSERT_TRUE(eventually([] { return rows_of("Chats").size() == 1; }, 30s))
        << pjson(rows_of("Chats")).dump() << read_file(install.dir / "output.log");
    // The program has learned the user's alias.
    ASSERT_TRUE(eventually([&] { return !asked("pn-lid/5511900000000").empty(); }, 30s)) << control.requests().dump();
    ASSERT_TRUE(give_keyboard_to(window));
    key("alt+1");
    ASSERT_TRUE(eventually([] { return list_of(dump(), "Chats").value("focused", false); }, 5s)) << dump().dump();
    key("Return");
    ASSERT_TRUE(eventually([] { return rows_of("Messages").size() == 2; })) << pjson(rows_of("Messages")).dump();

    // Alt+E on the own text, a new text, Enter: the edit names the message under the user's alias.
    key("alt+2");
    ASSERT_TRUE(cursor_on(1)) << cursor();
    key("alt+e");
    ASSERT_TRUE(field_holds("reuniao as 10")) << dump()["field_texts"].dump();
    // xdotool now and then drops a typed key on a busy display: typed again until the field holds it.
    for (int attempt = 0; attempt < 3; ++attempt) {
        key("ctrl+a");
        type("reuniao as 11");
        if (field_holds("reuniao as 11")) break;
    }
    key("Return");
    std::vector<pjson> edits;
    ASSERT_TRUE(eventually([&] { return !(edits = asked("/edit-message")).empty(); })) << control.requests().dump();
    EXPECT_EQ(edits[0]["body"]["id"], "true_" + kTrabalho + "_3EB0E1_" + kTrabalhoMe) << edits[0].dump();
    EXPECT_EQ(edits[0]["status"], 201) << edits[0].dump();
    EXPECT_TRUE(eventually([] {
        const auto rows = rows_of("Messages");
        return rows.size() == 2 && rows[1].find("reuniao as 11") != std::string::npos;
    })) << pjson(rows_of("Messages")).dump();
    EXPECT_EQ(install.boxes().find("edit"), std::string::npos) << install.boxes();

    // A reply to Caio, held by the server until the user deleted it for everyone; then the library
    // sends it and fails to read it back: 500.
    control.add_rule(
        {{"method", "POST"},
         {"op", "send-reply"},
         {"hold", "reply"},
         {"afterRoute", true},
         {"status", 500},
         {"body", {{"status", "Error"}, {"message", "Erro ao enviar a mensagem."}, {"error", pjson::object()}}}});
    key("alt+2");
    ASSERT_TRUE(cursor_on(1)) << cursor();
    key("Up");
    ASSERT_TRUE(cursor_on(0)) << cursor();
    key("alt+r");
    ASSERT_TRUE(eventually([] { return has(dump()["labels"], "Replying to Caio in Trabalho"); }, 3s))
        << dump()["labels"].dump();
    control.clear_requests();
    type("combinado");
    ASSERT_TRUE(field_holds("combinado")) << dump()["field_texts"].dump();
    key("Return");
    ASSERT_TRUE(eventually([] { return rows_of("Messages").size() == 3; }));
    ASSERT_TRUE(eventually([&] { return requests_to(control, "send-reply").size() == 1; }))
        << control.requests().dump();
    key("alt+2");
    ASSERT_TRUE(cursor_on(2)) << cursor();
    key_opening("Delete");
    const std::string dialog = wait_for_window(app->pid(), 10s, "Delete message");
    ASSERT_FALSE(dialog.empty()) << install.boxes();
    ASSERT_TRUE(give_keyboard_to(dialog));
    run_capture("xdotool key --delay 150 Down Tab Return");
    ASSERT_TRUE(give_keyboard_to(window));
    ASSERT_TRUE(eventually([] { return rows_of("Messages").size() == 2; }));
    ASSERT_EQ(control.release("reply"), 1) << "the reply was not held";
    std::vector<pjson> deletions;
    ASSERT_TRUE(eventually([&] { return !(deletions = asked("/delete-message")).empty(); }, 20s))
        << control.requests().dump();
    const pjson replies = requests_to(control, "send-reply");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["status"], 500);
    EXPECT_EQ(replies[0]["body"]["messageId"], caio_says["id"]);
    EXPECT_TRUE(requests_to(control, "send-message").empty()) << "sent again without its quote";
    const std::string reply_id = deletions[0]["body"].value("messageId", "");
    EXPECT_TRUE(reply_id.starts_with("true_" + kTrabalho + "_3EB0") && reply_id.ends_with("_" + kTrabalhoMe))
        << reply_id;
    EXPECT_EQ(deletions[0]["status"], 200) << deletions[0].dump();
    EXPECT_EQ(deletions[0]["acted"].value("revoke", false), true) << deletions[0].dump();
    EXPECT_TRUE(eventually([&] { return speech().find("it was then deleted for everyone") != std::string::npos; }))
        << speech();

    // Alt+Shift+V on Caio's message: his conversation, which the library holds no chat for, opens
    // without a word; a text goes there.
    key("alt+2");
    ASSERT_TRUE(cursor_on(1)) << cursor();
    key("Up");
    ASSERT_TRUE(cursor_on(0)) << cursor();
    key("alt+shift+v");
    ASSERT_TRUE(eventually([&] { return !asked("get-messages/" + kTrabalhoCaioLid.substr(0, 8)).empty(); }))
        << control.requests().dump();
    EXPECT_EQ(asked("get-messages/" + kTrabalhoCaioLid.substr(0, 8))[0]["status"], 401);
    type("oi Caio");
    ASSERT_TRUE(field_holds("oi Caio")) << dump()["field_texts"].dump();
    key("Return");
    ASSERT_TRUE(eventually([&] { return !requests_to(control, "send-message").empty(); })) << control.requests().dump();

    // Ctrl+N, Eva (a contact with no chat), Enter: the same. Pressed on the keyboard, not sent to the
    // window: sent to the window, the N stays held down on the display once the dialog has come.
    run_capture("xdotool key ctrl+n");
    const std::string finder = wait_for_window(app->pid(), 10s, "New conversation");
    ASSERT_FALSE(finder.empty()) << install.boxes();
    ASSERT_TRUE(give_keyboard_to(finder));
    bool found = false;
    for (int attempt = 0; attempt < 3 && !found; ++attempt) {
        run_capture("xdotool key ctrl+a");
        run_capture("xdotool type --delay 60 'Eva'");
        found = eventually(
            [&] {
                const pjson d = lumorel::test::atspi_dump("New conversation").value_or(pjson::object());
                return list_of(d, "Chats").value("rows", std::vector<std::string>{}) == std::vector<std::string>{"Eva"};
            },
            5s);
    }
    EXPECT_TRUE(found);
    run_capture("xdotool key Return");
    ASSERT_TRUE(give_keyboard_to(window));
    ASSERT_TRUE(eventually([&] { return !asked("get-messages/" + kTrabalhoEva.substr(0, 13)).empty(); }))
        << control.requests().dump();
    EXPECT_EQ(asked("get-messages/" + kTrabalhoEva.substr(0, 13))[0]["status"], 401);
    type("oi Eva");
    ASSERT_TRUE(field_holds("oi Eva")) << dump()["field_texts"].dump();
    key("Return");
    ASSERT_TRUE(eventually([&] { return requests_to(control, "send-message").size() == 2; }))
        << control.requests().dump();
    EXPECT_EQ(speech().find("Could not get this conversation's latest messages"), std::string::npos) << speech();

    app->kill_group(SIGTERM);
    app->wait(10s);
}
