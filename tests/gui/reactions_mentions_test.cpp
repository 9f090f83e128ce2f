// Reactions and mentions in process: the picker and the most used emojis, the local update of an
// own reaction, the "@" suggestions of a group with their keys, pills and participants, and a
// selected message's mention links, in the real panel against a fake window, from the keyboard.
#include <algorithm>

#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/hyperlink.h>
#include <wx/listbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/uiaction.h>

#include "core/i18n.hpp"
#include "panel_fixture.hpp"
#include "present/message_kinds.hpp"
#include "ui/dialogs/reaction_picker_dialog.hpp"
#include "ui/panels/mentions.hpp"
#include "ui/panels/message_selection.hpp"
#include "ui/panels/reactions.hpp"
#include "ui/widgets/row_list.hpp"
#include "wx_environment.hpp"

using namespace lumorel;
using namespace lumorel::test;

namespace {

[[maybe_unused]] ::testing::Environment* const g_wx =
    ::testing::AddGlobalTestEnvironment(new test::WxEnvironment("reactions_mentions_test"));

const std::string kAnaCUs = "5511911110001@c.us";
const std::string kDaniel = "5511922220002@s.whatsapp.net";
const std::string kDanielLid = "99887766@lid";
const std::string kGroup = "120363000000000001@g.us";
const std::string kOtherGroup = "120363000000000002@g.us";
const std::string kThumb = "\U0001F44D";
const std::string kHeart = "\u2764\uFE0F";

Json group_msg(const std::string& id, std::int64_t t, const std::string& from, const std::string& text,
               const std::vector<std::string>& mentioned = {}) {
    Json record = {{"key", {{"remoteJid", kGroup}, {"fromMe", false}, {"id", id}, {"participant", from}}},
                   {"messageType", mentioned.empty() ? "conversation" : "extendedTextMessage"},
                   {"messageTimestamp", t}};
    if (mentioned.empty()) record["message"] = {{"conversation", text}};
    else record["message"] = {{"extendedTextMessage", {{"text", text}, {"contextInfo", {{"mentionedJid", mentioned}}}}}};
    return record;
}

// A group with Ana's message and Daniel's message that mentions Ana and Daniel; Ana's own chat; an
// empty second group. The server knows both groups' participants and takes reactions.
class ReactionsMentionsTest : public PanelFixture {
protected:
    ReactionsMentionsTest() : PanelFixture({"Reactions and mentions test", 20, 760}) {}
    std::vector<std::pair<std::string, Json>> contacts() override {
        return {{kAna, Json{{"name", "Ana"}}}, {kDaniel, Json{{"name", "Daniel"}}}};
    }
    std::vector<PanelChat> chats() override {
        return {{kGroup,
                 "Turma",
                 {group_msg("G1", kNow - 600, kAnaCUs, "oi"),
                  group_msg("G2", kNow - 500, kDaniel, "@Ana @Daniel", {kAnaCUs, kDanielLid})}},
                {kAna, "Ana", {}},
                {kOtherGroup, "Outra", {}}};
    }
    void panel_made() override {
        {
            auto lock = store.lock();
            store.lid_to_phone[kDanielLid] = kDaniel;
            store.rebuild_phone_to_lid();
        }
        api.reply("group-info/" + kGroup,
                  test::success_answer({{"id", kGroup},
                                        {"participants", Json::array({{{"id", {{"_serialized", "5511922220002@c.us"}}}},
                                                                      {{"id", kAnaCUs}},
                                                                      {{"id", "5511900000001@c.us"}}})}}));
        api.reply("group-info/" + kOtherGroup,
                  test::success_answer({{"participants", Json::array({{{"id", "5511955550005@c.us"}, {"name", "Zé"}}})}}));
        window->texts = {
            {"remove_mention", "Remove {name}"}, {"mention_all_keyword", "everyone"}, {"sender_you", "You"}};
        window->server_takes_reactions = true;
    }

