// The archived view in process beside the real conversations view, as the window holds them:
// its rows open in the conversations view, its menu unarchives or deletes, a delete asks first
// and closes the chat where it is open.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <wx/menu.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "core/app_paths.hpp"
#include "panel_fixture.hpp"
#include "ui/panels/archived_conversations_panel.hpp"
#include "ui/widgets/row_list.hpp"
#include "wx_environment.hpp"

using namespace lumorel;
using namespace lumorel::test;

namespace {

[[maybe_unused]] ::testing::Environment* const g_wx =
    ::testing::AddGlobalTestEnvironment(new test::WxEnvironment("archived_conversations_panel_test"));

const std::string kCaio = "5511911110003@s.whatsapp.net";
const std::string kDora = "5511911110004@s.whatsapp.net";

// The window's side: the two views switch as the window switches them.
class FakeArchivedHost final : public ArchivedHost {
public:
    wxFrame* frame = nullptr;
    ConversationsPanel* conversations = nullptr;
    ArchivedConversationsPanel* archived = nullptr;
    std::vector<ChatRow> rows;
    std::vector<std::string> closed;
    std::string language;  // appended to every text

    std::string t(std::string_view key) const override { return std::string(key) + language; }
    const std::vector<ChatRow>& archived_chats() override { return rows; }
    void open_in_conversations(const ChatPtr& chat) override {
        archived->Hide();
        conversations->Show();
        frame->Layout();
        conversations->navigate_to_conversation(chat);
    }
    void close_in_conversations(const std::string& jid) override {
        closed.push_back(jid);
        conversations->close_conversation_of(jid);
    }
    void tell(const std::string& text) override { told.push_back(text); }
    std::vector<std::string> told;
};

class ArchivedPanelTest : public PanelFixture {
protected:
    ArchivedPanelTest() : PanelFixture({"Archived panel test", 5}) {}

    void SetUp() override {
        std::filesystem::create_directories(dir.path / "data");
        set_install_dir_override(dir.path);
        setenv("LUMOREL_TEST_BOX_LOG", box_log().c_str(), 1);
        PanelFixture::SetUp();
        for (const auto& [jid, name] : {std::pair{kCaio, "Caio"}, std::pair{kDora, "Dora"}}) {
            ChatPtr chat = test::chat_with(jid, {text_msg(jid, name + std::string("1"), kNoon, "oi")});
            store.put_chat(jid, chat);
            host.rows.push_back(ChatRow{chat, jid, name, "", 0, false, ""});
        }
        settings.update([](SettingsStore::Json& doc) { doc["archived_chats"] = {kCaio, kDora}; });
        api.reply("archive-chat", success_answer(Json::object()));
        host.frame = frame;
        host.conversations = panel;
        archived = new ArchivedConversationsPanel(host, actions, frame);
        host.archived = archived;
        frame->GetSizer()->Add(archived, 1, wxEXPAND);
        archived->chat_list_view().set_items({"Caio", "Dora"});
        show_archived();
    }
    void TearDown() override {
        PanelFixture::TearDown();
        unsetenv("LUMOREL_TEST_BOX_ANSWER");
        unsetenv("LUMOREL_TEST_BOX_LOG");
        set_install_dir_override({});
    }

