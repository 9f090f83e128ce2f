// The commands on whole chats in process: the keys' targets and checks, the questions asked
// before a block, clear, delete or leave, the open chat closed or emptied with the change, what
// each says and the server's refusals said or shown, in the real panel against a fake window.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include <wx/clipbrd.h>
#include <wx/dataobj.h>
#include <wx/textctrl.h>

#include "core/phone.hpp"
#include "panel_fixture.hpp"
#include "ui/panels/chat_commands.hpp"
#include "ui/widgets/row_list.hpp"
#include "wx_environment.hpp"

using namespace lumorel;
using namespace lumorel::test;
namespace fs = std::filesystem;

namespace {

fs::path box_log() { return fs::temp_directory_path() / ("lumorel-chat-boxes-" + std::to_string(::getpid()) + ".log"); }

// The toolkit, with the boxes written to a log and answered from LUMOREL_TEST_BOX_ANSWER.
class BoxedWx : public WxEnvironment {
public:
    BoxedWx() : WxEnvironment("chat_commands_test") {}
    void SetUp() override {
        setenv("LUMOREL_TEST_BOX_LOG", box_log().c_str(), 1);
        WxEnvironment::SetUp();
    }
    void TearDown() override {
        fs::remove(box_log());
        WxEnvironment::TearDown();
    }
};
[[maybe_unused]] ::testing::Environment* const g_wx = ::testing::AddGlobalTestEnvironment(new BoxedWx);

const std::string kGroup = "120363000000000001@g.us";
// A person without a contact whose messages carry a push name, and one known by number only.
const std::string kCai = "5511911110003@s.whatsapp.net";
const std::string kDan = "5511911110004@s.whatsapp.net";

std::string clipboard_text() {
    std::string text;
    if (wxTheClipboard->Open()) {
        wxTextDataObject data;
        if (wxTheClipboard->GetData(data)) text = data.GetText().utf8_string();
        wxTheClipboard->Close();
    }
    return text;
}

void put_on_clipboard(const std::string& text) {
    if (!wxTheClipboard->Open()) return;
    wxTheClipboard->SetData(new wxTextDataObject(wxString::FromUTF8(text)));
    wxTheClipboard->Close();
}

// Rows: 0 Ana, 1 Bia, 2 the group, 3 the user's own chat, 4 Cai, 5 Dan.
class ChatCommandsTest : public PanelFixture {
protected:
    ChatCommandsTest() : PanelFixture({"Chat commands test", 20}) {}
    std::vector<PanelChat> chats() override {
        auto list = PanelFixture::chats();
        Json cai = text_msg(kCai, "C1", kNoon + 5, "oi, sou o Cai");
        cai["pushName"] = "Cai Pushed";
        list.push_back({kGroup, "Família", {text_msg(kGroup, "G1", kNoon + 3, "bom dia")}});
        list.push_back({kMe, "You", {}});
        list.push_back({kCai, "Cai", {cai}});
        list.push_back({kDan, "Dan", {text_msg(kDan, "D1", kNoon + 6, "alô")}});
        return list;
    }
    void SetUp() override {
        fs::remove(box_log());
        answer("no");
        PanelFixture::SetUp();
        for (const char* op : {"archive-chat", "send-mute", "send-seen"}) api.reply(op, success_answer(true));
        window->texts["block_confirm_msg"] = "Block {name}?";
        window->texts["block_failed"] = "{name} was not blocked";
    }
    static void answer(const char* a) { setenv("LUMOREL_TEST_BOX_ANSWER", a, 1); }
    // The boxes asked so far, each "[title] text".
    static std::vector<std::string> boxes() {
        std::ifstream in(box_log());
        std::vector<std::string> out;
        std::string line, title, text;
        while (std::getline(in, line)) {
            if (line == "---") {
                out.push_back(title + " " + text);
                title.clear();
                text.clear();
            } else if (title.empty()) {
                title = line;
            } else {
                text += line;
            }
        }
        return out;
    }
    static void clear_boxes() { fs::remove(box_log()); }
    // The chat list's cursor and selection on `row`.
    void choose(int row) {
        panel->conversations_list->set_focused_row(row);
        panel->conversations_list->select_row(row);
        pump();
    }
    void open(int row) {
        panel->navigate_to_conversation(window->chats[static_cast<std::size_t>(row)].chat);
        ASSERT_TRUE(pump_until([&] { return panel->messages_list->count() > 0; }));
    }
    void run(const ViewCommand& c, const ChatCommandArgs& on = {}) {
        panel->run_command(c, on);
        pump();
    }
    std::size_t calls_to(const std::string& op) {
        actions.wait_idle();
        std::size_t n = 0;
        for (const auto& o : api.ops()) n += o == op;
        return n;
    }
    SettingsStore::Json setting(const char* key) { return settings.get_top<SettingsStore::Json>(key, nullptr); }
    std::int64_t unread_of(const std::string& jid) {
        auto lock = store.lock();
        return (*store.chats().find(jid))->integer("unreadCount", 0);
    }
};

}  // namespace

