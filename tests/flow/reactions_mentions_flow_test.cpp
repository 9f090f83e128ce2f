// Reactions and mentions in the built window, from the keyboard, against the test peer: a thumb
// then a heart on a group message (the heart counted, one stored record; the message named by its
// whole id), and "@an" in the group giving Ana before Daniel, her name inserted and sent as her
// digits with the mentioned list, to the group.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <functional>

#include "flow_helpers.hpp"
#include "program_flow.hpp"
#include "server_messages.hpp"
#include "tray_host.hpp"

using namespace lumorel::test::program;
using lumorel::test::kAna;
using lumorel::test::kGroup;
using lumorel::test::run_capture;
using pjson = nlohmann::json;

namespace {

const std::string kDaniel = "5511922220002@c.us";
const std::string kThumb = "\U0001F44D";
const std::string kHeart = "\u2764\uFE0F";

// The rows of the list that shows `row` among its rows.
std::vector<std::string> list_with(const std::string& row) {
    const pjson d = dump();
    if (d.is_object())
        for (const auto& list : d.value("lists", pjson::array())) {
            auto rows = list.value("rows", std::vector<std::string>{});
            if (std::find(rows.begin(), rows.end(), row) != rows.end()) return rows;
        }
    return {};
}

// The group as an earlier run kept it: Ana's message.
std::string keep_group(const Install& install, std::int64_t earlier) {
    const pjson message = {{"key", {{"remoteJid", kGroup}, {"fromMe", false}, {"id", "G1"}, {"participant", kAna}}},
                           {"messageType", "conversation"},
                           {"message", {{"conversation", "oi, turma"}}},
                           {"messageTimestamp", earlier},
                           {"pushName", "Ana"}};
    const pjson group = {{"remoteJid", kGroup}, {"name", "Turma"}, {"t", earlier},
                         {"messages", {{"messages", {{"records", pjson::array({message})}}}}}};
    const pjson contacts = {{"5511911110001@s.whatsapp.net", {{"name", "Ana"}}},
                            {"5511922220002@s.whatsapp.net", {{"name", "Daniel"}}}};
    return keep_store(install, pjson::object({{kGroup, group}}), contacts);
}

// The requests the peer received whose path holds `op`.
std::vector<pjson> requests_naming(lumorel::test::PeerControl& control, const std::string& op) {
    std::vector<pjson> out;
    for (const auto& r : control.requests())
        if (r.value("path", "").find(op) != std::string::npos) out.push_back(r);
    return out;
}

}  // namespace

