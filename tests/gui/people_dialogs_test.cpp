// The dialogs that start conversations and change groups: new conversation, new contact, new
// group, add member and select group, each in a real frame against the store and a fake server,
// driven as a user drives them; boxes are written to a log.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include <gtk/gtk.h>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/checklst.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/uiaction.h>

#include "core/phone.hpp"
#include "panel_fixture.hpp"
#include "platform/accessibility.hpp"
#include "ui/dialogs/add_member_dialog.hpp"
#include "ui/dialogs/new_contact_dialog.hpp"
#include "ui/dialogs/new_conversation_dialog.hpp"
#include "ui/dialogs/new_group_dialog.hpp"
#include "ui/panels/people_dialogs.hpp"
#include "ui/widgets/row_list.hpp"
#include "ui/wx_ui_thread.hpp"
#include "wx_environment.hpp"

using namespace lumorel;
using namespace lumorel::test;
namespace fs = std::filesystem;

namespace {

// The process id keeps runs at the same time from sharing a log. The path is worked out anew on
// each call, so setup, reading and cleanup agree on it without a shared variable.
fs::path box_log() { return fs::temp_directory_path() / ("lumorel-people-boxes-" + std::to_string(::getpid()) + ".log"); }

// Points the variable for the box log at this process's file before the base environment starts,
// and deletes the file when the tests are over. One log serves the whole process, so the fixture
// empties it between tests.
class BoxLogEnvironment : public WxEnvironment {
public:
    BoxLogEnvironment() : WxEnvironment("people_dialogs_test") {}
    void SetUp() override {
        // This comes before the base setup, so whatever reads the variable from then on finds this
        // path. The final 1 replaces an inherited value. setenv copies the text, so the temporary
        // path may die with the statement.
        setenv("LUMOREL_TEST_BOX_LOG", box_log().c_str(), 1);
        WxEnvironment::SetUp();
    }
    void TearDown() override {
        // Removing a file that does not exist is no error for fs::remove, so a run whose last test
        // showed no box ends normally.
        fs::remove(box_log());
        WxEnvironment::TearDown();
    }
};
// GoogleTest takes ownership of the environment, so it must not be deleted here. The variable
// exists only so that registration happens during static initialization, before the tests run.
[[maybe_unused]] ::testing::Environment* const g_wx = ::testing::AddGlobalTestEnvironment(new BoxLogEnvironment);

// Everything logged since the last removal, in order; each box reads "[title]", then its message,
// then "---". A log that does not exist gives an empty string, which the tests take as no box
// shown.
std::string boxes() {
    std::ifstream in(box_log());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

const std::string kCaioLid = "777@lid";  // mapped to Caio's phone
const std::string kCaio = "5511911110003@s.whatsapp.net";
const std::string kDoraLid = "888@lid";  // not mapped
const std::string kFamily = "120363000000001@g.us";

// The view as the dialogs see it: texts are their keys; work waits for run_pending() when `defer`.
class TestHost final : public PeopleDialogHost {
public:
    // When false, work runs inside run_worker() itself, so its effects can be checked with little
    // or no waiting. When true, a test can close the dialog while its request is still
    // outstanding.
    bool defer = false;
    std::vector<std::function<void()>> pending;
    std::vector<std::string> opened, said;
    int chat_changes = 0;

    // Texts are their keys; those with a placeholder show it.
    std::string t(std::string_view key) const override {
        // The placeholder stays in these texts so that the value put in its place shows up in the
        // expected strings, as in "group_created: Amigos". With the bare key, a test could not
        // tell which name or error was reported.
        for (const char* k : {"create_group_error", "add_member_error"})
            if (key == k) return std::string(key) + ": {error}";
        if (key == "group_left_out") return "group_left_out: {names}";
        if (key == "number_has_letters") return "number_has_letters: {number}";
        if (key == "group_created") return "group_created: {name}";
        if (key == "member_added") return "member_added: {names}";
        if (key == "member_not_added") return "member_not_added: {names}";
        return std::string(key);
    }
    // The worker's name is ignored. No thread is started either way: the work runs on the caller's
    // thread, now or in run_pending().
    void run_worker(std::string, std::function<void()> work) override {
        if (defer) pending.push_back(std::move(work));
        else work();
    }
    // A weak handle, so work that keeps it does not keep the host's life token alive.
    std::weak_ptr<const void> life() const override { return life_.token(); }
    void open_conversation(const ChatPtr& chat) override { opened.push_back(chat->remote_jid()); }
    void chats_changed() override { ++chat_changes; }
    void say(const std::string& text) override { said.push_back(text); }
    void run_pending() {
        // The queue is moved out before anything runs, so work that queues more work does not
        // change the vector being walked; what it adds waits for the next call.
        auto work = std::move(pending);
        pending.clear();
        for (auto& w : work) w();
    }

private:
    // Declared last and so destroyed first, while the vectors above still exist.
    Lifetime life_;
};

// Runs `steps` inside the dialog's modal loop; a dialog still open after them is ended with wxID_ABORT.
template <class Dialog>
int run_modal(Dialog& dialog, std::function<void()> steps) {
    // Queued before ShowModal() blocks, so the steps run once the modal loop handles events. The
    // steps are copied and the dialog is held by reference, which outlives the call. A failed
    // ASSERT inside the steps returns only from them, so the closing line below still runs and the
    // test does not hang.
    dialog.CallAfter([&dialog, steps] {
        steps();
        // The steps may have closed the dialog already, and a loop must not be ended twice. A
        // result of wxID_ABORT therefore tells a test that the dialog was still open when its
        // steps were done.
        if (dialog.IsModal()) dialog.EndModal(wxID_ABORT);
    });
    return dialog.ShowModal();
}

// Runs `steps` on the first shown modal dialog of type T, polled every 20 ms for five seconds.
template <class T>
class WhenShown {
public:
    // Must be built before the action that opens the dialog, because that action may not return
    // until the dialog closes. The timer keeps firing inside the dialog's own loop, which is how
    // the steps get in.
    explicit WhenShown(std::function<void(T&)> steps) : steps_(std::move(steps)) {
        timer_.Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
            for (wxWindow* w : wxTopLevelWindows)
                if (auto* d = dynamic_cast<T*>(w); d && d->IsModal()) {
                    // Stopped before the steps, since they pump events themselves and another tick
                    // would start them a second time.
                    timer_.Stop();
                    // Set before the steps run, so it means that the dialog was found, not that
                    // the steps finished. Tests that need their outcome wait for that as well.
                    ran = true;
                    steps_(*d);
                    if (d->IsModal()) d->EndModal(wxID_ABORT);
                    // The walk ends here because the steps may have opened or closed windows,
                    // which changes the list being walked.
                    return;
                }
            // 250 ticks of 20 ms make the five seconds; the next tick stops the timer and leaves
            // `ran` false, so a dialog that never comes fails the test's check.
            if (++ticks_ > 250) timer_.Stop();
        });
        timer_.Start(20);
    }
    bool ran = false;

private:
    std::function<void(T&)> steps_;
    // Declared after the steps, so it is destroyed before them and no tick can find them gone.
    wxTimer timer_;
    int ticks_ = 0;
};

