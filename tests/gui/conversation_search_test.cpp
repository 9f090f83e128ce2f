// The search bar of the open chat and the message text window in process: the real panel
// against a fake window, from the keyboard.
#include <gtest/gtest.h>

#include <wx/button.h>
#include <wx/clipbrd.h>
#include <wx/dataobj.h>
#include <wx/frame.h>
#include <wx/textctrl.h>

#include <gtk/gtk.h>

#include "panel_fixture.hpp"
#include "present/message_kinds.hpp"
#include "ui/dialogs/message_text_window.hpp"
#include "ui/panels/conversation_search.hpp"
#include "ui/widgets/row_list.hpp"
#include "wx_environment.hpp"

using namespace lumorel;
using namespace lumorel::test;

namespace {

[[maybe_unused]] ::testing::Environment* const g_wx =
    ::testing::AddGlobalTestEnvironment(new test::WxEnvironment("conversation_search_test"));

std::string words(int n, const std::string& word) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? " " : "") + word;
    return out;
}

// 30 accented words of 9 characters (11 bytes) each: three lines of 10 words (99 characters).
const std::string kLong = words(30, "coração-é");

// Ana's chat: three rows about "bolo" (one in capitals), the long text and a document.
class ConversationSearchTest : public PanelFixture {
protected:
    ConversationSearchTest() : PanelFixture({"Conversation search test", 10}) {}
    std::vector<PanelChat> chats() override {
        return ana_and_bia({text_msg(kAna, "A1", kNoon + 1, "bolo de chocolate"), text_msg(kAna, "A2", kNoon + 2, "oi"),
                            text_msg(kAna, "A3", kNoon + 3, "BÓLO? não, BOLO de cenoura"),
                            text_msg(kAna, "A4", kNoon + 4, kLong),
                            media_msg("D1", kNoon + 5, "documentMessage", {{"fileName", "bolo.pdf"}})});
    }
    void SetUp() override {
        PanelFixture::SetUp();
        window->texts["search_result"] = "{current} of {total}";
        ui::RowList& chats = *panel->conversations_list;
        chats.set_keyboard_focus();
        chats.set_focused_row(0);
        ASSERT_TRUE(focus_is(&chats));
        press(WXK_RETURN);
        ASSERT_TRUE(pump_until([&] { return panel->messages_list->count() == 5; })) << panel->messages_list->count();
        press('2', wxMOD_ALT);
        ASSERT_TRUE(focus_is(panel->messages_list));
    }
    // Ctrl+Shift+F and `query` typed into the field.
    void search_for(const std::string& query) {
        press('F', wxMOD_CONTROL | wxMOD_SHIFT);
        ASSERT_TRUE(focus_is(panel->_search_field));
        panel->_search_field->SetValue(wxString::FromUTF8(query));
        pump();
    }
    // Enter (Shift+Enter with `back`) in the field: what was said, the cursor's row.
    std::pair<std::string, int> step(bool back = false) {
        window->said.clear();
        press(WXK_RETURN, back ? wxMOD_SHIFT : wxMOD_NONE);
        pump_until([&] { return !window->said.empty(); });
        pump();
        EXPECT_EQ(window->said.size(), 1u);
        if (window->said.empty()) return {"", -1};
        EXPECT_TRUE(window->said.back().second) << "interrupts";
        return {window->said.back().first, panel->messages_list->focused_row()};
    }
    ui::MessageTextWindow* text_window() {
        for (wxWindow* top : wxTopLevelWindows)
            if (auto* w = dynamic_cast<ui::MessageTextWindow*>(top); w && !w->IsBeingDeleted()) return w;
        return nullptr;
    }
};

}  // namespace

