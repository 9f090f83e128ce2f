// The status tab in the built window, from the keyboard, against the test peer: statuses that
// arrive live are listed newest poster first under their names, moving through the list is left to
// the screen reader, stepping with Ctrl+Right speaks each status once,
// Ctrl+Right on the last wraps, a like the peer refuses shows the error box and keeps the button
// (the next one, taken, names the status by its whole id), a text status with only a caption
// posts the caption once for two quick presses of Send, and a 100 MB video, offered without a
// caption, is refused before any request.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <ctime>

#include "flow_helpers.hpp"
#include "program_flow.hpp"
#include "server_messages.hpp"

using namespace lumorel::test::program;
using lumorel::test::has;
using lumorel::test::kAna;
using lumorel::test::kBia2222;
using lumorel::test::requests_to;
using lumorel::test::run_capture;
using pjson = nlohmann::json;

namespace {

// A status as the server emits it: sent to the broadcast list by `poster`.
pjson status_message(const std::string& poster, const std::string& id, std::int64_t t, const std::string& text) {
    return {{"id", "false_status@broadcast_" + id + "_" + poster},
            {"body", text},
            {"type", "chat"},
            {"t", t},
            {"timestamp", t},
            {"from", poster},
            {"to", "status@broadcast"},
            {"author", poster},
            {"isStatus", true},
            {"fromMe", false},
            {"chatId", "status@broadcast"},
            {"sender", {{"id", poster}, {"pushname", ""}}},
            {"ack", 1}};
}

std::vector<std::string> shown_buttons() {
    return dump().value("shown_buttons", std::vector<std::string>{});
}

}  // namespace