    ChatPtr chat(const std::string& jid) { return *store.chats().find(jid); }
    void open(const std::string& jid) {
        panel->navigate_to_conversation(chat(jid));
        pump();
    }
    // The group open, its participants fetched, the cursor on `row` of the messages.
    void open_group_at(int row) {
        open(kGroup);
        ASSERT_TRUE(pump_until([&] { return panel->state.group_participants_cache.size() == 2; }));
        ui::RowList& list = *panel->messages_list;
        list.set_keyboard_focus();
        list.set_focused_row(row);
        list.select_row(row);
        ASSERT_TRUE(focus_is(&list));
        pump();
    }
    std::string row_text(int row) { return panel->messages_list->item(static_cast<std::size_t>(row)); }
    std::vector<RecordPtr> stored_reactions() {
        std::vector<RecordPtr> out;
        auto lock = store.lock();
        for (const auto& r : chat(kGroup)->records())
            if (json_str(*r, "messageType") == "reactionMessage") out.push_back(r);
        return out;
    }
    // Ctrl+Shift+R, then `keys` pressed in the picker once it has the focus; what it showed.
    struct Picker {
        std::string title;
        wxSize size;
        std::vector<std::string> rows;
        bool list_focused = false;
        bool multiple = true;
        std::string read;  // the row under the cursor when the keys were done
    };
    Picker react_with(const std::vector<int>& keys) {
        Picker seen;
        wxTimer probe;
        probe.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
            for (wxWindow* top : wxTopLevelWindows) {
                auto* dialog = dynamic_cast<ui::ReactionPickerDialog*>(top);
                if (!dialog || !dialog->IsModal() || wxWindow::FindFocus() != dialog->list()) continue;
                // The keys reach the picker's window once it has the focus, as the desktop gives it.
                if (!gtk_window_is_active(GTK_WINDOW(dialog->m_widget))) {
                    gdk_window_focus(gtk_widget_get_window(dialog->m_widget), GDK_CURRENT_TIME);
                    continue;
                }
                probe.Stop();
                seen.title = dialog->GetTitle().utf8_string();
                seen.size = dialog->GetSize();
                seen.list_focused = true;
                ui::RowList& list = *dialog->list();
                seen.rows = rows_of(list);
                seen.multiple = list.HasMultipleSelection();
                seen.read = list.item(static_cast<std::size_t>(list.focused_row()));
                list.on_row_focused = [&seen, &list](int row) { seen.read = list.item(static_cast<std::size_t>(row)); };
                for (int key : keys) press(key);
            }
        });
        probe.Start(50);
        press('R', wxMOD_CONTROL | wxMOD_SHIFT);
        EXPECT_TRUE(pump_until([&] { return !probe.IsRunning(); }));
        pump();
        // The focus back on the window, as the desktop gives it back when a dialog closes.
        gdk_window_focus(gtk_widget_get_window(frame->m_widget), GDK_CURRENT_TIME);
        EXPECT_TRUE(pump_until([&] { return gtk_window_is_active(GTK_WINDOW(frame->m_widget)); }));
        return seen;
    }

    // Text typed into the message field as the user would.
    void type(const std::string& text) {
        wxUIActionSimulator sim;
        sim.Text(text.c_str());
        pump();
    }
    std::vector<std::string> suggestion_rows() {
        std::vector<std::string> rows;
        if (!panel->_mention_panel->IsShown()) return rows;
        for (unsigned i = 0; i < panel->_mention_list->GetCount(); ++i)
            rows.push_back(panel->_mention_list->GetString(i).utf8_string());
        return rows;
    }
    std::vector<std::string> pills() {
        std::vector<std::string> out;
        if (!panel->_pending_mentions_panel->IsShown()) return out;
        for (wxWindow* child : panel->_pending_mentions_panel->GetChildren())
            if (auto* b = dynamic_cast<wxButton*>(child)) out.push_back(b->GetLabel().utf8_string());
            else if (auto* l = dynamic_cast<wxStaticText*>(child)) out.push_back(l->GetLabel().utf8_string());
        return out;
    }
    std::string field() { return panel->message_field->GetValue().utf8_string(); }
};

}  // namespace