TEST_F(ChatCommandsTest, ListKeysActOnTheSelectedChatAndToggle) {
    const std::string bia = window->chats[1].jid;
    choose(1);
    ASSERT_EQ(panel->chat_commands()._selected_chat_from_list().jid, bia);

    // Ctrl+Q, Ctrl+P and Alt+Shift+S each twice: on, then off again.
    run(on_listed_chat(ChatAction::ToggleArchive));
    EXPECT_TRUE(actions.is_chat_archived(bia));
    run(on_listed_chat(ChatAction::ToggleArchive));
    EXPECT_FALSE(actions.is_chat_archived(bia));
    run(on_listed_chat(ChatAction::TogglePin));
    EXPECT_TRUE(actions.is_chat_pinned(bia));
    run(on_listed_chat(ChatAction::TogglePin));
    EXPECT_FALSE(actions.is_chat_pinned(bia));

    const auto before = static_cast<long long>(std::time(nullptr));
    run(on_listed_chat(ChatAction::ToggleMute));
    ASSERT_TRUE(actions.is_chat_muted(bia));
    const long long until = setting("muted_chats")[bia].get<long long>();
    EXPECT_GE(until, before + 28800);
    EXPECT_LE(until, static_cast<long long>(std::time(nullptr)) + 28800);
    ASSERT_EQ(calls_to("send-mute"), 1u);
    EXPECT_EQ(api.last("send-mute").body["time"], 8);
    run(on_listed_chat(ChatAction::ToggleMute));
    EXPECT_FALSE(actions.is_chat_muted(bia));
    ASSERT_EQ(calls_to("send-mute"), 2u);
    // The library unmutes for a `time` that is not a number: none is sent.
    EXPECT_FALSE(api.last("send-mute").body.contains("time"));

    // Ctrl+Shift+M: unread with none, read again with one.
    run(on_listed_chat(ChatAction::ToggleRead));
    auto unread = [&] {
        auto lock = store.lock();
        return (*store.chats().find(bia))->integer("unreadCount", 0);
    };
    EXPECT_EQ(unread(), 1);
    run(on_listed_chat(ChatAction::ToggleRead));
    EXPECT_EQ(unread(), 0);
    EXPECT_EQ(calls_to("send-seen"), 1u);

    // Nothing asked or changed on the other chats.
    EXPECT_TRUE(boxes().empty());
    EXPECT_FALSE(actions.is_chat_pinned(window->chats[0].jid));
}

TEST_F(ChatCommandsTest, ChatKeysInsideTheOpenChatActOnItNotOnTheListedOne) {
    // Ana is selected in the list while Bia's chat is open (as after opening her from elsewhere).
    choose(0);
    open(1);
    const auto ana_unread = unread_of(kAna);
    panel->messages_list->set_keyboard_focus();
    ASSERT_TRUE(focus_is(panel->messages_list));
    press('P', wxMOD_CONTROL);
    EXPECT_TRUE(pump_until([&] { return actions.is_chat_pinned(kBia); }));
    press('P', wxMOD_CONTROL);
    EXPECT_TRUE(pump_until([&] { return !actions.is_chat_pinned(kBia); }));
    press('M', wxMOD_CONTROL | wxMOD_SHIFT);
    EXPECT_TRUE(pump_until([&] { return unread_of(kBia) == 1; }));
    press('Q', wxMOD_CONTROL);
    EXPECT_TRUE(pump_until([&] { return actions.is_chat_archived(kBia); }));
    EXPECT_EQ(panel->state.conversation, nullptr) << "archived, the chat closes";
    EXPECT_FALSE(actions.is_chat_archived(kAna));
    EXPECT_FALSE(actions.is_chat_pinned(kAna));
    EXPECT_EQ(unread_of(kAna), ana_unread);
    // An archived chat opened again: Ctrl+Q brings it back, and it stays open.
    open(1);
    panel->message_field->SetFocus();
    ASSERT_TRUE(focus_is(panel->message_field));
    press('Q', wxMOD_CONTROL);
    EXPECT_TRUE(pump_until([&] { return !actions.is_chat_archived(kBia); }));
    EXPECT_EQ(panel->state.open_jid(), kBia);
}

