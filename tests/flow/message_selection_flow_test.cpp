// A message's controls in the built window, from the keyboard, against the test peer: its
// context menu, its data window, its text copied, its links followed and a reply option sent.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <functional>

#include "a11y_bus.hpp"
#include "core/crypto.hpp"
#include "flow_helpers.hpp"
#include "program_flow.hpp"
#include "program_install.hpp"
#include "server_messages.hpp"
#include "stand_in_opener.hpp"
#include "tray_host.hpp"

using namespace lumorel::test::program;
using lumorel::test::clipboard_text;
using lumorel::test::kAna;
using lumorel::test::kAnaStored;
using lumorel::test::run_capture;
using pjson = nlohmann::json;

namespace {

const std::string kLinkText = "veja (www.exemplo.org/a). e https://b.net/x";

// Ana's chat as an earlier run kept it: a text with two links, then a question with two answers.
void keep_ana(const Install& install, std::int64_t earlier) {
    const fs::path data = install.dir / "data";
    const std::string key = lumorel::generate_key();
    std::ofstream(data / "secret.key") << key;
    auto record = [&](const std::string& id, std::int64_t t, const std::string& type, const pjson& part) {
        return pjson{{"key", {{"remoteJid", kAnaStored}, {"fromMe", false}, {"id", id}}},
                     {"messageType", type},
                     {"message", {{type, part}}},
                     {"messageTimestamp", t},
                     {"pushName", "Ana"}};
    };
    pjson text = record("A1", earlier, "conversation", kLinkText);
    const pjson question =
        record("A2", earlier + 60, "buttonsMessage",
               {{"contentText", "Confirma?"},
                {"buttons", pjson::array({{{"buttonText", {{"displayText", "Sim"}}}},
                                          {{"buttonText", {{"displayText", "Não"}}}}})}});
    const pjson ana = {{"remoteJid", kAnaStored}, {"name", "Ana"}, {"t", earlier + 60},
                       {"messages", {{"messages", {{"records", pjson::array({text, question})}}}}}};
    std::ofstream(data / "messages.dat")
        << lumorel::encrypt(pjson{{"chats", {{kAnaStored, ana}}}, {"contacts", pjson::object()}}.dump(), key);
}

}  // namespace