// SetValue() sends a text event as typing does, where ChangeValue() would not. The searches depend
// on it: the tests read the filtered rows right after this call.
void type_into(wxTextCtrl* field, const std::string& text) { field->SetValue(wxString::FromUTF8(text)); }

// create-group's answer: the group's number without its "@g.us".
HttpResponse group_made(const std::string& name, const std::string& number) {
    // A braced list of one element becomes a JSON array, so both "group" and "groupInfo" are
    // arrays of one.
    return success_answer({{"message", "Group(s) created successfully"},
                           {"group", {name}},
                           {"groupInfo", {{{"name", name}, {"id", number}, {"participants", nlohmann::json::object()}}}}},
                          201);
}

// add-participant-group's answer as the group controller gives it: each person in `phone` added,
// but those in `members`, already there.
FakeServerApi::Answer adds_except(std::vector<std::string> members) {
    // The list is captured by value because the answer is called long after this function has
    // returned. With Zeca in `members`, a call for Zeca gives code 409 and a call for Bia gives
    // 200.
    return [members](const FakeServerApi::Call& call) {
        // A body without "phone" counts as an empty list and gives an empty result instead of an
        // exception.
        const nlohmann::json phone = call.body.value("phone", nlohmann::json::array());
        nlohmann::json result = nlohmann::json::object();
        for (const auto& id : phone) {
            const std::string wid = id.get<std::string>();
            const bool member = std::find(members.begin(), members.end(), wid) != members.end();
            result[wid] = {{"wid", wid}, {"code", member ? 409 : 200}};
        }
        // The answer is 201 even when a person was refused; the refusal shows only in that
        // person's code under "result".
        return success_answer({{"message", "Addition to group attempted."},
                               {"participants", phone},
                               {"groups", {call.body.value("groupId", "")}},
                               {"result", {result}}},
                              201);
    };
}

// Ana and Bia (contacts and chats), Caio's chat under an alias mapped to his phone, Dora's under
// an alias of unknown phone, the family group; Ana is also a contact under her "@c.us" form.
class PeopleDialogsTest : public PanelFixture {
protected:
    PeopleDialogsTest() : PanelFixture({"People dialogs test", 5}) {}
    std::vector<std::pair<std::string, Json>> contacts() override {
        // The tests count these six. Two records share Ana's number under different suffixes, and
        // Zeca is a contact without a chat, so the lists built from contacts and from chats
        // differ.
        return {{kAna, Json{{"name", "Ana"}}},
                {kBia, Json{{"name", "Bia"}}},
                {kCaioLid, Json{{"name", "Caio"}}},
                {kDoraLid, Json{{"name", "Dora"}}},
                {"5511911110001@c.us", Json{{"pushName", "Ana Celular"}}},
                {"5521977770001@s.whatsapp.net", Json{{"name", "Zeca"}}}};
    }
    std::vector<PanelChat> chats() override {
        return {{kAna, "Ana", {text_msg(kAna, "A1", kNoon, "oi")}},
                {kBia, "Bia", {text_msg(kBia, "B1", kNoon, "oi")}},
                {kCaioLid, "Caio", {}},
                {kDoraLid, "Dora", {}},
                {kFamily, "Família", {}}};
    }
    void panel_made() override {
        // The maps and chats are changed under the store's lock, as in the other places that touch
        // them here.
        auto lock = store.lock();
        // Only Caio's alias gets a phone. Dora's is left out on purpose of the map, which makes
        // her the person who can be chosen but not sent.
        store.lid_to_phone[kCaioLid] = kCaio;
        // The reverse map is built from lid_to_phone, so it has to be rebuilt after the entry
        // above or the two would disagree.
        store.rebuild_phone_to_lid();
        store.chats().find(kFamily)->get()->fields["pushName"] = "Família";
    }
    void SetUp() override {
        PanelFixture::SetUp();
        // The log is shared by the tests of the process, so it is emptied here and boxes() holds
        // only what the current test showed.
        fs::remove(box_log());
    }
    // The fixture's own objects, so that a dialog works on the same store and settings the test
    // then inspects.
    PeopleDialogServices services() { return {store, names, actions, settings}; }
    // Takes the lock for the look-up alone; the tests call it before they lock the store
    // themselves.
    bool stored_chat(const std::string& jid) {
        auto lock = store.lock();
        return store.chats().contains(jid);
    }

