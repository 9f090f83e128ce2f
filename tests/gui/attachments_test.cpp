// Files and contact cards sent from the conversations view: the real panel in a real frame
// against a fake window, driven by key presses; the pickers' choices are handed in as the file
// dialog would return them.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gtk/gtk.h>

#include <wx/button.h>
#include <wx/frame.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>

#include "chat/chat_actions.hpp"
#include "chat/chat_identity.hpp"
#include "chat/name_resolution.hpp"
#include "core/feedback.hpp"
#include "core/settings.hpp"
#include "fake_server_api.hpp"
#include "fake_store_owner.hpp"
#include "media/media_cache.hpp"
#include "media/sound_system.hpp"
#include "present/message_kinds.hpp"
#include "present/message_list.hpp"
#include "present/message_rows.hpp"
#include "store/chat_store.hpp"
#include "store_fixture.hpp"
#include "ui/dialogs/attach_contact_dialog.hpp"
#include "ui/panels/attachments.hpp"
#include "ui/panels/conversations_panel.hpp"
#include "ui/panels/message_selection.hpp"
#include "ui/widgets/row_list.hpp"
#include "ui/wx_ui_thread.hpp"
#include "wx_environment.hpp"

using namespace std::chrono_literals;
using namespace lumorel;
namespace fs = std::filesystem;

