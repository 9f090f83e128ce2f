// The native row list and the accessibility adapters under the test display, with a private
// accessibility bus so that what a screen reader reads can be checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <chrono>
#include <thread>

#include <gtk/gtk.h>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/frame.h>
#include <wx/init.h>
#include <wx/sizer.h>
#include <wx/slider.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>

#include "a11y_bus.hpp"
#include "platform/accessibility.hpp"
#include "ui/accessible.hpp"
#include "ui/widgets/row_list.hpp"
#include "wx_environment.hpp"

using namespace std::chrono_literals;
using lumorel::ui::RowList;
using nlohmann::json;

namespace {

// The bus must exist before the toolkit starts: this environment is registered first.
class A11yEnvironment : public ::testing::Environment {
public:
    // Held by pointer so that the bus starts in SetUp, when the tests run, and not when this
    // object is built during static initialisation.
    void SetUp() override { bus = std::make_unique<lumorel::test::A11yBus>(); }
    void TearDown() override { bus.reset(); }
    std::unique_ptr<lumorel::test::A11yBus> bus;
};


// GoogleTest takes ownership of both environments, sets them up in the order of registration and
// tears them down in reverse. These two variables are initialised in the order they stand here, so
// swapping the lines would start the toolkit without the bus. At the end the toolkit goes first
// and the bus after it.
[[maybe_unused]] ::testing::Environment* const g_bus = ::testing::AddGlobalTestEnvironment(new A11yEnvironment);
[[maybe_unused]] ::testing::Environment* const g_wx = ::testing::AddGlobalTestEnvironment(new lumorel::test::WxEnvironment("row_list_test"));

// Empties two queues: wx's pending events first, then whatever GTK has ready. FALSE keeps the
// iteration from blocking, so the call returns once GTK has nothing waiting. It does not wait for
// something still on its way from the X server or the bus; pump_until is for that.
void pump() {
    wxTheApp->ProcessPendingEvents();
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

// Runs the loop until `done` or a few seconds have passed.
bool pump_until(const std::function<bool()>& done) {
    // The condition is tested before the clock, so one that already holds returns true without
    // pumping, and one met by the last pump still counts. The short sleep leaves other processes
    // time to answer instead of spinning. On a timeout the result is false and the caller decides
    // whether that fails the test.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        pump();
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Reads the rows back through count() and item(), so a comparison covers both the order and the
// texts the list reports.
std::vector<std::string> rows_of(const RowList& list) {
    std::vector<std::string> rows;
    for (std::size_t i = 0; i < list.count(); ++i) rows.push_back(list.item(i));
    return rows;
}

// The parameter is handed to the RowList constructor: false makes a single-selection list, true
// one that can have several rows selected. Each TEST_P below runs once per mode, on a fresh window
// with the same six rows.
class RowListTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        // The windows are plain pointers because wx owns them: the list is a child of the frame
        // and goes with it, so the fixture must not delete either.
        frame_ = new wxFrame(nullptr, wxID_ANY, "Row list test", wxPoint(0, 0), wxSize(400, 300));
        list_ = new RowList(frame_, GetParam(), "Messages");
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(list_, 1, wxEXPAND);
        frame_->SetSizer(sizer);
        frame_->Show();
        // The callbacks are set before the rows, so a report raised by filling the list would be
        // recorded too. CursorAndSelection relies on this: its first cursor move must leave
        // exactly {2} in focused_.
        list_->on_row_focused = [this](int row) { focused_.push_back(row); };
        list_->on_row_activated = [this](int row) { activated_.push_back(row); };
        list_->set_items({"zero", "one", "two", "three", "four", "five"});
        pump();
    }
    void TearDown() override {
        // Destroy on a top-level window schedules the deletion and the pump carries it out. That
        // has to happen here, while the vectors the callbacks write to still exist.
        frame_->Destroy();
        pump();
    }
    // Keys reach the list through the X server, as a user's do.
    void give_focus() {
        // Two levels of focus are needed before simulated keys arrive: the top-level window must
        // have the X input focus, and the list must be the focused widget inside it. Both changes
        // come back as events, so the helper waits until the list itself says it has the focus.
        frame_->Raise();
        gdk_window_focus(gtk_widget_get_window(frame_->m_widget), GDK_CURRENT_TIME);
        list_->set_keyboard_focus();
        ASSERT_TRUE(pump_until([&] { return list_->has_keyboard_focus(); }));
    }
    // A key takes the way through the X server and back, so its effect is not to be expected on
    // return. Callers wait with pump_until for the report or the cursor move before they send the
    // next key or check a result.
    void press(int key, int modifiers = wxMOD_NONE) {
        wxUIActionSimulator sim;
        sim.KeyDown(key, modifiers);
        sim.KeyUp(key, modifiers);
    }

    wxFrame* frame_ = nullptr;
    RowList* list_ = nullptr;
    std::vector<int> focused_;
    std::vector<int> activated_;
};

// The generated suffix shows the mode in test names, as in
// Modes/RowListTest.CursorAndSelection/Single.
INSTANTIATE_TEST_SUITE_P(Modes, RowListTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Multiple" : "Single"; });

TEST_P(RowListTest, RowsChangeInPlace) {
    using Rows = std::vector<std::string>;
    struct Case {
        const char* what;
        std::function<void(RowList&)> change;
        Rows expected;
    };
    // With six rows the valid indexes are 0 to 5. An insert at 99 lands at the end as index 6,
    // while remove(6), one past the last row, leaves the list as it was. The accented row with the
    // emoji checks that text of more than one byte per character comes back unchanged.
    const Case cases[] = {
        {"insert first", [](RowList& l) { l.insert(0, "new"); }, {"new", "zero", "one", "two", "three", "four", "five"}},
        {"insert inside", [](RowList& l) { l.insert(2, "new"); }, {"zero", "one", "new", "two", "three", "four", "five"}},
        {"insert past the end", [](RowList& l) { l.insert(99, "new"); }, {"zero", "one", "two", "three", "four", "five", "new"}},
        {"append", [](RowList& l) { l.append("new"); }, {"zero", "one", "two", "three", "four", "five", "new"}},
        {"remove", [](RowList& l) { l.remove(1); }, {"zero", "two", "three", "four", "five"}},
        {"remove out of range", [](RowList& l) { l.remove(6); }, {"zero", "one", "two", "three", "four", "five"}},
        {"set item", [](RowList& l) { l.set_item(5, "Olá, ação ✓ 😀"); }, {"zero", "one", "two", "three", "four", "Olá, ação ✓ 😀"}},
        {"set items", [](RowList& l) { l.set_items({"a", "b"}); }, {"a", "b"}},
        {"set no items", [](RowList& l) { l.set_items({}); }, {}},
    };
    for (const auto& c : cases) {
        // The six rows are put back before each change, so no case depends on the one before it.
        list_->set_items({"zero", "one", "two", "three", "four", "five"});
        c.change(*list_);
        EXPECT_EQ(rows_of(*list_), c.expected) << c.what;
        EXPECT_EQ(list_->count(), c.expected.size()) << c.what;
    }
    // The last case left the list empty; an index without a row gives an empty string.
    EXPECT_EQ(list_->item(99), "");
}

TEST_P(RowListTest, CursorAndSelection) {
    const bool multiple = GetParam();
    // A filled list starts with no cursor, reported as -1, and with nothing selected. Rows alone
    // do not bring a cursor.
    EXPECT_EQ(list_->focused_row(), -1);
    EXPECT_TRUE(list_->selected_rows().empty());

    list_->set_focused_row(2);
    EXPECT_EQ(list_->focused_row(), 2);
    EXPECT_EQ(focused_, std::vector<int>{2});
    // Only a single list selects where the cursor goes.
    EXPECT_EQ(list_->selected_rows(), multiple ? std::vector<int>{} : std::vector<int>{2});

    // select_row replaces the selection but leaves the cursor where it is. In a single list this
    // puts them apart: row 4 is selected while the cursor stays on 2, which the check after the
    // out-of-range calls confirms.
    list_->select_row(4);
    EXPECT_EQ(list_->selected_rows(), std::vector<int>{4});
    EXPECT_TRUE(list_->is_selected(4));
    EXPECT_FALSE(list_->is_selected(2));
    EXPECT_FALSE(list_->is_selected(99));
    if (multiple) {
        EXPECT_EQ(list_->focused_row(), 2);
        // SetSelection adds to the selection of a multiple list, giving {0, 4}, unlike select_row,
        // which drops the other rows: select_row(3) below turns {0, 4} into {3}. Moving the cursor
        // to 1 in between must touch neither selected row.
        list_->SetSelection(0);  // a second selected row
        EXPECT_EQ(list_->selected_rows(), (std::vector<int>{0, 4}));
        list_->set_focused_row(1);
        EXPECT_EQ(list_->focused_row(), 1);
        EXPECT_EQ(list_->selected_rows(), (std::vector<int>{0, 4}));
        list_->select_row(3);
        EXPECT_EQ(list_->selected_rows(), std::vector<int>{3});
    }

    // Out of range: nothing changes.
    list_->set_focused_row(6);
    list_->select_row(-1);
    // The cursor is where the last valid set_focused_row put it: 1 in the multiple branch above, 2
    // in a single list, which skipped that branch.
    EXPECT_EQ(list_->focused_row(), multiple ? 1 : 2);

    // Replacing the rows drops cursor and selection without a focus report.
    focused_.clear();
    list_->set_items({"a", "b", "c"});
    EXPECT_EQ(list_->focused_row(), -1);
    EXPECT_TRUE(list_->selected_rows().empty());
    EXPECT_TRUE(focused_.empty());
    // A list whose cursor was dropped must accept a new one. Row 2 is the last of the three new
    // rows, and scrolling to it must not move the cursor.
    list_->set_focused_row(2);
    list_->ensure_visible(2);
    EXPECT_EQ(list_->focused_row(), 2);
    EXPECT_EQ(list_->item(2), "c");
}

TEST_P(RowListTest, NewRowsChangeOnlyTheRowsThatDiffer) {
    // The native row objects: an unchanged row keeps its own.
    auto row_object = [&](int row) {
        // Column 0 of the model holds an object for the row. gtk_tree_model_get returns it with a
        // reference of its own, which is given back at once, so the result serves as an identity
        // to compare and must not be dereferenced. A row that does not exist gives null.
        GtkTreeModel* model = gtk_tree_view_get_model(list_->m_treeview);
        GtkTreeIter iter;
        gpointer entry = nullptr;
        if (gtk_tree_model_iter_nth_child(model, &iter, nullptr, row)) gtk_tree_model_get(model, &iter, 0, &entry, -1);
        if (entry) g_object_unref(entry);
        return entry;
    };
    // Both calls are made so that the two modes start alike: in a multiple list the cursor alone
    // would leave nothing selected. The reports of this setup are then cleared, so focused_ must
    // stay empty through all the set_items calls below.
    list_->set_focused_row(2);
    list_->select_row(2);
    focused_.clear();
    void* two = row_object(2);

    // A row from below moves to the top, another one is rewritten: the cursor row keeps its
    // object and its selection, one below.
    list_->set_items({"five 2", "zero", "one", "two", "three", "four"});
    EXPECT_EQ(rows_of(*list_), (std::vector<std::string>{"five 2", "zero", "one", "two", "three", "four"}));
    EXPECT_EQ(list_->focused_row(), 3);
    EXPECT_EQ(row_object(3), two);
    EXPECT_EQ(list_->selected_rows(), std::vector<int>{3});
    // Here the last row alone differs, below the cursor, so index 3, its object and the cursor all
    // stay.
    list_->set_items({"five 2", "zero", "one", "two", "three", "four 2"});
    EXPECT_EQ(row_object(3), two);
    EXPECT_EQ(list_->focused_row(), 3);

    // The cursor's own row goes: no cursor, no selection (GTK's neighbour does not count).
    list_->set_items({"two 2", "five 2", "zero", "one", "three", "four 2"});
    EXPECT_EQ(list_->focused_row(), -1);
    EXPECT_TRUE(list_->selected_rows().empty());
    EXPECT_TRUE(focused_.empty()) << "no row change is reported as a cursor move";
    list_->set_focused_row(0);
    EXPECT_EQ(list_->focused_row(), 0);
}

// Rows put before the shown ones: those keep their cursor and selection, and nothing is reported.
TEST_P(RowListTest, RowsPutBeforeKeepTheCursorAndSelection) {
    // Cursor and selection start on "two" at index 2. Two rows put before it make that index 4.
    // The second insert, at 8 in a list that by then has eight rows, appends and moves nothing.
    list_->set_focused_row(2);
    list_->select_row(2);
    focused_.clear();
    list_->insert_rows(0, {"older a", "older b"});
    list_->insert_rows(8, {"newest"});
    // Pumping before the checks gives a delayed focus report the chance to show up in focused_,
    // where it would fail the test.
    pump();
    EXPECT_EQ(rows_of(*list_), (std::vector<std::string>{"older a", "older b", "zero", "one", "two", "three", "four",
                                                          "five", "newest"}));
    EXPECT_EQ(list_->focused_row(), 4);
    EXPECT_EQ(list_->selected_rows(), std::vector<int>{4});
    EXPECT_TRUE(focused_.empty());
}

TEST_P(RowListTest, ArrowKeysReportTheCursorAndEnterActivates) {
    const bool multiple = GetParam();
    // The focus comes first, then cursor and selection are set to row 0 and the reports cleared,
    // so what focused_ holds afterwards comes from the keys.
    give_focus();
    list_->set_focused_row(0);
    list_->select_row(0);
    focused_.clear();

    press(WXK_DOWN);
    // Waiting for the report of one key before sending the next keeps the two moves apart. The
    // exact vector {1, 2} then shows one report per key, in order.
    ASSERT_TRUE(pump_until([&] { return focused_.size() == 1; }));
    press(WXK_DOWN);
    ASSERT_TRUE(pump_until([&] { return focused_.size() == 2; }));
    EXPECT_EQ(focused_, (std::vector<int>{1, 2}));
    EXPECT_EQ(list_->focused_row(), 2);
    EXPECT_EQ(list_->selected_rows(), std::vector<int>{2});

    if (multiple) {
        // Ctrl moves the cursor alone.
        press(WXK_DOWN, wxMOD_CONTROL);
        ASSERT_TRUE(pump_until([&] { return focused_.size() == 3; }));
        EXPECT_EQ(list_->focused_row(), 3);
        EXPECT_EQ(list_->selected_rows(), std::vector<int>{2});
    }
    // Enter has to activate the cursor row, not the selected one. The multiple list tells them
    // apart: after Ctrl+Down the cursor is on 3 and row 2 is still selected, so 3 is expected. In
    // a single list both are 2.
    const int at = list_->focused_row();
    press(WXK_RETURN);
    ASSERT_TRUE(pump_until([&] { return !activated_.empty(); }));
    EXPECT_EQ(activated_, std::vector<int>{at});
}

// The adapters are asked directly, without a widget or the bus. Most carry a fixed text; two take
// theirs from the constructor and must return it unchanged. A text may belong to more than one
// adapter: Ctrl+R and Ctrl+Shift+D both appear twice.
TEST(AccessibleAdapters, ShortcutTexts) {
    using namespace lumorel::ui;
    const std::pair<std::string, std::string> cases[] = {
        {AccessibleSearchInConversation().GetKeyboardShortcut(), "Ctrl+Shift+F"},
        {AccessibleSearchNextResult().GetKeyboardShortcut(), "Enter"},
        {AccessibleSearchPrevResult().GetKeyboardShortcut(), "Shift+Enter"},
        {AccessibleStatusPrev().GetKeyboardShortcut(), "Ctrl+Left"},
        {AccessibleStatusNext().GetKeyboardShortcut(), "Ctrl+Right"},
        {AccessibleSearchConversations("Ctrl+F").GetKeyboardShortcut(), "Ctrl+F"},
        {AccessibleRecordVoiceMessage("Ctrl+R").GetKeyboardShortcut(), "Ctrl+R"},
        {AccessibleSaveAs().GetKeyboardShortcut(), "Ctrl+Shift+S"},
        {AccessibleConversationDataButton().GetKeyboardShortcut(), "Ctrl+Shift+D"},
        {AccessibleAddAttachmentButton().GetKeyboardShortcut(), "Ctrl+Shift+A"},
        {AccessibleDiscardVoiceMessage().GetKeyboardShortcut(), "Ctrl+Shift+D"},
        {AccessiblePauseResumeRecording().GetKeyboardShortcut(), "Ctrl+Shift+P"},
        {AccessibleSendVoiceMessage().GetKeyboardShortcut(), "Ctrl+R"},
        {AccessibleNewConversationButton().GetKeyboardShortcut(), "Ctrl+N"},
    };
    for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(AccessibleAdapters, SliderNameFollowsThePlayer) {
    using Slider = lumorel::ui::AccessibleAudioSlider;
    // The first function captures this variable by reference, so the slider sees each new
    // assignment without being rebuilt. It must stay alive as long as the slider may ask for it.
    Slider::Playback now;
    Slider slider({[&] { return now; }, [](double s) { return std::to_string(static_cast<int>(s)) + "s"; },
                   [] { return std::string("of"); }});
    struct Case {
        const char* what;
        Slider::Playback playback;
        std::string name;
    };
    // The name is the elapsed time, the word and the duration, with elapsed = duration * position
    // / length. 90 * 1000 / 3000 gives 30, and 90 * 2999 / 3000 = 89.97 is shown as 89, cut and
    // not rounded. A length of 0 must not be divided by and counts as 0 s, as does a missing
    // position. Without a note or a duration the name is empty, even if a position is known.
    const Case cases[] = {
        {"no note", {false, 0, std::nullopt}, ""},
        {"no duration", {true, 0, std::make_pair(10.0, 30.0)}, ""},
        {"a third of 90 s", {true, 90, std::make_pair(1000.0, 3000.0)}, "30s of 90s"},
        {"whole part", {true, 90, std::make_pair(2999.0, 3000.0)}, "89s of 90s"},
        {"length 0", {true, 90, std::make_pair(5.0, 0.0)}, "0s of 90s"},
        {"reading failed", {true, 90, std::nullopt}, "0s of 90s"},
    };
    for (const auto& c : cases) {
        now = c.playback;
        EXPECT_EQ(slider.GetName(), c.name) << c.what;
    }
}

// What the accessibility bus shows: the list's rows, the shortcut of a button and of a field,
// and the slider's name after a refresh.
TEST(AccessibilityBus, ScreenReadersSeeRowsAndShortcuts) {
    auto* frame = new wxFrame(nullptr, wxID_ANY, "Lumorel accessibility probe", wxPoint(0, 0), wxSize(500, 400));
    auto* list = new RowList(frame, false, "Conversations");
    auto* button = new wxButton(frame, wxID_ANY, "Record voice message");
    auto* field = new wxTextCtrl(frame, wxID_ANY);
    auto* slider = new wxSlider(frame, wxID_ANY, 0, 0, 1000);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(list, 1, wxEXPAND);
    for (wxWindow* w : std::initializer_list<wxWindow*>{button, field, slider}) sizer->Add(w, 0, wxEXPAND);
    frame->SetSizer(sizer);
    list->set_items({"Ana, 2 unread messages", "Grupo da família", "Bruno"});
    // These two adapters are temporaries that end with their statement, yet the dump below still
    // expects their shortcuts. What attach sets must therefore live on with the widget.
    lumorel::ui::AccessibleRecordVoiceMessage("Ctrl+R").attach(button);
    lumorel::ui::AccessibleSearchConversations("Ctrl+F").attach(field);
    using Slider = lumorel::ui::AccessibleAudioSlider;
    Slider::Playback now;
    Slider slider_name({[&] { return now; }, [](double s) { return std::to_string(static_cast<int>(s)) + " s"; },
                        [] { return std::string("of"); }});
    // Unlike the two above, this adapter is kept, since refresh and follow_playback are called on
    // it later. It is attached while nothing plays; the refresh after the assignment is what
    // brings in 90 * 1 / 3 = 30 s.
    slider_name.attach(slider);
    now = {true, 90, std::make_pair(1.0, 3.0)};
    slider_name.refresh();
    frame->Show();
    pump();

    std::string error;
    // The toolkit answers questions from the bus in its main loop. The dump therefore gets pump,
    // so that this process can go on answering while the tree is being read.
    auto dump = lumorel::test::atspi_dump("Lumorel accessibility", pump, 20s, &error);
    ASSERT_TRUE(dump) << error;
    ASSERT_EQ((*dump)["lists"].size(), 1u) << dump->dump(1);
    const json& rows = (*dump)["lists"][0];
    EXPECT_EQ(rows["name"], "Conversations");
    EXPECT_EQ(rows["rows"], json::array({"Ana, 2 unread messages", "Grupo da família", "Bruno"}));
    bool record_button = false;
    // Name and shortcut must be found on the same button, whatever other buttons the tree
    // contains. The shortcut is expected as the description, as for the text field below.
    for (const json& button : (*dump)["buttons"])
        record_button |= button.value("name", "") == "Record voice message" && button.value("description", "") == "Ctrl+R";
    EXPECT_TRUE(record_button) << dump->dump(1);
    ASSERT_EQ((*dump)["text_fields"].size(), 1u) << dump->dump(1);
    EXPECT_EQ((*dump)["text_fields"][0]["description"], "Ctrl+F");
    ASSERT_EQ((*dump)["sliders"].size(), 1u) << dump->dump(1);
    EXPECT_EQ((*dump)["sliders"][0]["name"], "30 s of 90 s");
    // Its value reads as the same words, for Orca (the attribute) and on the Value interface.
    EXPECT_EQ((*dump)["sliders"][0]["valuetext"], "30 s of 90 s") << dump->dump(1);
    EXPECT_EQ((*dump)["sliders"][0]["value_text"], "30 s of 90 s") << dump->dump(1);

    // The player's own moves tell no value change; any other move (the user's) is told.
    const auto settle = [] {
        const auto end = std::chrono::steady_clock::now() + 800ms;
        pump_until([&] { return std::chrono::steady_clock::now() > end; });
    };
    // Counts the value events the bus carries from sliders while `moves` runs. The log must be
    // ready before the first move, or an early event would be missed and a count of 0 would prove
    // nothing. Settling before the count lets late events in.
    const auto slider_value_events = [&](const std::function<void()>& moves) {
        lumorel::test::AtspiEventLog log("", 30s, {"object:property-change:accessible-value", "object:value-changed"});
        EXPECT_TRUE(log.ready());
        moves();
        settle();
        int count = 0;
        for (const json& e : log.events()) count += e.value("role", "") == "slider";
        return count;
    };
    EXPECT_EQ(slider_value_events([&] {
                  // The position is assigned before the slider moves, so the name worked out
                  // during the move fits the new value. At the last step 300 / 1000 * 3 = 0.9 of
                  // 3, which is 27 s of 90 s. The name and value text below must have kept up
                  // although no event was sent.
                  for (int value : {100, 200, 300}) {
                      now = {true, 90, std::make_pair(value / 1000.0 * 3, 3.0)};
                      slider_name.follow_playback([&] { slider->SetValue(value); });
                      settle();
                  }
              }),
              0);
    EXPECT_EQ(lumorel::platform::accessible_name(slider->GetConnectWidget()), "27 s of 90 s");
    EXPECT_EQ(lumorel::platform::value_text(slider->GetConnectWidget()), "27 s of 90 s");
    // The same SetValue outside follow_playback must be told. At least one is asked for, not
    // exactly one, since the log listens to two kinds of event and a single move may raise both.
    EXPECT_GE(slider_value_events([&] { slider->SetValue(600); }), 1);

    // No note: the slider's own name again.
    now = {};
    slider_name.refresh();
    EXPECT_EQ(lumorel::platform::accessible_name(slider->GetConnectWidget()), "");
    frame->Destroy();
    pump();
}

// The focus coming to a list, by Tab or from the program, tells the screen reader the cursor row the
// program set, the first time as every time after.
TEST(AccessibilityBus, TheFocusComingToAListTellsTheCursorRowTheProgramSet) {
    auto* frame = new wxFrame(nullptr, wxID_ANY, "Lumorel focus probe", wxPoint(0, 0), wxSize(400, 400));
    // The field is created just before the first list, so Tab leads from it to that list. It is
    // also the place the focus returns to, so that each later move is a real arrival at a list.
    auto* field = new wxTextCtrl(frame, wxID_ANY);
    auto* tabbed = new RowList(frame, false, "Conversations");
    auto* called = new RowList(frame, true, "Messages");
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(field, 0, wxEXPAND);
    sizer->Add(tabbed, 1, wxEXPAND);
    sizer->Add(called, 1, wxEXPAND);
    frame->SetSizer(sizer);
    tabbed->set_items({"Ana", "Bia", "Caio"});
    called->set_items({"Ana: oi", "Bia: tudo bem?", "Caio: sim"});
    frame->Show();
    frame->Raise();
    pump();
    gdk_window_focus(gtk_widget_get_window(frame->m_widget), GDK_CURRENT_TIME);
    field->SetFocus();
    ASSERT_TRUE(pump_until([&] { return wxWindow::FindFocus() == field; }));

    // The rows a focus move tells: the cells the list's focus lands on.
    const auto told = [&](const std::function<void()>& move, RowList* list) {
        lumorel::test::AtspiEventLog log("", 30s);
        EXPECT_TRUE(log.ready());
        move();
        EXPECT_TRUE(pump_until([&] { return list->has_keyboard_focus(); }));
        const auto end = std::chrono::steady_clock::now() + 800ms;
        pump_until([&] { return std::chrono::steady_clock::now() > end; });
        std::vector<std::string> rows;
        for (const json& e : log.events())
            if (e.value("type", "") == "object:active-descendant-changed" && !e.value("child", "").empty())
                rows.push_back(e.value("child", ""));
        return rows;
    };
    using Rows = std::vector<std::string>;
    // The cursors are set while neither list has the focus. In the multiple list cursor and
    // selection are put on different rows, 2 and 0, so that telling the selected row instead of
    // the cursor row would show as "Ana: oi".
    tabbed->set_focused_row(1);
    called->set_focused_row(2);
    called->select_row(0);
    EXPECT_EQ(told([] {
                  wxUIActionSimulator sim;
                  sim.KeyDown(WXK_TAB);
                  sim.KeyUp(WXK_TAB);
              }, tabbed),
              Rows{"Bia"});
    EXPECT_EQ(told([&] { called->set_keyboard_focus(); }, called), Rows{"Caio: sim"});
    EXPECT_EQ(called->selected_rows(), std::vector<int>{0}) << "the focus chooses nothing";
    EXPECT_EQ(called->focused_row(), 2);
    // Back to a list whose cursor the program moved meanwhile.
    field->SetFocus();
    ASSERT_TRUE(pump_until([&] { return wxWindow::FindFocus() == field; }));
    EXPECT_EQ(told([&] {
                  tabbed->set_focused_row(0);
                  tabbed->set_keyboard_focus();
              }, tabbed),
              Rows{"Ana"});
    // This list is single, so moving its cursor to 0 has selected row 0 as well; the focus adds
    // nothing to that.
    EXPECT_EQ(tabbed->selected_rows(), std::vector<int>{0});
    // The program sets the cursor and gives the focus in one go (a key that shows the list): the
    // row is told once, on the same row as on another.
    for (const int row : {2, 2, 1}) {
        field->SetFocus();
        ASSERT_TRUE(pump_until([&] { return wxWindow::FindFocus() == field; }));
        EXPECT_EQ(told([&] {
                      tabbed->set_focused_row(row);
                      tabbed->select_row(row);
                      tabbed->set_keyboard_focus();
                  }, tabbed),
                  Rows{tabbed->item(static_cast<std::size_t>(row))})
            << row;
    }
    frame->Destroy();
    pump();
}

// An older page put before the rows shown costs what it adds on the bus: the accessibility
// signals it raises are the same beside 50 rows as beside 2,000.
TEST(AccessibilityBus, APagePutBeforeTheRowsRaisesTheSameSignalsHoweverManyAreShown) {
    // Static because the hook below is passed as a plain C function pointer, so its lambda cannot
    // capture anything. Returning TRUE from it keeps the hook installed; FALSE would remove it
    // after the first signal.
    static std::map<std::string, int> raised;
    const auto count = [](GSignalInvocationHint* hint, guint, const GValue*, gpointer) -> gboolean {
        ++raised[g_signal_name(hint->signal_id)];
        return TRUE;
    };
    std::vector<std::pair<guint, gulong>> hooks;
    // A type's signals can be looked up once its class or interface is initialised. Holding these
    // references makes sure of that before g_signal_lookup runs; they are given back at the end.
    gpointer atk_class = g_type_class_ref(ATK_TYPE_OBJECT);
    gpointer selection_iface = g_type_default_interface_ref(ATK_TYPE_SELECTION);
    for (const auto& [name, type] : std::initializer_list<std::pair<const char*, GType>>{
             {"children-changed", ATK_TYPE_OBJECT},
             {"state-change", ATK_TYPE_OBJECT},
             {"property-change", ATK_TYPE_OBJECT},
             {"visible-data-changed", ATK_TYPE_OBJECT},
             {"active-descendant-changed", ATK_TYPE_OBJECT},
             {"selection-changed", ATK_TYPE_SELECTION}}) {
        const guint id = g_signal_lookup(name, type);
        ASSERT_NE(id, 0u) << name;
        // A detail of 0 makes the hook see emissions with whatever detail, on all objects of the
        // process. The ids are kept in pairs because removing a hook takes both.
        hooks.emplace_back(id, g_signal_add_emission_hook(id, 0, count, nullptr, nullptr));
    }
    const auto page_before = [&](int shown) {
        auto* frame = new wxFrame(nullptr, wxID_ANY, "Lumorel paging probe", wxPoint(0, 0), wxSize(400, 300));
        auto* list = new RowList(frame, true, "Messages");
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(list, 1, wxEXPAND);
        frame->SetSizer(sizer);
        frame->Show();
        // GTK makes a widget's accessible object when it is first asked for. Asking before the
        // rows are set makes sure it is there to raise signals for them.
        gtk_widget_get_accessible(GTK_WIDGET(list->m_treeview));
        std::vector<std::string> rows;
        for (int i = 0; i < shown; ++i) rows.push_back("message " + std::to_string(i));
        list->set_items(rows);
        list->set_focused_row(0);
        list->select_row(0);
        // As the message list pages: the new rows before, the cursor on the row that was first.
        const auto page = [&](int n) {
            std::vector<std::string> older;
            for (int i = 0; i < 50; ++i) older.push_back("older " + std::to_string(n) + "." + std::to_string(i));
            list->freeze();
            list->insert_rows(0, older);
            list->set_focused_row(50);
            list->select_row(50);
            list->ensure_visible(50);
            list->thaw();
            pump();
            list->set_focused_row(0);
            list->select_row(0);
            pump();
        };
        page(1);  // what the window's first showing raises is over by now
        raised.clear();
        page(2);
        // Two pages of 50 were added, so with 50 rows shown there are now 150, and the row that
        // was first stands at index 100.
        EXPECT_EQ(list->count(), static_cast<std::size_t>(shown) + 100);
        EXPECT_EQ(list->item(100), "message 0");
        frame->Destroy();
        pump();
        // The result is a copy, so the next run can clear the map without changing it. The map is
        // read after the frame is gone, so signals raised by the second page, by the return to row
        // 0 and by closing the window are all included.
        return raised;
    };
    // One children-changed for each of the 50 rows of the second page and none for those already
    // shown. The comparison with 2000 rows covers the whole map, so an extra signal of one of the
    // other kinds fails it too.
    const auto beside_few = page_before(50);
    EXPECT_EQ(beside_few.at("children-changed"), 50);
    EXPECT_EQ(page_before(2000), beside_few);
    // The hooks act on the whole process and would go on counting during later tests if they
    // stayed.
    for (const auto& [id, hook] : hooks) g_signal_remove_emission_hook(id, hook);
    g_type_default_interface_unref(selection_iface);
    g_type_class_unref(atk_class);
}

// A list whose rows are chosen with Space: the choice is the rows' selected state on the bus,
// the cursor moves alone, and Enter activates the cursor row without changing the choice.
TEST(AccessibilityBus, SpaceChoosesRowsAndTheCursorMovesAlone) {
    auto* frame = new wxFrame(nullptr, wxID_ANY, "Lumorel choosing probe", wxPoint(0, 0), wxSize(400, 300));
    auto* list = new RowList(frame, true, "People");
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(list, 1, wxEXPAND);
    frame->SetSizer(sizer);
    list->set_items({"Ana", "Bia", "Caio", "Dora"});
    // Changes how a multiple list takes keys: without it a plain Down selects the row it reaches,
    // as ArrowKeysReportTheCursorAndEnterActivates expects; with it the cursor moves and the
    // selection stays.
    list->choose_with_space();
    std::vector<std::pair<int, bool>> chosen;
    std::vector<int> activated;
    list->on_row_chosen = [&](int row, bool on) { chosen.emplace_back(row, on); };
    list->on_row_activated = [&](int row) { activated.push_back(row); };
    frame->Show();
    frame->Raise();
    pump();
    gdk_window_focus(gtk_widget_get_window(frame->m_widget), GDK_CURRENT_TIME);
    list->set_keyboard_focus();
    ASSERT_TRUE(pump_until([&] { return list->has_keyboard_focus(); }));
    list->set_focused_row(0);
    EXPECT_TRUE(list->selected_rows().empty()) << "the cursor chooses nothing";
    auto key = [](int code, int modifiers = wxMOD_NONE) {
        wxUIActionSimulator sim;
        sim.KeyDown(code, modifiers);
        sim.KeyUp(code, modifiers);
    };

    key(WXK_SPACE);
    ASSERT_TRUE(pump_until([&] { return chosen.size() == 1; }));
    EXPECT_EQ(chosen.back(), std::make_pair(0, true));
    key(WXK_DOWN);
    ASSERT_TRUE(pump_until([&] { return list->focused_row() == 1; }));
    // Shift+Down would normally extend the selection over the rows passed. Here it must just move
    // the cursor, so after Space on row 2 the selection is {0, 2}, without row 1.
    key(WXK_DOWN, wxMOD_SHIFT);
    ASSERT_TRUE(pump_until([&] { return list->focused_row() == 2; }));
    key(WXK_SPACE);
    ASSERT_TRUE(pump_until([&] { return chosen.size() == 2; }));
    EXPECT_EQ(list->selected_rows(), (std::vector<int>{0, 2}));
    EXPECT_TRUE(activated.empty()) << "Space only chooses";

    std::string error;
    auto dump = lumorel::test::atspi_dump("Lumorel choosing probe", pump, 20s, &error);
    ASSERT_TRUE(dump) << error;
    ASSERT_EQ((*dump)["lists"].size(), 1u) << dump->dump(1);
    const json& seen = (*dump)["lists"][0];
    EXPECT_EQ(seen["name"], "People");
    EXPECT_EQ(seen["rows"], json::array({"Ana", "Bia", "Caio", "Dora"}));
    // The bus must tell the two states apart: the cursor is on row 2, while rows 0 and 2 are the
    // selected ones.
    EXPECT_EQ(seen["cursor"], 2);
    EXPECT_EQ(seen["selected"], json::array({0, 2}));

    // Space again leaves the row; Enter activates the cursor row, the choice kept.
    key(WXK_SPACE);
    ASSERT_TRUE(pump_until([&] { return chosen.size() == 3; }));
    EXPECT_EQ(chosen.back(), std::make_pair(2, false));
    key(WXK_DOWN);
    ASSERT_TRUE(pump_until([&] { return list->focused_row() == 3; }));
    key(WXK_RETURN);
    ASSERT_TRUE(pump_until([&] { return !activated.empty(); }));
    EXPECT_EQ(activated, std::vector<int>{3});
    // Lets anything that Enter still has under way finish, so that a late change of the selection
    // would be seen. Row 2 was left by the second Space, so row 0 alone remains, although row 3
    // was activated.
    pump();
    EXPECT_EQ(list->selected_rows(), std::vector<int>{0});
    // The program's own selection still works.
    list->select_row(1);
    EXPECT_EQ(list->selected_rows(), std::vector<int>{1});
    // The callbacks hold references to local vectors, so the window is destroyed and the deletion
    // pumped through before the test returns.
    frame->Destroy();
    pump();
}

}  // namespace
