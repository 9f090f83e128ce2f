// Search in the open chat and the message text window in the built program, from the keyboard,
// against the test peer: the results announced as the reader steps with Enter and Shift+Enter,
// a live message joining them, the bar closed back to the list, and Alt+C on a long text; a
// result on the first row of the shown page stays the message Alt+R answers.
#include <gtest/gtest.h>

#include <ctime>
#include <sstream>

#include "core/json_text.hpp"
#include "flow_helpers.hpp"
#include "program_flow.hpp"
#include "server_messages.hpp"

using namespace lumorel::test::program;
using lumorel::test::kBia;
using lumorel::test::list_of;
using lumorel::test::run_capture;
using pjson = nlohmann::json;

namespace {

pjson from_bia(const std::string& id, std::int64_t t, const std::string& text) {
    return lumorel::test::server_text_message(kBia, id, t, text, false, {"Bia", 0, ""});
}

std::string words(int n, const std::string& word) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? " " : "") + word;
    return out;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::size_t characters(const std::string& s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++n) lumorel::next_utf8_code_point(s, i);
    return n;
}

// What the speech log says the search announced, interrupting, in order.
std::vector<std::string> results_said(const Install& install) {
    std::vector<std::string> out;
    for (const auto& line : lines_of(read_file(install.dir / "speech.log")))
        if (line.starts_with("! Result") || line == "! No results") out.push_back(line.substr(2));
    return out;
}

}  // namespace

