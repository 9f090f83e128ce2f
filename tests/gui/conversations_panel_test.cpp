// The conversations view in process: the real panel in a real frame, against a fake window and
// fake services (no server), driven by key presses through the X server.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <wx/button.h>
#include <wx/slider.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>

#include "audio_support.hpp"
#include "core/app_paths.hpp"
#include "panel_fixture.hpp"
#include "present/message_kinds.hpp"
#include "present/message_playback.hpp"
#include "ui/panels/message_player.hpp"
#include "ui/widgets/row_list.hpp"
#include "wx_environment.hpp"

using namespace lumorel;
using namespace lumorel::test;

namespace {

[[maybe_unused]] ::testing::Environment* const g_wx =
    ::testing::AddGlobalTestEnvironment(new test::WxEnvironment("conversations_panel_test"));

// The panel with five messages a page; the server's older page is two messages.
class ConversationsPanelTest : public PanelFixture {
protected:
    ConversationsPanelTest() : PanelFixture({"Conversations panel test", 5}) {}
    void panel_made() override {
        window->older_page = [this](const std::string& jid, const Json&) {
            std::vector<RecordPtr> page;
            for (int i = 1; i <= 2; ++i)
                page.push_back(
                    make_record(text_msg(jid, "S" + std::to_string(i), kNoon + i, "antiga " + std::to_string(i))));
            auto lock = store.lock();
            if (const ChatPtr* chat = store.chats().find(jid)) {
                auto& records = (*chat)->ensure_page().records();
                records.insert(records.begin(), page.begin(), page.end());
            }
            return page;
        };
    }
};

}  // namespace

TEST_F(ConversationsPanelTest, OpenPageWriteSendAndCloseFromTheKeyboard) {
    ui::RowList& chats = *panel->conversations_list;
    ui::RowList& messages = *panel->messages_list;
    auto row = [](const std::string& who, const std::string& text, std::int64_t t) {
        return who + ": " + text + ", " + hhmm(t);
    };
    auto ana = [&](int i) { return row("Ana", "mensagem " + std::to_string(i), kNoon + 60 * i); };
    EXPECT_EQ(rows_of(chats), (std::vector<std::string>{"Ana", "Bia"}));

    // Enter on the first chat opens it: its newest five messages, the composer focused.
    chats.set_keyboard_focus();
    chats.set_focused_row(0);
    ASSERT_TRUE(focus_is(&chats));
    press(WXK_RETURN);
    ASSERT_TRUE(pump_until([&] { return messages.count() == 5; })) << messages.count();
    EXPECT_EQ(window->opened, (std::vector<std::string>{kAna}));
    EXPECT_TRUE(panel->conversation_panel->IsShown());
    EXPECT_EQ(rows_of(messages), (std::vector<std::string>{ana(4), ana(5), ana(6), ana(7), ana(8)}));
    ASSERT_TRUE(focus_is(panel->message_field));

    // Alt+2 goes to the last message.
    press('2', wxMOD_ALT);
    ASSERT_TRUE(focus_is(&messages));
    EXPECT_EQ(messages.focused_row(), 4);

    // Home: the stored page before the shown one comes in, the cursor stays on its message.
    press(WXK_HOME);
    ASSERT_TRUE(pump_until([&] { return messages.count() == 8; })) << messages.count();
    EXPECT_EQ(messages.item(0), ana(1));
    EXPECT_EQ(messages.focused_row(), 3);
    EXPECT_TRUE(window->fetched_before.empty());

    // Home again, at the first stored message: the server's older page.
    press(WXK_HOME);
    ASSERT_TRUE(pump_until([&] { return messages.count() == 10; })) << messages.count();
    EXPECT_EQ(window->fetched_before, (std::vector<std::string>{"A1"}));
    EXPECT_EQ(messages.item(0), row("Ana", "antiga 1", kNoon + 1));
    EXPECT_EQ(messages.item(1), row("Ana", "antiga 2", kNoon + 2));
    EXPECT_EQ(messages.item(2), ana(1));
    EXPECT_EQ(messages.focused_row(), 2);
    ASSERT_TRUE(focus_is(&messages));

    // Letters typed on the message list go to the composer; Enter sends.
    wxUIActionSimulator().Text("ola");
    ASSERT_TRUE(pump_until([&] { return panel->message_field->GetValue() == "ola"; }))
        << panel->message_field->GetValue();
    EXPECT_EQ(wxWindow::FindFocus(), panel->message_field);
    press(WXK_RETURN);
    ASSERT_TRUE(pump_until([&] { return messages.count() == 11; })) << messages.count();
    EXPECT_EQ(messages.item(10), "You: ola, " + hhmm(kNow) + ", pending");
    ASSERT_EQ(window->queued.size(), 1u);
    EXPECT_EQ(window->queued[0].jid, kAna);
    EXPECT_EQ(window->queued[0].text, "ola");
    EXPECT_EQ(window->queued[0].local_id, "local-1");
    EXPECT_EQ(window->list_rebuilds, 1);
    EXPECT_TRUE(panel->message_field->IsEmpty());
    EXPECT_EQ(wxWindow::FindFocus(), panel->message_field);

    // Blanks alone are not sent, and that is said.
    window->said.clear();
    wxUIActionSimulator().Text("  ");
    ASSERT_TRUE(pump_until([&] { return panel->message_field->GetValue() == "  "; }));
    press(WXK_RETURN);
    ASSERT_TRUE(pump_until([&] { return !window->said.empty(); }));
    EXPECT_EQ(window->said, (std::vector<std::pair<std::string, bool>>{{"message_only_blanks", true}}));
    EXPECT_EQ(window->queued.size(), 1u);
    EXPECT_EQ(messages.count(), 11u);
    panel->message_field->Clear();

    // Escape closes the chat and puts the cursor back on its row.
    press(WXK_ESCAPE);
    ASSERT_TRUE(focus_is(&chats));
    EXPECT_FALSE(panel->conversation_panel->IsShown());
    EXPECT_EQ(panel->state.conversation, nullptr);
    EXPECT_EQ(chats.focused_row(), 0);
    EXPECT_EQ(rows_of(chats), (std::vector<std::string>{"Ana", "Bia"}));
}