TEST_F(ReactionsMentionsTest, ThumbThenHeartLeavesTheHeartCountedAndOneStoredRecord) {
    open_group_at(0);
    // Escape in the picker sends nothing.
    Picker picker = react_with({WXK_ESCAPE});
    EXPECT_TRUE(picker.list_focused);
    EXPECT_EQ(picker.title, "react_dialog_title");
    // The native row list, each row the emoji and its name, the cursor on the first.
    EXPECT_EQ(picker.rows.size(), 12u);
    ASSERT_FALSE(picker.rows.empty());
    EXPECT_EQ(picker.rows[0], kHeart + " reaction_red_heart");
    EXPECT_EQ(picker.rows[11], "\U0001F970 reaction_smiling_with_hearts");
    EXPECT_FALSE(picker.multiple);
    EXPECT_EQ(picker.read, picker.rows[0]);
    EXPECT_GE(picker.size.GetWidth(), 300);
    EXPECT_TRUE(window->reactions.empty());

    // The thumb, second in the list and the row read after Down: the reaction the server took is said.
    window->texts["reaction_sent"] = "reacted {emoji}";
    window->texts["reaction_thumbs_up"] = "Thumbs up";
    picker = react_with({WXK_DOWN, WXK_RETURN});
    EXPECT_EQ(picker.read, kThumb + " Thumbs up");
    ASSERT_EQ(window->reactions.size(), 1u);
    EXPECT_TRUE(pump_until([&] { return !window->said.empty(); }));
    EXPECT_EQ(window->said.back(), (std::pair<std::string, bool>{"reacted " + kThumb, false}));
    EXPECT_EQ(window->reactions[0].chat, kGroup);
    EXPECT_EQ(window->reactions[0].id, "G1");
    EXPECT_EQ(window->reactions[0].emoji, kThumb);
    EXPECT_NE(row_text(0).find(kThumb + ", 1"), std::string::npos) << row_text(0);
    ASSERT_EQ(stored_reactions().size(), 1u);
    EXPECT_EQ(window->list_rebuilds, 1);

    // The heart replaces it.
    react_with({WXK_RETURN});
    ASSERT_EQ(window->reactions.size(), 2u);
    EXPECT_EQ(window->reactions[1].emoji, kHeart);
    EXPECT_NE(row_text(0).find(kHeart + ", 1"), std::string::npos) << row_text(0);
    EXPECT_EQ(row_text(0).find(kThumb), std::string::npos) << row_text(0);
    const auto stored = stored_reactions();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(json_str(json_field(*stored[0], "key"), "id"), "_rxn_G1");
    EXPECT_EQ(json_str(json_field(json_field(*stored[0], "message"), "reactionMessage"), "text"), kHeart);

    // Reopened, the counts come from the store alike.
    open(kAna);
    open(kGroup);
    EXPECT_NE(row_text(0).find(kHeart + ", 1"), std::string::npos) << row_text(0);
    EXPECT_EQ(row_text(0).find(kThumb), std::string::npos) << row_text(0);
}

TEST_F(ReactionsMentionsTest, ARefusedReactionChangesNothingAndTheMostUsedOneIsSent) {
    open_group_at(1);
    const std::string before = row_text(1);
    window->server_takes_reactions = false;
    react_with({WXK_RETURN});
    ASSERT_EQ(window->reactions.size(), 1u);
    pump();
    EXPECT_EQ(row_text(1), before);
    EXPECT_TRUE(stored_reactions().empty());
    EXPECT_EQ(window->list_rebuilds, 0);
    // The refusal is told.
    EXPECT_EQ(failures.failures(), (std::vector<Failure>{Failure{"reaction_failed", ""}}));
    EXPECT_EQ(failures.told(), 1);

    // Someone's laugh on Ana's message: the menu's most used submenu offers it for Daniel's.
    window->server_takes_reactions = true;
    panel->on_incoming_message(kGroup, Json{{"key", {{"remoteJid", kGroup}, {"fromMe", false}, {"id", "R1"}}},
                                            {"messageType", "reactionMessage"},
                                            {"message", {{"reactionMessage", {{"key", {{"id", "G1"}}}, {"text", "\U0001F602"}}}}}});
    int opened = 0;
    panel->Bind(wxEVT_MENU_OPEN, [&](wxMenuEvent&) {
        // The submenu comes first and the menu opens on it: Right opens it, Enter takes its first emoji.
        panel->CallAfter([&opened] {
            if (opened++ == 0) {
                press(WXK_RIGHT);
            } else {
                press(WXK_RETURN);
            }
        });
    });
    // A menu left open is closed.
    wxTimer guard;
    guard.Bind(wxEVT_TIMER, [](wxTimerEvent&) {
        press(WXK_ESCAPE);
        press(WXK_ESCAPE);
    });
    guard.StartOnce(4000);
    panel->messages_list->set_focused_row(1);
    panel->messages_list->select_row(1);
    pump();
    panel->selection().on_messages_context_menu();
    ASSERT_TRUE(pump_until([&] { return window->reactions.size() == 2; })) << opened;
    EXPECT_EQ(window->reactions[1].id, "G2");
    EXPECT_EQ(window->reactions[1].emoji, "\U0001F602");
    EXPECT_TRUE(pump_until([&] { return row_text(1).find("\U0001F602, 1") != std::string::npos; })) << row_text(1);
}

