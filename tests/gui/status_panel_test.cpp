// The status tab in process: the real panel in a real frame against a fake window (work on real
// worker threads, results back through the toolkit's queue) and a fake server, driven by key
// presses and its buttons.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <wx/button.h>
#include <wx/frame.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>

#include "audio_support.hpp"
#include "chat/chat_identity.hpp"
#include "chat/name_resolution.hpp"
#include "core/app_paths.hpp"
#include "core/crypto.hpp"
#include "core/feedback.hpp"
#include "core/phone.hpp"
#include "fake_server_api.hpp"
#include "fake_store_owner.hpp"
#include "media/media_cache.hpp"
#include "media/sound_system.hpp"
#include "outbox/status_posts.hpp"
#include "panel_fixture.hpp"
#include "store/chat_store.hpp"
#include "store_fixture.hpp"
#include "ui/dialogs/my_status_dialog.hpp"
#include "ui/panels/status_panel.hpp"
#include "ui/widgets/row_list.hpp"
#include "wx_environment.hpp"

using namespace lumorel;
using namespace lumorel::test;
namespace fs = std::filesystem;

namespace {

// Runs during static initialisation, before the tests start; the test framework owns the
// environment object, so nothing here deletes it.
[[maybe_unused]] ::testing::Environment* const g_wx =
    ::testing::AddGlobalTestEnvironment(new test::WxEnvironment("status_panel_test"));

const std::string kCaio = "5511911110003@s.whatsapp.net";

// An empty poster makes an own status: fromMe turns true and participant stays empty. With kAna as
// poster, fromMe is false and participant is kAna.
Json status_of(const std::string& poster, const std::string& id, std::int64_t t, const std::string& text) {
    return Json{{"key", {{"remoteJid", "status@broadcast"}, {"fromMe", poster.empty()}, {"id", id}, {"participant", poster}}},
                {"message", {{"conversation", text}}},
                {"messageType", "conversation"},
                {"messageTimestamp", t}};
}

// The caption is the part that reaches the viewer: it reads "video: festa" in the video test.
Json video_status(const std::string& poster, const std::string& id, std::int64_t t) {
    return Json{{"key", {{"remoteJid", "status@broadcast"}, {"fromMe", false}, {"id", id}, {"participant", poster}}},
                {"message", {{"videoMessage", {{"caption", "festa"}, {"mimetype", "video/mp4"}}}}},
                {"messageType", "videoMessage"},
                {"messageTimestamp", t}};
}

// The window: texts are their keys but "status_of"; work runs on threads joined at the end.
class FakeStatusWindow final : public StatusHost, public Feedback {
public:
    // Joining here, in the destructor's body, lets the workers end while the mutex and the lists
    // they write to still exist. A joinable std::thread destroyed without a join would end the
    // process.
    ~FakeStatusWindow() override { join(); }
    std::string t(std::string_view key) const override {
        // Returned before the language is put in front, so positions read "1 of 2" in every
        // language of the fake.
        if (key == "status_of") return "{current} of {total}";
        return language + std::string(key);
    }
    // Put before every text but one (another language).
    std::string language;
    // The thread starts at once, while the lock is held; work that speaks or reacts straight away
    // waits on the mutex until the thread is stored. Nothing is joined here, so a test has to call
    // join() before it relies on the work being over.
    void run_worker(std::string, std::function<void()> work) override {
        std::lock_guard lk(mutex_);
        threads_.emplace_back(std::move(work));
    }
    // Called on a worker and blocks it until the test answers. The reaction is recorded first, so
    // a test can see that the request has arrived while the answer is still pending.
    bool send_reaction(const std::string& chat, const Json& key, const std::string& emoji) override {
        {
            std::lock_guard lk(mutex_);
            reactions.push_back({chat, key, emoji});
        }
        // Waits outside the lock: held across the wait, it would block reaction_count() and
        // last_said() on the UI thread, and the test could never get to answer. A promise gives
        // its future once, so each further reaction needs a new promise in reaction_answer.
        return reaction_answer.get_future().get();
    }
    void speak(const std::string& text, bool interrupt) override {
        std::lock_guard lk(mutex_);
        said.emplace_back(text, interrupt);
    }
    void play(SoundCue) override {}
    // Takes the threads out under the lock and joins them after it. A worker may still need the
    // mutex to speak or record a reaction, and joining while holding it would deadlock. A thread
    // started meanwhile stays in threads_ for the next call.
    void join() {
        std::vector<std::thread> threads;
        {
            std::lock_guard lk(mutex_);
            threads.swap(threads_);
        }
        for (auto& t : threads) t.join();
    }
    std::string last_said() {
        std::lock_guard lk(mutex_);
        return said.empty() ? "" : said.back().first;
    }
    std::size_t reaction_count() {
        std::lock_guard lk(mutex_);
        return reactions.size();
    }