    // GoogleTest builds a new fixture for each test, so the recorded calls start empty and `defer`
    // starts false.
    TestHost host;
};

TEST_F(PeopleDialogsTest, TheSearchListsChatsContactsAndATypedNumber) {
    ui::NewConversationDialog dialog(frame, host, services());
    EXPECT_TRUE(rows_of(*dialog.results_list()).empty());
    type_into(dialog.search_field(), "ana");
    EXPECT_EQ(rows_of(*dialog.results_list()), (std::vector<std::string>{"Ana", "Ana Celular"}))
        << "the chat and the contact of one identifier give the chat's row; another identifier its own";
    // The plus sign, spaces, brackets and hyphen are dropped, leaving 5511911110009; the result's
    // identifier is those digits with "@s.whatsapp.net".
    type_into(dialog.search_field(), "+55 (11) 91111-0009");
    EXPECT_EQ(rows_of(*dialog.results_list()), (std::vector<std::string>{format_number("5511911110009")}));
    ASSERT_EQ(dialog.results().size(), 1u);
    EXPECT_EQ(dialog.results()[0].jid, "5511911110009@s.whatsapp.net");
    // Six digits offer no number. The row that says so is only a notice: the list has one row
    // while results() is empty, so a row index is not always an index into the results.
    type_into(dialog.search_field(), "123456");
    EXPECT_EQ(rows_of(*dialog.results_list()), (std::vector<std::string>{"no_results"}));
    EXPECT_TRUE(dialog.results().empty());
}

TEST_F(PeopleDialogsTest, CtrlNFindsAChatByPartOfItsNameAndEnterOpensIt) {
    // The shortcut is sent as a real key press, so a control of the panel must have the focus
    // first.
    panel->conversations_list->SetFocus();
    ASSERT_TRUE(focus_is(panel->conversations_list));
    std::vector<std::string> rows;
    WhenShown<ui::NewConversationDialog> steps([&](ui::NewConversationDialog& dialog) {
        // Returning early leaves the dialog to WhenShown, which ends it. `rows` then stays empty
        // and the test fails instead of hanging.
        if (!focus_is(dialog.search_field())) return;
        // The simulator types into whatever has the focus, hence the check above. The keys arrive
        // as events, so the rows are right only after the wait that follows.
        wxUIActionSimulator().Text("bi");
        pump_until([&] { return dialog.results_list()->count() == 1; });
        rows = rows_of(*dialog.results_list());
        press(WXK_RETURN);
        pump_until([&] { return !dialog.IsModal(); });
    });
    press('N', wxMOD_CONTROL);
    // `ran` is already true while the steps are still at work, so the wait also asks for an open
    // conversation.
    ASSERT_TRUE(pump_until([&] { return steps.ran && panel->state.conversation; }));
    EXPECT_EQ(rows, (std::vector<std::string>{"Bia"}));
    EXPECT_EQ(panel->state.open_jid(), kBia);
    EXPECT_TRUE(focus_is(panel->message_field));

    // The button opens the same dialog.
    WhenShown<ui::NewConversationDialog> closes([](ui::NewConversationDialog& dialog) { dialog.EndModal(wxID_CANCEL); });
    panel->_new_conv_btn->SetFocus();
    ASSERT_TRUE(focus_is(panel->_new_conv_btn));
    press(WXK_SPACE);
    EXPECT_TRUE(pump_until([&] { return closes.ran; }));
}

TEST_F(PeopleDialogsTest, EnterOnSixDigitsMovesToTheNoResultsRowWhichOpensNothing) {
    ui::NewConversationDialog dialog(frame, host, services());
    bool focused = false, stayed = false;
    const int code = run_modal(dialog, [&] {
        type_into(dialog.search_field(), "123456");
        // With no result to open, Enter moves to the list instead and selects its notice row.
        dialog._on_search_enter();
        focused = focus_is(dialog.results_list());
        EXPECT_EQ(dialog.results_list()->selected_rows(), (std::vector<int>{0}));
        press(WXK_RETURN);
        pump();
        // Read inside the steps, because run_modal() closes the dialog before it returns.
        stayed = dialog.IsModal();
    });
    EXPECT_TRUE(focused);
    EXPECT_TRUE(stayed) << "the no-results row is not a result";
    EXPECT_EQ(code, wxID_ABORT);
    EXPECT_TRUE(host.opened.empty());
}

