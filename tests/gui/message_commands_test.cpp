// The commands on one message in process: deleting (the stored copies, the queued send, the
// server's refusal) and forwarding (text and captions only), in the real panel against a fake window.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <wx/dialog.h>
#include <wx/listbox.h>
#include <wx/radiobut.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include "panel_fixture.hpp"
#include "present/message_kinds.hpp"
#include "ui/dialogs/delete_message_dialog.hpp"
#include "ui/dialogs/forward_dialog.hpp"
#include "ui/panels/message_commands.hpp"
#include "ui/widgets/row_list.hpp"
#include "wx_environment.hpp"

using namespace lumorel;
using namespace lumorel::test;

namespace {

[[maybe_unused]] ::testing::Environment* const g_wx =
    ::testing::AddGlobalTestEnvironment(new test::WxEnvironment("message_commands_test"));

// Rows: 0 an own text, 1 an own photo with a caption, 2 a voice note, 3 an own text still waiting
// in the queue, 4 Ana's text of which the store holds a second copy.
std::vector<Json> ana_messages() {
    Json pending = text_msg(kAna, "P1", kNoon + 4, "ainda na fila");
    pending["key"]["fromMe"] = true;
    pending["_local_id"] = "P1";
    pending["_local_pending"] = true;
    Json text = text_msg(kAna, "T1", kNoon + 1, "olá");
    text["key"]["fromMe"] = true;
    Json photo = media_msg("I1", kNoon + 2, "imageMessage", {{"mimetype", "image/jpeg"}, {"caption", "a praia"}});
    photo["key"]["fromMe"] = true;
    return {text,
            photo,
            media_msg("A1", kNoon + 3, "audioMessage", {{"seconds", 3}, {"ptt", true}}),
            pending,
            text_msg(kAna, "T2", kNoon + 5, "duas vezes"),
            text_msg(kAna, "T2", kNoon + 5, "duas vezes")};
}

// The panel with Ana's messages above, twenty a page; the server has nothing older.
class MessageCommandsTest : public PanelFixture {
protected:
    MessageCommandsTest() : PanelFixture({"Conversations panel test", 20}) {}
    std::vector<PanelChat> chats() override {
        return ana_and_bia(ana_messages());
    }
};

}  // namespace

namespace {

// Ana's chat open.
class OpenChatTest : public MessageCommandsTest {
protected:
    void SetUp() override {
        MessageCommandsTest::SetUp();
        panel->navigate_to_conversation(window->chats[0].chat);
        ASSERT_TRUE(pump_until([&] { return panel->messages_list->count() >= 5; })) << panel->messages_list->count();
    }
    int row_of(const std::string& id) {
        auto lock = store.lock();
        for (std::size_t i = 0; i < panel->state.sorted_messages.size(); ++i)
            if (message_id(*panel->state.sorted_messages[i]) == id) return static_cast<int>(i);
        return -1;
    }
    std::size_t stored_with(const std::string& id) {
        auto lock = store.lock();
        std::size_t n = 0;
        for (const auto& r : (*store.chats().find(kAna))->records())
            if (message_id(*r) == id) ++n;
        return n;
    }
    // Runs `command` with the modal dialog it opens answered by `answer` (the dialog, then OK or
    // cancel); false when no dialog came.
    template <class Dialog>
    bool with_dialog(const std::function<void()>& command, const std::function<int(Dialog&)>& answer) {
        bool seen = false;
        wxTimer probe;
        probe.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
            for (wxWindow* top : wxTopLevelWindows) {
                auto* dialog = dynamic_cast<Dialog*>(top);
                if (!dialog || !dialog->IsModal()) continue;
                probe.Stop();
                seen = true;
                dialog->EndModal(answer(*dialog));
                return;
            }
        });
        probe.Start(30);
        command();
        probe.Stop();
        pump();
        return seen;
    }
    // `offered`, when given, is told whether the dialog offered "for everyone".
    bool delete_row(int row, bool for_everyone, bool* offered = nullptr) {
        return with_dialog<ui::DeleteMessageDialog>([&] { panel->commands()._on_menu_delete_message(row); },
                                                    [&](ui::DeleteMessageDialog& d) {
                                                        EXPECT_TRUE(d.for_me_button()->GetValue());
                                                        if (offered) *offered = d.for_everyone_button() != nullptr;
                                                        if (!for_everyone) return wxID_OK;
                                                        if (d.for_everyone_button())
                                                            d.for_everyone_button()->SetValue(true);
                                                        else
                                                            ADD_FAILURE() << "for everyone is not offered";
                                                        return wxID_OK;
                                                    });
    }
    bool forward(int row, const std::string& query) {
        return with_dialog<ui::ForwardDialog>(
            [&] { panel->commands()._on_menu_forward(panel->record_at(row)); }, [&](ui::ForwardDialog& d) {
                d.search()->SetValue(wxString::FromUTF8(query));
                return wxID_OK;
            });
    }
};