// A voice note played from its row: its controls show on its row only, the slider carries the
// speech name, the private copy goes with the note, and a note the server will not give is said.
TEST_F(ConversationsPanelTest, VoiceNoteControlsFollowItsRowAndItsCopyIsPrivate) {
    namespace fs = std::filesystem;
    const fs::path private_dir = dir.path / "private";
    set_private_files_dir_override(private_dir);
    auto voice = [](const std::string& id, std::int64_t t) {
        return Json{{"key", {{"remoteJid", kBia}, {"fromMe", false}, {"id", id}}},
                    {"messageType", "audioMessage"},
                    {"message", {{"audioMessage", {{"seconds", 2}}}}},
                    {"messageTimestamp", t}};
    };
    {
        auto lock = store.lock();
        auto& records = (*store.chats().find(kBia))->ensure_page().records();
        records.push_back(make_record(voice("V1", kNoon + 10)));
        records.push_back(make_record(voice("V2", kNoon + 20)));
    }
    std::ifstream note(test::audio_fixture({test::Signal::Tone, 440, 2.0, test::Container::OggOpus}), std::ios::binary);
    media.save_audio_locally(voice("V1", kNoon + 10), std::string(std::istreambuf_iterator<char>(note), {}));
    panel->on_conversation_selected_by_index(1);
    pump();
    ui::RowList& list = *panel->messages_list;
    ASSERT_EQ(list.count(), 3u);

    list.set_focused_row(1);
    pump();
    panel->player().toggle_row(1);
    pump();
    ASSERT_TRUE(panel->player().audio_loaded());
    EXPECT_TRUE(panel->audio_speed_btn->IsShown());
    EXPECT_TRUE(panel->audio_slider->IsShown());
    EXPECT_EQ(panel->audio_speed_btn->GetLabel().utf8_string(), panel->player()._format_speed());
    const auto copy = panel->player().playback().temp_file();
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->parent_path(), private_dir);
    EXPECT_EQ(copy->extension(), ".ogg");
    EXPECT_EQ(fs::status(*copy).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // Another row hides the controls; the note's row shows them again.
    list.set_focused_row(2);
    pump();
    EXPECT_FALSE(panel->audio_speed_btn->IsShown());
    EXPECT_TRUE(panel->player().audio_loaded());
    list.set_focused_row(1);
    pump();
    EXPECT_TRUE(panel->audio_speed_btn->IsShown());
    // Controls that hide under the focus give it back to the message list.
    panel->audio_slider->SetFocus();
    pump();
    ASSERT_TRUE(focus_is(panel->audio_slider));
    list.set_focused_row(2);
    pump();
    EXPECT_TRUE(focus_is(&list));
    list.set_focused_row(1);
    pump();
    EXPECT_TRUE(panel->audio_speed_btn->IsShown());

    // V2 is not cached and the server has none: said, and V1 is gone with its copy.
    list.set_focused_row(2);
    panel->player().toggle_row(2);
    pump_until([&] { return window->spoken.size() >= 2; });
    EXPECT_EQ(window->spoken, (std::vector<std::string>{"downloading", "download_failed"}));
    EXPECT_FALSE(panel->player().audio_loaded());
    EXPECT_FALSE(fs::exists(*copy));
    set_private_files_dir_override({});
}