TEST(MessageSelectionFlow, MenuDataCopyLinksAndAnOptionFromTheKeyboard) {
    lumorel::test::A11yBus bus;
    Install install;
    install.pair();
    lumorel::test::PeerControl control(*install.peer);
    const std::int64_t earlier = std::time(nullptr) - 3600;
    control.seed({{"chats", pjson::array({{{"id", {{"_serialized", kAna}}}, {"name", "Ana"}, {"t", earlier + 60}}})},
                  {"contacts", pjson::array({{{"id", {{"_serialized", kAna}}}, {"name", "Ana"}, {"isMyContact", true}}})},
                  {"messages", {{kAna, pjson::array({lumorel::test::server_text_message(kAna, "A1", earlier, kLinkText,
                                                                                         false, {"Ana", 0, ""})})}}}});
    keep_ana(install, earlier);

    // A stand-in for the desktop's opener notes what it is given.
    const fs::path bin = install.dir / "bin", opened = install.dir / "opened.txt";
    lumorel::test::write_opener_script(bin, opened);

    auto env = bus.environment();
    env["TZ"] = "UTC";
    env["LANG"] = "en_US.UTF-8";
    env["PATH"] = bin.string() + ":" + std::getenv("PATH");
    env["LUMOREL_SPEECH_LOG"] = (install.dir / "speech.log").string();
    auto app = install.start({}, env);
    const std::string window = wait_for_window(app->pid(), 60s);
    ASSERT_FALSE(window.empty()) << read_file(install.dir / "output.log") << install.boxes();
    auto key = [&](const std::string& keys, std::chrono::milliseconds settle = 400ms) {
        press_keys(window, keys, settle);
    };
    ASSERT_TRUE(eventually([] { return !rows_of("Chats").empty(); }, 30s)) << read_file(install.dir / "output.log");
    give_keyboard_to(window);

    // Ana's chat opens; Alt+2 puts the cursor on the question, Up on the text.
    key("alt+1", 500ms);
    key("Return", 800ms);
    ASSERT_TRUE(eventually([] { return rows_of("Messages").size() == 2; })) << rows_of("Chats").size();
    key("alt+2");
    key("Up");

    // The context menu of the text, as the screen reader reads it.
    const std::vector<std::string> expected = {"Message data",  "Copy message text", "Reply",
                                              "React to message", "Show message text", "Forward",
                                              "Star message",  "Delete message"};
    std::vector<std::string> names;
    for (int attempt = 0; attempt < 3 && names != expected; ++attempt) {
        key("shift+F10", 200ms);
        const pjson menu = lumorel::test::atspi_menu("Lumorel", {}, 5s).value_or(pjson::array());
        names.clear();
        for (const auto& item : menu)
            if (item.value("role", "") != "separator") names.push_back(item.value("name", ""));
        key("Escape");
    }
    EXPECT_EQ(names, expected);
    // It opens named for the message, its first entry chosen: the screen reader reads both at once.
    // That entry opens the data window, as Alt+Shift+D does.
    {
        lumorel::test::AtspiEventLog log("Lumorel");
        ASSERT_TRUE(log.ready());
        key("shift+F10", 0ms);
        std::string menu_name;
        ASSERT_TRUE(lumorel::test::atspi_menu("Lumorel", {}, 5s, &menu_name).has_value());
        EXPECT_EQ(menu_name, "Message");
        const auto first_focused = [&] {
            for (const auto& e : log.seen())
                if (e.value("type", "") == "object:state-changed:focused" && e.value("role", "") == "menu item")
                    return e.value("name", "");
            return std::string();
        };
        EXPECT_TRUE(eventually([&] { return !first_focused().empty(); }, 5s)) << log.seen().dump(1);
        EXPECT_EQ(first_focused(), "Message data");
    }
    key("Return", 800ms);
    const std::string from_menu = wait_for_window(app->pid(), 10s, "Message data");
    EXPECT_FALSE(from_menu.empty()) << install.boxes();
    run_capture("xdotool key Escape");
    EXPECT_TRUE(eventually([&] { return wait_for_window(app->pid(), 1s, "Message data").empty(); }));
    give_keyboard_to(window);

    // Alt+Shift+D: the data window, its text focused; Ctrl+A Ctrl+C there copies it. Typed to the
    // focused window: sent to the main window, the release of D would go to it by another way once
    // the data window has taken the keyboard, and the display would keep D held down.
    run_capture("xdotool key alt+shift+d");
    const std::string data = wait_for_window(app->pid(), 10s, "Message data");
    ASSERT_FALSE(data.empty()) << install.boxes();
    give_keyboard_to(data);
    run_capture("mkdir -p " + std::string(LUMOREL_BINARY_DIR) + "/test-artifacts; import -window root " +
                std::string(LUMOREL_BINARY_DIR) + "/test-artifacts/message_data.png");
    run_capture("xdotool key --window " + data + " ctrl+a ctrl+c");
    std::string copied;
    EXPECT_TRUE(eventually([&] { return (copied = clipboard_text()).rfind("Ana: ", 0) == 0; })) << copied;
    EXPECT_NE(copied.find(kLinkText), std::string::npos) << copied;
    run_capture("xdotool key Escape");
    EXPECT_TRUE(eventually([&] { return wait_for_window(app->pid(), 1s, "Message data").empty(); }));
    give_keyboard_to(window);

    // Ctrl+C on the text row: the stored text on the clipboard, and a word said.
    key("alt+2");
    key("Up");
    key("ctrl+c", 800ms);
    EXPECT_TRUE(eventually([&] { return clipboard_text() == kLinkText; })) << clipboard_text();
    EXPECT_TRUE(eventually([&] { return read_file(install.dir / "speech.log").find("Copied") != std::string::npos; }))
        << read_file(install.dir / "speech.log");

    // Tab reaches the first link, Return opens it: the address without scheme as http.
    key("Tab");
    key("Return");
    EXPECT_TRUE(eventually([&] { return read_file(opened) == "http://www.exemplo.org/a\n"; })) << read_file(opened);
    key("Tab");
    key("space");
    EXPECT_TRUE(eventually([&] { return read_file(opened) == "http://www.exemplo.org/a\nhttps://b.net/x\n"; }))
        << read_file(opened);

    // On the question, Tab reaches its first answer; Space sends it as a typed message.
    control.clear_requests();
    key("alt+2");
    key("Tab");
    key("space", 800ms);
    pjson sent;
    EXPECT_TRUE(eventually([&] {
        for (const auto& r : control.requests())
            if (r.value("path", "").find("send-message") != std::string::npos) sent = r;
        return !sent.is_null();
    })) << control.requests().dump();
    EXPECT_EQ(sent["body"]["message"], "Sim");
    EXPECT_EQ(sent["body"]["phone"][0], kAna);
    std::vector<std::string> rows;
    EXPECT_TRUE(eventually([&] {
        rows = rows_of("Messages");
        return rows.size() == 3 && rows.back().rfind("You: Sim, ", 0) == 0;
    })) << (rows.empty() ? "" : rows.back());
    const std::string server_id = "true_" + kAna + "_3EB0000000000001";
    EXPECT_TRUE(eventually([&] {
        return control.emit("onack", {{"id", {{"_serialized", server_id}}}, {"ack", 1}, {"to", kAna}}) > 0;
    }));
    EXPECT_TRUE(eventually([&] {
        rows = rows_of("Messages");
        return !rows.empty() && rows.back().ends_with(", sent");
    })) << (rows.empty() ? "" : rows.back());

    app->kill_group(SIGTERM);
    app->wait(10s);
}