TEST_F(OpenChatTest, DeletingRemovesTheRowItsStoredCopiesAndItsQueuedSend) {
    const int shown = static_cast<int>(panel->messages_list->count());
    const auto saves = store.save_count();

    // Cancelled: nothing changes.
    ASSERT_TRUE(with_dialog<ui::DeleteMessageDialog>([&] { panel->commands()._on_menu_delete_message(row_of("T2")); },
                                                     [](ui::DeleteMessageDialog&) { return wxID_CANCEL; }));
    EXPECT_EQ(stored_with("T2"), 2u);

    // For the user: both stored copies go, the store is saved, the chat list rebuilt; no server call.
    // Ana's message in her chat: the library deletes it for the user alone whatever is asked, so
    // nothing else is offered.
    const int rebuilds = window->list_rebuilds;
    bool offered = true;
    ASSERT_TRUE(delete_row(row_of("T2"), false, &offered));
    EXPECT_FALSE(offered);
    EXPECT_EQ(row_of("T2"), -1);
    EXPECT_EQ(stored_with("T2"), 0u);
    EXPECT_EQ(static_cast<int>(panel->messages_list->count()), shown - 1);
    EXPECT_GT(window->list_rebuilds, rebuilds);
    EXPECT_TRUE(pump_until([&] { return store.save_count() > saves; }));
    EXPECT_TRUE(window->deleted.empty());

    // A message still in the queue, for everyone: its send is cancelled, the server is not asked.
    ASSERT_TRUE(delete_row(row_of("P1"), true));
    EXPECT_EQ(window->cancelled, std::vector<std::string>{"P1"});
    EXPECT_TRUE(window->deleted.empty());
    EXPECT_EQ(stored_with("P1"), 0u);

    // For everyone, refused: the row still goes and the refusal is said.
    window->deletion_answer = Json{{"ok", false}, {"error", "HTTP 500"}, {"retry", false}};
    ASSERT_TRUE(delete_row(row_of("T1"), true));
    EXPECT_EQ(window->deleted, std::vector<std::string>{kAna + "|T1|me|"});
    EXPECT_EQ(row_of("T1"), -1);
    EXPECT_TRUE(pump_until([&] {
        return std::find(window->spoken.begin(), window->spoken.end(), "delete_for_everyone_failed") !=
               window->spoken.end();
    }));
    // Taken: nothing is said.
    window->spoken.clear();
    window->deletion_answer = true;
    ASSERT_TRUE(delete_row(row_of("I1"), true));
    EXPECT_EQ(window->deleted.size(), 2u);
    pump();
    EXPECT_TRUE(window->spoken.empty());
}

// A deleted voice note leaves no copy of its audio behind; other notes keep theirs.
TEST_F(OpenChatTest, ADeletedVoiceNoteLeavesNoCopyOfItsAudio) {
    const std::filesystem::path voice = store.data_dir() / "voice_messages";
    std::filesystem::create_directories(voice);
    for (const char* name : {"A1.msv", "Z9.msv"}) std::ofstream(voice / name) << "audio";
    ASSERT_TRUE(delete_row(row_of("A1"), false));
    EXPECT_EQ(row_of("A1"), -1);
    EXPECT_FALSE(std::filesystem::exists(voice / "A1.msv"));
    EXPECT_TRUE(std::filesystem::exists(voice / "Z9.msv"));
}