// A chat only opened from a group message (Alt+Shift+V, Alt+Shift+R) has no record in the store
// until the user marks it unread or pins it: then it is kept, so that the list shows the change,
// and it is there after a restart.
TEST_F(ChatCommandsTest, MarkingUnreadOrPinningAChatOpenedFromAGroupMessageKeepsIt) {
    const std::string eva = "5511911110005@s.whatsapp.net", fia = "5511911110006@s.whatsapp.net";
    {
        auto lock = store.lock();
        auto& records = (*store.chats().find(kGroup))->ensure_page().records();
        for (const auto& [who, id, name] : {std::tuple{eva, "G2", "Eva"}, std::tuple{fia, "G3", "Fia"}}) {
            Json from = text_msg(kGroup, id, kNoon + 10, std::string("oi, sou a ") + name);
            from["key"]["participant"] = who;
            from["pushName"] = name;
            records.push_back(make_record(from));
        }
    }
    const struct {
        const char* what;
        int row;        // the group message's
        int open_keys;  // the key opening its author's chat
        int key;        // then, from the composer, with Ctrl or Ctrl+Shift
        int modifiers;
        std::string jid, said;
    } cases[] = {
        {"Alt+Shift+V, then Ctrl+Shift+M", 1, 'V', 'M', wxMOD_CONTROL | wxMOD_SHIFT, eva, "chat_marked_unread"},
        {"Alt+Shift+R, then Ctrl+P", 2, 'R', 'P', wxMOD_CONTROL, fia, "chat_pinned"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        open(2);
        ui::RowList& messages = *panel->messages_list;
        ASSERT_EQ(messages.count(), 3u);
        messages.set_keyboard_focus();
        messages.set_focused_row(c.row);
        messages.select_row(c.row);
        ASSERT_TRUE(focus_is(&messages));
        press(c.open_keys, wxMOD_ALT | wxMOD_SHIFT);
        ASSERT_TRUE(pump_until([&] { return panel->state.open_jid() == c.jid; }));
        {
            auto lock = store.lock();
            ASSERT_EQ(store.chats().find(c.jid), nullptr) << "only opened, not stored";
        }
        panel->message_field->SetFocus();
        ASSERT_TRUE(focus_is(panel->message_field));
        window->said.clear();
        press(c.key, c.modifiers);
        ASSERT_TRUE(pump_until([&] { return !window->said.empty(); }));
        EXPECT_EQ(window->said.back().first, c.said);
        auto lock = store.lock();
        const ChatPtr* kept = store.chats().find(c.jid);
        ASSERT_NE(kept, nullptr);
        EXPECT_EQ(*kept, panel->state.conversation) << "the open chat's record is the one kept";
    }
    EXPECT_EQ(unread_of(eva), 1);
    EXPECT_TRUE(actions.is_chat_pinned(fia));

    // After a restart both are there, under their names.
    store.flush_pending_save();
    ChatStore again{failures, no_store_owner(), dir.path};
    test::start_store(again);
    for (const auto& [jid, name] : {std::pair{eva, "Eva"}, std::pair{fia, "Fia"}}) {
        const ChatPtr* kept = again.chats().find(jid);
        ASSERT_NE(kept, nullptr) << jid;
        EXPECT_EQ((*kept)->str("pushName"), name);
        EXPECT_EQ((*kept)->integer("unreadCount", 0), jid == eva ? 1 : 0);
    }
}

TEST_F(ChatCommandsTest, BlockAsksWithTheNameOnlyForOtherPeopleAndSaysARefusal) {
    struct Case {
        int row;
        const char* asked;  // "" for no question
    };
    // A contact by name, a push name from the messages, a number; never a group or the user.
    const Case cases[] = {{0, "Block Ana?"}, {4, "Block Cai Pushed?"}, {5, ""}, {2, nullptr}, {3, nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        clear_boxes();
        choose(c.row);
        run(on_listed_chat(ChatAction::Block));
        const auto asked = boxes();
        if (!c.asked) {
            EXPECT_TRUE(asked.empty());
            continue;
        }
        const std::string question =
            *c.asked ? std::string(c.asked) : "Block " + format_number(window->chats[5].jid) + "?";
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0], "[block_contact] " + question);
    }
    EXPECT_EQ(calls_to("block-contact"), 0u) << "every question was answered No";
    EXPECT_TRUE(window->error_boxes.empty());

    // Yes, and the server refuses: the refusal is said with the error sound; Yes and taken: no
    // error sound.
    answer("yes");
    open(0);
    api.next("block-contact", text_answer(500, R"({"status":"error","message":"Error on block contact"})"));
    run(on_open_chat(ChatAction::Block));
    ASSERT_EQ(calls_to("block-contact"), 1u);
    EXPECT_EQ(api.last("block-contact").body["phone"], window->chats[0].jid);
    ASSERT_TRUE(pump_until([&] { return !window->said.empty(); }));
    EXPECT_EQ(window->said.back().first, "Ana was not blocked");
    EXPECT_EQ(window->sounds, std::vector<SoundCue>{SoundCue::error});
    api.next("block-contact", success_answer(Json::object(), 201));
    run(on_menu_chat(ChatAction::Block), {window->chats[1].jid});
    ASSERT_EQ(calls_to("block-contact"), 2u);
    pump();
    EXPECT_EQ(window->sounds.size(), 1u);
    EXPECT_TRUE(window->error_boxes.empty());
    // The menu's entry on a group blocks nothing.
    run(on_menu_chat(ChatAction::Block), {kGroup});
    EXPECT_EQ(calls_to("block-contact"), 2u);
}