    struct Reaction {
        std::string chat;
        Json key;
        std::string emoji;
    };
    std::vector<Reaction> reactions;
    std::vector<std::pair<std::string, bool>> said;
    // The server's next answer to a reaction (set by the test, once per reaction).
    std::promise<bool> reaction_answer;

private:
    std::mutex mutex_;
    std::vector<std::thread> threads_;
};

// Each test gets its own folder, store, server, window and panel. Tests act through press() or
// click() and then poll with pump_until(), since workers hand their results back through the event
// queue and nothing arrives unless it is pumped.
class StatusPanelTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("LUMOREL_TEST_BOX_LOG", (dir.path / "boxes.log").c_str(), 1);
        set_private_files_dir_override(dir.path / "private");
        test::start_store(store);
        store.contacts.set(kAna, make_record(Json{{"pushName", "Ana"}}));
        {
            auto lk = store.lock();
            // Ana's statuses are stored oldest first, so a viewer that opens on "praia" (300)
            // shows that the panel sorts them. Ana's newest, 300, is above Bia's 200, which puts
            // Ana in row 1 and Bia in row 2; Bia has no contact record and appears by number.
            store.status_updates.set(kAna, {make_record(status_of(kAna, "A1", 100, "cafe")),
                                            make_record(status_of(kAna, "A2", 300, "praia"))});
            store.status_updates.set(kBia, {make_record(status_of(kBia, "B1", 200, "bom dia"))});
            // Own statuses are kept under kMe although their key names no participant. At 50 this
            // is the oldest of them all, yet it takes row 0: the own row is not placed by time.
            store.status_updates.set(kMe, {make_record(status_of("", "M1", 50, "meu"))});
        }
        frame = new wxFrame(nullptr, wxID_ANY, "Status test", wxPoint(0, 0), wxSize(700, 700));
        sound_system.start(audio::AudioOutput::open_null());
        // The fake window goes in twice, as the panel's host and as its spoken feedback, so both
        // end up in the same records. The frame is the parent and destroys the panel with itself.
        panel = new StatusPanel(window, {store, names, media, sound_system, window, posts}, frame);
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(panel, 1, wxEXPAND);
        frame->SetSizer(sizer);
        frame->Show();
        pump();
        frame->Raise();
        // Simulated keys go to the window that has the input focus, so the frame is given it
        // explicitly. The GDK window has to exist for that, hence the Show and the pump before it.
        gdk_window_focus(gtk_widget_get_window(frame->m_widget), GDK_CURRENT_TIME);
        // Focused before the list is first filled, so that a test can tell whether the filling
        // moved the focus.
        panel->_add_status_btn->SetFocus();
        panel->on_show();
        // The tests start from a filled list. A failure here skips the test's body, but TearDown
        // still runs.
        ASSERT_TRUE(pump_until([&] { return !panel->_list_is_loading(); }));
    }
    void TearDown() override {
        // A worker may still be waiting for a reaction's answer, and the join below would then
        // hang. If the test has already answered, set_value throws, which is expected here and
        // ignored.
        try {
            window.reaction_answer.set_value(false);
        } catch (const std::future_error&) {
        }
        api.release_all();
        // The held server and the pending reaction are released before this, so every worker can
        // finish. The pump after it delivers their last results while the panel still exists.
        window.join();
        pump();
        // A frame is deleted later, from the event loop, and not by this call; the pump that
        // follows lets that happen before the fixture's members go.
        frame->Destroy();
        pump();
        set_private_files_dir_override({});
        unsetenv("LUMOREL_TEST_BOX_LOG");
    }

    // The keys go through the display to whatever has the focus and are handled only when events
    // are pumped, so a caller sets the focus first and polls for the effect afterwards.
    static void press(int key, int modifiers = wxMOD_NONE) {
        wxUIActionSimulator sim;
        sim.KeyDown(key, modifiers);
        sim.KeyUp(key, modifiers);
    }
    // The toolkit may report a new focus only after some events have been handled, so this polls
    // where a single look could come too early.
    bool focus_is(const wxWindow* w) {
        return pump_until([&] { return wxWindow::FindFocus() == w; });
    }
    std::string boxes() {
        std::ifstream in(dir.path / "boxes.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Handled before it returns, unlike a simulated key. The event goes straight to the button's
    // handlers, without moving the focus and without asking whether the button is enabled, so it
    // also reaches a disabled one.
    void click(wxButton* button) {
        wxCommandEvent event(wxEVT_BUTTON, button->GetId());
        event.SetEventObject(button);
        button->ProcessWindowEvent(event);
    }
    // The list's row `row` under the cursor, from the keyboard.
    void go_to_row(int row) {
        panel->_status_list->set_keyboard_focus();
        ASSERT_TRUE(focus_is(panel->_status_list));
        // One key press for each row of distance: from row 0 to row 2, two Downs. The second loop
        // reads the row again, but whether or not the Downs have been handled by then it is not
        // above the target, so no Up follows.
        for (int i = panel->_status_list->focused_row(); i < row; ++i) press(WXK_DOWN);
        for (int i = panel->_status_list->focused_row(); i > row; --i) press(WXK_UP);
        ASSERT_TRUE(pump_until([&] { return panel->_status_list->focused_row() == row; }));
        pump();
    }

    // A server whose answers to the status posts wait until released.
    struct HeldApi : FakeServerApi {
        std::mutex m;
        std::condition_variable cv;
        bool hold = false, released = false;
        // The release is lasting: once it is given, later posts pass without waiting, even with
        // hold still set.
        void release_all() {
            std::lock_guard lk(m);
            released = true;
            cv.notify_all();
        }
        // Waits first, on the worker's thread, so the base class sees the request only once it is
        // released.
        HttpResponse post_json(const std::string& op, const nlohmann::json& body, Timeout timeout) override {
            wait();
            return FakeServerApi::post_json(op, body, timeout);
        }
        void wait() {
            std::unique_lock lk(m);
            // The condition is checked before sleeping and after each wake, so a release that came
            // earlier is not missed and a stray wake does not let the post through.
            if (hold) cv.wait(lk, [&] { return released; });
        }
    };

    // The order of these members matters. Each is built from ones declared above it, and they are
    // destroyed in reverse, so the window, whose destructor joins the workers, goes while the
    // store, the server and the media they may use are still alive.
    test::StoreDir dir;
    ChatStore store{no_store_owner(), dir.path};
    ChatIdentity identity{store, nullptr, nullptr};
    NameResolver names{store, identity};
    HeldApi api;
    test::FakeRowUpdates row_updates;
    MediaCache media{store, api, row_updates};
    StatusPosts posts{api};
    // Switches the sound cues off; the video test still expects its playback to start with this in
    // place.
    struct SoundsOff final : SoundSwitch {
        bool sounds_enabled() const override { return false; }
    } sounds_off;
    SoundSystem sound_system{dir.path / "sounds", sounds_off};
    FakeStatusWindow window;
    // Plain pointers, since the toolkit owns both: TearDown destroys the frame, and the panel goes
    // with it.
    wxFrame* frame = nullptr;
    StatusPanel* panel = nullptr;
};

}  // namespace

