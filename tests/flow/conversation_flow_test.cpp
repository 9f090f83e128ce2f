// A person's first minutes with the program, from the keyboard, against the test peer:
// the chat list, opening a chat, reading and paging its rows, writing and sending.
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>

#include "a11y_bus.hpp"
#include "flow_helpers.hpp"
#include "program_flow.hpp"
#include "program_install.hpp"
#include "server_messages.hpp"

using namespace lumorel::test::program;
using lumorel::test::kAna;
using lumorel::test::kBia;
using lumorel::test::kGroup;
using lumorel::test::rows_of;
using lumorel::test::run_capture;
using pjson = nlohmann::json;

namespace {

// A message of the seeded chats: named Ana, read by nobody yet.
pjson wpp(const std::string& chat, const std::string& id, std::int64_t t, const std::string& text, bool from_me,
          const std::string& author = "") {
    return lumorel::test::server_text_message(chat, id, t, text, from_me, {"Ana", from_me ? 3 : 0, author});
}

// The time of a row as the program writes it: the hour of today's messages, the date too for
// older ones (the seeded messages are an hour old, so shortly after midnight they are yesterday's).
std::string hhmm(std::int64_t t) {
    std::time_t tt = static_cast<std::time_t>(t);
    std::time_t now = std::time(nullptr);
    std::tm tm{}, today{};
    gmtime_r(&tt, &tm);
    gmtime_r(&now, &today);
    const bool same_day = tm.tm_year == today.tm_year && tm.tm_yday == today.tm_yday;
    char buf[32];
    std::strftime(buf, sizeof buf, same_day ? "%H:%M" : "%m/%d/%Y %H:%M", &tm);
    return buf;
}

}  // namespace