TEST_F(ReactionsMentionsTest, AtSuggestsParticipantsAndEnterInsertsTheName) {
    open_group_at(0);
    // Ana and Daniel, the own account left out, by name.
    EXPECT_EQ(panel->state.group_participants_cache,
              (std::vector<std::pair<std::string, std::string>>{{"Ana", kAnaCUs}, {"Daniel", "5511922220002@c.us"}}));
    panel->message_field->SetFocus();
    ASSERT_TRUE(focus_is(panel->message_field));
    type("hi @an");
    ASSERT_EQ(suggestion_rows(), (std::vector<std::string>{"@Ana", "@Daniel"}));
    ASSERT_FALSE(window->spoken.empty());
    EXPECT_EQ(window->said.back(), (std::pair<std::string, bool>{"mention_suggestions_available", false}));
    // Said once for the "@", not again for each letter after it.
    EXPECT_EQ(std::count(window->said.begin(), window->said.end(),
                         std::pair<std::string, bool>{"mention_suggestions_available", false}),
              1);

    // Down into the list, Enter on Ana, who is said.
    window->texts["mention_chosen"] = "mentioning {name}";
    press(WXK_DOWN);
    ASSERT_TRUE(focus_is(panel->_mention_list));
    EXPECT_EQ(panel->_mention_list->GetSelection(), 0);
    // Read by its name, as its label shows it.
    EXPECT_EQ(lumorel::platform::accessible_name(panel->_mention_list->GetConnectWidget()),
              panel->host.t("mention_suggestions_label"));
    press(WXK_RETURN);
    ASSERT_TRUE(focus_is(panel->message_field));
    EXPECT_EQ(field(), "hi @Ana ");
    EXPECT_EQ(panel->message_field->GetInsertionPoint(), 8);
    EXPECT_FALSE(panel->_mention_panel->IsShown());
    EXPECT_EQ(pills(), (std::vector<std::string>{"@Ana", "Remove Ana"}));
    EXPECT_EQ(window->said.back(), (std::pair<std::string, bool>{"mentioning Ana", false}));

    // The send: digits in place of the name, the identifier in the mentioned list.
    type("tudo bem?");
    press(WXK_RETURN);
    ASSERT_TRUE(pump_until([&] { return !window->queued.empty(); }));
    EXPECT_EQ(window->queued[0].text, "hi @5511911110001 tudo bem?");
    EXPECT_EQ(window->queued[0].mentioned_jids, (std::vector<std::string>{kAnaCUs}));
    EXPECT_TRUE(pills().empty());
}