namespace {

[[maybe_unused]] ::testing::Environment* const g_wx =
    ::testing::AddGlobalTestEnvironment(new test::WxEnvironment("attachments_test"));

const std::string kMe = "5511900000001@s.whatsapp.net";
const std::string kAna = "5511911110001@s.whatsapp.net";
const std::string kBia = "5511911110002@s.whatsapp.net";

// 2023-11-14 12:30 UTC.
constexpr std::int64_t kNow = 1699965000;
constexpr std::int64_t kNoon = kNow - 1800;

Json text_msg(const std::string& chat, const std::string& id, std::int64_t t, const std::string& text) {
    return Json{{"key", {{"remoteJid", chat}, {"fromMe", false}, {"id", id}}},
                {"messageType", "conversation"},
                {"message", {{"conversation", text}}},
                {"messageTimestamp", t}};
}

Json card_msg(const std::string& chat, const std::string& id, std::int64_t t, const std::string& name,
              const std::string& vcard) {
    return Json{{"key", {{"remoteJid", chat}, {"fromMe", false}, {"id", id}}},
                {"messageType", "contactMessage"},
                {"message", {{"contactMessage", {{"displayName", name}, {"vcard", vcard}}}}},
                {"messageTimestamp", t}};
}

// A sparse file of `size` bytes, as `truncate -s` makes it.
fs::path sparse_file(const fs::path& path, std::uintmax_t size) {
    { std::ofstream(path.string()); }
    fs::resize_file(path, size);
    return path;
}

void pump() {
    wxTheApp->ProcessPendingEvents();
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

bool pump_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        pump();
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// The window around the panel and the services behind it: work runs at once, results come back
// through the toolkit's queue, sends are kept.
class FakeWindow final : public ConversationsHost,
                         public Feedback,
                         public WorkerRunner,
                         public Stamps,
                         public ConversationWindow,
                         public ChatServices {
public:
    FakeWindow(ChatStore& store, ChatIdentity& identity, NameResolver& names, wxWindow* frame)
        : store_(store), identity_(identity), names_(names), ui_(frame) {}

    ConversationsPanel* panel = nullptr;
    std::vector<ChatRow> chats;
    std::vector<PendingMessage> queued;
    int list_rebuilds = 0;
    std::vector<std::string> spoken, error_boxes;
    std::vector<SoundCue> sounds;

    // The chat list shows the chats' names.
    void show_chats() {
        std::vector<std::string> texts;
        for (const auto& c : chats) texts.push_back(c.name);
        panel->chat_list_view().set_items(texts);
    }

    // ConversationsHost
    std::string t(std::string_view key) const override {
        static const std::map<std::string, std::string, std::less<>> texts = {{"sender_you", "You"},
                                                                              {"status_pending", "pending"},
                                                                              {"media_too_large", "Above {size} MB"}};
        auto it = texts.find(key);
        return it != texts.end() ? it->second : std::string(key);
    }
    MessageRowsEnv message_row_env() override { return {store_, identity_, names_, *this, "Lumorel", *this}; }
    MessageListParties message_list_parties(ConversationView& view, OneShotTimers& timers,
                                            const RowTexts& texts) override {
        return {ui_, *this, timers, *this, texts, view, *this, *this};
    }
    const std::vector<ChatRow>& shown_chats() override { return chats; }
    bool send_reaction(const std::string&, const Json&, const std::string&) override { return false; }
    const std::vector<ChatRow>& all_chats() override { return chats; }
    void cancel_queued_message(const std::string&) override {}
    SendResult delete_message_for_everyone(const std::string&, const std::string&, bool, const std::string&) override {
        return true;
    }
    void add_chats_to_ui() override { show_chats(); }
    void start_conversation_background_work(const ChatPtr&) override {}
    void run_worker(std::string, std::function<void()> work) override { work(); }
    void show_error_box(const std::string& text) override { error_boxes.push_back(text); }

    // Feedback
    void speak(const std::string& text, bool) override { spoken.push_back(text); }
    void play(SoundCue cue) override { sounds.push_back(cue); }

    // WorkerRunner, Stamps
    void run(std::function<void()> work) override { work(); }
    std::int64_t now() const override { return kNow; }
    std::string new_local_id() override { return "local-" + std::to_string(++ids_); }

    // ConversationWindow
    bool allow_focus_changes() const override { return true; }
    void set_chats() override { ++list_rebuilds; }
    void edit_refused(const std::string&) override {}
    void play_sent_sound() override {}

    // ChatServices
    int page_size() const override { return 5; }
    std::vector<RecordPtr> fetch_older_messages(const std::string&, const Json&) override { return {}; }
    void mark_conversation_as_read(const std::string&) override {}
    void enqueue(PendingMessage message) override { queued.push_back(std::move(message)); }
    SendResult edit_message(const std::string&, const std::string&, const std::string&) override { return true; }
    std::vector<std::string> canonical_mention_jids(const std::vector<std::string>& jids) override { return jids; }
    void sync_if_media(const Json&) override {}

private:
    ChatStore& store_;
    ChatIdentity& identity_;
    NameResolver& names_;
    WxUiThread ui_;
    int ids_ = 0;
};


class AttachmentsTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::start_store(store);
        identity.set_my_jid(kMe);
        store.contacts.set(kAna, make_record(Json{{"name", "Ana"}, {"pushName", "Aninha"}}));
        store.contacts.set(kBia, make_record(Json{{"pushName", "Bia"}, {"remoteJid", "5511911110002@c.us"}}));
        const std::vector<Json> ana = {text_msg(kAna, "A1", kNoon, "oi"), text_msg(kAna, "A2", kNoon + 60, "tudo bem?")};
        const std::vector<Json> bia = {
            text_msg(kBia, "B1", kNoon, "oi"),
            card_msg(kBia, "B2", kNoon + 60, "Ana", "BEGIN:VCARD\nTEL;type=CELL;waid=5511911110001:+55 11 91111-0001\nEND:VCARD"),
            card_msg(kBia, "B3", kNoon + 120, "Caio", "BEGIN:VCARD\nTEL;type=CELL:+55 (11) 93333-0003\nEND:VCARD")};

        frame = new wxFrame(nullptr, wxID_ANY, "Attachments test", wxPoint(0, 0), wxSize(700, 700));
        window = std::make_unique<FakeWindow>(store, identity, names, frame);
        for (const auto& [jid, name, records] : {std::tuple{kAna, "Ana", ana}, std::tuple{kBia, "Bia", bia}}) {
            ChatPtr chat = test::chat_with(jid, records);
            store.chats.set(jid, chat);
            window->chats.push_back(ChatRow{chat, jid, name, "", 0, false, ""});
        }
        sound_system.start(audio::AudioOutput::open_null());
        panel = new ConversationsPanel(
            *window, {store, settings, identity, names, actions, media, sound_system, *window}, frame);
        window->panel = panel;
        panel->attachments().set_refusal_box([this](const std::string& text) { boxes.push_back(text); });
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(panel, 1, wxEXPAND);
        frame->SetSizer(sizer);
        frame->Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& event) {
            if (!panel->on_window_key(event, wxWindow::FindFocus(), [this](Command c) { panel->run_command(c); }))
                event.Skip();
        });
        frame->Show();
        window->show_chats();
        pump();
        frame->Raise();
        gdk_window_focus(gtk_widget_get_window(frame->m_widget), GDK_CURRENT_TIME);
    }
    void TearDown() override {
        frame->Destroy();
        pump();
    }

    // Enter on a chat of the list: its rows, the composer focused.
    void open_chat(int index, std::size_t rows) {
        panel->conversations_list->set_keyboard_focus();
        panel->conversations_list->set_focused_row(index);
        ASSERT_TRUE(focus_is(panel->conversations_list));
        press(WXK_RETURN);
        ASSERT_TRUE(pump_until([&] { return panel->messages_list->count() == rows; }));
        ASSERT_TRUE(focus_is(panel->message_field));
    }
    void press(int key, int modifiers = wxMOD_NONE) {
        wxUIActionSimulator sim;
        sim.KeyDown(key, modifiers);
        sim.KeyUp(key, modifiers);
    }
    bool focus_is(const wxWindow* w) {
        return pump_until([&] { return wxWindow::FindFocus() == w; });
    }
    std::vector<wxButton*> remove_buttons() {
        std::vector<wxButton*> out;
        for (wxWindow* w : panel->_attachments_list_panel->GetChildren())
            if (auto* b = dynamic_cast<wxButton*>(w)) out.push_back(b);
        return out;
    }
    std::size_t stored_count(const std::string& chat) {
        auto lock = store.lock();
        return (*store.chats.find(chat))->records().size();
    }

    test::StoreDir dir;
    ChatStore store{no_store_owner(), dir.path};
    SettingsStore settings{logged_failures()};
    ChatIdentity identity{store, nullptr, nullptr};
    NameResolver names{store, identity};
    test::FakeServerApi api;
    ChatActions actions{store, identity, api, settings};
    test::FakeRowUpdates row_updates;
    MediaCache media{store, api, row_updates};
    struct SoundsOff final : SoundSwitch {
        bool sounds_enabled() const override { return false; }
    } sounds_off;
    SoundSystem sound_system{dir.path / "sounds", sounds_off};
    std::unique_ptr<FakeWindow> window;
    wxFrame* frame = nullptr;
    ConversationsPanel* panel = nullptr;
    std::vector<std::string> boxes;
};

}  // namespace

