// The conversations view in process for widget tests: the real panel in a real frame, against a
// fake window and fake services (no server), driven by key presses through the X server.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <wx/defs.h>
#include <wx/frame.h>

#include "chat/chat_actions.hpp"
#include "chat/chat_identity.hpp"
#include "chat/name_resolution.hpp"
#include "core/feedback.hpp"
#include "core/settings.hpp"
#include "failure_log.hpp"
#include "fake_server_api.hpp"
#include "fake_store_owner.hpp"
#include "media/media_cache.hpp"
#include "media/sound_system.hpp"
#include "present/message_list.hpp"
#include "present/message_rows.hpp"
#include "store/chat_store.hpp"
#include "store_fixture.hpp"
#include "ui/panels/conversations_panel.hpp"
#include "ui/wx_ui_thread.hpp"

namespace lumorel::test {

inline const std::string kMe = "5511900000001@s.whatsapp.net";
inline const std::string kAna = "5511911110001@s.whatsapp.net";
inline const std::string kBia = "5511911110002@s.whatsapp.net";

// 2023-11-14 12:30 UTC, the fake window's clock. Every message lies in the half hour before, which
// is one day in any zone.
inline constexpr std::int64_t kNow = 1699965000;
inline constexpr std::int64_t kNoon = kNow - 1800;

// A text message from `chat`'s other party.
Json text_msg(const std::string& chat, const std::string& id, std::int64_t t, const std::string& text);
// A message of `type` from Ana, `part` its content.
Json media_msg(const std::string& id, std::int64_t t, const std::string& type, Json part);
// The hour of a row's time as the rows write it (local time).
std::string hhmm(std::int64_t t);
// The toolkit's pending events handled.
void pump();
// Events handled until `done`, for five seconds at most; whether it came.
bool pump_until(const std::function<bool()>& done);
std::vector<std::string> rows_of(const RowListView& list);

// A reaction the panel handed to the server.
struct ReactionCall {
    std::string chat, id, emoji;
};

// The window around the panel and the services behind it: work runs at once, results come back
// through the toolkit's queue, texts are their keys (but those in `texts`), and what the panel
// hands on is kept.
class FakeWindow final : public ConversationsHost,
                         public Feedback,
                         public WorkerRunner,
                         public Stamps,
                         public ConversationWindow,
                         public ChatServices {
public:
    FakeWindow(ChatStore& store, ChatIdentity& identity, NameResolver& names, wxWindow* frame, int page_size)
        : store_(store), identity_(identity), names_(names), ui_(frame), page_size_(page_size) {}

    ConversationsPanel* panel = nullptr;
    std::vector<ChatRow> chats;
    std::vector<std::string> opened, fetched_before;
    std::vector<PendingMessage> queued;
    int list_rebuilds = 0;
    std::vector<std::string> cancelled, deleted;  // queued sends cancelled; "chat|id|me or other|participant"
    CancelResult cancel_result = CancelResult::Dropped;  // what the queue found of a cancelled send
    SendResult deletion_answer = true;             // the server's answer to a delete for everyone
    std::vector<ReactionCall> reactions;
    bool server_takes_reactions = false;
    std::vector<std::string> spoken, error_boxes;
    std::vector<std::pair<std::string, bool>> said;  // what was spoken, with whether it interrupted
    std::vector<SoundCue> sounds;
    std::map<std::string, PresenceEntry> presences;  // what presence_of answers, by person
    std::map<std::string, std::string, std::less<>> texts = {{"sender_you", "You"}, {"status_pending", "pending"}};
    // The server's page before `oldest`; without it the server has nothing older.
    std::function<std::vector<RecordPtr>(const std::string& jid, const Json& oldest)> older_page;

    // The chat list shows the chats' names.
    void show_chats();

    // ConversationsHost
    std::string t(std::string_view key) const override;
    MessageRowsEnv message_row_env() override { return {store_, identity_, names_, *this, "Lumorel", *this}; }
    MessageListParties message_list_parties(ConversationView& view, OneShotTimers& timers,
                                            const RowTexts& texts) override {
        return {ui_, *this, timers, *this, texts, view, *this, *this};
    }
    const std::vector<ChatRow>& shown_chats() override { return chats; }
    bool send_reaction(const std::string& chat, const Json& key, const std::string& emoji) override;
    const std::vector<ChatRow>& all_chats() override { return chats; }
    CancelResult cancel_queued_message(const std::string& local_id) override {
        cancelled.push_back(local_id);
        return cancel_result;
    }
    SendResult delete_message_for_everyone(const std::string& chat, const std::string& id, bool from_me,
                                           const std::string& participant) override;
    void add_chats_to_ui() override { show_chats(); }
    void start_conversation_background_work(const ChatPtr& chat) override;
    std::optional<PresenceEntry> presence_of(const std::string& person) const override {
        auto it = presences.find(person);
        return it == presences.end() ? std::nullopt : std::optional<PresenceEntry>(it->second);
    }
    void run_worker(std::string name, std::function<void()> work) override {
        if (worker_runner) worker_runner(std::move(name), std::move(work));
        else work();
    }
    // Runs what run_worker is given (at once when unset).
    std::function<void(std::string name, std::function<void()> work)> worker_runner;
    void show_error_box(const std::string& text) override { error_boxes.push_back(text); }

    // Feedback
    void speak(const std::string& text, bool interrupt) override {
        spoken.push_back(text);
        said.emplace_back(text, interrupt);
    }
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
    void voice_note_sent() override { speak(t("voice_message_sent"), false); }

    // ChatServices
    int page_size() const override { return page_size_; }
    std::vector<RecordPtr> fetch_older_messages(const std::string& jid, const Json& oldest) override;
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
    int page_size_;
    int ids_ = 0;
};

// A chat of the list and its stored messages.
struct PanelChat {
    std::string jid, name;
    std::vector<Json> records;
};

// The panel in a shown, focused frame, the keys handed to it as the program's window hands them on.
class PanelFixture : public ::testing::Test {
protected:
    struct Options {
        std::string title;   // the frame's
        int page_size = 5;   // messages a chat opens with
        int height = 700;    // the frame's
    };
    explicit PanelFixture(Options options) : options_(std::move(options)) {}

    void SetUp() override;
    void TearDown() override;

    // The stored contacts: Ana and Bia by name.
    virtual std::vector<std::pair<std::string, Json>> contacts();
    // The chats of the list, in order: Ana's eight texts a minute apart and Bia's one.
    virtual std::vector<PanelChat> chats();
    // Ana's chat with `ana` and Bia's with her one text.
    static std::vector<PanelChat> ana_and_bia(std::vector<Json> ana);
    // Runs once the panel is made, before the frame is shown.
    virtual void panel_made() {}

    static void press(int key, int modifiers = wxMOD_NONE);
    bool focus_is(const wxWindow* w);

    test::StoreDir dir;
    // What the services report (the store's failures).
    test::FailureLog failures;
    ChatStore store{failures, no_store_owner(), dir.path};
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

private:
    Options options_;
};

}  // namespace lumorel::test