TEST_F(StatusPanelTest, NewestPosterFirstEachNewestStatusSpokenAndSteppingWraps) {
    EXPECT_EQ(rows_of(*panel->_status_list),
              (std::vector<std::string>{"my_status: my_status_update", "Ana: praia", format_number(kBia) + ": bom dia"}));
    EXPECT_FALSE(panel->_viewer_panel->IsShown());
    EXPECT_EQ(wxWindow::FindFocus(), panel->_add_status_btn);  // the list's rebuild leaves the focus alone

    // The cursor on a row: the viewer shows its newest status, which the screen reader reads
    // from the row; the panel says nothing over it.
    go_to_row(1);
    EXPECT_TRUE(panel->_viewer_panel->IsShown());
    EXPECT_EQ(panel->_content_text->GetLabel().utf8_string(), "Ana \u2014 1 of 2: praia");
    EXPECT_TRUE(panel->_like_btn->IsShown());
    EXPECT_FALSE(panel->_play_pause_btn->IsShown());
    press(WXK_DOWN);
    ASSERT_TRUE(pump_until([&] {
        return panel->_content_text->GetLabel().utf8_string() == format_number(kBia) + " \u2014 1 of 1: bom dia";
    }));
    press(WXK_UP);
    ASSERT_TRUE(pump_until([&] { return panel->_content_text->GetLabel().utf8_string() == "Ana \u2014 1 of 2: praia"; }));
    EXPECT_TRUE(window.said.empty()) << window.said.size();
    // Stepping starts at 1 of 2, the newest. Right goes to the older one, Right again wraps from 2
    // to 1, and Left from 1 wraps back to 2.
    const struct {
        int key;
        std::string line;
    } steps[] = {{WXK_RIGHT, "Ana \u2014 2 of 2: cafe"},
                 {WXK_RIGHT, "Ana \u2014 1 of 2: praia"},
                 {WXK_LEFT, "Ana \u2014 2 of 2: cafe"}};
    for (const auto& s : steps) {
        // Waiting for the count to grow shows that this very key press spoke; the text alone could
        // be left from an earlier one.
        const std::size_t before = window.said.size();
        press(s.key, wxMOD_CONTROL);
        ASSERT_TRUE(pump_until([&] { return window.said.size() > before; })) << s.line;
        EXPECT_EQ(window.last_said(), s.line);
    }
    EXPECT_EQ(panel->_content_text->GetLabel().utf8_string(), "Ana \u2014 2 of 2: cafe");

    // Row 0 hides the viewer; Enter on it opens the own statuses, which speak the first at once.
    int shown = -1;
    // Stands in for the modal loop: it looks at the dialog that was built and returns a code
    // without showing it. shown starts at -1 so that index 0, the first status, differs from a
    // runner that was never called.
    panel->set_dialog_runner([&](wxDialog& dialog) {
        auto& own = static_cast<ui::MyStatusDialog&>(dialog);
        shown = static_cast<int>(own.current());
        return wxID_CANCEL;
    });
    go_to_row(0);
    EXPECT_FALSE(panel->_viewer_panel->IsShown());
    press(WXK_RETURN);
    ASSERT_TRUE(pump_until([&] { return shown == 0; }));
    EXPECT_EQ(window.last_said(), "1 of 1: meu");
}