TEST(ConversationFlow, ReadPageWriteAndSendFromTheKeyboard) {
    lumorel::test::A11yBus bus;
    Install install;
    install.settings["user_interface"]["messages_page_size"] = 5;
    install.pair();
    lumorel::test::PeerControl control(*install.peer);

    // Ana wrote last, so her chat is the first row; eight messages, the newest five shown.
    const std::int64_t now = std::time(nullptr);
    const std::int64_t base = now - 3600;
    pjson ana = pjson::array();
    for (int i = 1; i <= 7; ++i) ana.push_back(wpp(kAna, "A" + std::to_string(i), base + i * 60, "mensagem " + std::to_string(i), false));
    ana.push_back(wpp(kAna, "A8", base + 480, "tudo bem?", false));
    control.seed({{"chats", pjson::array({{{"id", {{"_serialized", kAna}}}, {"name", "Ana"}, {"unreadCount", 0}, {"t", base + 480}},
                                          {{"id", {{"_serialized", kBia}}}, {"name", "Bia"}, {"t", base + 100}},
                                          {{"id", {{"_serialized", kGroup}}}, {"name", "Grupo"}, {"t", base + 50}}})},
                  {"contacts", pjson::array({{{"id", {{"_serialized", kAna}}}, {"name", "Ana"}, {"isMyContact", true}},
                                             {{"id", {{"_serialized", kBia}}}, {"name", "Bia"}, {"isMyContact", true}}})},
                  {"messages", {{kAna, ana},
                                {kBia, pjson::array({wpp(kBia, "B1", base + 100, "oi", false)})},
                                {kGroup, pjson::array({wpp(kGroup, "G1", base + 50, "bom dia", false, kBia)})}}}});

    auto env = bus.environment();
    env["TZ"] = "UTC";
    env["LUMOREL_SPEECH_LOG"] = (install.dir / "speech.log").string();
    auto app = install.start({}, env);
    const std::string window = wait_for_window(app->pid(), 60s);
    ASSERT_FALSE(window.empty()) << read_file(install.dir / "output.log") << install.boxes();

    // The first synchronisation fills the list with the three chats.
    std::vector<std::string> chats;
    for (int i = 0; i < 150 && chats.size() < 3; ++i) {
        std::this_thread::sleep_for(200ms);
        chats = rows_of(lumorel::test::atspi_dump("Lumorel").value_or(pjson()), "Chats");
    }
    ASSERT_EQ(chats.size(), 3u) << read_file(install.dir / "output.log");
    EXPECT_EQ(chats[0].rfind("Ana", 0), 0u) << chats[0];

    // Alt+1 puts the cursor on the first chat; Enter opens it.
    give_keyboard_to(window);
    run_capture("xdotool key --window " + window + " alt+1");
    std::this_thread::sleep_for(500ms);
    run_capture("xdotool key --window " + window + " Return");
    std::vector<std::string> rows;
    for (int i = 0; i < 50 && rows.size() < 5; ++i) {
        std::this_thread::sleep_for(200ms);
        rows = rows_of(lumorel::test::atspi_dump("Lumorel").value_or(pjson()), "Messages");
    }
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows.back(), "Ana: tudo bem?, " + hhmm(base + 480));
    EXPECT_EQ(rows.front(), "Ana: mensagem 4, " + hhmm(base + 240));

    // Alt+2 goes to the last message, Home to the first shown: the older page comes in.
    run_capture("xdotool key --window " + window + " alt+2");
    std::this_thread::sleep_for(300ms);
    run_capture("xdotool key --window " + window + " Home");
    for (int i = 0; i < 30 && rows.size() < 8; ++i) {
        std::this_thread::sleep_for(200ms);
        rows = rows_of(lumorel::test::atspi_dump("Lumorel").value_or(pjson()), "Messages");
    }
    ASSERT_EQ(rows.size(), 8u);
    EXPECT_EQ(rows.front(), "Ana: mensagem 1, " + hhmm(base + 60));

    // A letter typed on the message list goes to the composer; Enter sends.
    control.clear_requests();
    run_capture("xdotool type --window " + window + " --delay 30 'ola'");
    run_capture("xdotool key --window " + window + " Return");
    pjson sent;
    for (int i = 0; i < 50 && sent.is_null(); ++i) {
        std::this_thread::sleep_for(200ms);
        for (const auto& r : control.requests())
            if (r.value("path", "").find("send-message") != std::string::npos) sent = r;
    }
    ASSERT_FALSE(sent.is_null()) << control.requests().dump();
    EXPECT_EQ(sent["body"]["message"], "ola");
    EXPECT_EQ(sent["body"]["phone"][0], kAna);

    // The row is there at once; the peer's acks then mark it sent and delivered.
    auto last_row_with = [&](const std::string& word) {
        std::string last;
        for (int i = 0; i < 50; ++i) {
            rows = rows_of(lumorel::test::atspi_dump("Lumorel").value_or(pjson()), "Messages");
            last = rows.empty() ? "" : rows.back();
            if (word.empty() || last.find(word) != std::string::npos) break;
            std::this_thread::sleep_for(200ms);
        }
        return last;
    };
    EXPECT_EQ(last_row_with("").rfind("You: ola, ", 0), 0u);
    // The peer numbers its sends from one.
    const std::string server_id = "true_" + kAna + "_3EB0000000000001";
    for (int i = 0; i < 50 && control.emit("onack", {{"id", {{"_serialized", server_id}}}, {"ack", 1}, {"to", kAna}}) == 0; ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_NE(last_row_with(", sent").find(", sent"), std::string::npos);
    control.emit("onack", {{"id", {{"_serialized", server_id}}}, {"ack", 2}, {"to", kAna}});
    const std::string delivered = last_row_with(", delivered");
    EXPECT_EQ(delivered.rfind("You: ola, ", 0), 0u) << delivered;
    EXPECT_TRUE(delivered.ends_with(", delivered")) << delivered;

    // A message in another chat while this one is open is announced by speech.
    control.emit("received-message", {{"response", wpp(kBia, "B2", std::time(nullptr), "chegou agora", false)}});
    std::string speech;
    for (int i = 0; i < 30 && speech.find("chegou agora") == std::string::npos; ++i) {
        std::this_thread::sleep_for(200ms);
        speech = read_file(install.dir / "speech.log");
    }
    EXPECT_NE(speech.find("chegou agora"), std::string::npos) << speech;
    EXPECT_EQ(rows_of(lumorel::test::atspi_dump("Lumorel").value_or(pjson()), "Messages").size(), 9u)
        << "the other chat's message adds no row here";
    EXPECT_NE(speech.find("  New message from Bia: chegou agora\n"), std::string::npos) << speech;

    // A group's notice names the sender and the group; one in the open chat names its sender.
    control.emit("received-message", {{"response", wpp(kGroup, "G2", std::time(nullptr), "bom dia de novo", false, kBia)}});
    control.emit("received-message", {{"response", wpp(kAna, "A9", std::time(nullptr), "ainda aí?", false)}});
    for (int i = 0; i < 30 && speech.find("ainda aí?") == std::string::npos; ++i) {
        std::this_thread::sleep_for(200ms);
        speech = read_file(install.dir / "speech.log");
    }
    EXPECT_NE(speech.find("  New message from Bia in Grupo: bom dia de novo\n"), std::string::npos) << speech;
    EXPECT_NE(speech.find("  Ana: ainda aí?\n"), std::string::npos) << speech;

    run_capture("mkdir -p " + std::string(LUMOREL_BINARY_DIR) + "/test-artifacts; import -window root " +
                std::string(LUMOREL_BINARY_DIR) + "/test-artifacts/conversation.png");

    app->kill_group(SIGTERM);
    app->wait(10s);
}

