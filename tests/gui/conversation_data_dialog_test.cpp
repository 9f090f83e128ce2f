// The conversation data dialog against a fake window: what it fetches, how it fills its views,
// which participant opens a conversation, and results arriving after it closed.
#include "ui/dialogs/conversation_data_dialog.hpp"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include <wx/button.h>
#include <wx/dataview.h>
#include <wx/frame.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include "core/phone.hpp"
#include "panel_fixture.hpp"
#include "wx_environment.hpp"

using namespace lumorel;
using namespace lumorel::test;

namespace {

// Each test fills the fake host's maps, opens the dialog on them, then compares the text, rows and
// recorded calls. Work the dialog starts runs on threads kept by the host. These are joined before
// the event loop is pumped, so by the time a test asserts, the answers have been fetched and
// shown. Requests and opened chats go into plain vectors, which the tests read only after that
// join. The toolkit environment is registered at namespace scope so that it exists before the
// first test runs.
[[maybe_unused]] ::testing::Environment* const g_wx =
    ::testing::AddGlobalTestEnvironment(new test::WxEnvironment("conversation_data_dialog_test"));

const std::string kGroup = "120363000000000001@g.us";

struct FakeDataHost final : ui::ConversationDataHost {
    // Unlisted keys come back unchanged, so expected texts carry raw keys such as "about_label".
    // The listed ones are templates whose placeholder the dialog fills, as in "3 members".
    std::string t(std::string_view key) const override {
        if (key == "group_size") return "{count} members";
        if (key == "media_count") return "{count} media";
        if (key == "created_at") return "created {date}";
        if (key == "datetime_fmt") return "%Y-%m-%d";
        return std::string(key);
    }
    Json group_info(const std::string& jid) override {
        asked.push_back("group " + jid);
        return group;
    }
    Json contact_profile(const std::string& jid) override {
        asked.push_back("profile " + jid);
        return profile;
    }
    // Logs each alias, then copies into aliases only those that are both requested and learnable.
    // One call with two aliases therefore leaves two "resolve" entries.
    void resolve_aliases(const std::vector<std::string>& lids) override {
        for (const auto& lid : lids) asked.push_back("resolve " + lid);
        for (const auto& [lid, phone] : learnable)
            if (std::find(lids.begin(), lids.end(), lid) != lids.end()) aliases[lid] = phone;
    }
    // Looks in aliases and never in learnable, so a number is found only once resolve_aliases has
    // run for it.
    std::optional<std::string> phone_of_alias(const std::string& lid) const override {
        std::lock_guard lock(mutex);
        auto it = aliases.find(lid);
        if (it == aliases.end()) return std::nullopt;
        return it->second;
    }
    // Starts a thread per job, or keeps the job in held, where it stays until a test calls it.
    // join does not run held jobs.
    void run_worker(std::string, std::function<void()> work) override {
        if (hold_workers)
            held.push_back(std::move(work));
        else
            threads.emplace_back(std::move(work));
    }
    // Someone without an entry gives an empty state and a null time, and the information text then
    // has no presence line.
    std::pair<std::string, Json> presence_of(const std::string& jid) const override {
        auto it = presence.find(jid);
        if (it == presence.end()) return {"", nullptr};
        return it->second;
    }
    // The time must be a number, since get<int> throws on null.
    std::string last_seen_text(const Json& ts) const override { return "seen at " + std::to_string(ts.get<int>()); }
    // An empty answer means no known name, and the dialog then shows the part of the id before the
    // @.
    std::string participant_name(const std::string& jid) const override {
        auto it = names.find(jid);
        return it == names.end() ? std::string() : it->second;
    }
    std::string my_jid() const override { return me; }
    std::size_t held_media(const std::string&) const override { return 3; }
    void open_chat(const std::string& jid) override { opened.push_back(jid); }
    // Joins the prefilled fields with bars so that empty ones stay visible: "Ana||" has no
    // surname. Returning false reports that no contact was added.
    bool add_contact(wxWindow*, const std::string& first, const std::string& surname, const std::string& phone) override {
        contact_prefills.push_back(first + "|" + surname + "|" + phone);
        return false;
    }
    void add_to_group(wxWindow*, const std::string&, const std::string&) override {}
    void add_member(wxWindow*, const std::string& group_jid) override { members_added.push_back(group_jid); }

    // Clearing matters because both open and TearDown call this, and joining a thread twice
    // throws.
    void join() {
        for (auto& t : threads) t.join();
        threads.clear();
    }