TEST_F(ConversationSearchTest, EnterStepsThroughTheResultsWithWrapAndTheFocusStaysInTheField) {
    search_for("bolo");
    EXPECT_TRUE(panel->_search_panel->IsShown());
    EXPECT_FALSE(panel->_search_open_btn->IsShown());
    // A1, A3 (capitals) and the document's name; not the accented "BÓLO" alone.
    EXPECT_EQ(panel->search().model().results(), (std::vector<int>{0, 2, 4}));
    using Step = std::pair<std::string, int>;
    EXPECT_EQ(step(), Step("1 of 3", 0));
    EXPECT_EQ(step(), Step("2 of 3", 2));
    EXPECT_EQ(step(), Step("3 of 3", 4));
    EXPECT_EQ(step(), Step("1 of 3", 0));
    EXPECT_EQ(panel->messages_list->selected_rows(), std::vector<int>{0});
    EXPECT_TRUE(focus_is(panel->_search_field));
    EXPECT_EQ(step(true), Step("3 of 3", 4));

    // A live message that matches: four results, the current one kept on its row.
    panel->on_incoming_message(kAna, text_msg(kAna, "A9", kNoon + 600, "mais bolo"));
    pump();
    ASSERT_EQ(panel->messages_list->count(), 7u);  // the new separator and the message
    EXPECT_EQ(panel->search().model().results(), (std::vector<int>{0, 2, 4, 6}));
    EXPECT_EQ(step(), Step("4 of 4", 6));
    EXPECT_EQ(step(), Step("1 of 4", 0));

    // A new query from the start goes to the last with Shift+Enter; accented capitals match.
    panel->_search_field->SetValue(wxString::FromUTF8("bólo"));
    pump();
    EXPECT_EQ(step(true), Step("1 of 1", 2));
    // A query without matches, and one of blanks only, say so on Enter.
    for (const char* query : {"bolos", "  "}) {
        panel->_search_field->SetValue(query);
        pump();
        EXPECT_EQ(step().first, "search_no_results") << '"' << query << '"';
        EXPECT_EQ(panel->messages_list->focused_row(), 2) << "the cursor stays";
    }

    // The close button: the bar hidden and emptied, the message list focused.
    panel->_search_close_btn->SetFocus();
    ASSERT_TRUE(focus_is(panel->_search_close_btn));
    press(WXK_SPACE);
    EXPECT_TRUE(focus_is(panel->messages_list));
    EXPECT_FALSE(panel->_search_panel->IsShown());
    EXPECT_TRUE(panel->_search_open_btn->IsShown());
    EXPECT_TRUE(panel->_search_field->IsEmpty());
    EXPECT_TRUE(panel->search().model().results().empty());
}

TEST_F(ConversationSearchTest, TheOpenButtonShowsTheBarAndOtherChatsStartWithoutIt) {
    panel->_search_open_btn->SetFocus();
    ASSERT_TRUE(focus_is(panel->_search_open_btn));
    press(WXK_SPACE);
    EXPECT_TRUE(focus_is(panel->_search_field));
    panel->_search_field->SetValue("bolo");
    pump();
    ASSERT_EQ(panel->search().model().results().size(), 3u);
    // Escape in the field closes the search only: back on the message list, the chat open.
    press(WXK_ESCAPE);
    ASSERT_TRUE(pump_until([&] { return !panel->_search_panel->IsShown(); }));
    EXPECT_TRUE(panel->state.conversation);
    EXPECT_TRUE(focus_is(panel->messages_list));
    EXPECT_TRUE(panel->search().model().results().empty());
    // Opened again, then the chat closed from the field (Ctrl+W): the search goes with it.
    panel->_search_open_btn->SetFocus();
    press(WXK_SPACE);
    ASSERT_TRUE(focus_is(panel->_search_field));
    panel->_search_field->SetValue("bolo");
    pump();
    press('W', wxMOD_CONTROL);
    ASSERT_TRUE(pump_until([&] { return !panel->state.conversation; }));
    EXPECT_FALSE(panel->_search_panel->IsShown());
    EXPECT_TRUE(panel->search().model().results().empty());
}

TEST_F(ConversationSearchTest, AltCShowsTheTextWrappedInAWindowOfItsOwnThatEscapeCloses) {
    // The long text (row 3); then the document, which has no text.
    press(WXK_UP);
    ASSERT_TRUE(pump_until([&] { return panel->messages_list->focused_row() == 3; }));
    press('C', wxMOD_ALT);
    ui::MessageTextWindow* shown = nullptr;
    ASSERT_TRUE(pump_until([&] { return (shown = text_window()) && wxWindow::FindFocus() == shown->text(); }));
    EXPECT_EQ(shown->GetTitle(), "msg_text_title");
    EXPECT_EQ(shown->GetSize(), wxSize(480, 320));
    EXPECT_TRUE(shown->HasFlag(wxFRAME_NO_TASKBAR));
    EXPECT_TRUE(shown->text()->IsMultiLine());
    EXPECT_FALSE(shown->text()->IsEditable());
    const std::string line = words(10, "coração-é");
    EXPECT_EQ(shown->text()->GetValue().utf8_string(), line + "\n" + line + "\n" + line);
    // Not modal: the list answers meanwhile, its frame given the keyboard back.
    gdk_window_focus(gtk_widget_get_window(frame->m_widget), GDK_CURRENT_TIME);
    ASSERT_TRUE(pump_until([&] { return gtk_window_is_active(GTK_WINDOW(frame->m_widget)); }));
    panel->messages_list->set_keyboard_focus();
    ASSERT_TRUE(focus_is(panel->messages_list));
    press(WXK_DOWN);
    EXPECT_TRUE(pump_until([&] { return panel->messages_list->focused_row() == 4; }));
    // The document: no window, and the reader hears why; Alt+E on Ana's message says why too.
    window->said.clear();
    press('C', wxMOD_ALT);
    ASSERT_TRUE(pump_until([&] { return window->said.size() == 1; }));
    EXPECT_EQ(window->said.back().first, "msg_text_not_text");
    EXPECT_EQ(text_window(), shown);
    press('E', wxMOD_ALT);
    ASSERT_TRUE(pump_until([&] { return window->said.size() == 2; }));
    EXPECT_EQ(window->said.back().first, "edit_not_own");
    EXPECT_FALSE(panel->_cancel_edit_btn->IsShown());

    shown->text()->SetFocus();
    ASSERT_TRUE(focus_is(shown->text()));
    press(WXK_ESCAPE);
    EXPECT_TRUE(pump_until([&] { return text_window() == nullptr; }));
    EXPECT_TRUE(focus_is(panel->messages_list)) << "back where Alt+C was pressed";
    EXPECT_TRUE(panel->state.conversation) << "Escape in the window leaves the chat open";
}