TEST_F(ReactionsMentionsTest, TheListsKeysEveryoneAndThePills) {
    open_group_at(0);
    window->texts["mention_chosen"] = "mentioning {name}";
    panel->message_field->SetFocus();
    ASSERT_TRUE(focus_is(panel->message_field));
    // "@" alone: the everyone entry first, then everyone by name.
    type("@");
    EXPECT_EQ(suggestion_rows(), (std::vector<std::string>{"mention_all_label", "@Ana", "@Daniel"}));
    // A letter typed in the list edits the query there; the focus stays while suggestions remain.
    press(WXK_DOWN);
    ASSERT_TRUE(focus_is(panel->_mention_list));
    type("d");
    // ("todos" holds the d: the everyone entry stays.)
    EXPECT_TRUE(pump_until([&] { return suggestion_rows() == std::vector<std::string>{"mention_all_label", "@Daniel"}; }))
        << ::testing::PrintToString(suggestion_rows());
    EXPECT_EQ(field(), "@d");
    EXPECT_TRUE(focus_is(panel->_mention_list));
    // Backspace there takes the letter back.
    press(WXK_BACK);
    EXPECT_TRUE(pump_until([&] { return suggestion_rows().size() == 3; }));
    EXPECT_EQ(field(), "@");
    // Escape leaves the list for the field, the text kept.
    press(WXK_ESCAPE);
    ASSERT_TRUE(focus_is(panel->message_field));
    EXPECT_FALSE(panel->_mention_panel->IsShown());
    EXPECT_EQ(field(), "@");
    EXPECT_TRUE(panel->state.conversation);

    // The everyone entry: the keyword, and every participant pending with their digits as pills.
    panel->message_field->Clear();
    type("@");
    press(WXK_DOWN);
    ASSERT_TRUE(focus_is(panel->_mention_list));
    press(WXK_RETURN);
    ASSERT_TRUE(focus_is(panel->message_field));
    EXPECT_EQ(field(), "@everyone ");
    EXPECT_EQ(window->spoken.back(), "mentioning everyone");
    EXPECT_EQ(pills(), (std::vector<std::string>{"@5511911110001", "Remove 5511911110001", "@5511922220002",
                                                 "Remove 5511922220002"}));

    // Ana chosen as well, then her pill's button: her name leaves the text, her pill goes.
    panel->state.pending_mentions.clear();
    panel->message_field->Clear();
    panel->mentions().rebuild_mention_pills();
    type("oi @da");
    EXPECT_EQ(suggestion_rows(), (std::vector<std::string>{"@Daniel"}));
    // A space ends the query.
    type(" ");
    EXPECT_FALSE(panel->_mention_panel->IsShown());
    type("@ana");
    press(WXK_DOWN);
    press(WXK_RETURN);
    ASSERT_TRUE(pump_until([&] { return field() == "oi @da @Ana "; })) << field();
    wxButton* remove = nullptr;
    for (wxWindow* child : panel->_pending_mentions_panel->GetChildren())
        if (auto* b = dynamic_cast<wxButton*>(child)) remove = b;
    ASSERT_NE(remove, nullptr);
    remove->SetFocus();
    ASSERT_TRUE(focus_is(remove));
    press(WXK_SPACE);
    ASSERT_TRUE(pump_until([&] { return field() == "oi @da "; })) << field();
    EXPECT_TRUE(pills().empty());
    EXPECT_TRUE(panel->state.pending_mentions.empty());
}

TEST_F(ReactionsMentionsTest, NoSuggestionsOutsideAGroupAndALateFetchIsDropped) {
    open(kAna);
    panel->message_field->SetFocus();
    ASSERT_TRUE(focus_is(panel->message_field));
    type("@a");
    EXPECT_FALSE(panel->_mention_panel->IsShown());

    // The group's participants arrive after another chat was opened: they are dropped.
    panel->navigate_to_conversation(chat(kGroup));
    panel->navigate_to_conversation(chat(kAna));
    pump();
    pump();
    EXPECT_TRUE(panel->state.group_participants_cache.empty());
    // Or after another group was opened: only that one's stay.
    panel->navigate_to_conversation(chat(kGroup));
    panel->navigate_to_conversation(chat(kOtherGroup));
    pump();
    pump();
    EXPECT_EQ(panel->state.group_participants_cache,
              (std::vector<std::pair<std::string, std::string>>{{"Zé", "5511955550005@c.us"}}));
}

TEST_F(ReactionsMentionsTest, AMentionLinkOpensTheStoredChatOfThePerson) {
    open_group_at(1);
    ASSERT_TRUE(panel->_mentions_panel->IsShown());
    std::vector<wxHyperlinkCtrl*> links;
    for (wxWindow* child : panel->_mentions_panel->GetChildren())
        if (auto* l = dynamic_cast<wxHyperlinkCtrl*>(child)) links.push_back(l);
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[0]->GetLabel().utf8_string(), "@Ana");
    EXPECT_EQ(links[1]->GetLabel().utf8_string(), "@Daniel");
    EXPECT_EQ(links[0]->GetURL().utf8_string(), "mention://" + kAnaCUs);
    // The message without mentions hides them.
    panel->messages_list->set_focused_row(0);
    panel->messages_list->select_row(0);
    if (panel->messages_list->on_row_focused) panel->messages_list->on_row_focused(0);
    pump();
    EXPECT_FALSE(panel->_mentions_panel->IsShown());
    EXPECT_TRUE(panel->mentions()._current_mentions().empty());

    // Enter on Ana's link: her stored chat ("@s.whatsapp.net"), not a new one for "@c.us".
    panel->messages_list->set_focused_row(1);
    panel->messages_list->select_row(1);
    if (panel->messages_list->on_row_focused) panel->messages_list->on_row_focused(1);
    pump();
    links.clear();
    for (wxWindow* child : panel->_mentions_panel->GetChildren())
        if (auto* l = dynamic_cast<wxHyperlinkCtrl*>(child)) links.push_back(l);
    ASSERT_EQ(links.size(), 2u);
    links[0]->SetFocus();
    ASSERT_TRUE(focus_is(links[0]));
    press(WXK_RETURN);
    ASSERT_TRUE(pump_until([&] { return panel->state.open_jid() == kAna; })) << panel->state.open_jid();
    EXPECT_EQ(panel->state.conversation, chat(kAna));

    // Daniel's "@lid" mention opens his phone chat: none is stored, so one that is not.
    open(kGroup);
    panel->mentions()._on_mention_open(kDanielLid);
    pump();
    EXPECT_EQ(panel->state.open_jid(), kDaniel);
    EXPECT_EQ(store.chats().find(kDaniel), nullptr);
}