// The three parts share one host, so `opened` and the count of changes grow from part to part; the
// later checks look at the last entry and at the running total.
TEST_F(PeopleDialogsTest, OpeningAResultUsesTheStoredChatOrStoresANewOne) {
    {
        // One result: Enter in the field opens it.
        ui::NewConversationDialog dialog(frame, host, services());
        bool focused = false;
        const int code = run_modal(dialog, [&] {
            focused = focus_is(dialog.search_field());
            type_into(dialog.search_field(), "Bia");
            press(WXK_RETURN);
            pump_until([&] { return !dialog.IsModal(); });
        });
        EXPECT_TRUE(focused) << "the search field has the focus when the dialog opens";
        EXPECT_EQ(code, wxID_OK);
        EXPECT_EQ(host.opened, (std::vector<std::string>{kBia}));
        EXPECT_EQ(host.chat_changes, 0) << "a stored chat joins nothing";
    }
    {
        // A contact under "@c.us" opens the chat stored under "@s.whatsapp.net".
        ui::NewConversationDialog dialog(frame, host, services());
        type_into(dialog.search_field(), "Celular");
        // The record is kept to compare pointers afterwards: opening must leave the same object in
        // the store, not an equal one put in its place.
        const ChatPtr ana = *store.chats().find(kAna);
        // "Celular" matches only the \"@c.us\" contact, so index 0 is that contact and not the
        // chat row.
        EXPECT_EQ(run_modal(dialog, [&] { dialog._open_conversation(0); }), wxID_OK);
        EXPECT_EQ(host.opened.back(), kAna);
        EXPECT_EQ(*store.chats().find(kAna), ana);
        EXPECT_FALSE(stored_chat("5511911110001@c.us"));
    }
    {
        // A typed number without a chat: a new chat stored under it, named by its number.
        ui::NewConversationDialog dialog(frame, host, services());
        type_into(dialog.search_field(), "+55 11 91111-0009");
        EXPECT_EQ(run_modal(dialog, [&] { dialog._open_conversation(0); }), wxID_OK);
        const std::string jid = "5511911110009@s.whatsapp.net";
        EXPECT_EQ(host.opened.back(), jid);
        // Asked before the lock below is taken, since stored_chat() locks the store itself.
        ASSERT_TRUE(stored_chat(jid));
        auto lock = store.lock();
        // The whole record is compared, so a further field in a new chat would fail here.
        EXPECT_EQ((*store.chats().find(jid))->fields, (Json{{"remoteJid", jid}, {"pushName", "+55 11 91111-0009"}}));
        // The total over all three parts: the two stored chats added nothing and this new one
        // added one.
        EXPECT_EQ(host.chat_changes, 1);
    }
}

TEST_F(PeopleDialogsTest, ANewContactNeedsANameAndSevenDigits) {
    {
        ui::NewContactDialog dialog(frame, host, store, "11-91-11", "", "");
        EXPECT_EQ(dialog.phone_field()->GetValue(), "11-91-11");
        EXPECT_TRUE(dialog.saved_box()->GetValue());
        const int code = run_modal(dialog, [&] {
            // The name is checked before the number, so this press complains about the name
            // although the number is too short as well.
            dialog._on_add();  // no name
            EXPECT_TRUE(focus_is(dialog.name_field()));
            type_into(dialog.name_field(), "Eva");
            // "11-91-11" leaves 119111, six digits and one short of the seven needed.
            dialog._on_add();  // six digits among hyphens
            EXPECT_TRUE(focus_is(dialog.phone_field()));
        });
        EXPECT_EQ(code, wxID_ABORT);
        EXPECT_EQ(boxes(), "[app_name]\ncontact_name\n---\n[app_name]\ncreate_contact_error\n---\n");
        EXPECT_TRUE(dialog.result_jid().empty());
        auto lock = store.lock();
        EXPECT_FALSE(store.contacts.contains("119111@s.whatsapp.net"));
        // The fixture's six contacts: the refused presses stored nothing under any identifier.
        EXPECT_EQ(store.contacts.size(), 6u);
    }
    {
        // A name without a surname; an existing record replaced whole; the box only marks it saved.
        ui::NewContactDialog dialog(frame, host, store, "+55 21 97777-0001", " Zeca ", "");
        EXPECT_EQ(run_modal(dialog, [&] { dialog._on_add(); }), wxID_OK);
        EXPECT_EQ(dialog.result_jid(), "5521977770001@s.whatsapp.net");
        EXPECT_EQ(dialog.result_name(), "Zeca");
        auto lock = store.lock();
        // The stored record had only a name. The spaces around "Zeca" are gone and the empty
        // surname adds none, so both names are exactly "Zeca".
        EXPECT_EQ(**store.contacts.find("5521977770001@s.whatsapp.net"),
                  (Json{{"remoteJid", "5521977770001@s.whatsapp.net"}, {"name", "Zeca"}, {"pushName", "Zeca"},
                        {"isSaved", true}}));
    }
    {
        // Seven digits, the shortest number accepted; a given surname is joined with one space.
        ui::NewContactDialog dialog(frame, host, store, "1234567", "Eva", "Lima");
        dialog.saved_box()->SetValue(false);
        EXPECT_EQ(run_modal(dialog, [&] { dialog._on_add(); }), wxID_OK);
        auto lock = store.lock();
        // With the box cleared, "isSaved" is absent rather than false.
        EXPECT_EQ(**store.contacts.find("1234567@s.whatsapp.net"),
                  (Json{{"remoteJid", "1234567@s.whatsapp.net"}, {"name", "Eva Lima"}, {"pushName", "Eva Lima"}}));
    }
    EXPECT_TRUE(api.calls().empty()) << "nothing reaches the server";
}

TEST_F(PeopleDialogsTest, ANewContactFromTheConversationDialogOpensItsChat) {
    ui::NewConversationDialog dialog(frame, host, services());
    const int code = run_modal(dialog, [&] {
        // Queued before the call that opens the second dialog, because that call blocks in its own
        // modal loop. This step then runs inside the inner loop, with both dialogs open.
        dialog.CallAfter([&] {
            auto* contact = dynamic_cast<ui::NewContactDialog*>(wxGetActiveWindow());
            // The active window may be none or another one, depending on how the desktop hands out
            // the focus, so the open windows are searched as well.
            if (!contact) {
                for (wxWindow* w : wxTopLevelWindows)
                    if ((contact = dynamic_cast<ui::NewContactDialog*>(w))) break;
            }
            ASSERT_NE(contact, nullptr);
            type_into(contact->name_field(), "Eva");
            type_into(contact->phone_field(), "1234567");
            contact->_on_add();
        });
        dialog._on_new_contact();
    });
    EXPECT_EQ(code, wxID_OK);
    EXPECT_EQ(host.opened, (std::vector<std::string>{"1234567@s.whatsapp.net"}));
    auto lock = store.lock();
    ASSERT_TRUE(store.chats().contains("1234567@s.whatsapp.net"));
    // The new chat takes the contact's name, where a bare typed number would be named by its
    // digits.
    EXPECT_EQ((*store.chats().find("1234567@s.whatsapp.net"))->str("pushName"), "Eva");
}