TEST_F(ChatCommandsTest, ArchiveDeleteAndLeaveCloseTheOpenChatFirst) {
    // The menu's archive of the open chat closes it; of another chat, the open one stays.
    open(0);
    run(on_menu_chat(ChatAction::Archive), {window->chats[1].jid});
    EXPECT_EQ(panel->state.open_jid(), kAna);
    run(on_menu_chat(ChatAction::Archive), {kAna});
    EXPECT_EQ(panel->state.conversation, nullptr);
    EXPECT_TRUE(actions.is_chat_archived(kAna));

    // Delete: No keeps everything, Yes closes and deletes.
    open(1);
    choose(1);
    run(on_listed_chat(ChatAction::Delete));
    ASSERT_EQ(boxes(), std::vector<std::string>{"[delete_chat] delete_confirm_msg"});
    EXPECT_EQ(panel->state.open_jid(), kBia);
    answer("yes");
    run(on_listed_chat(ChatAction::Delete));
    EXPECT_EQ(panel->state.conversation, nullptr);
    EXPECT_EQ(setting("deleted_chats"), SettingsStore::Json::array({kBia}));

    // Leave asks its own question; the group is closed before the server is asked; a refusal is
    // shown and leaves the group unarchived.
    clear_boxes();
    open(2);
    api.next("leave-group", text_answer(500, R"({"status":"error","message":"Error on leave group"})"));
    run(on_menu_chat(ChatAction::LeaveGroup), {kGroup});
    EXPECT_EQ(boxes(), std::vector<std::string>{"[leave_group] leave_group_confirm_msg"});
    EXPECT_EQ(panel->state.conversation, nullptr);
    ASSERT_EQ(calls_to("leave-group"), 1u);
    EXPECT_EQ(api.last("leave-group").body["groupId"], kGroup);
    ASSERT_TRUE(pump_until([&] { return !window->error_boxes.empty(); }));
    EXPECT_EQ(window->error_boxes, std::vector<std::string>{"leave_group_failed"});
    EXPECT_FALSE(actions.is_chat_archived(kGroup));
    // A person's chat is not a group to leave.
    clear_boxes();
    run(on_menu_chat(ChatAction::LeaveGroup), {kAna});
    EXPECT_TRUE(boxes().empty());
}