    // Mutable so that the const phone_of_alias can lock it.
    mutable std::mutex mutex;
    Json group = Json::object(), profile = Json::object();
    std::map<std::string, std::string> aliases, learnable, names;
    std::map<std::string, std::pair<std::string, Json>> presence;
    std::string me;
    bool hold_workers = false;
    std::vector<std::function<void()>> held;
    std::vector<std::thread> threads;
    std::vector<std::string> asked, opened, contact_prefills, members_added;
};

class ConversationDataDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        frame = new wxFrame(nullptr, wxID_ANY, "data");
        frame->Show();
    }
    // Workers are joined first because they use the host and may still have results to deliver.
    // Destroy only schedules the deletion of a top-level window, so the pump lets it happen before
    // the next test.
    void TearDown() override {
        host.join();
        frame->Destroy();
        pump();
    }
    // Joining before pumping ensures that results are already queued when events are processed.
    // The caller owns the dialog and must let it go before TearDown destroys the frame, its
    // parent, which would otherwise delete it a second time.
    std::unique_ptr<ui::ConversationDataDialog> open(const std::string& jid, const std::string& name) {
        auto dialog = std::make_unique<ui::ConversationDataDialog>(frame, host, jid, name);
        host.join();
        pump();
        return dialog;
    }
    // Reads the three text columns of each row: name, number and admin mark.
    static std::vector<std::vector<std::string>> rows(wxDataViewListCtrl* list) {
        std::vector<std::vector<std::string>> out;
        for (int r = 0; r < list->GetItemCount(); ++r) {
            std::vector<std::string> cells;
            for (unsigned c = 0; c < 3; ++c) cells.push_back(list->GetTextValue(r, c).utf8_string());
            out.push_back(cells);
        }
        return out;
    }

    FakeDataHost host;
    wxFrame* frame = nullptr;
};

TEST_F(ConversationDataDialogTest, APersonUnderAnAliasIsResolvedFirstAndShowsNameNumberAboutAndPresence) {
    host.learnable = {{"77@lid", kAna}};
    // This name differs from the "Ana" given on opening, which tells the two sources apart: the
    // text shows "Ana Lima", while the title and the contact prefill keep "Ana".
    host.profile = {{"response", {{"name", "Ana Lima"}, {"status", "Na praia"}}}};
    // Filed under the phone and not the alias, so the last-seen line appears only if the dialog
    // looks up the mapped number.
    host.presence[kAna] = {"unavailable", 1700000000};
    auto dialog = open("77@lid", "Ana");
    // The order counts: the alias is resolved before the profile is fetched, and the profile is
    // still requested by alias.
    EXPECT_EQ(host.asked, (std::vector<std::string>{"resolve 77@lid", "profile 77@lid"}));
    EXPECT_EQ(dialog->GetTitle().utf8_string(), "Ana | conversation_data");
    EXPECT_EQ(dialog->info()->GetValue().utf8_string(),
              "conversations: Ana Lima\nphone_label: " + format_number(kAna) + "\nabout_label: Na praia\nseen at 1700000000");

    // Saving as a contact prefills the mapped phone, the name cut at its first blank.
    for (wxWindow* child : dialog->GetChildren())
        if (auto* b = dynamic_cast<wxButton*>(child); b && b->GetLabel() == "add_contact") {
            // The press is handled within ProcessWindowEvent, so the prefill is recorded by the
            // time the loop ends.
            wxCommandEvent press(wxEVT_BUTTON, b->GetId());
            press.SetEventObject(b);
            b->ProcessWindowEvent(press);
        }
    EXPECT_EQ(host.contact_prefills, (std::vector<std::string>{"Ana||" + format_number(kAna)}));
}

TEST_F(ConversationDataDialogTest, AnAliasTheServerCannotMapHasNoNumberAndNoContactPrefill) {
    auto dialog = open("4455@lid", "Ana Maria Souza");
    // With an empty profile the name falls back to the one given on opening, and the number, about
    // and presence lines are left out altogether.
    EXPECT_EQ(dialog->info()->GetValue().utf8_string(), "conversations: Ana Maria Souza");
    for (wxWindow* child : dialog->GetChildren())
        if (auto* b = dynamic_cast<wxButton*>(child); b && b->GetLabel() == "add_contact") {
            wxCommandEvent press(wxEVT_BUTTON, b->GetId());
            press.SetEventObject(b);
            b->ProcessWindowEvent(press);
        }
    // The name splits at its first blank only, so "Maria Souza" stays whole as the surname. The
    // closing bar is followed by an empty phone.
    EXPECT_EQ(host.contact_prefills, (std::vector<std::string>{"Ana|Maria Souza|"}));
}