TEST_F(PeopleDialogsTest, ANewGroupSendsPhonesLeavesUnknownAliasesOutAndOpensTheGroup) {
    api.reply("create-group", group_made("Amigos", "120363999"));
    ui::NewGroupDialog dialog(frame, host, services());
    ASSERT_NE(dialog.check_list(), nullptr);
    EXPECT_EQ(dialog.shown_jids(), (std::vector<std::string>{kAna, kBia, kCaioLid, kDoraLid}))
        << "people's chats only, no group";
    const int code = run_modal(dialog, [&] {
        EXPECT_TRUE(focus_is(dialog.name_field()));
        type_into(dialog.name_field(), "  Amigos ");
        // Check() sends no event, so the dialog is not told of this and has to read the boxes
        // themselves. The index is the row in shown_jids(), here Caio's third place.
        dialog.check_list()->Check(2);  // Caio
        type_into(dialog.search_field(), "dor");
        EXPECT_EQ(dialog.shown_jids(), (std::vector<std::string>{kDoraLid}));
        // Under the filter Dora is the only row, so she is row 0; in the full list she is row 3.
        dialog.check_list()->Check(0);  // Dora
        type_into(dialog.search_field(), "");
        EXPECT_TRUE(dialog.check_list()->IsChecked(2)) << "a check hidden by the filter is kept";
        EXPECT_TRUE(dialog.check_list()->IsChecked(3));
        // Three entries split at the commas. The first is Caio's own phone, already chosen by his
        // check, and the last has only five digits.
        type_into(dialog.extra_field(), "+55 11 91111-0003, 5511911110004, 12345");
        dialog._on_create();
        pump_until([&] { return !dialog.IsModal(); });
    });
    EXPECT_EQ(code, wxID_OK);
    const auto call = api.last("create-group");
    EXPECT_EQ(call.body, (nlohmann::json{{"name", {"Amigos"}},
                                         {"participants", {"5511911110003@c.us", "5511911110004@c.us"}}}))
        << "Caio as his phone, once; Dora left out; the short number dropped";
    EXPECT_EQ(host.said, (std::vector<std::string>{"group_created: Amigos", "group_left_out: Dora"}));
    // The group under the number the server gave, in the list at once and named as the user named it.
    EXPECT_EQ(host.opened, (std::vector<std::string>{"120363999@g.us"}));
    ASSERT_TRUE(stored_chat("120363999@g.us"));
    EXPECT_EQ(host.chat_changes, 1);
    // Asked of the name service rather than read from the record, so it proves what the lists
    // would show.
    EXPECT_EQ(names.conversation_display_name(**store.chats().find("120363999@g.us")), "Amigos");
}

TEST_F(PeopleDialogsTest, ANewGroupRefusesNoNameAndNoNumberAndTriesAgainAfterAFailure) {
    // next() answers the first call only and reply() the later ones, so the first request fails
    // and the second succeeds.
    api.next("create-group", json_answer(500, {{"status", "error"}, {"message", "Error creating group"}}));
    api.reply("create-group", group_made("Amigos", "120363999"));
    ui::NewGroupDialog dialog(frame, host, services());
    const int code = run_modal(dialog, [&] {
        dialog._on_create();
        EXPECT_TRUE(focus_is(dialog.name_field()));
        type_into(dialog.name_field(), "Amigos");
        dialog.check_list()->Check(3);  // Dora alone: no number
        // There is a name now, but Dora's alias has no phone, so no participant remains and
        // nothing is sent.
        dialog._on_create();
        EXPECT_TRUE(focus_is(dialog.check_list()));
        // Ana is added while Dora stays checked; one usable number is enough to send the request.
        dialog.check_list()->Check(0);
        dialog._on_create();
        // Lets the failed answer be handled before the dialog is examined.
        pump();
        EXPECT_TRUE(dialog.IsModal());
        EXPECT_TRUE(dialog.create_button()->IsEnabled());
        dialog._on_create();
        pump_until([&] { return !dialog.IsModal(); });
    });
    EXPECT_EQ(code, wxID_OK);
    const std::string log = boxes();
    // A position of 0 means that the log starts with this box: the missing name was the first
    // complaint.
    EXPECT_EQ(log.find("[app_name]\ngroup_name\n---\n"), 0u) << log;
    EXPECT_NE(log.find("[app_name]\ngroup_participants_label\ngroup_left_out: Dora\n---\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[app_name]\ncreate_group_error: "), std::string::npos) << log;
    EXPECT_NE(log.find("Error creating group"), std::string::npos) << "the server's reason is shown: " << log;
    // Four presses but two requests: the ones without a name or a number were refused before
    // reaching the server.
    EXPECT_EQ(api.count_prefix("create-group"), 2u);
}

