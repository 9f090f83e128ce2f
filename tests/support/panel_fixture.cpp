/*
 * Makes message records, runs the toolkit's event loop by hand, and puts the real panel together
 * over a fake window and a started store. SetUp fills the store first, then makes the window, the
 * panel and the frame's key hook, and shows the frame last. A test then presses keys and pumps
 * until the panel has caught up. What the panel hands on is kept in the fake window's lists for
 * the test to read.
 */
#include "panel_fixture.hpp"

#include <chrono>
#include <ctime>
#include <map>
#include <thread>

#include <gtk/gtk.h>

#include <wx/app.h>
#include <wx/sizer.h>
#include <wx/uiaction.h>

#include "present/message_kinds.hpp"
#include "ui/widgets/row_list.hpp"

using namespace std::chrono_literals;

namespace lumorel::test {

Json text_msg(const std::string& chat, const std::string& id, std::int64_t t, const std::string& text) {
    return Json{{"key", {{"remoteJid", chat}, {"fromMe", false}, {"id", id}}},
                {"messageType", "conversation"},
                {"message", {{"conversation", text}}},
                {"messageTimestamp", t}};
}

// `type` serves twice, as messageType and as the key of the content: "imageMessage" gives message
// {"imageMessage": part}.
Json media_msg(const std::string& id, std::int64_t t, const std::string& type, Json part) {
    Json message = Json::object();
    message[type] = std::move(part);
    return Json{{"key", {{"remoteJid", kAna}, {"fromMe", false}, {"id", id}}},
                {"messageType", type},
                {"message", message},
                {"messageTimestamp", t}};
}

std::string hhmm(std::int64_t t) {
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    // Local time, so what comes out depends on the zone of the machine: kNoon gives "12:00" in UTC
    // and "09:00" three hours west of it.
    localtime_r(&tt, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M", &tm);
    return buf;
}

void pump() {
    // One round never blocks: wx's queued calls run first, then GTK's events until none is left.
    // Worker results come back through these queues, so a test sees them only after pumping.
    wxTheApp->ProcessPendingEvents();
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

bool pump_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // The condition is tested before the deadline and before any pumping, so one that already
    // holds returns true with no event handled. The short sleep leaves time for the X server to
    // deliver keys and focus changes.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        pump();
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

std::vector<std::string> rows_of(const RowListView& list) {
    std::vector<std::string> rows;
    for (std::size_t i = 0; i < list.count(); ++i) rows.push_back(list.item(i));
    return rows;
}

void FakeWindow::show_chats() {
    std::vector<std::string> names;
    // The names keep the order of `chats`, so row i of the view stands for chats[i].
    for (const auto& c : chats) names.push_back(c.name);
    panel->chat_list_view().set_items(names);
}

std::string FakeWindow::t(std::string_view key) const {
    // The map's transparent comparison lets the view be looked up without making a string of it. A
    // key with no text comes back as itself, so tests can expect the key.
    auto it = texts.find(key);
    return it != texts.end() ? it->second : std::string(key);
}

bool FakeWindow::send_reaction(const std::string& chat, const Json& key, const std::string& emoji) {
    // Kept whatever the answer is, so a refused reaction can be checked too.
    reactions.push_back({chat, json_str(key, "id"), emoji});
    return server_takes_reactions;
}

SendResult FakeWindow::delete_message_for_everyone(const std::string& chat, const std::string& id, bool from_me,
                                                   const std::string& participant) {
    // With an empty participant the entry still ends in its bar, as in "chat|A1|me|".
    deleted.push_back(chat + "|" + id + "|" + (from_me ? "me" : "other") + "|" + participant);
    return deletion_answer;
}

void FakeWindow::start_conversation_background_work(const ChatPtr& chat) {
    // The chat is shared with the store, so its jid is read under the store's lock.
    auto lock = store_.lock();
    opened.push_back(chat->remote_jid());
}

std::vector<RecordPtr> FakeWindow::fetch_older_messages(const std::string& jid, const Json& oldest) {
    fetched_before.push_back(message_id(oldest));
    return older_page ? older_page(jid, oldest) : std::vector<RecordPtr>{};
}

std::vector<std::pair<std::string, Json>> PanelFixture::contacts() {
    return {{kAna, Json{{"name", "Ana"}}}, {kBia, Json{{"name", "Bia"}}}};
}

std::vector<PanelChat> PanelFixture::chats() {
    std::vector<Json> ana;
    // A1 lies at kNoon + 60 s and A8 at kNoon + 480 s, all before kNow. Eight is more than the
    // default page of five, so opening the chat leaves older messages to load.
    for (int i = 1; i <= 8; ++i)
        ana.push_back(text_msg(kAna, "A" + std::to_string(i), kNoon + 60 * i, "mensagem " + std::to_string(i)));
    return ana_and_bia(std::move(ana));
}

std::vector<PanelChat> PanelFixture::ana_and_bia(std::vector<Json> ana) {
    return {{kAna, "Ana", std::move(ana)}, {kBia, "Bia", {text_msg(kBia, "B1", kNoon, "oi")}}};
}

void PanelFixture::SetUp() {
    test::start_store(store);
    identity.set_my_jid(kMe);
    // Called from SetUp and not from the constructor, so a derived fixture's own contacts() and
    // chats() are the ones used.
    for (const auto& [jid, contact] : contacts()) store.contacts.set(jid, make_record(contact));

    frame = new wxFrame(nullptr, wxID_ANY, options_.title, wxPoint(0, 0), wxSize(700, options_.height));
    window = std::make_unique<FakeWindow>(store, identity, names, frame, options_.page_size);
    for (const PanelChat& c : chats()) {
        // Store and chat list share this one chat object, so a change made through the store shows
        // in the list's row as well.
        ChatPtr chat = test::chat_with(c.jid, c.records);
        store.put_chat(c.jid, chat);
        window->chats.push_back(ChatRow{chat, c.jid, c.name, "", 0, false, ""});
    }
    sound_system.start(audio::AudioOutput::open_null());
    panel = new ConversationsPanel(
        *window, {store, settings, identity, names, actions, media, sound_system, *window}, frame);
    // The panel needs the window to be made, so the window learns of its panel only here;
    // show_chats must not run before.
    window->panel = panel;
    panel_made();
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(panel, 1, wxEXPAND);
    frame->SetSizer(sizer);
    // The keys reach the view as the program's window hands them on: all its commands go to it
    // (the frame's own do nothing here).
    frame->Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& event) {
        const auto run = [this](const Command& c) {
            std::visit(overloaded{[](FrameCommand) {}, [this](const auto& view) { panel->run_command(view); }}, c);
        };
        // A key the panel doesn't take is skipped, so that it goes on to the focused control.
        if (!panel->on_window_key(event, wxWindow::FindFocus(), run)) event.Skip();
    });
    frame->Show();
    window->show_chats();
    pump();
    frame->Raise();
    // The frame has a GDK window only once it is realized, hence after Show and the pumping.
    gdk_window_focus(gtk_widget_get_window(frame->m_widget), GDK_CURRENT_TIME);
}

void PanelFixture::TearDown() {
    // Destroy only schedules the deletion of the frame and its panel; pumping lets the toolkit get
    // on with it while the fixture's members still exist.
    frame->Destroy();
    pump();
}

void PanelFixture::press(int key, int modifiers) {
    // The key comes back as an event through the X server, so its effect needs pumping after this
    // returns.
    wxUIActionSimulator sim;
    sim.KeyDown(key, modifiers);
    sim.KeyUp(key, modifiers);
}

bool PanelFixture::focus_is(const wxWindow* w) {
    return pump_until([&] { return wxWindow::FindFocus() == w; });
}

}  // namespace lumorel::test