TEST(StatusFlow, ListLikeAndPostsFromTheKeyboard) {
    lumorel::test::A11yBus bus;
    Install install;
    install.pair();
    lumorel::test::PeerControl control(*install.peer);
    const std::int64_t now = std::time(nullptr);
    control.seed({{"chats", pjson::array({{{"id", {{"_serialized", kAna}}}, {"name", "Ana"}, {"t", now - 600}}})},
                  {"contacts", pjson::array({{{"id", {{"_serialized", kAna}}}, {"name", "Ana"}, {"isMyContact", true}}})},
                  {"messages", {{kAna, pjson::array({lumorel::test::server_text_message(kAna, "M1", now - 600, "oi", false,
                                                                                        {"Ana", 0, ""})})}}}});
    const fs::path video = install.dir / "festa.mp4";
    run_capture("truncate -s 100000000 '" + video.string() + "'");

    auto [app, window] = start_speaking(install, bus);
    ASSERT_FALSE(window.empty()) << read_file(install.dir / "output.log") << install.boxes();
    ASSERT_TRUE(eventually([] { return rows_of("Chats").size() == 1; }, 30s))
        << pjson(rows_of("Chats")).dump() << dump().dump() << read_file(install.dir / "output.log");
    auto key = [&](const std::string& keys, std::chrono::milliseconds settle = 400ms) {
        run_capture("xdotool key --window " + window + " " + keys);
        std::this_thread::sleep_for(settle);
    };
    auto speech = [&] { return read_file(install.dir / "speech.log"); };
    auto said_count = [&](const std::string& line) {
        const std::string log = speech();
        std::size_t n = 0;
        for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
        return n;
    };

    // Three statuses arrive: Ana's at -300 and -100, Bia's at -200.
    for (const auto& m : {status_message(kAna, "A1", now - 300, "cafe"), status_message(kBia2222, "B1", now - 200, "bom dia"),
                          status_message(kAna, "A2", now - 100, "praia")})
        ASSERT_GE(control.emit("received-message", {{"response", m}}), 1);
    std::this_thread::sleep_for(1s);
    give_keyboard_to(window);
    key("alt+5", 800ms);
    ASSERT_TRUE(eventually([] { return rows_of("Status").size() == 3; }, 10s)) << pjson(rows_of("Status")).dump();
    const auto rows = rows_of("Status");
    EXPECT_EQ(rows[0], "My status: no status updates");
    // Ana, a saved contact, under her name; Bia, unknown, under her number.
    EXPECT_EQ(rows[1], "Ana: praia");
    EXPECT_TRUE(rows[2].ends_with("92222-0002: bom dia")) << rows[2];
    const std::string ana = "Ana";
    // Alt+5 said the page, with the people who posted, once.
    EXPECT_TRUE(eventually([&] { return said_count("  Status updates, 2\n") == 1; }, 5s)) << speech();

    // Tab reaches the list; each row down is read by the screen reader (its focus event), and
    // the program does not say the status over it.
    key("Tab");
    {
        lumorel::test::AtspiEventLog log("Lumorel");
        ASSERT_TRUE(log.ready());
        key("Down", 600ms);
        key("Down", 600ms);
        const auto read = [](const pjson& events, const std::string& row) {
            return std::any_of(events.begin(), events.end(), [&](const pjson& e) {
                return e.value("name", "") == row || e.value("child", "") == row;
            });
        };
        pjson events;
        EXPECT_TRUE(eventually([&] {
            events = log.events();
            return read(events, rows[1]) && read(events, rows[2]);
        }, 10s)) << rows[1] << "\n" << rows[2] << "\n" << events.dump(1);
    }
    EXPECT_EQ(said_count(" of 2: praia"), 0u) << speech();
    EXPECT_EQ(said_count("bom dia"), 0u) << speech();
    // Ctrl+Right steps within a person's statuses, which only the program says: once each.
    key("Up", 600ms);
    key("ctrl+Right", 600ms);
    ASSERT_TRUE(eventually([&] { return said_count(ana + " \u2014 2 of 2: cafe") == 1; }, 5s)) << speech();
    // Ctrl+Right on the last status wraps to the first.
    key("ctrl+Right", 600ms);
    ASSERT_TRUE(eventually([&] { return said_count(ana + " \u2014 1 of 2: praia") == 1; }, 5s)) << speech();
    screenshot("status_viewer.png");

    // The peer refuses the like: the error box, and the button still reads Like.
    control.add_rule({{"method", "POST"}, {"op", "react-message"}, {"status", 500},
                      {"body", {{"status", "error"}, {"message", "Error on send reaction"}}}});
    ASSERT_TRUE(has(shown_buttons(), "Like")) << pjson(shown_buttons()).dump();
    key("Tab");  // Previous
    key("Tab");  // Next
    key("Tab");  // Like
    key("space", 800ms);
    ASSERT_TRUE(eventually([&] { return install.boxes().find("The like could not be sent.") != std::string::npos; },
                           20s))
        << install.boxes() << control.requests().dump();
    ASSERT_EQ(requests_to(control, "react-message").size(), 1u);
    EXPECT_EQ(requests_to(control, "react-message")[0]["body"].value("reaction", ""), "\u2764\uFE0F");
    EXPECT_TRUE(eventually([] { return has(shown_buttons(), "Like") && !has(shown_buttons(), "Unlike"); }, 5s))
        << pjson(shown_buttons()).dump();

    // Again, and the peer takes it: the status named by its whole id, its poster in it.
    give_keyboard_to(window);
    key("space", 800ms);
    ASSERT_TRUE(eventually([] { return has(shown_buttons(), "Unlike"); }, 10s))
        << pjson(shown_buttons()).dump() << control.requests().dump();
    const auto likes = requests_to(control, "react-message");
    ASSERT_EQ(likes.size(), 2u);
    for (const auto& like : likes) EXPECT_EQ(like["body"]["msgId"], "false_status@broadcast_A2_" + kAna);
    EXPECT_EQ(likes[1]["status"], 200) << likes[1].dump();
    EXPECT_EQ(likes[1]["acted"]["msgId"], "false_status@broadcast_A2_" + kAna);

    // A text status with only a caption: Alt+5 puts the focus on Add status, its menu's first
    // entry opens the text panel. Two quick presses of Send post once, while the peer is slow.
    control.add_rule({{"method", "POST"}, {"op", "send-text-storie"}, {"delayMs", 1500}});
    key("alt+5", 800ms);
    key("space", 600ms);
    run_capture("xdotool key Return");
    std::this_thread::sleep_for(600ms);
    key("Tab");  // the caption field
    run_capture("xdotool type --window " + window + " --delay 40 'so a legenda'");
    key("Tab");  // Send
    screenshot("status_text_panel.png");
    run_capture("xdotool key --window " + window + " space");
    std::this_thread::sleep_for(100ms);
    run_capture("xdotool key --window " + window + " space");
    ASSERT_TRUE(eventually([&] { return requests_to(control, "send-text-storie").size() == 1; }, 10s))
        << control.requests().dump();
    std::this_thread::sleep_for(2500ms);
    const auto posts = requests_to(control, "send-text-storie");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0]["body"].value("text", ""), "so a legenda");
    EXPECT_EQ(posts[0].value("status", 0), 201);

    // A 100 MB video, chosen in the picker, is refused before any request.
    key("alt+5", 800ms);
    key("space", 600ms);
    run_capture("xdotool key Down");
    run_capture("xdotool key Return");
    const std::string dialog = wait_for_window(app->pid(), 15s, "Photos and videos");
    ASSERT_FALSE(dialog.empty());
    ASSERT_TRUE(type_into_picker(dialog, "Photos and videos", video.string()));
    run_capture("xdotool key Return");
    ASSERT_TRUE(eventually([&] { return wait_for_window(app->pid(), 1s, "Photos and videos").empty(); }, 10s));
    run_capture("xdotool windowfocus --sync " + window);
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(eventually([] { return has(shown_buttons(), "Remove festa.mp4"); }, 5s)) << pjson(shown_buttons()).dump();
    // No caption is offered with a video: said, and the focus is on Send.
    EXPECT_TRUE(eventually([&] { return speech().find("The caption is not sent with photos and videos.") != std::string::npos; },
                           5s))
        << speech();
    key("space", 800ms);
    ASSERT_TRUE(eventually([&] { return install.boxes().find("The limit is 70 MB.") != std::string::npos; }, 10s))
        << install.boxes();
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(requests_to(control, "send-video-storie").empty());
    EXPECT_TRUE(requests_to(control, "send-image-storie").empty());

    app->kill_group(SIGTERM);
    app->wait(10s);
}