TEST_F(AttachmentsTest, AFileAboveItsKindsLimitIsRefusedWithOneBoxAndTheOthersAreQueued) {
    open_chat(0, 2);
    const fs::path video = sparse_file(dir.path / "video.mp4", 80'000'000);
    const fs::path photo = sparse_file(dir.path / "foto.jpg", 1000);
    panel->attachments().stage_files("photos", {video.string(), photo.string()});
    ASSERT_TRUE(focus_is(panel->_caption_field)) << "the staging panel takes the focus";
    EXPECT_TRUE(panel->_attachment_panel->IsShown());
    for (wxWindow* w : std::initializer_list<wxWindow*>{panel->message_field, panel->message_label,
                                                        panel->record_voice_message_btn, panel->_add_attachment_btn})
        EXPECT_FALSE(w->IsShown());
    std::vector<std::string> labels;
    for (wxButton* b : remove_buttons()) labels.push_back(b->GetLabel().utf8_string());
    EXPECT_EQ(labels, (std::vector<std::string>{"remove_attachment video.mp4", "remove_attachment foto.jpg"}));

    panel->_caption_field->ChangeValue("  olha  ");
    const int rebuilds = window->list_rebuilds;
    press(WXK_RETURN);
    ASSERT_TRUE(pump_until([&] { return window->queued.size() == 1; }));
    EXPECT_EQ(boxes, (std::vector<std::string>{"Above 70 MB"})) << "one box, for the video";
    const PendingMessage& sent = window->queued[0];
    EXPECT_EQ(sent.jid, kAna);
    EXPECT_EQ(sent.media_path, photo.string());
    EXPECT_EQ(sent.media_type, "image");
    EXPECT_EQ(sent.caption, "olha");
    EXPECT_FALSE(sent.quoted.has_value());
    ASSERT_EQ(panel->messages_list->count(), 3u);
    const RecordPtr row = panel->record_at(2);
    EXPECT_EQ(json_str(*row, "messageType"), "imageMessage");
    EXPECT_EQ((*row)["message"]["imageMessage"],
              (Json{{"caption", "olha"}, {"fileName", "foto.jpg"}, {"mimetype", "image/jpeg"}}));
    EXPECT_EQ(json_str(*row, "_local_id"), sent.local_id);
    EXPECT_GT(window->list_rebuilds, rebuilds);
    EXPECT_FALSE(panel->_attachment_panel->IsShown());
    EXPECT_TRUE(panel->attachments()._staged_attachments().empty());
    ASSERT_TRUE(focus_is(panel->message_field));
    EXPECT_TRUE(panel->record_voice_message_btn->IsShown());
    EXPECT_TRUE(panel->_add_attachment_btn->IsShown());

    // Documents: exactly 1 GiB goes, one byte more does not.
    const fs::path exact = sparse_file(dir.path / "exato.bin", 1'073'741'824);
    const fs::path above = sparse_file(dir.path / "grande.bin", 1'073'741'825);
    panel->attachments().stage_files("document", {above.string(), exact.string()});
    ASSERT_TRUE(focus_is(panel->_caption_field));
    EXPECT_EQ(panel->_caption_field->GetValue(), "  olha  ") << "the caption stays for the next staging";
    panel->_caption_field->ChangeValue("");
    press(WXK_RETURN);
    ASSERT_TRUE(pump_until([&] { return window->queued.size() == 2; }));
    EXPECT_EQ(boxes, (std::vector<std::string>{"Above 70 MB", "Above 1024 MB"}));
    EXPECT_EQ(window->queued[1].media_path, exact.string());
    EXPECT_EQ(window->queued[1].media_type, "document");
    EXPECT_EQ(json_str(*panel->record_at(3), "messageType"), "documentMessage");
}

TEST_F(AttachmentsTest, ThreePhotosWithOneCaptionAreThreeRepliesKeptInTheStoreAFailedOneStaysAfterReopening) {
    open_chat(0, 2);
    panel->state.quoted_message = panel->record_at(1);
    std::vector<std::string> photos;
    for (const char* name : {"um.jpg", "dois.PNG", "tres.webp"})
        photos.push_back(sparse_file(dir.path / name, 2000).string());
    panel->attachments().stage_files("photos", photos);
    ASSERT_TRUE(focus_is(panel->_caption_field));
    panel->_caption_field->ChangeValue("praia");
    panel->_send_attachment_btn->SetFocus();
    ASSERT_TRUE(focus_is(panel->_send_attachment_btn));
    press(WXK_SPACE);
    ASSERT_TRUE(pump_until([&] { return window->queued.size() == 3; }));
    for (std::size_t i = 0; i < 3; ++i) {
        const PendingMessage& m = window->queued[i];
        EXPECT_EQ(m.media_path, photos[i]);
        EXPECT_EQ(m.media_type, "image");
        EXPECT_EQ(m.caption, "praia");
        ASSERT_TRUE(m.quoted.has_value()) << "every file answers the quoted message";
        EXPECT_EQ(json_str((*m.quoted)["key"], "id"), "A2");
        const RecordPtr row = panel->record_at(static_cast<int>(2 + i));
        EXPECT_EQ(json_str(row->value("contextInfo", Json::object()), "stanzaId"), "A2");
    }
    EXPECT_FALSE(panel->state.quoted_message) << "reply mode is left";
    EXPECT_EQ(stored_count(kAna), 5u) << "the pending records are kept in the chat's store";

    // The queue gives up on the second: it stays failed in the chat after it was closed and opened.
    const std::string failed = window->queued[1].local_id;
    panel->_mark_message_failed(failed);
    panel->close_conversation();
    pump();
    open_chat(0, 5);
    const RecordPtr row = panel->record_at(3);
    ASSERT_TRUE(row);
    EXPECT_EQ(json_str(*row, "_local_id"), failed);
    EXPECT_EQ((*row)["_send_failed"], true);
    EXPECT_EQ((*row)["message"]["imageMessage"]["fileName"], "dois.PNG");
}

TEST_F(AttachmentsTest, RemovingAFileStagedTwiceRemovesBothAndClosesThePanel) {
    open_chat(0, 2);
    const std::string photo = sparse_file(dir.path / "FOTO.JPG", 10).string();
    const std::string audio = sparse_file(dir.path / "nota.ogg", 10).string();
    panel->attachments().stage_files("photos", {photo});
    panel->attachments().stage_files("photos", {photo});
    panel->attachments().stage_files("audio", {audio});
    const auto& staged = panel->attachments()._staged_attachments();
    ASSERT_EQ(staged.size(), 3u);
    EXPECT_EQ(staged[0].media_type, "image") << "capitals are read as the extension";
    EXPECT_EQ(staged[2].media_type, "audio");
    ASSERT_EQ(remove_buttons().size(), 3u);

    remove_buttons()[0]->SetFocus();
    press(WXK_SPACE);
    ASSERT_TRUE(pump_until([&] { return remove_buttons().size() == 1; }));
    ASSERT_EQ(staged.size(), 1u);
    EXPECT_EQ(staged[0].path, audio);
    remove_buttons()[0]->SetFocus();
    press(WXK_SPACE);
    ASSERT_TRUE(pump_until([&] { return !panel->_attachment_panel->IsShown(); }));
    EXPECT_TRUE(staged.empty());
    EXPECT_TRUE(panel->message_field->IsShown());
    EXPECT_TRUE(window->queued.empty());

    // Closing the chat drops what is staged.
    panel->attachments().stage_files("document", {photo});
    panel->close_conversation();
    pump();
    EXPECT_TRUE(staged.empty());
    EXPECT_FALSE(panel->_attachment_panel->IsShown());
}

TEST_F(AttachmentsTest, ContactDialogListsTheStoreAndEnterChoosesTheFirst) {
    {
        ui::AttachContactDialog empty(frame, *window, {});
        EXPECT_EQ(empty.list()->count(), 1u);
        EXPECT_EQ(empty.list()->item(0), "no_contacts");
        empty.list()->select_row(0);
        empty._on_ok();
        EXPECT_FALSE(empty.selected_contact()) << "the no-contacts row is not a contact";
    }
    std::vector<std::pair<std::string, Json>> contacts;
    {
        auto lock = store.lock();
        for (const auto& [key, record] : store.contacts) contacts.emplace_back(key, *record);
    }
    {
        ui::AttachContactDialog dialog(frame, *window, contacts);
        EXPECT_EQ(dialog.list()->item(0), "Ana, +55 11 91111-0001");
        EXPECT_EQ(dialog.list()->item(1), "Bia, +55 11 91111-0002");
        dialog.list()->select_row(1);
        dialog.CallAfter([&] {
            dialog._on_ok();
            if (dialog.IsModal()) dialog.EndModal(wxID_ABORT);
        });
        ASSERT_EQ(dialog.ShowModal(), wxID_OK);
        ASSERT_TRUE(dialog.selected_contact());
        EXPECT_EQ(json_str(*dialog.selected_contact(), "remoteJid"), kBia) << "the store's key, not the record's own";
        EXPECT_EQ(json_str(*dialog.selected_contact(), "pushName"), "Bia");
    }
    {
        ui::AttachContactDialog dialog(frame, *window, contacts);
        EXPECT_EQ(dialog.list()->selected_rows(), (std::vector<int>{0})) << "the first contact is selected";
        bool focused = false;
        dialog.CallAfter([&] {
            focused = focus_is(dialog.list());
            if (focused) press(WXK_RETURN);
            if (!pump_until([&] { return !dialog.IsModal(); })) dialog.EndModal(wxID_ABORT);
        });
        ASSERT_EQ(dialog.ShowModal(), wxID_OK) << "focused: " << focused;
        ASSERT_TRUE(dialog.selected_contact());
        EXPECT_EQ(json_str(*dialog.selected_contact(), "remoteJid"), kAna);
    }
}

TEST_F(AttachmentsTest, AContactCardIsQueuedAtOnceAsAReplyAndKeptInTheStore) {
    open_chat(0, 2);
    panel->state.quoted_message = panel->record_at(0);
    const int rebuilds = window->list_rebuilds;
    panel->attachments().send_contact_card(Json{{"pushName", "Bia"}, {"remoteJid", kBia}});
    ASSERT_EQ(window->queued.size(), 1u);
    const PendingMessage& m = window->queued[0];
    EXPECT_EQ(m.jid, kAna);
    ASSERT_TRUE(m.contact_info.has_value());
    EXPECT_EQ(json_str(*m.contact_info, "remoteJid"), kBia);
    ASSERT_TRUE(m.quoted.has_value());
    EXPECT_EQ(json_str((*m.quoted)["key"], "id"), "A1");
    EXPECT_FALSE(panel->state.quoted_message);
    ASSERT_EQ(panel->messages_list->count(), 3u);
    const RecordPtr row = panel->record_at(2);
    EXPECT_EQ(json_str(*row, "messageType"), "contactMessage");
    EXPECT_EQ((*row)["message"]["contactMessage"], (Json{{"displayName", "Bia"}, {"vcard", ""}}));
    EXPECT_EQ(stored_count(kAna), 3u);
    EXPECT_EQ(window->list_rebuilds, rebuilds) << "a card does not rebuild the chat list";

    // Without a push name the card shows the formatted number.
    panel->attachments().send_contact_card(Json{{"remoteJid", kBia}});
    EXPECT_EQ((*panel->record_at(3))["message"]["contactMessage"]["displayName"], "+55 11 91111-0002");
}

TEST_F(AttachmentsTest, ConverseOpensTheStoredChatOrANewOneNotKept) {
    open_chat(1, 3);
    auto converse_on = [&](int row) {
        panel->messages_list->set_keyboard_focus();
        panel->messages_list->set_focused_row(row);
        panel->messages_list->select_row(row);
        ASSERT_TRUE(pump_until([&] { return panel->_contact_converse_btn->IsShown(); }));
        panel->_contact_converse_btn->SetFocus();
        ASSERT_TRUE(focus_is(panel->_contact_converse_btn));
        press(WXK_SPACE);
    };
    converse_on(1);
    ASSERT_TRUE(pump_until([&] { return panel->state.conversation && panel->state.open_jid() == kAna; }));
    {
        auto lock = store.lock();
        EXPECT_EQ(panel->state.conversation, *store.chats.find(kAna)) << "the stored chat, not a new one";
    }
    EXPECT_EQ(panel->messages_list->count(), 2u);

    // Caio has no chat: one is opened under his number and not kept.
    panel->close_conversation();
    pump();
    open_chat(1, 3);
    converse_on(2);
    const std::string caio = "5511933330003@s.whatsapp.net";
    ASSERT_TRUE(pump_until([&] { return panel->state.conversation && panel->state.open_jid() == caio; }));
    EXPECT_EQ(panel->state.conversation_name, "Caio");
    auto lock = store.lock();
    EXPECT_FALSE(store.chats.contains(caio));
}