// The send was under way when the user deleted the row: nothing is asked of the server until its
// outcome is known; then what reached the chat is deleted as the user chose, and the user is told.
TEST_F(OpenChatTest, AMessageDeletedWhileItsSendIsUnderWayIsDeletedAsChosenOnceItWentOut) {
    window->cancel_result = CancelResult::Sending;
    const SendResult refused = Json{{"ok", false}, {"error", "HTTP 500"}, {"retry", false}};
    const struct {
        bool for_everyone;
        SendResult answer;
        const char* said;
        bool asked;
    } cases[] = {
        {false, true, "delete_sent_kept_for_others", false},
        {true, true, "delete_sent_deleted_for_everyone", true},
        {true, refused, "delete_sent_not_deleted_for_everyone", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string server_id = "SRV" + std::to_string(++n);
        SCOPED_TRACE(server_id);
        window->deleted.clear();
        window->spoken.clear();
        window->deletion_answer = c.answer;
        ASSERT_TRUE(panel->message_list().send_reply_text(kAna, "depressa"));
        const std::string local_id = window->queued.back().local_id;
        ASSERT_GE(row_of(local_id), 0);
        ASSERT_TRUE(delete_row(row_of(local_id), c.for_everyone));
        EXPECT_EQ(window->cancelled.back(), local_id);
        EXPECT_TRUE(window->deleted.empty());
        // The server's echo of the send came first.
        {
            auto lock = store.lock();
            (*store.chats().find(kAna))->ensure_page().records().push_back(make_record(text_msg(kAna, server_id, kNoon + 9, "depressa")));
        }
        panel->commands().send_withdrawn(local_id, kAna, true, server_id);
        ASSERT_TRUE(pump_until([&] { return !window->spoken.empty(); }));
        EXPECT_EQ(window->spoken, std::vector<std::string>{c.said});
        EXPECT_EQ(window->deleted, c.asked ? std::vector<std::string>{kAna + "|" + server_id + "|me|"} : std::vector<std::string>{});
        EXPECT_EQ(stored_with(server_id), 0u);
        auto lock = store.lock();
        EXPECT_TRUE((*store.chats().find(kAna))->forgot_message(server_id));
    }
    // Not sent: nothing reached anyone, nothing is said.
    window->spoken.clear();
    ASSERT_TRUE(panel->message_list().send_reply_text(kAna, "nunca"));
    const std::string local_id = window->queued.back().local_id;
    ASSERT_TRUE(delete_row(row_of(local_id), true));
    panel->commands().send_withdrawn(local_id, kAna, false, "");
    pump();
    EXPECT_TRUE(window->spoken.empty());
}

TEST_F(OpenChatTest, AForwardSendsTheTextOrTheCaptionToTheChosenChat) {
    const struct {
        const char* id;
        const char* query;
        const char* sent;  // nullptr: nothing is sent
        const char* told;  // without a text: said instead of a chat chooser
    } cases[] = {
        {"T1", "bi", "olá", nullptr},
        {"I1", " BI ", "a praia", nullptr},
        {"A1", "bi", nullptr, "nothing to forward"},
        {"T1", "nobody", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id + std::string(" ") + c.query);
        window->queued.clear();
        window->spoken.clear();
        window->texts["message_forwarded"] = "forwarded to {name}";
        window->texts["forward_no_text"] = "nothing to forward";
        EXPECT_EQ(forward(row_of(c.id), c.query), c.told == nullptr) << "a chooser opens only for a text";
        if (!c.sent) {
            EXPECT_TRUE(window->queued.empty());
            EXPECT_EQ(window->spoken, c.told ? std::vector<std::string>{c.told} : std::vector<std::string>{});
            continue;
        }
        EXPECT_EQ(window->spoken, std::vector<std::string>{"forwarded to Bia"});
        ASSERT_EQ(window->queued.size(), 1u);
        EXPECT_EQ(window->queued[0].jid, kBia);
        EXPECT_EQ(window->queued[0].text, std::optional<std::string>(c.sent));
        EXPECT_FALSE(window->queued[0].quoted.has_value());
    }
    // Bia's chat keeps the forwarded texts; Ana's shows none of them.
    auto lock = store.lock();
    EXPECT_EQ((*store.chats().find(kBia))->records().size(), 3u);
}

}  // namespace