TEST_F(ConversationsPanelTest, AltThreeGoesToTheSeparatorAndSaysItOrSaysThereIsNone) {
    ui::RowList& chats = *panel->conversations_list;
    ui::RowList& messages = *panel->messages_list;
    {
        auto lock = store.lock();
        (*store.chats().find(kAna))->fields["unreadCount"] = 2;
    }
    chats.set_keyboard_focus();
    chats.set_focused_row(0);
    ASSERT_TRUE(focus_is(&chats));
    press(WXK_RETURN);
    ASSERT_TRUE(focus_is(panel->message_field));
    const int sep = panel->state.unread_sep_idx;
    ASSERT_GE(sep, 0);
    // From the composer the focus lands on the separator, which the screen reader reads: not said.
    window->said.clear();
    press('3', wxMOD_ALT);
    ASSERT_TRUE(focus_is(&messages));
    EXPECT_EQ(messages.focused_row(), sep);
    pump();
    EXPECT_TRUE(window->said.empty()) << window->said.back().first;
    // Again, on it already: nothing moves, so it is said.
    press('3', wxMOD_ALT);
    ASSERT_TRUE(pump_until([&] { return !window->said.empty(); }));
    EXPECT_EQ(window->said, (std::vector<std::pair<std::string, bool>>{{messages.item(static_cast<std::size_t>(sep)), true}}));

    // A chat without unread messages: only the words that there are none.
    press(WXK_ESCAPE);
    ASSERT_TRUE(focus_is(&chats));
    chats.set_focused_row(1);
    press(WXK_RETURN);
    ASSERT_TRUE(pump_until([&] { return panel->state.open_jid() == kBia; }));
    ASSERT_TRUE(focus_is(panel->message_field));
    press('3', wxMOD_ALT);
    ASSERT_TRUE(pump_until([&] { return !window->said.empty() && window->said.back().first == "no_unread_in_conv"; }));
    EXPECT_TRUE(window->said.back().second);
    EXPECT_EQ(wxWindow::FindFocus(), panel->message_field);
}

// Unread messages that fill the page (five) or pass it: the chat opens on their separator, with
// the first of them below it (the cursor on the first row brings the older ones above it), and
// Alt+3 goes there.
TEST_F(ConversationsPanelTest, AltThreeFindsTheSeparatorOfUnreadMessagesThatFillOrPassThePage) {
    ui::RowList& chats = *panel->conversations_list;
    ui::RowList& messages = *panel->messages_list;
    for (const int unread : {5, 7}) {
        SCOPED_TRACE("unread " + std::to_string(unread));
        {
            auto lock = store.lock();
            (*store.chats().find(kAna))->fields["unreadCount"] = unread;
        }
        chats.set_keyboard_focus();
        chats.set_focused_row(0);
        ASSERT_TRUE(focus_is(&chats));
        press(WXK_RETURN);
        ASSERT_TRUE(focus_is(panel->message_field));
        const int sep = panel->state.unread_sep_idx;
        ASSERT_GE(sep, 0);
        ASSERT_EQ(messages.count(), 9u);
        EXPECT_EQ(messages.item(static_cast<std::size_t>(sep)), "unread_sep_plural");
        EXPECT_EQ(messages.item(static_cast<std::size_t>(sep) + 1),
                  "Ana: mensagem " + std::to_string(9 - unread) + ", " + hhmm(kNoon + 60 * (9 - unread)));
        EXPECT_EQ(messages.focused_row(), sep);
        window->said.clear();
        press('3', wxMOD_ALT);
        ASSERT_TRUE(focus_is(&messages));
        EXPECT_EQ(messages.focused_row(), sep);
        pump();
        for (const auto& [text, interrupting] : window->said) EXPECT_NE(text, "no_unread_in_conv");
        press(WXK_ESCAPE);
        ASSERT_TRUE(focus_is(&chats));
    }
}