namespace {

// Ana's six texts, three to a page: the shown page starts with "bolo novo", the first result.
class PagedSearchTest : public PanelFixture {
protected:
    PagedSearchTest() : PanelFixture({"Paged search test", 3}) {}
    std::vector<PanelChat> chats() override {
        const char* texts[] = {"bolo velho", "um", "dois", "bolo novo", "três", "quatro"};
        std::vector<Json> ana;
        for (int i = 0; i < 6; ++i)
            ana.push_back(text_msg(kAna, "A" + std::to_string(i + 1), kNoon + 60 * i, texts[i]));
        return ana_and_bia(std::move(ana));
    }
    void open_ana(std::size_t rows) {
        ui::RowList& chats = *panel->conversations_list;
        chats.set_keyboard_focus();
        chats.set_focused_row(0);
        ASSERT_TRUE(focus_is(&chats));
        press(WXK_RETURN);
        ASSERT_TRUE(pump_until([&] { return panel->messages_list->count() == rows; })) << panel->messages_list->count();
    }
    std::string id_at(int row) {
        const RecordPtr record = panel->record_at(row);
        auto lock = store.lock();
        return record && !is_separator(record) ? message_id(*record) : "";
    }
    std::string quoted_id() {
        auto lock = store.lock();
        return panel->state.quoted_message ? message_id(*panel->state.quoted_message) : "";
    }
};

}  // namespace

TEST_F(PagedSearchTest, AResultOnThePagesFirstRowStaysTheSelectedMessageWhenOlderOnesComeAbove) {
    open_ana(3);
    press('F', wxMOD_CONTROL | wxMOD_SHIFT);
    ASSERT_TRUE(focus_is(panel->_search_field));
    panel->_search_field->SetValue("bolo novo");
    pump();
    window->said.clear();
    press(WXK_RETURN);
    ASSERT_TRUE(pump_until([&] { return panel->messages_list->count() == 6; }));
    pump();
    ui::RowList& messages = *panel->messages_list;
    EXPECT_EQ(id_at(messages.focused_row()), "A4");
    EXPECT_EQ(messages.selected_rows(), std::vector<int>{messages.focused_row()});
    EXPECT_EQ(panel->selected_message_row(), messages.focused_row());

    // Alt+R from the field replies to it; Ctrl+C and Alt+C from the list take its text.
    press('R', wxMOD_ALT);
    ASSERT_TRUE(pump_until([&] { return !quoted_id().empty(); }));
    EXPECT_EQ(quoted_id(), "A4");
    messages.set_keyboard_focus();
    ASSERT_TRUE(focus_is(&messages));
    window->said.clear();
    press('C', wxMOD_CONTROL);
    ASSERT_TRUE(pump_until([&] { return !window->said.empty(); }));
    ASSERT_TRUE(wxTheClipboard->Open());
    wxTextDataObject copied;
    EXPECT_TRUE(wxTheClipboard->GetData(copied));
    wxTheClipboard->Close();
    EXPECT_EQ(copied.GetText().utf8_string(), "bolo novo");
    press('C', wxMOD_ALT);
    ui::MessageTextWindow* shown = nullptr;
    ASSERT_TRUE(pump_until([&] {
        for (wxWindow* top : wxTopLevelWindows)
            if (auto* w = dynamic_cast<ui::MessageTextWindow*>(top); w && !w->IsBeingDeleted()) shown = w;
        return shown != nullptr;
    }));
    EXPECT_EQ(shown->text()->GetValue().utf8_string(), "bolo novo");
    shown->Destroy();
    pump();
}

TEST_F(PagedSearchTest, TheSeparatorOnThePagesFirstRowKeepsTheCursorAndTheSelectionTogether) {
    // Two unread: the page opens on the separator, which pages in older messages above it.
    {
        auto lock = store.lock();
        (*store.chats().find(kAna))->fields["unreadCount"] = 2;
    }
    open_ana(6);
    pump();
    ui::RowList& messages = *panel->messages_list;
    const int sep = panel->state.unread_sep_idx;
    ASSERT_GT(sep, 0);
    EXPECT_EQ(messages.focused_row(), sep);
    EXPECT_EQ(messages.selected_rows(), std::vector<int>{sep});
    EXPECT_EQ(panel->selected_message_row(), -1) << "the separator is no message";
    press('R', wxMOD_ALT);
    pump();
    EXPECT_EQ(quoted_id(), "") << "no reply to a message the cursor is not on";
}