TEST_F(ChatCommandsTest, ClearingTheOpenChatEmptiesItsViewAndTheNextMessageComesAfterANewSeparator) {
    open(0);
    ASSERT_EQ(panel->messages_list->count(), 8u);
    // No: nothing changes.
    run(on_open_chat(ChatAction::Clear));
    ASSERT_EQ(boxes(), std::vector<std::string>{"[clear_chat] clear_confirm_msg"});
    EXPECT_EQ(panel->messages_list->count(), 8u);

    answer("yes");
    run(on_open_chat(ChatAction::Clear));
    const ConversationState& st = panel->state;
    EXPECT_EQ(panel->messages_list->count(), 0u);
    EXPECT_TRUE(st.sorted_messages.empty());
    EXPECT_TRUE(st.all_sorted_messages.empty());
    EXPECT_EQ(st.messages_offset, 0u);
    EXPECT_EQ(st.unread_sep_idx, -1);
    EXPECT_FALSE(panel->message_list().dismiss_timer_running());
    {
        auto lock = store.lock();
        EXPECT_TRUE((*store.chats().find(kAna))->records().empty());
    }
    EXPECT_TRUE(setting("cleared_chats").contains(kAna));
    EXPECT_EQ(st.open_jid(), kAna) << "the chat stays open";

    // The next message: alone, after a new separator that Alt+3 finds and says.
    panel->on_incoming_message(kAna, text_msg(kAna, "A9", kNow - 10, "depois da limpeza"));
    pump();
    ASSERT_EQ(panel->messages_list->count(), 2u);
    EXPECT_EQ(st.unread_sep_idx, 0);
    EXPECT_NE(panel->messages_list->item(1).find("depois da limpeza"), std::string::npos);
    panel->messages_list->set_keyboard_focus();
    ASSERT_TRUE(focus_is(panel->messages_list));
    press('3', wxMOD_ALT);
    ASSERT_TRUE(pump_until([&] { return !window->said.empty(); }));
    EXPECT_EQ(window->said.back(), (std::pair<std::string, bool>{panel->messages_list->item(0), true}));
    EXPECT_EQ(panel->messages_list->focused_row(), 0);
    // The first row focused brings nothing cleared back.
    pump();
    EXPECT_TRUE(window->fetched_before.empty());
    EXPECT_EQ(panel->messages_list->count(), 2u);

    // Another chat cleared from the list leaves the open one as it is.
    choose(1);
    run(on_listed_chat(ChatAction::Clear));
    EXPECT_EQ(panel->messages_list->count(), 2u);
}

TEST_F(ChatCommandsTest, CopyNumberSpeaksAPersonsNumberOnly) {
    const std::string ana = format_number(kAna), dan = format_number(kDan);
    ASSERT_FALSE(ana.empty());
    // Alt+Shift+C on the list: the selected row; a group gives nothing.
    choose(5);
    run(on_listed_chat(ChatAction::CopyNumber));
    EXPECT_EQ(clipboard_text(), dan);
    ASSERT_EQ(window->said.size(), 1u);
    EXPECT_EQ(window->said.back(), (std::pair<std::string, bool>{dan, false}));
    put_on_clipboard("before");
    choose(2);
    run(on_listed_chat(ChatAction::CopyNumber));
    EXPECT_EQ(clipboard_text(), "before");
    EXPECT_EQ(window->said.size(), 1u);

    // In the open chat: its number. The menu's entry copies without speaking.
    open(0);
    run(on_open_chat(ChatAction::CopyNumber));
    EXPECT_EQ(clipboard_text(), ana);
    EXPECT_EQ(window->said.back(), (std::pair<std::string, bool>{ana, false}));
    const auto spoken = window->said.size();
    run(on_menu_chat(ChatAction::CopyNumber), {kDan});
    EXPECT_EQ(clipboard_text(), dan);
    EXPECT_EQ(window->said.size(), spoken);
}