TEST(ConversationSearchFlow, StepThroughResultsFollowALiveMessageAndReadALongText) {
    lumorel::test::A11yBus bus;
    Install install;
    install.pair();
    lumorel::test::PeerControl control(*install.peer);
    const std::int64_t base = std::time(nullptr) - 3600;
    // "ana" stands in three rows (0, 2 and 4); the last one is long and accented.
    const std::string long_text = words(30, "coração-é");
    control.seed({{"chats", pjson::array({{{"id", {{"_serialized", kBia}}}, {"name", "Bia"}, {"t", base + 600}}})},
                  {"contacts", pjson::array({{{"id", {{"_serialized", kBia}}}, {"name", "Bia"}, {"isMyContact", true}}})},
                  {"messages", {{kBia, pjson::array({from_bia("B1", base + 100, "banana madura"),
                                                     from_bia("B2", base + 200, "oi"),
                                                     from_bia("B3", base + 300, "ANA chega amanhã"),
                                                     from_bia("B4", base + 400, "tudo certo"),
                                                     from_bia("B5", base + 500, "Mariana também"),
                                                     from_bia("B6", base + 600, long_text)})}}}});

    auto [app, window] = start_speaking(install, bus);
    ASSERT_FALSE(window.empty()) << read_file(install.dir / "output.log") << install.boxes();
    auto activate = [&](const std::string& id) {
        give_keyboard_to(id);
    };
    auto key = [&](const std::string& keys, std::chrono::milliseconds settle = 400ms) {
        run_capture("xdotool key --window " + window + " " + keys);
        std::this_thread::sleep_for(settle);
    };
    auto type = [&](const std::string& text) {
        run_capture("xdotool type --window " + window + " --delay 40 '" + text + "'");
        std::this_thread::sleep_for(300ms);
    };
    auto cursor = [] { return list_of(dump(), "Messages").value("cursor", -1); };
    // With the focus in the search field the list shows no cursor: its selected row.
    auto selected = [] { return list_of(dump(), "Messages").value("selected", std::vector<int>{}); };
    ASSERT_TRUE(eventually([] { return rows_of("Chats").size() == 1; }, 30s)) << read_file(install.dir / "output.log");
    activate(window);
    key("alt+1", 500ms);
    key("Return", 800ms);
    ASSERT_TRUE(eventually([] { return rows_of("Messages").size() == 6; })) << pjson(rows_of("Messages")).dump();

    // Alt+C on the long text: its own window, the text in lines of at most 100 characters.
    key("alt+2", 0ms);
    ASSERT_TRUE(eventually([&] { return cursor() == 5; }, 5s)) << cursor();
    // Pressed as a person does (not sent to the window): the keys are let go in the new window.
    run_capture("xdotool key alt+c");
    const std::string text_window = wait_for_window(app->pid(), 10s, "Message text");
    ASSERT_FALSE(text_window.empty());
    pjson shown;
    ASSERT_TRUE(eventually([&] {
        shown = lumorel::test::atspi_dump("Message text").value_or(pjson::object());
        return !shown.value("field_texts", pjson::array()).empty();
    })) << shown.dump();
    const std::string wrapped = shown["field_texts"][0].get<std::string>();
    const std::string line = words(10, "coração-é");
    EXPECT_EQ(lines_of(wrapped), (std::vector<std::string>{line, line, line})) << wrapped;
    for (const auto& l : lines_of(wrapped)) EXPECT_LE(characters(l), 100u) << l;
    run_capture("mkdir -p " + std::string(LUMOREL_BINARY_DIR) + "/test-artifacts; import -window root " +
                std::string(LUMOREL_BINARY_DIR) + "/test-artifacts/message_text_window.png");
    activate(text_window);
    run_capture("xdotool key Escape");
    EXPECT_TRUE(eventually([&] { return wait_for_window(app->pid(), 0s, "Message text").empty(); }, 5s));
    // The focus is back on the message list's row.
    EXPECT_TRUE(eventually([&] { return cursor() == 5; }, 5s)) << cursor();
    std::this_thread::sleep_for(500ms);

    // Ctrl+Shift+F, "ana": Enter steps 1, 2, 3 of 3 and wraps to 1, each said with its message's
    // row; the focus stays in the field.
    const auto shown_rows = rows_of("Messages");
    key("ctrl+shift+f", 500ms);
    type("ana");
    for (int i = 0; i < 4; ++i) key("Return", 500ms);
    std::vector<std::string> said;
    const std::vector<std::string> four = {"Result 1 of 3: " + shown_rows[0], "Result 2 of 3: " + shown_rows[2],
                                           "Result 3 of 3: " + shown_rows[4], "Result 1 of 3: " + shown_rows[0]};
    EXPECT_TRUE(eventually([&] { return (said = results_said(install)) == four; }, 5s))
        << pjson(said).dump() << read_file(install.dir / "speech.log");
    EXPECT_EQ(selected(), std::vector<int>{0});
    run_capture("import -window root " + std::string(LUMOREL_BINARY_DIR) + "/test-artifacts/search_bar.png");

    // A live message with "ana" makes four; the current result stays the first.
    control.emit("received-message", {{"response", from_bia("B7", std::time(nullptr), "ananás para todos")}});
    ASSERT_TRUE(eventually([] { return rows_of("Messages").size() == 8; }))  // the new separator and the message
        << pjson(rows_of("Messages")).dump();
    key("Return", 500ms);
    EXPECT_TRUE(eventually([&] { return (said = results_said(install)).size() == 5 && said[4] == "Result 2 of 4: " + shown_rows[2]; }, 5s))
        << pjson(said).dump();
    EXPECT_EQ(selected(), std::vector<int>{2});

    // The query typed again: Shift+Enter from the start goes to the last, the live message.
    key("ctrl+a");
    type("ana");
    key("shift+Return", 500ms);
    EXPECT_TRUE(eventually([&] { return (said = results_said(install)).size() == 6 && said[5] == "Result 4 of 4: " + rows_of("Messages")[7]; }, 5s))
        << pjson(said).dump();
    EXPECT_EQ(selected(), std::vector<int>{7});
    type("x");
    key("Return", 500ms);
    EXPECT_TRUE(eventually([&] { return (said = results_said(install)).size() == 7 && said[6] == "No results"; }, 5s))
        << pjson(said).dump();

    // Shift+Tab to the close button, Space: the bar goes and the focus is back on the live message.
    // The reader is past the unread separator, which goes a moment later; the cursor stays on
    // the message.
    std::vector<std::string> after = rows_of("Messages");
    ASSERT_EQ(after.size(), 8u);
    after.erase(after.begin() + 6);
    key("shift+Tab", 0ms);
    key("space", 0ms);
    pjson messages;
    EXPECT_TRUE(eventually([&] {
        const pjson d = dump();
        messages = list_of(d, "Messages");
        bool open_shown = false;
        for (const auto& b : d.value("shown_buttons", pjson::array()))
            if (b.is_string() && b.get<std::string>().starts_with("Search in chat")) open_shown = true;
        return open_shown && messages.value("rows", std::vector<std::string>{}) == after &&
               messages.value("cursor", -1) == 6;
    }, 10s)) << messages.dump() << dump()["shown_buttons"].dump();
    // The keys move the list's cursor again.
    key("Up", 0ms);
    EXPECT_TRUE(eventually([&] { return cursor() == 5; }, 5s)) << cursor() << pjson(rows_of("Messages")).dump();

    // Escape in the search field closes the search, not the chat: the focus comes back to the list,
    // on the message the search reached, which the screen reader is told.
    key("ctrl+shift+f", 500ms);
    type("Mariana");
    key("Return", 500ms);
    EXPECT_TRUE(eventually([&] { return selected() == std::vector<int>{4}; }, 3s)) << pjson(selected()).dump();
    pjson events;
    {
        lumorel::test::AtspiEventLog log("Lumorel");
        ASSERT_TRUE(log.ready());
        key("Escape", 800ms);
        events = log.events();
    }
    EXPECT_TRUE(lumorel::test::has(dump()["labels"], "Messages")) << "the chat stays open";
    EXPECT_TRUE(eventually([&] { return cursor() == 4; }, 3s)) << cursor();
    EXPECT_TRUE(eventually([] {
        for (const auto& b : dump().value("shown_buttons", pjson::array()))
            if (b.is_string() && b.get<std::string>().starts_with("Search in chat")) return true;
        return false;
    }, 3s)) << dump()["shown_buttons"].dump();
    const std::string reached = rows_of("Messages")[4];
    bool told = false;
    for (const auto& e : events)
        told = told || e.value("name", "") == reached || e.value("child", "") == reached;
    EXPECT_TRUE(told) << reached << "\n" << events.dump(1);
}