// A typed number with letters names no number, however many digits it has (here Ana's among the
// letters): the search offers none and says why, the new contact and the new group refuse it
// with the reason, and nothing is made of it.
TEST_F(PeopleDialogsTest, ATypedNumberWithLettersIsRefusedWithAReason) {
    const std::string typed = "5511abc911110001";
    {
        ui::NewConversationDialog dialog(frame, host, services());
        type_into(dialog.search_field(), typed);
        EXPECT_EQ(rows_of(*dialog.results_list()), (std::vector<std::string>{"number_has_letters: " + typed}));
        EXPECT_TRUE(dialog.results().empty());
    }
    {
        ui::NewContactDialog dialog(frame, host, store, typed, "Eva", "");
        const int code = run_modal(dialog, [&] {
            dialog._on_add();
            EXPECT_TRUE(focus_is(dialog.phone_field()));
        });
        EXPECT_EQ(code, wxID_ABORT);
        EXPECT_EQ(boxes(), "[app_name]\nnumber_has_letters: " + typed + "\n---\n");
        EXPECT_TRUE(dialog.result_jid().empty());
        auto lock = store.lock();
        EXPECT_EQ(store.contacts.size(), 6u);
    }
    // Cleared so that the check at the end sees only the group dialog's boxes.
    fs::remove(box_log());
    api.reply("create-group", group_made("Amigos", "120363999"));
    ui::NewGroupDialog dialog(frame, host, services());
    const int code = run_modal(dialog, [&] {
        type_into(dialog.name_field(), "Amigos");
        // One good number and two bad entries. A name such as \"Caio\" has letters too, so it is
        // refused here like the mixed number, and both are named in one box.
        type_into(dialog.extra_field(), "5511911110004, " + typed + ", Caio");
        dialog._on_create();
        pump();
        EXPECT_TRUE(dialog.IsModal());
        EXPECT_TRUE(focus_is(dialog.extra_field()));
        // Without them the group is made.
        type_into(dialog.extra_field(), "5511911110004");
        dialog._on_create();
        pump_until([&] { return !dialog.IsModal(); });
    });
    EXPECT_EQ(code, wxID_OK);
    EXPECT_EQ(boxes(), "[app_name]\nnumber_has_letters: " + typed + ", Caio\n---\n");
    // The refused press sent nothing, not even for the good number beside the bad entries.
    EXPECT_EQ(api.count_prefix("create-group"), 1u);
    EXPECT_EQ(api.last("create-group").body["participants"], (nlohmann::json{"5511911110004@c.us"}));
}

TEST_F(PeopleDialogsTest, AGroupMadeAfterCancelIsSpokenAndTouchesNoDialog) {
    // Holds the request back, so that the dialog can be cancelled and destroyed before its answer
    // comes.
    host.defer = true;
    api.reply("create-group", group_made("Amigos", "120363999"));
    {
        ui::NewGroupDialog dialog(frame, host, services());
        const int code = run_modal(dialog, [&] {
            type_into(dialog.name_field(), "Amigos");
            type_into(dialog.extra_field(), "5511911110004");
            dialog._on_create();
            EXPECT_FALSE(dialog.create_button()->IsEnabled()) << "OK waits for the result";
            dialog._on_create();
            dialog.EndModal(wxID_CANCEL);
        });
        EXPECT_EQ(code, wxID_CANCEL);
        EXPECT_EQ(host.pending.size(), 1u) << "a second press while it runs starts nothing";
    }
    // The dialog is already destroyed here, so the work must report through the host alone.
    host.run_pending();
    pump();
    EXPECT_EQ(host.said, (std::vector<std::string>{"group_created: Amigos"}));
    // The group exists, but the user left the dialog, so the result is spoken and no conversation
    // is forced open.
    EXPECT_TRUE(host.opened.empty());
}

TEST_F(PeopleDialogsTest, WithoutPeoplesChatsAGroupIsMadeFromTypedNumbers) {
    {
        auto lock = store.lock();
        // Only the family group is left among the chats. The contacts remain, which shows that the
        // people offered come from chats.
        for (const std::string& jid : {kAna, kBia, kCaioLid, kDoraLid}) store.remove_chat(jid);
    }
    api.reply("create-group", group_made("Amigos", "120363999"));
    ui::NewGroupDialog dialog(frame, host, services());
    // With nobody to offer, the list and its search field are not created, so both accessors give
    // null and callers must check them.
    EXPECT_EQ(dialog.check_list(), nullptr);
    EXPECT_EQ(dialog.search_field(), nullptr);
    const int code = run_modal(dialog, [&] {
        type_into(dialog.name_field(), "Amigos");
        dialog._on_create();
        // The missing participants are asked for in the number field, since there is no list to
        // focus.
        EXPECT_TRUE(focus_is(dialog.extra_field()));
        // A line break separates numbers just as a comma does, and the repeated one is sent once.
        type_into(dialog.extra_field(), "5511911110004\n5511911110004");
        dialog._on_create();
        pump_until([&] { return !dialog.IsModal(); });
    });
    EXPECT_EQ(code, wxID_OK);
    EXPECT_EQ(api.last("create-group").body["participants"], (nlohmann::json{"5511911110004@c.us"}));
    EXPECT_EQ(host.said, (std::vector<std::string>{"group_created: Amigos"}));
}

TEST_F(PeopleDialogsTest, ANewGroupAnEventBroughtFirstByItsNumberOpensUnderItsName) {
    api.reply("create-group", group_made("Amigos", "120363999"));
    {
        auto chat = std::make_shared<ChatRecord>();
        // The record has an identifier and no name, as left by an event that knew only the number.
        chat->fields = Json{{"remoteJid", "120363999@g.us"}};
        auto lock = store.lock();
        store.put_chat("120363999@g.us", chat);
    }
    ui::NewGroupDialog dialog(frame, host, services());
    const int code = run_modal(dialog, [&] {
        type_into(dialog.name_field(), "Amigos");
        type_into(dialog.extra_field(), "5511911110004");
        dialog._on_create();
        pump_until([&] { return !dialog.IsModal(); });
    });
    EXPECT_EQ(code, wxID_OK);
    EXPECT_EQ(host.said, (std::vector<std::string>{"group_created: Amigos"}));
    EXPECT_EQ(host.opened, (std::vector<std::string>{"120363999@g.us"}));
    // The chat was already in the store, but its name is new, so the lists are told once.
    EXPECT_EQ(host.chat_changes, 1);
    auto lock = store.lock();
    EXPECT_EQ(names.conversation_display_name(**store.chats().find("120363999@g.us")), "Amigos");
}