TEST_F(ChatCommandsTest, EachCommandSaysTheChatsNewStateAndARefusalSaysSo) {
    window->texts["chat_muted_hours"] = "Muted for {count} hours";
    window->texts["contact_blocked"] = "{name} blocked";
    answer("yes");
    // Bia's chat open and selected in the list: the menu's, the list's and the open chat's keys
    // all act on her.
    open(1);
    choose(1);
    struct Case {
        const char* what;
        ChatCommand command;
        long long mute_seconds;
        const char* refused;            // the operation the server refuses, else null
        std::vector<std::string> said;  // at once, or once the server answered
        const char* told;               // the refusal told through the failures, else ""
        int muted;                      // muted afterwards (1, 0), or -1 not looked at
    };
    const Case cases[] = {
        {"mute for an hour", on_menu_chat(ChatAction::Mute), 3600, nullptr, {"chat_muted_1h"}, "", 1},
        {"unmute", on_menu_chat(ChatAction::Unmute), 0, nullptr, {"chat_unmuted"}, "", 0},
        {"mute for three hours", on_menu_chat(ChatAction::Mute), 10800, nullptr, {"Muted for 3 hours"}, "", 1},
        {"the list's key unmutes", on_listed_chat(ChatAction::ToggleMute), 0, nullptr, {"chat_unmuted"}, "", 0},
        {"the list's key mutes for eight hours", on_listed_chat(ChatAction::ToggleMute), 0, nullptr,
         {"Muted for 8 hours"}, "", 1},
        {"the open chat's key unmutes", on_open_chat(ChatAction::ToggleMute), 0, nullptr, {"chat_unmuted"}, "", 0},
        {"mute for a day", on_menu_chat(ChatAction::Mute), 86400, nullptr, {"chat_muted_1d"}, "", 1},
        {"unmute refused: still muted", on_menu_chat(ChatAction::Unmute), 0, "send-mute",
         {"chat_unmuted"}, "unmute_failed", 1},
        {"mute for ever", on_menu_chat(ChatAction::Mute), -1, nullptr, {"chat_muted_always"}, "", 1},
        {"unmute again", on_menu_chat(ChatAction::Unmute), 0, nullptr, {"chat_unmuted"}, "", 0},
        {"mute refused: not muted", on_menu_chat(ChatAction::Mute), 3600, "send-mute",
         {"chat_muted_1h"}, "mute_failed", 0},
        {"pin", on_menu_chat(ChatAction::Pin), 0, nullptr, {"chat_pinned"}, "", -1},
        {"unpin", on_menu_chat(ChatAction::Unpin), 0, nullptr, {"chat_unpinned"}, "", -1},
        {"the list's key pins", on_listed_chat(ChatAction::TogglePin), 0, nullptr, {"chat_pinned"}, "", -1},
        {"the open chat's key unpins", on_open_chat(ChatAction::TogglePin), 0, nullptr, {"chat_unpinned"}, "", -1},
        {"mark unread", on_menu_chat(ChatAction::MarkUnread), 0, nullptr, {"chat_marked_unread"}, "", -1},
        {"mark read", on_menu_chat(ChatAction::MarkRead), 0, nullptr, {"chat_marked_read"}, "", -1},
        {"the list's key marks unread", on_listed_chat(ChatAction::ToggleRead), 0, nullptr,
         {"chat_marked_unread"}, "", -1},
        {"the open chat's key marks read", on_open_chat(ChatAction::ToggleRead), 0, nullptr,
         {"chat_marked_read"}, "", -1},
        {"block", on_menu_chat(ChatAction::Block), 0, nullptr, {"Bia blocked"}, "", -1},
        {"block refused", on_open_chat(ChatAction::Block), 0, "block-contact", {"Bia was not blocked"}, "", -1},
    };
    api.reply("block-contact", success_answer(Json::object(), 201));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        window->said.clear();
        window->sounds.clear();
        const auto told_before = failures.failures().size();
        if (c.refused) api.next(c.refused, text_answer(500, R"({"status":"error"})"));
        run(c.command, {kBia, c.mute_seconds});
        actions.wait_idle();
        ASSERT_TRUE(pump_until([&] { return window->said.size() >= c.said.size(); }));
        pump();
        std::vector<std::string> said;
        for (const auto& [text, interrupting] : window->said) said.push_back(text);
        EXPECT_EQ(said, c.said);
        const auto told = failures.failures();
        if (*c.told) {
            ASSERT_EQ(told.size(), told_before + 1);
            EXPECT_EQ(told.back(), (Failure{c.told, ""}));
        } else {
            EXPECT_EQ(told.size(), told_before);
        }
        // A refused block sounds like the told refusals; nothing else sounds.
        const bool refused_here = c.refused && std::string(c.refused) == "block-contact";
        EXPECT_EQ(window->sounds, refused_here ? std::vector<SoundCue>{SoundCue::error} : std::vector<SoundCue>{});
        if (c.muted >= 0) {
            EXPECT_EQ(actions.is_chat_muted(kBia), c.muted == 1);
        }
    }
    EXPECT_TRUE(window->error_boxes.empty()) << "refusals are said, not shown";
    EXPECT_EQ(failures.told(), 2);
}