    // As Alt+4 shows the view.
    void show_archived() {
        panel->Hide();
        archived->Show();
        frame->Layout();
        archived->conversations_list->set_keyboard_focus();
        ASSERT_TRUE(focus_is(archived->conversations_list));
    }
    void cursor_on(int row) {
        archived->conversations_list->set_focused_row(row);
        archived->conversations_list->select_row(row);
        pump();
    }
    std::string box_log() const { return (dir.path / "boxes.log").string(); }
    std::string boxes() const {
        std::ifstream in(box_log());
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool deleted(const std::string& jid) {
        const auto list = settings.get_top<SettingsStore::Json>("deleted_chats", SettingsStore::Json::array());
        return std::find(list.begin(), list.end(), SettingsStore::Json(jid)) != list.end();
    }

    FakeArchivedHost host;
    ArchivedConversationsPanel* archived = nullptr;
};

}  // namespace

TEST_F(ArchivedPanelTest, SpaceAndEnterOpenTheChatInTheConversationsViewWhereItStaysArchived) {
    // Space on Dora's row: the archived view gives way to the conversations view with her chat.
    cursor_on(1);
    press(WXK_SPACE);
    ASSERT_TRUE(pump_until([&] { return panel->state.open_jid() == kDora; }));
    EXPECT_FALSE(archived->IsShown());
    EXPECT_TRUE(panel->IsShown());
    EXPECT_TRUE(focus_is(panel->message_field));
    EXPECT_EQ(rows_of(*panel->messages_list).size(), 1u);
    EXPECT_TRUE(actions.is_chat_archived(kDora));

    // Closed, the cursor is on the main chat list (its first row: Dora is not listed there).
    press(WXK_ESCAPE);
    ASSERT_TRUE(focus_is(panel->conversations_list));
    EXPECT_FALSE(panel->state.conversation);
    EXPECT_EQ(panel->conversations_list->focused_row(), 0);

    // Enter on Caio's row opens his.
    show_archived();
    cursor_on(0);
    press(WXK_RETURN);
    ASSERT_TRUE(pump_until([&] { return panel->state.open_jid() == kCaio; }));
    EXPECT_FALSE(archived->IsShown());
    EXPECT_EQ(window->opened, (std::vector<std::string>{kDora, kCaio}));
}

TEST_F(ArchivedPanelTest, ALanguageChangeRelabelsTheView) {
    EXPECT_EQ(archived->conversations_label->GetLabel().utf8_string(), "archived_chats");
    host.language = " (es)";
    archived->refresh_labels();
    EXPECT_EQ(archived->conversations_label->GetLabel().utf8_string(), "archived_chats (es)");
}

TEST_F(ArchivedPanelTest, TheMenuOfTheSelectedRowUnarchivesOrAsksBeforeDeleting) {
    // A menu that opens is read and answered with `keys` (Escape when none).
    std::vector<std::string> labels;
    std::vector<int> keys;
    int opened = 0;
    archived->Bind(wxEVT_MENU_OPEN, [&](wxMenuEvent& event) {
        if (!event.IsPopup() || !event.GetMenu()) return;
        ++opened;
        labels.clear();
        for (const wxMenuItem* item : event.GetMenu()->GetMenuItems())
            labels.push_back(item->GetItemLabelText().utf8_string());
        archived->CallAfter([&keys] {
            if (keys.empty()) press(WXK_ESCAPE);
            for (int key : keys) press(key);
        });
    });
    auto menu = [&](std::vector<int> answer) {
        keys = std::move(answer);
        const int before = opened;
        archived->on_context_menu();
        pump();
        return opened > before;
    };

    // No selected row: no menu.
    archived->conversations_list->SetSelection(wxNOT_FOUND);
    pump();
    EXPECT_FALSE(menu({}));

    // Dora's menu: its two entries, the first chosen as it opens; it unarchives her without a question.
    cursor_on(1);
    ASSERT_TRUE(menu({WXK_RETURN}));
    EXPECT_EQ(labels, (std::vector<std::string>{"unarchive_chat", "delete_chat"}));
    EXPECT_FALSE(actions.is_chat_archived(kDora));
    EXPECT_EQ(host.told, std::vector<std::string>{"chat_unarchived"});
    actions.wait_idle();
    EXPECT_EQ(api.last("archive-chat").body, (Json{{"phone", kDora}, {"value", false}}));
    EXPECT_FALSE(actions.is_chat_archived(kDora));
    EXPECT_TRUE(boxes().empty()) << boxes();

    // Caio's menu, the second entry: the question, answered No, keeps him.
    setenv("LUMOREL_TEST_BOX_ANSWER", "no", 1);
    cursor_on(0);
    ASSERT_TRUE(menu({WXK_DOWN, WXK_RETURN}));
    ASSERT_TRUE(pump_until([&] { return !boxes().empty(); }));
    EXPECT_EQ(boxes(), "[delete_chat]\ndelete_confirm_msg\n---\n");
    EXPECT_FALSE(deleted(kCaio));
    EXPECT_TRUE(host.closed.empty());
    EXPECT_EQ(host.told.size(), 1u) << "a question answered No says nothing more";
    auto lock = store.lock();
    EXPECT_TRUE(store.chats().find(kCaio));
}

TEST_F(ArchivedPanelTest, ADeleteAnsweredYesClosesTheChatOpenInTheConversationsViewAndDeletesIt) {
    // Caio open in the conversations view; back in the archived view (Alt+4) the chat stays open there.
    cursor_on(0);
    press(WXK_SPACE);
    ASSERT_TRUE(pump_until([&] { return panel->state.open_jid() == kCaio; }));
    show_archived();
    ASSERT_TRUE(panel->state.conversation);

    setenv("LUMOREL_TEST_BOX_ANSWER", "yes", 1);
    archived->_on_delete(kCaio);
    EXPECT_EQ(boxes(), "[delete_chat]\ndelete_confirm_msg\n---\n");
    EXPECT_EQ(host.closed, std::vector<std::string>{kCaio});
    EXPECT_FALSE(panel->state.conversation);
    EXPECT_TRUE(deleted(kCaio));
    {
        auto lock = store.lock();
        EXPECT_FALSE(store.chats().find(kCaio));
    }
    // The focus stays in the archived view, which the close did not leave.
    for (int i = 0; i < 20; ++i) pump();
    EXPECT_TRUE(archived->IsShown());
    EXPECT_EQ(wxWindow::FindFocus(), archived->conversations_list);

    // A chat that is not open: deleted all the same, nothing else closes.
    archived->_on_delete(kDora);
    EXPECT_TRUE(deleted(kDora));
    EXPECT_EQ(host.closed, (std::vector<std::string>{kCaio, kDora}));
}
