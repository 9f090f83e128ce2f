// The open chat's header note in the built window against the test peer: a person's presence
// events (typing shows online, unavailable with a time the last seen), a group's size counted
// from its participants, and a chat opened quickly after another keeping its own note.
#include <gtest/gtest.h>

#include <ctime>

#include "flow_helpers.hpp"
#include "program_flow.hpp"

using namespace lumorel::test::program;
using lumorel::test::kAna;
using lumorel::test::kAnaStored;
using lumorel::test::kBia2222;
using lumorel::test::kBia2222Stored;
using lumorel::test::run_capture;
using pjson = nlohmann::json;

namespace {

const std::string kNoteGroup = "120363000000000088@g.us";

// The names of the program's buttons that start with `label`.
std::vector<std::string> buttons_named(const std::string& label) {
    std::vector<std::string> out;
    for (const auto& b : dump().value("buttons", pjson::array())) {
        const std::string name = b.value("name", "");
        if (name.rfind(label, 0) == 0) out.push_back(name);
    }
    return out;
}

std::string utc_clock(std::int64_t ts) {
    std::time_t t = static_cast<std::time_t>(ts);
    std::tm when{};
    gmtime_r(&t, &when);
    char buf[16];
    return std::string(buf, std::strftime(buf, sizeof buf, "%H:%M", &when));
}

}  // namespace

TEST(HeaderNoteFlow, PresenceGroupSizeAndALateResultFromTheKeyboard) {
    lumorel::test::A11yBus bus;
    Install install;
    install.pair();
    lumorel::test::PeerControl control(*install.peer);
    const std::int64_t now = std::time(nullptr);
    auto peer_chat = [](const std::string& id, const std::string& name, std::int64_t t) {
        return pjson{{"id", {{"_serialized", id}}}, {"name", name}, {"t", t}, {"isGroup", id.ends_with("@g.us")}};
    };
    control.seed({{"chats", pjson::array({peer_chat(kAna, "Ana", now - 60), peer_chat(kNoteGroup, "Família", now - 120),
                                          peer_chat(kBia2222, "Bia", now - 180)})},
                  {"contacts", pjson::array({{{"id", {{"_serialized", kAna}}}, {"name", "Ana"}, {"isMyContact", true}},
                                             {{"id", {{"_serialized", kBia2222}}}, {"name", "Bia"}, {"isMyContact", true}}})}});
    // The group's information has no size: twelve participants.
    pjson participants = pjson::array();
    for (int i = 0; i < 12; ++i)
        participants.push_back({{"id", "55119000000" + std::to_string(10 + i) + "@c.us"}, {"isAdmin", false}});
    control.call("POST", "groups",
                 {{kNoteGroup, {{"id", kNoteGroup}, {"name", "Família"}, {"subject", "Família"}, {"participants", participants}}}});
    auto chat = [](const std::string& jid, const std::string& name, std::int64_t t, pjson records) {
        return pjson{{"remoteJid", jid}, {"name", name}, {"t", t}, {"messages", {{"messages", {{"records", records}}}}}};
    };
    keep_store(install,
               {{kAnaStored, chat(kAnaStored, "Ana", now - 60, {stored_text(kAnaStored, "A1", now - 60, "oi")})},
                {kNoteGroup,
                 chat(kNoteGroup, "Família", now - 120, {stored_text(kNoteGroup, "G1", now - 120, "bom dia", kAna)})},
                {kBia2222Stored,
                 chat(kBia2222Stored, "Bia", now - 180, {stored_text(kBia2222Stored, "B1", now - 180, "olá")})}},
               pjson::object());

    auto [app, window] = start_speaking(install, bus);
    ASSERT_FALSE(window.empty()) << read_file(install.dir / "output.log") << install.boxes();
    auto key = [&](const std::string& keys, std::chrono::milliseconds settle = 400ms) {
        run_capture("xdotool key --window " + window + " " + keys);
        std::this_thread::sleep_for(settle);
    };
    auto presence = [&](const std::string& who, const std::string& state, std::int64_t t) {
        return control.emit("onpresencechanged", {{"id", who},
                                                  {"isOnline", state != "unavailable"},
                                                  {"isGroup", false},
                                                  {"isUser", true},
                                                  {"state", state},
                                                  {"t", t},
                                                  {"participants", pjson::array()}});
    };
    // The data button's name: its label and its note.
    std::vector<std::string> named;
    auto note_is = [&](const std::string& name, std::chrono::milliseconds limit = 10s) {
        return eventually([&] {
            named = buttons_named(name.substr(0, name.find(' ', name.find("details"))));
            return named.size() == 1 && named[0] == name;
        }, limit);
    };
    ASSERT_TRUE(eventually([] { return rows_of("Chats").size() == 3; }, 30s))
        << pjson(rows_of("Chats")).dump() << read_file(install.dir / "output.log");
    ASSERT_TRUE(eventually([&] { return presence(kBia2222, "available", now) > 0; }, 20s));
    give_keyboard_to(window);

    // Ana's chat opens with her name; typing shows her online, unavailable with a time her last seen.
    key("alt+1", 500ms);
    key("Return", 800ms);
    EXPECT_TRUE(note_is("Chat details Ana")) << pjson(named).dump();
    presence(kAna, "composing", now);
    EXPECT_TRUE(note_is("Chat details Online")) << pjson(named).dump();
    const std::int64_t seen = std::time(nullptr);
    presence(kAna, "unavailable", seen);
    EXPECT_TRUE(note_is("Chat details Last seen today at " + utc_clock(seen))) << pjson(named).dump();
    screenshot("header_note_last_seen.png");

    // The group: its name and the participants counted.
    key("alt+1", 500ms);
    key("Down");
    key("Return", 800ms);
    EXPECT_TRUE(note_is("Group details Família, 12 participants")) << pjson(named).dump();
    screenshot("header_note_group.png");

    // Bia, reported online before: her note says so.
    key("alt+1", 500ms);
    key("Down");
    key("Return", 800ms);
    EXPECT_TRUE(note_is("Chat details Online")) << pjson(named).dump();

    // The group's information comes late (to the note and to the members' list); Bia opened
    // meanwhile keeps her note.
    control.clear_requests();
    control.add_rule({{"method", "GET"}, {"op", "group-info/" + kNoteGroup}, {"times", 2}, {"delayMs", 4000}});
    key("alt+1", 500ms);
    key("Up");
    key("Return", 600ms);
    key("alt+1", 300ms);
    key("Down");
    key("Return", 800ms);
    EXPECT_TRUE(note_is("Chat details Online")) << pjson(named).dump();
    // The late answers were given, and changed nothing.
    EXPECT_TRUE(eventually([&] {
        int answered = 0;
        for (const auto& r : control.requests())
            answered += r.value("path", "").ends_with("group-info/" + kNoteGroup) && r.contains("status");
        return answered == 2;
    }, 10s)) << control.requests().dump();
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(note_is("Chat details Online", 0ms)) << pjson(named).dump();
}
