// A chat's data dialog in the built window, from the keyboard, against the test peer: a person's
// name and number; a group's overview (description, creation date, size) and participants with
// their admin column; the user, an admin, adds a member and is told who was added; one without a
// chat opened from there.
#include <gtest/gtest.h>

#include <ctime>

#include "core/phone.hpp"
#include "flow_helpers.hpp"
#include "program_flow.hpp"

using namespace lumorel::test::program;
using lumorel::test::kAna;
using lumorel::test::kAnaStored;
using lumorel::test::kBia2222;
using lumorel::test::run_capture;
using pjson = nlohmann::json;

namespace {

const std::string kDataGroup = "120363000000000077@g.us";
const std::string kCaio3333 = "5511933330003@c.us";
const std::string kMe = "5511900000000@c.us";  // the peer's session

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
    control.seed({{"chats",
                   pjson::array({peer_chat(kAna, "Ana", now - 60), peer_chat(kDataGroup, "Família", now - 120)})},
                  {"contacts", pjson::array({{{"id", {{"_serialized", kAna}}}, {"name", "Ana"}, {"isMyContact", true}},
                                             {{"id", {{"_serialized", kBia2222}}}, {"name", "Bia"}, {"isMyContact", true}}})}});
    // group-info as the server answers it; the user is an admin.
    control.call("POST", "groups",
                 {{kDataGroup,
                   {{"id", kDataGroup},
                    {"name", "Família"},
                    {"subject", "Família"},
                    {"description", "Fotos da família"},
                    {"createdAt", "2024-01-02T12:00:00.000Z"},
                    {"participants", pjson::array({{{"id", kAna}, {"isAdmin", true}},
                                                   {{"id", kCaio3333}, {"isAdmin", false}},
                                                   {{"id", kMe}, {"isAdmin", true}}})}}}});
    auto chat = [](const std::string& jid, const std::string& name, std::int64_t t, pjson records) {
        return pjson{{"remoteJid", jid}, {"name", name}, {"t", t}, {"messages", {{"messages", {{"records", records}}}}}};
    };
    keep_store(install,
               {{kAnaStored, chat(kAnaStored, "Ana", now - 60, {stored_text(kAnaStored, "A1", now - 60, "oi")})},
                {kDataGroup,
                 chat(kDataGroup, "Família", now - 120, {stored_text(kDataGroup, "G1", now - 120, "bom dia", kAna)})}},
               pjson::object());

    auto [app, window] = start_speaking(install, bus);
    ASSERT_FALSE(window.empty()) << read_file(install.dir / "output.log") << install.boxes();
    auto key = [&](const std::string& keys, std::chrono::milliseconds settle = 400ms) {
        run_capture("xdotool key " + keys);
        std::this_thread::sleep_for(settle);
    };
    auto focus_main = [&] {
        give_keyboard_to(window);
    };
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
    EXPECT_TRUE(eventually([&] {
        shown = dialog_dump("Ana | Chat details");
        for (const auto& text : shown.value("field_texts", pjson::array()))
            if (text.get<std::string>() == "Chats: Ana\nPhone: " + lumorel::format_number(kAna)) return true;
        return false;
    })) << shown.dump();
    key("Escape", 600ms);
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
    give_keyboard_to(dialog);
    const std::string caio = lumorel::format_number(kCaio3333);
    const std::string me = lumorel::format_number(kMe);
    const std::vector<std::string> expected = {"Ana " + lumorel::format_number(kAna) + " admin", caio + " " + caio,
                                               me + " " + me + " admin"};
    std::vector<std::string> rows;
    EXPECT_TRUE(eventually([&] {
        shown = dialog_dump("Família | Group details");
        for (const auto& list : shown.value("lists", pjson::array()))
            if (list.value("name", "") == "Participants") rows = list.value("rows", std::vector<std::string>{});
        return rows == expected;
    })) << shown.dump();
    // The overview: the description, the day it was made, how many take part.
    std::tm made{};
    const std::time_t made_at = 1704196800;  // 2024-01-02T12:00:00Z
    localtime_r(&made_at, &made);
    char made_text[64];
    std::strftime(made_text, sizeof made_text, "%m/%d/%Y %H:%M", &made);
    const std::string overview =
        "Chats: Família\nAbout: Fotos da família\nCreated " + std::string(made_text) + "\n3 participants";
    EXPECT_TRUE(eventually([&] {
        shown = dialog_dump("Família | Group details");
        for (const auto& text : shown.value("field_texts", pjson::array()))
            if (text.get<std::string>() == overview) return true;
        return false;
    })) << shown.dump() << "\n" << overview;