TEST(ConversationSearchFlow, AResultOnThePagesFirstRowIsTheMessageAltRAnswers) {
    lumorel::test::A11yBus bus;
    Install install;
    install.settings["user_interface"]["messages_page_size"] = 3;
    install.write_settings();
    install.pair();
    lumorel::test::PeerControl control(*install.peer);
    const std::int64_t base = std::time(nullptr) - 3600;
    // Three to a page: the shown page begins with "bolo novo".
    control.seed({{"chats", pjson::array({{{"id", {{"_serialized", kBia}}}, {"name", "Bia"}, {"t", base + 600}}})},
                  {"contacts", pjson::array({{{"id", {{"_serialized", kBia}}}, {"name", "Bia"}, {"isMyContact", true}}})},
                  {"messages", {{kBia, pjson::array({from_bia("B1", base + 100, "bolo velho"),
                                                     from_bia("B2", base + 200, "um"),
                                                     from_bia("B3", base + 300, "dois"),
                                                     from_bia("B4", base + 400, "bolo novo"),
                                                     from_bia("B5", base + 500, "três"),
                                                     from_bia("B6", base + 600, "quatro")})}}}});

    auto [app, window] = start_speaking(install, bus);
    ASSERT_FALSE(window.empty()) << read_file(install.dir / "output.log") << install.boxes();
    auto key = [&](const std::string& keys, std::chrono::milliseconds settle = 400ms) {
        run_capture("xdotool key --window " + window + " " + keys);
        std::this_thread::sleep_for(settle);
    };
    auto type = [&](const std::string& text) {
        run_capture("xdotool type --window " + window + " --delay 40 '" + text + "'");
        std::this_thread::sleep_for(300ms);
    };
    ASSERT_TRUE(eventually([] { return rows_of("Chats").size() == 1; }, 30s)) << read_file(install.dir / "output.log");
    give_keyboard_to(window);
    key("alt+1", 500ms);
    key("Return", 800ms);
    ASSERT_TRUE(eventually([] { return rows_of("Messages").size() == 3; })) << pjson(rows_of("Messages")).dump();

    // The result on the first row brings the older page above it; it stays the selected row.
    key("ctrl+shift+f", 500ms);
    type("novo");
    key("Return", 800ms);
    std::vector<std::string> rows;
    ASSERT_TRUE(eventually([&] { return (rows = rows_of("Messages")).size() == 6; })) << pjson(rows).dump();
    const auto selected = list_of(dump(), "Messages").value("selected", std::vector<int>{});
    ASSERT_EQ(selected.size(), 1u) << pjson(selected).dump();
    EXPECT_NE(rows[static_cast<std::size_t>(selected[0])].find("bolo novo"), std::string::npos) << pjson(rows).dump();

    // Alt+R answers it: the reply names B4.
    control.clear_requests();
    key("alt+r", 600ms);
    type("sim");
    key("Return", 800ms);
    pjson sent;
    ASSERT_TRUE(eventually([&] {
        for (const auto& r : control.requests())
            if (r.value("path", "").ends_with("/send-reply")) sent = r;
        return !sent.is_null();
    })) << control.requests().dump();
    EXPECT_NE(sent["body"].value("messageId", "").find("B4"), std::string::npos) << sent.dump();
    app->kill_group(SIGTERM);
    app->wait(10s);
}