TEST_F(PeopleDialogsTest, AddMemberSendsEachAsAPhoneAndTellsWhoWasAdded) {
    api.answer_with("add-participant-group", adds_except({"5521977770001@c.us"}));
    {
        ui::AddMemberDialog dialog(frame, host, services(), kFamily);
        // The group's members could not be read: everyone is offered.
        ASSERT_TRUE(pump_until([&] { return dialog.loaded(); }));
        EXPECT_EQ(rows_of(*dialog.list()).front(), "Ana, +55 11 91111-0001");
        EXPECT_EQ(dialog.contact_jids().size(), 6u);
        // wxID_CANCEL comes from the dialog itself; run_modal() would have given wxID_ABORT.
        EXPECT_EQ(run_modal(dialog, [&] { dialog._on_add(); }), wxID_CANCEL) << "nothing selected";
        EXPECT_EQ(api.count_prefix("add-participant-group"), 0u);
    }
    {
        // Bia, Caio (an alias mapped to his phone), Dora (an alias of unknown phone) and Zeca (already
        // in the group).
        ui::AddMemberDialog dialog(frame, host, services(), kFamily);
        const int code = run_modal(dialog, [&] {
            ASSERT_TRUE(pump_until([&] { return dialog.loaded(); }));
            // Row 0 is Ana and row 4 her \"@c.us\" record; both are left out.
            for (int row : {1, 2, 3, 5}) dialog.list()->SetSelection(row);
            dialog._on_add();
            pump_until([&] { return !dialog.IsModal(); });
        });
        EXPECT_EQ(code, wxID_OK);
        std::vector<nlohmann::json> sent;
        // The calls also hold other requests, so only the additions are picked out, in the order
        // they were sent.
        for (const auto& call : api.calls())
            if (call.op == "add-participant-group") sent.push_back(call.body);
        // Each person goes in a request of their own, so one answer concerns one person.
        EXPECT_EQ(sent, (std::vector<nlohmann::json>{{{"groupId", kFamily}, {"phone", {"5511911110002@c.us"}}},
                                                     {{"groupId", kFamily}, {"phone", {"5511911110003@c.us"}}},
                                                     {{"groupId", kFamily}, {"phone", {"5521977770001@c.us"}}}}))
            << "Dora's alias is never sent as a number";
        // Two different reasons: Dora is refused before anything is sent, for want of a phone,
        // while Zeca's comes from code 409 in the server's answer.
        EXPECT_EQ(boxes(), "[add_member_title]\nmember_added: Bia, Caio\nmember_not_added: Dora (member_no_phone); "
                           "Zeca (member_already)\n---\n");
    }
}

// From the keyboard: the group's members (Ana under her "@c.us" form, Caio by the phone his alias
// is mapped to, Zeca) are not offered; Space chooses or leaves a row and adds nobody; Enter adds
// the people chosen.
TEST_F(PeopleDialogsTest, AddMemberOffersNoMemberAndSpaceChoosesWhomEnterAdds) {
    // The identifiers come in two shapes, a plain string and an object with "_serialized"; Caio's
    // uses the second, so both have to be read.
    api.reply("group-info/" + kFamily,
              success_answer({{"id", kFamily},
                              {"participants", nlohmann::json::array({{{"id", "5511911110001@c.us"}, {"isAdmin", true}},
                                                                      {{"id", {{"_serialized", "5511911110003@c.us"}}}},
                                                                      {{"id", "5521977770001@c.us"}}})}}));
    api.answer_with("add-participant-group", adds_except({}));
    ui::AddMemberDialog dialog(frame, host, services(), kFamily);
    ui::RowList& list = *dialog.list();
    // Read by what it lists, not by the columns of another list.
    EXPECT_EQ(lumorel::platform::accessible_name(list.m_treeview), "add_member_list");
    EXPECT_FALSE(dialog.add_button()->IsEnabled()) << "nothing to add before the people are listed";
    const int code = run_modal(dialog, [&] {
        ASSERT_TRUE(pump_until([&] { return dialog.loaded(); }));
        // Six contacts less Ana under both her forms, Caio and Zeca leave two.
        EXPECT_EQ(dialog.contact_jids(), (std::vector<std::string>{kBia, kDoraLid}));
        EXPECT_EQ(rows_of(list).front(), "Bia, +55 11 91111-0002");
        EXPECT_TRUE(dialog.add_button()->IsEnabled());
        // The keys reach the dialog's window, as the desktop would give it the focus.
        gdk_window_focus(gtk_widget_get_window(dialog.m_widget), GDK_CURRENT_TIME);
        // Activation comes later than the request for it, and keys pressed before then would go to
        // another window.
        ASSERT_TRUE(pump_until([&] { return gtk_window_is_active(GTK_WINDOW(dialog.m_widget)); }));
        list.SetFocus();
        ASSERT_TRUE(focus_is(&list));
        EXPECT_EQ(list.focused_row(), 0);
        // The cursor is on Bia, but having the focus chooses nobody; focus and selection are
        // separate in this list.
        EXPECT_TRUE(list.selected_rows().empty());
        // Space on Bia chooses her; Down moves on, Bia still chosen; Space on Dora twice leaves her.
        press(WXK_SPACE);
        ASSERT_TRUE(pump_until([&] { return list.is_selected(0); }));
        press(WXK_DOWN);
        ASSERT_TRUE(pump_until([&] { return list.focused_row() == 1; }));
        EXPECT_EQ(list.selected_rows(), std::vector<int>{0});
        press(WXK_SPACE);
        ASSERT_TRUE(pump_until([&] { return list.is_selected(1); }));
        press(WXK_SPACE);
        ASSERT_TRUE(pump_until([&] { return !list.is_selected(1); }));
        EXPECT_TRUE(dialog.IsModal());
        EXPECT_EQ(api.count_prefix("add-participant-group"), 0u) << "Space adds nobody";
        // Enter on Dora adds the one chosen.
        press(WXK_RETURN);
        pump_until([&] { return !dialog.IsModal(); });
    });
    EXPECT_EQ(code, wxID_OK);
    std::vector<nlohmann::json> sent;
    for (const auto& call : api.calls())
        if (call.op == "add-participant-group") sent.push_back(call.body);
    // The cursor was on Dora when Enter was pressed, yet only Bia was sent: Enter acts on the
    // selection, not on the focused row.
    EXPECT_EQ(sent, (std::vector<nlohmann::json>{{{"groupId", kFamily}, {"phone", {"5511911110002@c.us"}}}}));
    EXPECT_EQ(boxes(), "[add_member_title]\nmember_added: Bia\n---\n");
}