TEST_F(StatusPanelTest, ALikeRunsOffTheUiThreadAndARefusalKeepsTheButton) {
    go_to_row(1);
    click(panel->_like_btn);
    ASSERT_TRUE(pump_until([&] { return window.reaction_count() == 1; }));
    // The worker is still blocked in send_reaction, as no answer has been given, so this state
    // holds for as long as the test needs it.
    EXPECT_FALSE(panel->_like_btn->IsEnabled());  // while the server has it
    EXPECT_EQ(window.reactions[0].chat, "status@broadcast");
    EXPECT_EQ(window.reactions[0].key,
              (Json{{"remoteJid", "status@broadcast"}, {"fromMe", false}, {"id", "A2"}, {"participant", kAna}}));
    EXPECT_EQ(window.reactions[0].emoji, "\u2764\uFE0F");
    // The answer frees the worker; the button and the box then change on the UI thread, which is
    // why both are polled for.
    window.reaction_answer.set_value(false);
    ASSERT_TRUE(pump_until([&] { return panel->_like_btn->IsEnabled(); }));
    ASSERT_TRUE(pump_until([&] { return boxes().find("status_like_error") != std::string::npos; }));
    EXPECT_EQ(boxes(), "[app_name]\nstatus_like_error\n---\n");
    EXPECT_EQ(panel->_like_btn->GetLabel(), "status_like");

    // Again, taken: the button reads unlike, and a second press takes the like back.
    window.reaction_answer = std::promise<bool>();
    // Answered before the click, so the worker finds the result ready and does not block. The
    // promise is a new one because the last has been used up.
    window.reaction_answer.set_value(true);
    click(panel->_like_btn);
    ASSERT_TRUE(pump_until([&] { return panel->_like_btn->GetLabel() == "status_unlike"; }));
    window.reaction_answer = std::promise<bool>();
    window.reaction_answer.set_value(true);
    click(panel->_like_btn);
    ASSERT_TRUE(pump_until([&] { return panel->_like_btn->GetLabel() == "status_like"; }));
    // Taking a like back is sent as a reaction with an empty emoji.
    EXPECT_EQ(window.reactions.back().emoji, "");
    EXPECT_EQ(boxes(), "[app_name]\nstatus_like_error\n---\n");
}

