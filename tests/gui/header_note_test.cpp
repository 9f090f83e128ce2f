// The open chat's header note in process: the real panel against a fake window whose presence
// entries the live refresh reads.
#include <gtest/gtest.h>

#include <ctime>

#include <wx/commandlinkbutton.h>

#include "panel_fixture.hpp"
#include "ui/widgets/row_list.hpp"
#include "wx_environment.hpp"

using namespace lumorel;
using namespace lumorel::test;

namespace {

[[maybe_unused]] ::testing::Environment* const g_wx =
    ::testing::AddGlobalTestEnvironment(new test::WxEnvironment("header_note_test"));

class HeaderNoteTest : public PanelFixture {
protected:
    HeaderNoteTest() : PanelFixture({"Header note test", 5}) {}
    std::string note() const { return panel->_conv_data_btn->GetNote().utf8_string(); }
};

}  // namespace

TEST_F(HeaderNoteTest, LiveRefreshFollowsTheOpenChatsPresence) {
    // No chat open: nothing changes.
    window->presences[kAna] = {"available", Json()};
    panel->_refresh_presence_note(kAna);
    EXPECT_EQ(note(), "");

    ui::RowList& chats = *panel->conversations_list;
    chats.set_keyboard_focus();
    chats.set_focused_row(0);
    ASSERT_TRUE(focus_is(&chats));
    press(WXK_RETURN);
    ASSERT_TRUE(pump_until([&] { return panel->state.open_jid() == kAna; }));
    EXPECT_EQ(note(), "Ana");

    const std::int64_t now = std::time(nullptr);
    const struct {
        PresenceEntry entry;
        std::string note;
    } cases[] = {
        {{"composing", Json()}, "online_status"},
        {{"unavailable", 0}, "Ana"},
        {{"recording", Json()}, "online_status"},
        // another state keeps the name, even with a time
        {{"paused", now}, "Ana"},
        {{"unavailable", now}, "last_seen_today"},
    };
    for (const auto& c : cases) {
        window->presences[kAna] = c.entry;
        panel->_refresh_presence_note(kAna);
        EXPECT_EQ(note(), c.note) << c.entry.last_known_presence;
    }
    // A phone-like note of a person behind its label.
    panel->show_header_note("+55 11 91111-0001");
    EXPECT_EQ(note(), "phone_label: +55 11 91111-0001");
}