TEST_F(PeopleDialogsTest, SelectGroupListsTheGroupsAndSpeaksALateAddition) {
    api.answer_with("add-participant-group", adds_except({}));
    host.defer = true;
    {
        ui::SelectGroupDialog dialog(frame, host, services(), kBia, "Bia");
        EXPECT_EQ(rows_of(*dialog.list()), (std::vector<std::string>{"Família"}));
        const int code = run_modal(dialog, [&] {
            // No row is chosen first: with a single group listed, the dialog takes that one.
            dialog._on_select();
            EXPECT_FALSE(dialog.select_button()->IsEnabled());
            dialog.EndModal(wxID_CANCEL);
        });
        EXPECT_EQ(code, wxID_CANCEL);
    }
    // Runs after the dialog's scope has ended, so the result can only be spoken by the host.
    host.run_pending();
    pump();
    // Bia's identifier goes out with \"@c.us\" in place of the suffix she is stored under.
    EXPECT_EQ(api.last("add-participant-group").body,
              (nlohmann::json{{"groupId", kFamily}, {"phone", {"5511911110002@c.us"}}}));
    EXPECT_EQ(host.said, (std::vector<std::string>{"member_added: Bia"}));
    EXPECT_EQ(boxes(), "") << "the closed dialog shows no box";

    // A group in the deleted chats is not offered although the store still has it. The list then
    // holds only a notice, and the disabled button keeps that from being taken for a group.
    settings.set_top("deleted_chats", nlohmann::json::array({kFamily}));
    ui::SelectGroupDialog none(frame, host, services(), kBia, "Bia");
    EXPECT_EQ(rows_of(*none.list()), (std::vector<std::string>{"no_groups_available"}));
    EXPECT_FALSE(none.select_button()->IsEnabled());
}

TEST_F(PeopleDialogsTest, TheGroupMenusAddMemberOpensTheDialogForThatGroup) {
    api.answer_with("add-participant-group", adds_except({}));
    WhenShown<ui::AddMemberDialog> steps([&](ui::AddMemberDialog& dialog) {
        ASSERT_TRUE(pump_until([&] { return dialog.loaded(); }));
        // No members are given for this group, so everyone is offered and row 0 is Ana.
        dialog.list()->select_row(0);
        dialog._on_add();
        pump_until([&] { return !dialog.IsModal(); });
    });
    // Returns only when the dialog has closed, so the checks below need no waiting.
    panel->run_command(on_menu_chat(ChatAction::AddMember), {kFamily});
    EXPECT_TRUE(steps.ran);
    EXPECT_EQ(api.last("add-participant-group").body,
              (nlohmann::json{{"groupId", kFamily}, {"phone", {"5511911110001@c.us"}}}));
    // A person's chat has no members to add.
    WhenShown<ui::AddMemberDialog> none([](ui::AddMemberDialog&) {});
    // If a dialog did open, this call would block until the timer found it, set `ran` and closed
    // it, so a false value really means that none came.
    panel->run_command(on_menu_chat(ChatAction::AddMember), {kBia});
    pump();
    EXPECT_FALSE(none.ran);
}

TEST_F(PeopleDialogsTest, AFailedAdditionShowsTheErrorAndLetsTheUserTryAgain) {
    api.next("add-participant-group", json_answer(500, {{"status", "error"}, {"message", "Error adding participant(s)"}}));
    ui::AddMemberDialog dialog(frame, host, services(), kFamily);
    const int code = run_modal(dialog, [&] {
        ASSERT_TRUE(pump_until([&] { return dialog.loaded(); }));
        dialog.list()->select_row(0);
        dialog._on_add();
        // Lets the failure be shown and the button enabled again before both are checked.
        pump();
        EXPECT_TRUE(dialog.IsModal());
        EXPECT_TRUE(dialog.add_button()->IsEnabled());
    });
    // The failed addition left the dialog open, and run_modal() closed it.
    EXPECT_EQ(code, wxID_ABORT);
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // log begins with the error box.
    EXPECT_EQ(boxes().rfind("[add_member_title]\nadd_member_error: ", 0), 0u) << boxes();
    EXPECT_NE(boxes().find("Error adding participant(s)"), std::string::npos) << boxes();
}

}  // namespace