TEST_F(StatusPanelTest, ATextStatusPostsOnceAndACaptionStandsInForTheText) {
    api.reply("send-text-storie", success_answer(Json::array(), 201));
    // Set before any post is started, so the first one is sure to wait.
    api.hold = true;
    // Choice 0 opens the text panel; the media test answers 1 for files, and -1 stands for a menu
    // left without a choice.
    panel->set_menu_choice([] { return 0; });
    click(panel->_add_status_btn);
    ASSERT_TRUE(focus_is(panel->_status_text_field));
    EXPECT_TRUE(panel->_text_panel->IsShown());

    // Blank fields send nothing.
    click(panel->_send_text_btn);
    pump();
    EXPECT_FALSE(panel->posting());

    // The text field is still blank, so the caption is sent as the text, with the spaces around it
    // removed.
    panel->_text_caption_field->SetValue("  so a legenda ");
    click(panel->_send_text_btn);
    // The second click comes while the first post is held and reaches the handler although the
    // button is disabled, so the panel itself has to turn it away.
    click(panel->_send_text_btn);
    EXPECT_FALSE(panel->_send_text_btn->IsEnabled());
    api.release_all();
    ASSERT_TRUE(pump_until([&] { return !panel->posting(); }));
    // Ends all workers before the requests are counted, so that a second post, had one been
    // started, would be seen.
    window.join();
    pump();
    ASSERT_EQ(api.ops(), std::vector<std::string>{"send-text-storie"});
    EXPECT_EQ(api.last("send-text-storie").body["text"], "so a legenda");
    // The panel closes and the list is read again.
    ASSERT_TRUE(pump_until([&] { return !panel->_text_panel->IsShown() && !panel->_list_is_loading(); }));
    EXPECT_TRUE(panel->_send_text_btn->IsEnabled());
    EXPECT_EQ(boxes(), "");

    // A refusal: one box, the panel and its fields stay, Send has the focus again.
    api.reply("send-text-storie", 500, R"({"status":"Error","message":"Erro ao enviar status."})");
    click(panel->_add_status_btn);
    ASSERT_TRUE(focus_is(panel->_status_text_field));
    panel->_status_text_field->SetValue("bom dia");
    // click() does not move the focus, so Send is given it first. The button is disabled during
    // the post, and the last check is that the focus is on it again after the refusal.
    panel->_send_text_btn->SetFocus();
    ASSERT_TRUE(focus_is(panel->_send_text_btn));
    click(panel->_send_text_btn);
    ASSERT_TRUE(pump_until([&] { return !panel->posting(); }));
    EXPECT_EQ(boxes(), "[app_name]\nstatus_error\n---\n");
    EXPECT_EQ(api.last("send-text-storie").body["text"], "bom dia");
    EXPECT_TRUE(panel->_text_panel->IsShown());
    EXPECT_EQ(panel->_status_text_field->GetValue(), "bom dia");
    EXPECT_TRUE(focus_is(panel->_send_text_btn));
}