// The server refuses a text: the program says that it could not be sent and why, as for a file,
// and the chat's row in the list says that it failed.
TEST(ConversationFlow, ARefusedTextIsToldWithItsReasonAndItsChatSaysItFailed) {
    lumorel::test::A11yBus bus;
    Install install;
    install.pair();
    lumorel::test::PeerControl control(*install.peer);
    const std::int64_t base = std::time(nullptr) - 3600;
    control.seed({{"chats", pjson::array({{{"id", {{"_serialized", kAna}}}, {"name", "Ana"}, {"t", base}}})},
                  {"messages", {{kAna, pjson::array({wpp(kAna, "A1", base, "oi", false)})}}}});
    Started started = start_speaking(install, bus);
    ASSERT_FALSE(started.window.empty()) << read_file(install.dir / "output.log") << install.boxes();
    const std::string& window = started.window;
    ASSERT_TRUE(eventually([] { return rows_of("Chats").size() == 1; }, 30s));
    give_keyboard_to(window);
    press_keys(window, "alt+1");
    press_keys(window, "Return");
    ASSERT_TRUE(eventually([] { return rows_of("Messages").size() == 1; }, 15s)) << pjson(rows_of("Messages")).dump();

    control.add_rule({{"method", "POST"}, {"op", "send-message"}, {"status", 500},
                      {"body", {{"status", "error"}, {"message", "Error on send message"}}}});
    run_capture("xdotool type --window " + window + " --delay 30 'recusada'");
    press_keys(window, "Return");
    std::string speech;
    EXPECT_TRUE(eventually([&] {
        speech = read_file(install.dir / "speech.log");
        return speech.find("could not be sent") != std::string::npos;
    }, 20s)) << speech;
    EXPECT_NE(speech.find("A message could not be sent. \"recusada\""), std::string::npos) << speech;
    EXPECT_NE(speech.find("Reason: HTTP 500: Error on send message"), std::string::npos) << speech;
    std::vector<std::string> chats;
    EXPECT_TRUE(eventually([&] {
        chats = rows_of("Chats");
        return chats.size() == 1 && chats[0].find("recusada") != std::string::npos;
    }, 10s)) << pjson(chats).dump();
    EXPECT_TRUE(!chats.empty() && chats[0].ends_with(", failed to send")) << pjson(chats).dump();
}