TEST(ReactionsMentionsFlow, ThumbThenHeartAndAMentionFromTheKeyboard) {
    lumorel::test::A11yBus bus;
    Install install;
    install.pair();
    lumorel::test::PeerControl control(*install.peer);
    const std::int64_t earlier = std::time(nullptr) - 3600;
    control.seed(
        {{"chats", pjson::array({{{"id", {{"_serialized", kGroup}}}, {"name", "Turma"}, {"isGroup", true}, {"t", earlier}}})},
         {"contacts", pjson::array({{{"id", {{"_serialized", kAna}}}, {"name", "Ana"}, {"isMyContact", true}},
                                    {{"id", {{"_serialized", kDaniel}}}, {"name", "Daniel"}, {"isMyContact", true}}})},
         {"messages", {{kGroup, pjson::array({lumorel::test::server_text_message(kGroup, "G1", earlier, "oi, turma", false,
                                                                                {"Ana", 0, kAna})})}}}});
    control.call("POST", "groups",
                 {{kGroup, {{"id", kGroup},
                            {"participants", pjson::array({{{"id", kDaniel}, {"isAdmin", false}},
                                                           {{"id", kAna}, {"isAdmin", false}},
                                                           {{"id", lumorel::test::kServerOwnJid}, {"isAdmin", false}}})}}}});
    const std::string store_key = keep_group(install, earlier);

    auto [app, window] = start_speaking(install, bus);
    ASSERT_FALSE(window.empty()) << read_file(install.dir / "output.log") << install.boxes();
    auto key = [&](const std::string& keys, std::chrono::milliseconds settle = 400ms) {
        run_capture("xdotool key --window " + window + " " + keys);
        std::this_thread::sleep_for(settle);
    };
    ASSERT_TRUE(eventually([] { return !rows_of("Chats").empty(); }, 30s)) << read_file(install.dir / "output.log");
    give_keyboard_to(window);

    // The group opens; Alt+2 puts the cursor on Ana's message.
    key("alt+1", 500ms);
    key("Return", 800ms);
    ASSERT_TRUE(eventually([] { return rows_of("Messages").size() == 1; })) << rows_of("Chats").size();
    key("alt+2");

    // Ctrl+Shift+R: the picker; `looking` runs once it has the focus, then `keys` are pressed.
    auto react = [&](const std::string& keys, const std::function<void()>& looking = {}) {
        run_capture("xdotool key ctrl+shift+r");
        const std::string picker = wait_for_window(app->pid(), 10s, "React to the message");
        ASSERT_FALSE(picker.empty()) << install.boxes();
        give_keyboard_to(picker);
        std::this_thread::sleep_for(300ms);
        if (looking) looking();
        run_capture("xdotool key " + keys);
        EXPECT_TRUE(eventually([&] { return wait_for_window(app->pid(), 1s, "React to the message").empty(); }))
            << run_capture("for w in $(xdotool search --onlyvisible --pid " + std::to_string(app->pid()) +
                           " --name .); do xdotool getwindowname $w; done; import -window root " +
                           std::string(LUMOREL_BINARY_DIR) + "/test-artifacts/picker_left.png");
        give_keyboard_to(window);
    };
    // The picker's rows over the bus: each the emoji and its name, the first selected; Down puts
    // the cursor on the thumb, which Return sends.
    auto picker_list = [] {
        const pjson d = lumorel::test::atspi_dump("React to the message").value_or(pjson::object());
        for (const auto& list : d.value("lists", pjson::array()))
            if (list.value("name", "") == "Choose an emoji and press Enter") return list;
        return pjson::object();
    };
    react("Return", [&] {
        pjson list;
        EXPECT_TRUE(eventually([&] { return (list = picker_list()).value("selected", pjson::array()) == pjson::array({0}); }))
            << list.dump();
        const auto rows = list.value("rows", std::vector<std::string>{});
        ASSERT_EQ(rows.size(), 12u) << list.dump();
        EXPECT_EQ(rows[0], kHeart + " Red heart");
        EXPECT_EQ(rows[1], kThumb + " Thumbs up");
        // (A key right after the dialog came up can be lost.)
        for (int tries = 0; tries < 5 && list.value("cursor", -1) < 1; ++tries) {
            run_capture("xdotool key Down");
            eventually([&] { return (list = picker_list()).value("cursor", -1) == 1; }, 2s);
        }
        EXPECT_EQ(list.value("cursor", -1), 1) << list.dump();
        EXPECT_EQ(list.value("selected", pjson::array()), pjson::array({1}));
    });
    std::vector<std::string> rows;
    EXPECT_TRUE(eventually([&] {
        rows = rows_of("Messages");
        return rows.size() == 1 && rows[0].find(kThumb + ", 1") != std::string::npos;
    })) << (rows.empty() ? "" : rows[0]);
    // Then the heart, first in the list: it takes the thumb's place.
    key("alt+2");
    react("Return");
    EXPECT_TRUE(eventually([&] {
        rows = rows_of("Messages");
        return rows.size() == 1 && rows[0].find(kHeart + ", 1") != std::string::npos &&
               rows[0].find(kThumb) == std::string::npos;
    })) << (rows.empty() ? "" : rows[0]);
    const auto reactions = requests_naming(control, "react-message");
    ASSERT_EQ(reactions.size(), 2u) << control.requests().dump();
    EXPECT_EQ(reactions[0]["body"]["reaction"], kThumb);
    EXPECT_EQ(reactions[1]["body"]["reaction"], kHeart);
    // The library finds the message by its whole id: the group and its author in it.
    for (const auto& r : reactions) {
        EXPECT_EQ(r["body"]["msgId"], "false_" + kGroup + "_G1_" + kAna);
        EXPECT_EQ(r["status"], 200) << r.dump();
        EXPECT_EQ(r["acted"]["msgId"], "false_" + kGroup + "_G1_" + kAna);
    }

    // A letter from the list goes to the message field; "@an" there lists Ana before Daniel.
    key("alt+2");
    run_capture("xdotool type --window " + window + " --delay 80 'hi @an'");
    EXPECT_TRUE(eventually([&] { return list_with("@Ana") == std::vector<std::string>{"@Ana", "@Daniel"}; }))
        << dump().dump();
    EXPECT_TRUE(eventually([&] {
        return read_file(install.dir / "speech.log").find("Mention suggestions, press Down") != std::string::npos;
    })) << read_file(install.dir / "speech.log");
    run_capture("mkdir -p " + std::string(LUMOREL_BINARY_DIR) + "/test-artifacts; import -window root " +
                std::string(LUMOREL_BINARY_DIR) + "/test-artifacts/mention_suggestions.png");
    // Down into the list, Return on Ana; the text goes on and Return sends it.
    key("Down");
    key("Return");
    run_capture("xdotool type --window " + window + " --delay 80 'tudo bem'");
    std::this_thread::sleep_for(300ms);
    key("Return", 800ms);
    std::vector<pjson> sent;
    EXPECT_TRUE(eventually([&] { return !(sent = requests_naming(control, "send-mentioned")).empty(); }))
        << control.requests().dump();
    if (!sent.empty()) {
        EXPECT_EQ(sent[0]["body"]["message"], "hi @5511911110001 tudo bem");
        EXPECT_EQ(sent[0]["body"]["mentioned"], pjson::array({kAna}));
        // Named as a group, it reaches the group.
        EXPECT_EQ(sent[0]["body"]["isGroup"], true);
        EXPECT_EQ(sent[0]["status"], 201) << sent[0].dump();
        EXPECT_EQ(sent[0]["acted"]["to"], pjson::array({kGroup}));
    }

    app->kill_group(SIGTERM);
    app->wait(10s);
    // One own-reaction record, with the heart.
    const pjson stored = lumorel::decrypt_json(read_file(install.dir / "data" / "messages.dat"), store_key);
    std::vector<pjson> own;
    const pjson& records = stored["chats"][kGroup]["messages"]["messages"]["records"];
    for (const auto& r : records)
        if (r.value("messageType", "") == "reactionMessage") own.push_back(r);
    ASSERT_EQ(own.size(), 1u) << records.dump();
    EXPECT_EQ(own[0]["key"]["id"], "_rxn_G1");
    EXPECT_EQ(own[0]["message"]["reactionMessage"]["text"], kHeart);
}