    // The user is an admin: from the participants tab, Add member, where Ana, a member, is not
    // offered; Space on Bia chooses her without adding her, Enter adds her. The server is asked
    // for her phone and the user is told she was added.
    control.clear_requests();
    key("Tab");
    key("Right", 600ms);
    key("Tab", 600ms);
    key("Tab", 600ms);
    key("space", 1000ms);
    const std::string adding = wait_for_window(app->pid(), 10s, "Add member");
    ASSERT_FALSE(adding.empty()) << install.boxes() << dialog_dump("Família | Group details").dump();
    give_keyboard_to(adding);
    pjson listed;
    int bia_row = -1;
    std::vector<std::string> offered;
    EXPECT_TRUE(eventually([&] {
        listed = dialog_dump("Add member");
        for (const auto& list : listed.value("lists", pjson::array())) {
            offered = list.value("rows", std::vector<std::string>{});
            for (std::size_t i = 0; i < offered.size(); ++i)
                if (offered[i].starts_with("Bia")) bia_row = static_cast<int>(i);
        }
        return bia_row >= 0;
    })) << listed.dump();
    for (const auto& row : offered) EXPECT_FALSE(row.starts_with("Ana")) << row;
    // Down until the cursor is on her row (a key right after the dialog came up can be lost).
    auto add_list = [&] {
        for (const auto& list : dialog_dump("Add member").value("lists", pjson::array())) return list;
        return pjson::object();
    };
    auto cursor = [&] { return add_list().value("cursor", -1); };
    for (int tries = 0; tries < 5 && cursor() < bia_row; ++tries) key("Down", 300ms);
    ASSERT_EQ(cursor(), bia_row);
    EXPECT_EQ(add_list().value("selected", pjson::array()), pjson::array()) << "the cursor chooses nobody";
    key("space", 600ms);
    EXPECT_TRUE(eventually([&] { return add_list().value("selected", pjson::array()) == pjson::array({bia_row}); }));
    for (const auto& r : control.requests())
        EXPECT_FALSE(r.value("path", "").ends_with("/add-participant-group")) << "Space adds nobody";
    key("Return", 1500ms);
    std::vector<pjson> asked;
    EXPECT_TRUE(eventually([&] {
        asked.clear();
        for (const auto& r : control.requests())
            if (r.value("path", "").ends_with("/add-participant-group")) asked.push_back(r["body"]);
        return !asked.empty();
    })) << control.requests().dump();
    ASSERT_EQ(asked.size(), 1u) << pjson(asked).dump();
    EXPECT_EQ(asked[0], (pjson{{"groupId", kDataGroup}, {"phone", {kBia2222}}}));
    EXPECT_TRUE(eventually([&] { return install.boxes().find("[Add member]\nAdded to the group: Bia\n") != std::string::npos; }))
        << install.boxes();
    EXPECT_TRUE(eventually([&] { return wait_for_window(app->pid(), 1s, "Add member").empty(); }));
    give_keyboard_to(dialog);

    // Back, the overview and participants tabs, the list: Caio, who has no chat, opens one.
    key("shift+Tab", 600ms);
    key("Down");
    screenshot("conversation_data_group.png");
    key("Return", 1000ms);
    EXPECT_TRUE(eventually([&] { return wait_for_window(app->pid(), 1s, "Família | Group details").empty(); }));
    std::vector<std::string> named;
    EXPECT_TRUE(eventually([&] {
        named.clear();
        for (const auto& b : dump().value("buttons", pjson::array()))
            if (b.value("name", "").starts_with("Chat details")) named.push_back(b.value("name", ""));
        return named.size() == 1 && named[0].find(caio) != std::string::npos;
    })) << pjson(named).dump();
}