// The server sends a message with mentions without its quote: a reply that gets a mention, or a
// mention that gets a reply, says so at once and shows it beside the pills, until the quote goes.
TEST_F(ReactionsMentionsTest, AReplyWithAMentionSaysItGoesWithoutTheQuote) {
    window->texts["mention_chosen"] = "mentioning {name}";
    auto said = [&] {
        std::vector<std::string> out;
        for (const auto& [text, interrupting] : window->said) out.push_back(text);
        return out;
    };
    // "@an", Down and Enter: Ana chosen; what is said from Enter on is kept.
    auto choose_ana = [&] {
        type("@an");
        press(WXK_DOWN);
        ASSERT_TRUE(focus_is(panel->_mention_list));
        window->said.clear();
        press(WXK_RETURN);
        ASSERT_TRUE(focus_is(panel->message_field));
    };

    // Alt+R on Ana's message, then the mention.
    open_group_at(0);
    press('R', wxMOD_ALT);
    ASSERT_TRUE(focus_is(panel->message_field));
    ASSERT_NE(panel->state.quoted_message, nullptr);
    choose_ana();
    EXPECT_EQ(said(), (std::vector<std::string>{"mentioning Ana", "mention_sent_without_quote"}));
    EXPECT_EQ(pills(), (std::vector<std::string>{"@Ana", "Remove Ana", "mention_sent_without_quote"}));
    // The quote removed: the note goes, the mention stays.
    panel->_on_cancel_reply();
    pump();
    EXPECT_EQ(pills(), (std::vector<std::string>{"@Ana", "Remove Ana"}));

    // The mention first, then Alt+R: said once, shown.
    panel->messages_list->set_keyboard_focus();
    panel->messages_list->set_focused_row(1);
    panel->messages_list->select_row(1);
    ASSERT_TRUE(focus_is(panel->messages_list));
    window->said.clear();
    press('R', wxMOD_ALT);
    ASSERT_TRUE(focus_is(panel->message_field));
    EXPECT_EQ(said(), (std::vector<std::string>{"mention_sent_without_quote"}));
    EXPECT_EQ(pills(), (std::vector<std::string>{"@Ana", "Remove Ana", "mention_sent_without_quote"}));
    // Another reply in its place says nothing more.
    panel->messages_list->set_keyboard_focus();
    ASSERT_TRUE(focus_is(panel->messages_list));
    press('R', wxMOD_ALT);
    ASSERT_TRUE(focus_is(panel->message_field));
    EXPECT_EQ(said(), (std::vector<std::string>{"mention_sent_without_quote"}));

    // Sent: the pills and the note go with it.
    press(WXK_END);
    type("olha");
    press(WXK_RETURN);
    ASSERT_TRUE(pump_until([&] { return !window->queued.empty(); }));
    EXPECT_EQ(window->queued[0].mentioned_jids, (std::vector<std::string>{kAnaCUs}));
    EXPECT_TRUE(pills().empty());

    // A mention without a reply says nothing of a quote.
    choose_ana();
    EXPECT_EQ(said(), (std::vector<std::string>{"mentioning Ana"}));
    EXPECT_EQ(pills(), (std::vector<std::string>{"@Ana", "Remove Ana"}));
}