TEST_F(ConversationDataDialogTest, AGroupListsParticipantsWithTheAdminColumnAndOpensAPerson) {
    // group-info as the server answers it.
    host.group = {{"id", kGroup},
                  {"name", "Família"},
                  {"description", "Fotos da família"},
                  {"subject", "Família"},
                  {"createdAt", "2024-01-02T12:00:00.000Z"},
                  {"lastActivityAt", nullptr},
                  {"participants",
                   {{{"id", "5511911110001@c.us"}, {"isAdmin", true}},
                    {{"id", "88@lid"}, {"isAdmin", false}},
                    {{"id", "4455@lid"}, {"isAdmin", false}}}}};
    // Only one of the two aliases can be learned, which leaves "4455@lid" as the participant
    // without a number.
    host.learnable = {{"88@lid", kBia}};
    host.names = {{"5511911110001@c.us", "Ana"}, {"88@lid", "Bia"}};
    host.me = "5511900000001@c.us";
    auto dialog = open(kGroup, "Família");
    // The participant listed by phone needs no resolving, so only the two aliases are requested,
    // after the group itself.
    EXPECT_EQ(host.asked, (std::vector<std::string>{"group " + kGroup, "resolve 88@lid", "resolve 4455@lid"}));
    // The count comes from the three participants, as the answer has no size field. The null last
    // activity adds no line.
    EXPECT_EQ(dialog->info()->GetValue().utf8_string(),
              "conversations: Família\nabout_label: Fotos da família\ncreated 2024-01-02\n3 members");
    EXPECT_EQ(rows(dialog->participants()),
              (std::vector<std::vector<std::string>>{{"Ana", format_number(kAna), "admin"},
                                                     {"Bia", format_number(kBia), ""},
                                                     {"4455", "4455", ""}}));
    EXPECT_EQ(dialog->media_label()->GetLabel().utf8_string(), "3 media");
    // Not an admin: no member added from here.
    EXPECT_FALSE(dialog->add_member_button()->IsEnabled());

    // The unmapped alias opens nothing and keeps the dialog; the mapped one ends it and opens Bia's
    // phone chat.
    wxTimer probe;
    // ShowModal blocks the test body, so the rows are activated from a timer that fires inside its
    // loop. Ticks before the dialog is modal are ignored, and stopping the timer makes the steps
    // run once. Row 2 is "4455" and row 1 is Bia.
    probe.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        if (!dialog->IsModal()) return;
        probe.Stop();
        dialog->activate_participant(2);
        EXPECT_TRUE(dialog->IsModal());
        dialog->activate_participant(1);
    });
    probe.Start(30);
    EXPECT_EQ(dialog->ShowModal(), wxID_CANCEL);
    pump();
    EXPECT_EQ(host.opened, std::vector<std::string>{kBia});
}

TEST_F(ConversationDataDialogTest, AnAdminAddsMembersFromTheParticipantsTab) {
    const struct {
        const char* what;
        std::string me;
        bool can_add;
    } cases[] = {
        {"an admin by phone", "5511911110001@c.us", true},
        {"an admin the group lists by alias", "5511922220002@c.us", true},
        {"a member who is no admin", "5511933330003@c.us", false},
    };
    host.group = {{"id", kGroup},
                  {"subject", "Família"},
                  {"participants",
                   {{{"id", "5511911110001@c.us"}, {"isAdmin", true}},
                    {{"id", "88@lid"}, {"isAdmin", true}},
                    {{"id", "5511933330003@c.us"}, {"isAdmin", false}}}}};
    // The alias maps to the same number as the second case's own id but with another suffix, so
    // recognising the admin depends on comparing numbers rather than whole ids.
    host.learnable = {{"88@lid", "5511922220002@s.whatsapp.net"}};
    for (const auto& c : cases) {
        host.me = c.me;
        auto dialog = open(kGroup, "Família");
        EXPECT_EQ(dialog->add_member_button()->IsEnabled(), c.can_add) << c.what;
        // The admin mark belongs to the listed participant, so it stays the same whoever is
        // looking.
        EXPECT_EQ(rows(dialog->participants())[1][2], "admin") << c.what;
        if (!c.can_add) continue;
        wxCommandEvent press(wxEVT_BUTTON, dialog->add_member_button()->GetId());
        press.SetEventObject(dialog->add_member_button());
        dialog->add_member_button()->ProcessWindowEvent(press);
        EXPECT_EQ(host.members_added.back(), kGroup) << c.what;
    }
    // Two admin cases with one press each, so a press handled twice would show here.
    EXPECT_EQ(host.members_added.size(), 2u);
}

TEST_F(ConversationDataDialogTest, AResultArrivingAfterTheDialogClosedIsDropped) {
    host.hold_workers = true;
    host.group = {{"subject", "Late"}};
    auto dialog = open(kGroup, "G");
    // Stops the test here if no job was kept, because calling front() on an empty vector is
    // undefined.
    ASSERT_EQ(host.held.size(), 1u);
    EXPECT_EQ(dialog->info()->GetValue().utf8_string(), "loading");
    dialog.reset();
    // The job outlives its dialog and runs here on the test's own thread, so it must not touch the
    // destroyed object.
    host.held.front()();
    pump();  // the fill of the closed dialog is not run
    // There is no view left to compare, so getting this far without a crash is the result.
    SUCCEED();
}

}  // namespace