TEST_F(StatusPanelTest, FilesAboveTheLimitOrOfAnotherKindAreRefusedBeforeAnyRequest) {
    const fs::path big = dir.path / "festa.mp4";
    { std::ofstream(big.string()); }
    // Sets the size without writing a hundred million bytes, which keeps the test quick.
    fs::resize_file(big, 100'000'000);
    const fs::path notes = dir.path / "notas.txt";
    const fs::path photo = dir.path / "praia.jpg";
    std::ofstream(notes) << "x";
    std::ofstream(photo) << "jpg";
    api.reply("send-image-storie", success_answer(Json::array(), 201));
    panel->set_menu_choice([] { return 1; });
    // The photo is picked twice, so four buttons appear for three different files.
    panel->set_picker([&] { return std::vector<std::string>{big.string(), notes.string(), photo.string(), photo.string()}; });
    click(panel->_add_status_btn);
    // No caption is offered: the panel says it is not sent, and the focus is on Post status.
    ASSERT_TRUE(focus_is(panel->_send_media_btn));
    EXPECT_EQ(window.last_said(), "status_media_no_caption");
    EXPECT_TRUE(panel->_media_no_caption_note->IsShown());
    EXPECT_EQ(panel->_media_no_caption_note->GetLabel(), "status_media_no_caption");
    std::vector<std::string> labels;
    for (wxWindow* w : panel->_media_list_panel->GetChildren()) labels.push_back(w->GetLabel().utf8_string());
    EXPECT_EQ(labels, (std::vector<std::string>{"remove_attachment festa.mp4", "remove_attachment notas.txt",
                                                "remove_attachment praia.jpg", "remove_attachment praia.jpg"}));
    // Either of the photo's two buttons removes both.
    click(static_cast<wxButton*>(panel->_media_list_panel->GetChildren()[3]));
    // Removal goes by path and not by position: of the four entries, both for the photo go and two
    // are left. It is then added back once, so the send below has one file of each sort.
    ASSERT_TRUE(pump_until([&] { return panel->_selected_media_paths().size() == 2; }));
    panel->add_media_files({photo.string()});

    click(panel->_send_media_btn);
    // Read before the workers are joined: both refusals are shown within the click itself. The
    // video gives the first box, the text file the second, and neither stops the photo from being
    // sent.
    EXPECT_EQ(boxes(), "[app_name]\nmedia_too_large\n---\n[app_name]\nstatus_error\n---\n");
    window.join();
    pump();
    ASSERT_EQ(api.ops(), std::vector<std::string>{"send-image-storie"});
    const auto sent = api.last("send-image-storie").body;
    EXPECT_FALSE(sent["fields"].contains("caption"));
    EXPECT_EQ(sent["files"][0]["filename"], "praia.jpg");
    ASSERT_TRUE(pump_until([&] { return !panel->_media_panel->IsShown(); }));
}

