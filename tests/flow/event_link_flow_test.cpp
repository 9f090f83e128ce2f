// The event channel and the server's refusals as a user meets them, from the keyboard, against
// the test peer: a server that ends the connection itself, a chat whose history cannot be
// refreshed, an archive the server refuses.
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>

#include "a11y_bus.hpp"
#include "flow_helpers.hpp"
#include "program_install.hpp"
#include "server_messages.hpp"

using namespace lumorel::test::program;
using lumorel::test::kAna;
using lumorel::test::run_capture;
using lumorel::test::wait_for;
using pjson = nlohmann::json;

namespace {

// How often `part` occurs in `text`, counting overlapping occurrences.
int times_in(const std::string& text, const std::string& part) {
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The number of rows of the list `name` as the accessibility bus shows them.
std::size_t row_count(const std::string& name) {
    const auto dump = lumorel::test::atspi_dump("Lumorel").value_or(pjson());
    if (dump.is_object())
        for (const auto& list : dump.value("lists", pjson::array()))
            if (list.value("name", "") == name) return list.value("rows", pjson::array()).size();
    return 0;
}
std::size_t chat_rows() { return row_count("Chats"); }

}  // namespace

TEST(EventLinkFlow, AServerThatEndsTheConnectionIsToldAndAMessageWrittenMeanwhileGoesOut) {
    lumorel::test::A11yBus bus;
    Install install;
    install.pair();
    lumorel::test::PeerControl control(*install.peer);
    const std::int64_t base = std::time(nullptr) - 3600;
    control.seed({{"chats", pjson::array({{{"id", {{"_serialized", kAna}}}, {"name", "Ana"}, {"t", base}}})},
                  {"contacts", pjson::array({{{"id", {{"_serialized", kAna}}}, {"name", "Ana"}, {"isMyContact", true}}})},
                  {"messages", {{kAna, pjson::array({lumorel::test::server_text_message(kAna, "A1", base, "oi", false,
                                                                                         {"Ana", 0, ""})})}}}});

    auto env = bus.environment();
    env["LUMOREL_SPEECH_LOG"] = (install.dir / "speech.log").string();
    auto app = install.start({}, env);
    const std::string id = wait_for_window(app->pid(), 60s);
    ASSERT_FALSE(id.empty()) << read_file(install.dir / "output.log") << install.boxes();
    auto speech = [&] { return read_file(install.dir / "speech.log"); };
    auto key = [&](const std::string& keys, std::chrono::milliseconds settle = 400ms) {
        run_capture("xdotool key --window " + id + " " + keys);
        std::this_thread::sleep_for(settle);
    };
    auto sends = [&] {
        int n = 0;
        for (const auto& r : control.requests())
            if (r.value("path", "").find("send-message") != std::string::npos) ++n;
        return n;
    };
    ASSERT_TRUE(wait_for([] { return chat_rows() == 1; }, 30s)) << read_file(install.dir / "output.log");
    ASSERT_TRUE(wait_for([&] { return times_in(speech(), "Synchronization complete") > 0; }, 30s)) << speech();
    give_keyboard_to(id);

    // Opening Ana while the server refuses her history: the stored messages, and a spoken line.
    const std::string not_refreshed = "Could not get this conversation's latest messages";
    // Only the refresh: the opening may also ask for an older page, before or after it.
    control.add_rule({{"method", "GET"},
                      {"op", "get-messages/" + kAna},
                      {"query", {{"direction", nullptr}}},
                      {"status", 500},
                      {"body", {{"status", "error"}}}});
    key("alt+1", 500ms);
    key("Return", 1500ms);
    ASSERT_TRUE(wait_for([] { return row_count("Messages") == 1; }, 10s)) << "Ana did not open";
    ASSERT_TRUE(wait_for([&] { return times_in(speech(), not_refreshed) > 0; }, 15s))
        << speech() << control.requests().dump(1);

    // The server ends the event connection itself and takes no new one for a while.
    const std::string lost = "The local server stopped answering", back = "The local server is answering again";
    control.call("POST", "socket", {{"refuse", "not now"}});
    control.call("POST", "disconnect");
    ASSERT_TRUE(wait_for([&] { return times_in(speech(), lost) > 0; }, 15s)) << speech();
    control.clear_requests();
    run_capture("xdotool type --window " + id + " --delay 40 'ainda aqui'");
    key("Return", 2500ms);
    EXPECT_EQ(sends(), 0) << "sent while the link was down";
    control.call("POST", "socket", {{"refuse", nullptr}});
    ASSERT_TRUE(wait_for([&] { return times_in(speech(), back) > 0; }, 40s)) << speech();
    ASSERT_TRUE(wait_for([&] { return sends() == 1; }, 15s)) << "the waiting message did not go out";
    for (const auto& r : control.requests()) {
        if (r.value("path", "").find("send-message") != std::string::npos) {
            EXPECT_EQ(r["body"]["message"], "ainda aqui");
        }
    }
    EXPECT_EQ(times_in(speech(), lost), 1);
    EXPECT_EQ(times_in(speech(), not_refreshed), 1);
    const std::string title = run_capture("xdotool getwindowname " + id);
    EXPECT_EQ(title.find("Local server not answering"), std::string::npos) << title;

    // Archiving Ana from the list's menu, which the server refuses late: she leaves the list at once,
    // comes back with the refusal, and the refusal is told.
    control.add_rule({{"op", "archive-chat"}, {"status", 500}, {"body", {{"status", "error"}}}, {"delayMs", 1500}});
    key("alt+1", 500ms);
    // It opens on conversation data; then mark as unread, mute, block, copy the number, archive.
    // Each key waits for the entry it moves to.
    {
        lumorel::test::AtspiEventLog log("Lumorel");
        ASSERT_TRUE(log.ready());
        const auto entries = [&] {
            std::vector<std::string> names;
            for (const auto& e : log.seen())
                if (e.value("type", "") == "object:state-changed:focused" &&
                    e.value("role", "").find("menu") != std::string::npos)  // an entry or a submenu
                    names.push_back(e.value("name", ""));
            return names;
        };
        key("Menu", 0ms);
        ASSERT_TRUE(wait_for([&] { return entries().size() == 1; }, 5s)) << log.seen().dump(1);
        for (std::size_t i = 2; i <= 6; ++i) {
            key("Down", 0ms);
            ASSERT_TRUE(wait_for([&] { return entries().size() == i; }, 5s)) << log.seen().dump(1);
        }
        EXPECT_EQ(entries().back(), "Archive chat");
    }
    key("Return", 0ms);
    EXPECT_TRUE(wait_for([] { return chat_rows() == 0; }, 1s)) << "the list waited for the server";
    ASSERT_TRUE(wait_for([&] { return times_in(speech(), "Could not archive this conversation") > 0; }, 15s))
        << speech();
    EXPECT_TRUE(wait_for([] { return chat_rows() == 1; }, 5s));

    run_capture("mkdir -p " + std::string(LUMOREL_BINARY_DIR) + "/test-artifacts; import -window root " +
                std::string(LUMOREL_BINARY_DIR) + "/test-artifacts/event_link_flow.png");
    app->kill_group(SIGTERM);
    app->wait(10s);
}