TEST_F(StatusPanelTest, AVideoSoundPlaysFromThePrivateFolderAndItsFileGoesWhenPlaybackStops) {
    {
        // The block ends the lock before the list is loaded again. At 400 the video is newer than
        // Ana's 300, so this poster takes row 1, and with the own row, Ana and Bia the list has
        // four rows.
        auto lk = store.lock();
        store.status_updates.set(kCaio, {make_record(video_status(kCaio, "V1", 400)),
                                         make_record(status_of(kCaio, "V0", 390, "texto"))});
    }
    panel->_load_statuses();
    ASSERT_TRUE(pump_until([&] { return !panel->_list_is_loading() && panel->_status_list->count() == 4; }));
    go_to_row(1);
    EXPECT_EQ(panel->_content_text->GetLabel().utf8_string(), format_number(kCaio) + " \u2014 1 of 2: video: festa");
    ASSERT_TRUE(panel->_play_pause_btn->IsShown());

    // The first press finds no media; its request names the operation to answer.
    click(panel->_play_pause_btn);
    // The join ends the request and the pump brings its failure back to the panel, so that the
    // second press starts afresh.
    window.join();
    pump();
    ASSERT_FALSE(api.ops().empty());
    // The operation's full name is taken from the request actually made, and the same name is then
    // given an answer; only its beginning is fixed by the test.
    const std::string op = api.ops().back();
    ASSERT_EQ(op.rfind("get-media-by-message/", 0), 0u);
    std::ifstream in(audio_fixture({}), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    api.reply(op, json_answer(200, {{"base64", base64_encode(bytes)}, {"mimetype", "video/mp4"}}));
    click(panel->_play_pause_btn);
    window.join();
    ASSERT_TRUE(pump_until([&] { return panel->_is_playing(); }));
    ASSERT_TRUE(panel->_audio_temp_file().has_value());
    // A copy of the path, so the file can still be looked for after playback has stopped and the
    // panel has let go of it.
    const fs::path file = *panel->_audio_temp_file();
    EXPECT_EQ(file.parent_path(), dir.path / "private");
    EXPECT_TRUE(fs::exists(file));

    // A status that is not a video stops the sound and removes the file.
    press(WXK_RIGHT, wxMOD_CONTROL);
    ASSERT_TRUE(pump_until([&] { return !panel->_is_playing(); }));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(panel->_play_pause_btn->IsShown());
}

TEST_F(StatusPanelTest, TheOwnStatusesStepWithWrapAndAddStatusOpensThePostMenu) {
    {
        auto lk = store.lock();
        store.status_updates.set(kMe, {make_record(status_of("", "M1", 50, "meu")),
                                       make_record(status_of("", "M2", 60, "segundo"))});
    }
    panel->_load_statuses();
    ASSERT_TRUE(pump_until([&] { return !panel->_list_is_loading(); }));
    std::vector<std::string> lines;
    int menus = 0;
    // Counts the openings and picks nothing, so no panel opens and menus alone shows what
    // happened.
    panel->set_menu_choice([&] {
        ++menus;
        return -1;
    });
    panel->set_dialog_runner([&](wxDialog& dialog) {
        auto& own = static_cast<ui::MyStatusDialog&>(dialog);
        lines.push_back(own.content()->GetLabel().utf8_string());
        // From the first of two: forward to 2, forward again wraps to 1, and back from 1 wraps to
        // 2. The opening line comes from the dialog's text, the other three from what was spoken.
        for (int delta : {1, 1, -1}) {
            own.step(delta);
            lines.push_back(window.last_said());
        }
        // This code makes the panel open the post menu once the dialog is done; a cancel, as at
        // the end of this test, leaves the count of menus unchanged.
        return ui::MyStatusDialog::RC_ADD_STATUS;
    });
    go_to_row(0);
    press(WXK_RETURN);
    ASSERT_TRUE(pump_until([&] { return menus == 1; }));
    // In the order they were gathered: the own list is not sorted.
    EXPECT_EQ(lines, (std::vector<std::string>{"1 of 2: meu", "2 of 2: segundo", "1 of 2: meu", "2 of 2: segundo"}));

    // Without own statuses the dialog has only Add status and Close.
    {
        auto lk = store.lock();
        store.status_updates.erase(kMe);
    }
    panel->_load_statuses();
    ASSERT_TRUE(pump_until([&] { return !panel->_list_is_loading(); }));
    EXPECT_EQ(panel->_status_list->item(0), "my_status: my_status_none");
    bool bare = false;
    panel->set_dialog_runner([&](wxDialog& dialog) {
        auto& own = static_cast<ui::MyStatusDialog&>(dialog);
        bare = own.content() == nullptr && own.next_button() == nullptr && own.add_button() != nullptr;
        return wxID_CANCEL;
    });
    // Called directly and not by a key press, so the runner has already finished when the next
    // line checks its result.
    panel->on_row_activated(0);
    EXPECT_TRUE(bare);
    EXPECT_EQ(menus, 1);
}

TEST_F(StatusPanelTest, ALanguageChangeRelabelsTheTabAndRowZero) {
    go_to_row(1);
    window.language = "es:";
    panel->refresh_labels();
    EXPECT_EQ(panel->_add_status_btn->GetLabel(), "es:status_add");
    EXPECT_EQ(panel->_list_label->GetLabel(), "es:status");
    EXPECT_EQ(panel->_prev_btn->GetLabel(), "es:status_prev");
    EXPECT_EQ(panel->_next_btn->GetLabel(), "es:status_next");
    EXPECT_EQ(panel->_like_btn->GetLabel(), "es:status_like");
    EXPECT_EQ(panel->_send_text_btn->GetLabel(), "es:status_send");
    EXPECT_EQ(panel->_add_more_btn->GetLabel(), "es:add_more_files");
    // Row 0 is put together from two texts, each looked up by itself, so the language shows twice.
    EXPECT_EQ(panel->_status_list->item(0), "es:my_status: es:my_status_update");
    // The viewer line keeps its text until the next status is shown.
    EXPECT_EQ(panel->_content_text->GetLabel().utf8_string(), "Ana \u2014 1 of 2: praia");
}
