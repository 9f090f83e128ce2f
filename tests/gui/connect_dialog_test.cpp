// The pairing dialogs under the test display, against the test peer.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>

#include <unistd.h>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/panel.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/uiaction.h>

#include <gtk/gtk.h>

#include "core/app_paths.hpp"
#include "core/countries.hpp"
#include "core/crypto.hpp"
#include "core/exit_request.hpp"
#include "child_process.hpp"
#include "core/settings.hpp"
#include "peer_control.hpp"
#include "platform/accessibility.hpp"
#include "polling_link.hpp"
#include "session_fakes.hpp"
#include "test_peer.hpp"
#include "ui/dialogs/connect.hpp"
#include "ui/dialogs/connect_dialogs.hpp"
#include "ui/wx_ui_thread.hpp"
#include "wx_environment.hpp"

using namespace lumorel;
using namespace std::chrono_literals;
using lumorel::test::PeerControl;
using lumorel::test::PollingLink;
using lumorel::test::TestPeer;
using lumorel::ui::Connect;
using nlohmann::json;

namespace {

constexpr const char* kKey = lumorel::test::kPeerSecret;
// Bare base64 with no data URL prefix. Tests that need the prefixed form put
// "data:image/png;base64," in front of it themselves.
const std::string kPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";


// Registered while static objects are initialised, so it is in place before the tests run.
// GoogleTest takes ownership of the environment, and nothing reads this pointer afterwards.
[[maybe_unused]] ::testing::Environment* const g_wx = ::testing::AddGlobalTestEnvironment(new lumorel::test::WxEnvironment("connect_dialog_test"));

// Reads the whole file as bytes. A file that does not exist yet gives an empty string, so steps
// can poll the box log before the first box has been written.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    return buf.str();
}

// Delivers the event straight to the button's handlers, without the mouse or the display. The
// handler has finished when this returns; if it opens a modal loop, this returns only after that
// loop ends.
void click(wxButton* button) {
    wxCommandEvent event(wxEVT_BUTTON, button->GetId());
    event.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(event);
}

// A link that never connects.
struct DeadLink : EventLink {
    // Throwing here sends the caller down its failure path for the event channel.
    void connect() override { throw std::runtime_error("refused"); }
    void disconnect() override {}
    bool connected() const override { return false; }
    PhoneCodeSignal& phone_code() override { return signal; }
    // Only here because phone_code() has to return a reference to something that lives as long as
    // the link.
    PhoneCodeSignal signal;
};

// Steps run from a timer inside the modal loops; each is retried until it returns true.
// Actions that open modal loops of their own go through CallAfter.
class Script : public wxTimer {
public:
    // Keeps a reference, so a script must not outlive the controller it was made for. A test that
    // replaces the controller makes its script afterwards.
    explicit Script(lumorel::ui::Connect& connect) : connect_(connect) {}
    // Steps run in the order they are added. The text is used only to name the step in the timeout
    // failure. Captured locals are used later, inside the modal loop, so they must live until the
    // run ends.
    Script& then(std::string what, std::function<bool()> step) {
        steps_.push_back({std::move(what), std::move(step)});
        return *this;
    }
    // Only arms the timer, which repeats every 20 ms. Nothing runs until an event loop is turning,
    // so the first step happens inside the modal dialog opened after this call.
    void begin() {
        deadline_ = std::chrono::steady_clock::now() + 15s;
        Start(20);
    }
    // Runs steps until one returns false, so several can pass in one tick. A false step is called
    // again from its top on the next tick: its waiting condition must come before any click or
    // other action that may happen only once. A step leaves the queue only after it returns, so
    // one that ran a modal loop inside itself would be entered again by the timer.
    void Notify() override {
        while (!steps_.empty()) {
            if (!steps_.front().second()) {
                // The deadline is looked at only after a step has returned false, so a late step
                // that succeeds still counts as passed.
                if (std::chrono::steady_clock::now() > deadline_) {
                    ADD_FAILURE() << "step timed out: " << steps_.front().first;
                    steps_.clear();
                    Stop();
                    // Ends the modal loop that the test is blocked in. Without it a stuck step
                    // would hang the whole test program instead of failing one test.
                    connect_.destroy_dialogs();
                }
                return;
            }
            steps_.pop_front();
            // Every step gets its own 15 seconds, counted from the end of the step before it.
            deadline_ = std::chrono::steady_clock::now() + 15s;
        }
        Stop();
    }

private:
    lumorel::ui::Connect& connect_;
    std::deque<std::pair<std::string, std::function<bool()>>> steps_;
    std::chrono::steady_clock::time_point deadline_;
};

// Each test gets its own temporary directory, settings store, fakes and controller, while the test
// peer is shared by all of them. That is why SetUp resets the peer through control_.
class ConnectDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/lumorel_connect_XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        fs::create_directories(dir_ / "data");
        set_install_dir_override(dir_);
        // boxes() reads this same file, which is how the tests find out which message boxes were
        // raised and what they said.
        setenv("LUMOREL_TEST_BOX_LOG", (dir_ / "boxes.log").c_str(), 1);
        settings_ = std::make_unique<SettingsStore>(logged_failures());
        control_.reset();

        // The lambda reads dead_links_ when a link is asked for, not now, so a test can still set
        // it in its body, after SetUp.
        account_.make_link = [this](const std::string& token) { return make_link(token); };
        make_connect();
    }
    // A new controller, which reads the language setting when it is made.
    void make_connect() {
        PairingContext ctx{.settings = *settings_,
                           .ui = ui_,
                           .server = server_,
                           .account = account_,
                           .data = data_,
                           .feedback = feedback_,
                           .user_data_dir = dir_ / "userDataDir"};
        // These waits are short enough for a failing attempt to finish well inside a script step's
        // 15 seconds. TearDown's wait of up to 3 seconds is also longer than this one.
        ctx.timings.phone_code_wait = 2s;
        ctx.timings.close_before_start_wait = 1s;
        ctx.timings.phone_start_timeout = 1s;
        connect_ = std::make_unique<Connect>(std::move(ctx));
        // Counting the quits lets a test tell a dialog closed by the user from one closed by a
        // login, which leaves quits_ at 0. Destroying the dialogs lets the blocked show call
        // return.
        connect_->set_quit_handler([this] {
            ++quits_;
            connect_->destroy_dialogs();
        });
    }
    void TearDown() override {
        // Waits up to 300 times 10 ms, about 3 seconds, for a phone attempt still running, since
        // the controller it belongs to is destroyed just below.
        for (int i = 0; i < 300 && connect_->flows().phone_flow_running(); ++i) std::this_thread::sleep_for(10ms);
        // Done while the controller still exists, because the link's handlers hold a plain pointer
        // to it.
        if (auto link = account_.event_link()) link->disconnect();
        connect_.reset();
        wxTheApp->ProcessPendingEvents();
        // Released after the controller, which was built on this store.
        settings_.reset();
        unsetenv("LUMOREL_TEST_BOX_LOG");
        set_install_dir_override({});
        fs::remove_all(dir_);
    }

    std::shared_ptr<EventLink> make_link(const std::string& token) {
        if (dead_links_) return std::make_shared<DeadLink>();
        auto link = std::make_shared<PollingLink>(base_, token);
        // The handlers keep the controller that existed when the link was made. A link does not
        // follow a later make_connect().
        Connect* connect = connect_.get();
        // The image is copied into the queued call, so it no longer depends on the event data, and
        // the dialog is touched only from the event loop of the main thread.
        link->on("qrCode", [connect](const json& data) {
            std::string image = data.value("data", "");
            wxTheApp->CallAfter([connect, image] {
                // The mode is checked when the queued call runs, not when the event arrives. An
                // image that came just before a switch to phone mode is therefore dropped too.
                if (connect->connection_mode() == "qrcode") connect->display_qrcode_image(image);
            });
        });
        link->on("session-logged", [this, connect](const json& data) {
            // The object check has to come first: value() throws on JSON that is not an object. A
            // missing status counts as false, so only an explicit true is a login.
            if (!data.is_object() || !data.value("status", false)) return;
            wxTheApp->CallAfter([this, connect] {
                // Stored before the dialogs close, so the setting is already true when the show
                // call returns to the test.
                settings_->set("privateinfo", "paired", true);
                connect->destroy_dialogs();
            });
        });
        return link;
    }

    std::string token() { return account_.token(); }
    // Null when there is no link yet or when the link is a DeadLink.
    std::shared_ptr<PollingLink> link() { return std::dynamic_pointer_cast<PollingLink>(account_.event_link()); }
    // Compares only the end of the path, so callers need not spell out what precedes the
    // operation. The result is a copy taken now; a waiting step has to call this again to see
    // later requests.
    std::vector<json> requests_to(const std::string& suffix) {
        std::vector<json> out;
        for (auto& r : control_.requests()) {
            std::string path = r["path"];
            if (path.ends_with(suffix)) out.push_back(r);
        }
        return out;
    }
    std::string boxes() { return read_text(dir_ / "boxes.log"); }
    // Null once no connection dialog is open, so field() and the other users of this are valid
    // only during a script.
    ui::ConnectionDialog* dial() { return connect_->connection_dial(); }
    wxTextCtrl* field() { return dial()->phone_field; }
    // Sends one key to the phone field; true when it was let through.
    bool key(int code, bool ctrl = false) {
        // The event goes to the handlers only, so a key that passes does not insert a character.
        // The field's text stays as it was.
        wxKeyEvent event(wxEVT_CHAR);
        event.m_keyCode = code;
        // Special keys such as Home have codes from 256 up and carry no character, so they get 0.
        // The letter a has code 97 and keeps 97.
        event.m_uniChar = code < 256 ? code : 0;
        event.m_controlDown = ctrl;
        event.SetEventObject(field());
        event.Skip(false);
        field()->GetEventHandler()->ProcessEvent(event);
        // The flag starts cleared, so true means that a handler called Skip() to let the key
        // through.
        return event.GetSkipped();
    }
    // The script is armed first because the show call blocks until the dialog closes. The stop
    // afterwards covers a dialog that closed with steps still waiting.
    void run(Script& script) {
        script.begin();
        connect_->show_connection_dial();
        script.Stop();
        EXPECT_EQ(dial(), nullptr);
    }

    static TestPeer& peer() {
        // Made on first use and kept until the program ends, so the tests share one running peer.
        static TestPeer p;
        return p;
    }

    fs::path dir_;
    std::unique_ptr<SettingsStore> settings_;
    PeerControl control_{peer()};
    // Must stay above server_, whose initialiser reads it. Members are initialised in the order of
    // declaration.
    std::string base_ = peer().base_url();
    lumorel::test::FakeServerAccess server_{base_, kKey};
    lumorel::test::FakeAccountSession account_;
    lumorel::test::FakeAccountData data_;
    lumorel::test::RecordingFeedback feedback_;
    WxUiThread ui_;
    // Declared after the fakes it is built on, so it is also destroyed before them.
    std::unique_ptr<Connect> connect_;
    int quits_ = 0;
    // Turns every link made from then on into one that refuses to connect.
    bool dead_links_ = false;
};

}  // namespace

// No step here has to wait, so all of them can pass in a single timer tick. The spoken warnings
// add up across the steps: two from keys, then a third from the pasted text.
TEST_F(ConnectDialogTest, PhoneFieldFiltersKeysAndFormatsAsTyped) {
    Script script(*connect_);
    script.then("layout", [&] {
        EXPECT_EQ(dial()->GetTitle(), "connect_phone");
        EXPECT_EQ(dial()->GetSize(), wxSize(400, 500));
        EXPECT_TRUE(dial()->phone_panel->IsShown());
        EXPECT_FALSE(dial()->qrcode_panel->IsShown());
        EXPECT_EQ(dial()->country_combo->GetSelection(), 0);
        EXPECT_EQ(dial()->country_combo->GetCount(), countries().size());
        EXPECT_EQ(field()->GetValue(), "+55 ");
        // The caret stands after the four characters of "+55 ", ready for the area code.
        EXPECT_EQ(field()->GetInsertionPoint(), 4);
        EXPECT_EQ(connect_->connection_mode(), "phone");
        EXPECT_EQ(dial()->quit_btn->GetId(), wxID_CANCEL);
        return true;
    });
    script.then("keys", [&] {
        struct Case {
            int code;
            bool ctrl, passes;
        };
        // Only the letter and the bracket are held back, which gives the two warnings expected
        // below. Digits from either part of the keyboard, editing and navigation keys, and Ctrl+V
        // pass silently.
        for (auto c : {Case{'a', false, false}, Case{'(', false, false}, Case{'5', false, true},
                       Case{WXK_NUMPAD3, false, true}, Case{'v', true, true}, Case{WXK_BACK, false, true},
                       Case{WXK_DELETE, false, true}, Case{WXK_HOME, false, true}, Case{WXK_TAB, false, true},
                       Case{WXK_NUMPAD_ENTER, false, true}, Case{WXK_ESCAPE, false, true}}) {
            EXPECT_EQ(key(c.code, c.ctrl), c.passes) << c.code;
        }
        EXPECT_EQ(feedback_.spoken("speak:invalid_char"), 2);
        return true;
    });
    script.then("typing and pasting", [&] {
        // A number still being typed is left as it is; there are too few digits to group.
        field()->SetValue("+55 1");
        EXPECT_EQ(field()->GetValue(), "+55 1");
        field()->SetValue("+55 (11) 98765-4321");  // pasted with brackets
        EXPECT_EQ(field()->GetValue(), "+55 11 98765-4321");
        EXPECT_EQ(field()->GetInsertionPoint(), field()->GetLastPosition());
        EXPECT_EQ(feedback_.spoken("speak:invalid_char"), 3);
        // The hyphen is one digit too early here. The digits are grouped afresh, so 9876-54321
        // becomes 98765-4321.
        field()->SetValue("+55 11 9876-54321");
        EXPECT_EQ(field()->GetValue(), "+55 11 98765-4321");
        // Clearing the field leaves the country code, but without the space that the initial "+55
        // " has.
        field()->SetValue("");
        EXPECT_EQ(field()->GetValue(), "+55");
        return true;
    });
    script.then("country", [&] {
        field()->SetValue("+55 11 98765-4321");
        const auto& list = countries();
        auto it = std::find_if(list.begin(), list.end(), [](const Country& c) { return c.code == "351"; });
        EXPECT_NE(it, list.end());
        // Setting the selection from code sends no event, so the choice event is built by hand
        // below. The index works because the control lists the countries in the order of
        // countries().
        dial()->country_combo->SetSelection(static_cast<int>(it - list.begin()));
        wxCommandEvent event(wxEVT_CHOICE, dial()->country_combo->GetId());
        event.SetInt(dial()->country_combo->GetSelection());
        dial()->country_combo->GetEventHandler()->ProcessEvent(event);
        // The new code replaces the old one and the other digits stay. The grouping goes: "+55 11
        // 98765-4321" turns into "+351 11987654321".
        EXPECT_EQ(field()->GetValue(), "+351 11987654321");
        EXPECT_EQ(connect_->current_dial_code(), "351");
        return true;
    });
    script.then("continue without digits", [&] {
        // ChangeValue sends no text event, so the formatter does not put the country code back as
        // it would after SetValue. That is the only way to leave a lone plus sign here.
        field()->ChangeValue("+");
        click(dial()->continue_btn);
        EXPECT_TRUE(dial()->continue_btn->IsEnabled());
        EXPECT_EQ(connect_->phone_number(), "");
        // Queued so that the dialogs are destroyed after this step has returned to the timer, not
        // underneath it.
        wxTheApp->CallAfter([this] { click(dial()->quit_btn); });
        return true;
    });
    run(script);
    EXPECT_EQ(quits_, 1);
}

// Three attempts with one number: the first is cancelled, the second is closed as a window, the
// third ends in a login. first_token, compared in later steps, shows that they share one session.
TEST_F(ConnectDialogTest, PairsByPhoneCodeWithCancelAndRetry) {
    settings_->set("status", "messages_set_completed", true);
    Script script(*connect_);
    std::string first_token;
    script.then("continue", [&] {
        field()->SetValue("+55 11 98765-4321");
        click(dial()->continue_btn);
        EXPECT_FALSE(dial()->continue_btn->IsEnabled());
        EXPECT_EQ(dial()->continue_btn->GetLabel(), "connecting");
        EXPECT_EQ(feedback_.spoken("speak:connecting"), 1);
        // Digits only, country code first: 55, then 11, then 987654321.
        EXPECT_EQ(connect_->phone_number(), "5511987654321");
        return true;
    });
    script.then("code shown", [&] {
        auto* pairing = connect_->pairing_dial();
        // The dialog object can exist before its modal loop runs. Waiting for IsModal() makes sure
        // that the cancel below has a loop to end.
        if (!pairing || !pairing->IsModal()) return false;
        EXPECT_EQ(pairing->pairing_code_field->GetValue(), "ABCD-EFGH");
        EXPECT_EQ(pairing->GetTitle(), "pairing_dial_intro");
        EXPECT_EQ(pairing->GetParent(), dial());
        EXPECT_TRUE(dial()->continue_btn->IsEnabled());
        EXPECT_EQ(dial()->continue_btn->GetLabel(), "continue");
        EXPECT_EQ(feedback_.sounds("waiting_pairing"), 1);
        EXPECT_EQ(settings_->get("privateinfo", "WA_phone_number", ""), "5511987654321");
        first_token = token();
        EXPECT_EQ(settings_->get("privateinfo", "WA_token", ""), first_token);
        // One wipe for the new session. The count is still 1 on the second attempt, which shows
        // that reusing a session wipes nothing.
        EXPECT_EQ(data_.wipes.load(), 1);
        connect_->set_pairing_code("WXYZ-1234");
        EXPECT_EQ(pairing->pairing_code_field->GetValue(), "WXYZ-1234");
        // Cleared before the cancel, so a close request found by the next step can only come from
        // it.
        control_.clear_requests();
        click(pairing->cancel_btn);
        return true;
    });
    script.then("cancelled", [&] {
        // The dialog's closing and the request reaching the peer are separate events, so both are
        // waited for.
        if (connect_->pairing_dial() || requests_to("/close-session").empty()) return false;
        auto close = requests_to("/close-session")[0];
        EXPECT_EQ(close["headers"]["authorization"], "Bearer " + first_token);
        EXPECT_FALSE(link()->connected());
        // Cancelling closes the session on the server but keeps the stored token, which the next
        // attempt uses again.
        EXPECT_EQ(settings_->get("privateinfo", "WA_token", ""), first_token);
        click(dial()->continue_btn);  // the same number: the session is reused
        return true;
    });
    script.then("code again, closed by the window command", [&] {
        auto* pairing = connect_->pairing_dial();
        if (!pairing || !pairing->IsModal()) return false;
        EXPECT_EQ(token(), first_token);
        EXPECT_EQ(data_.wipes.load(), 1);
        control_.clear_requests();
        pairing->Close();
        return true;
    });
    script.then("closed without closing the session", [&] {
        if (connect_->pairing_dial()) return false;
        EXPECT_NE(dial(), nullptr);
        EXPECT_EQ(quits_, 0);
        // A request that must not come cannot be polled for. The pause gives a wrongly sent one
        // time to arrive before the check.
        std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(requests_to("/close-session").empty());
        click(dial()->continue_btn);
        return true;
    });
    script.then("code again, then the login", [&] {
        auto* pairing = connect_->pairing_dial();
        if (!pairing || !pairing->IsModal()) return false;
        const std::string name = session_name_of(first_token);
        // The peer's own state changes before the event goes out, so the two agree if the
        // session's status is asked for on the event.
        control_.set_session(name, {{"status", "CONNECTED"}});
        control_.emit("session-logged", {{"status", true}, {"session", name}});
        return true;
    });
    run(script);
    // The login handler set up in make_link closed the dialogs, not the quit handler.
    EXPECT_EQ(quits_, 0);
    EXPECT_TRUE(settings_->get<bool>("privateinfo", "paired", false));
}

TEST_F(ConnectDialogTest, PairingDialogsFromTheKeyboard) {
    GtkWidget* toggle = nullptr;
    Script script(*connect_);
    script.then("the country control", [&] {
        // The focusable part of the drop-down list carries the label's name.
        std::function<void(GtkWidget*)> find = [&](GtkWidget* w) {
            // The toggle button is an internal child of the drop-down, which gtk_container_forall
            // visits and gtk_container_foreach would not. GTK takes a plain function pointer, so
            // the callback captures nothing and gets the recursive function through its data
            // argument.
            if (GTK_IS_TOGGLE_BUTTON(w)) toggle = w;
            else if (GTK_IS_CONTAINER(w))
                gtk_container_forall(
                    GTK_CONTAINER(w), [](GtkWidget* c, gpointer f) { (*static_cast<decltype(find)*>(f))(c); }, &find);
        };
        find(dial()->country_combo->GetHandle());
        EXPECT_NE(toggle, nullptr);
        EXPECT_EQ(platform::accessible_name(toggle), "country_label " + countries()[0].display);
        dial()->Raise();
        // Simulated keys go to whichever window has the keyboard focus on the display, so the
        // focus is asked for explicitly as well as raising the dialog.
        gdk_window_focus(gtk_widget_get_window(dial()->m_widget), GDK_CURRENT_TIME);
        dial()->country_combo->SetFocus();
        return true;
    });
    script.then("Down chooses the next country", [&] {
        // Focus changes arrive later through the event loop. A key sent before the toggle has the
        // focus would go elsewhere.
        if (gtk_window_get_focus(GTK_WINDOW(dial()->m_widget)) != toggle) return false;
        // A key press through the display, unlike key(), which only calls handlers. Its effect is
        // seen no earlier than a later tick, so the next step waits for the selection.
        wxUIActionSimulator().Char(WXK_DOWN);
        return true;
    });
    script.then("Up the one before", [&] {
        if (dial()->country_combo->GetSelection() != 1) return false;
        // Searching backwards from position 0 can match only at the start, so this checks that the
        // number begins with the new country's code.
        EXPECT_EQ(field()->GetValue().utf8_string().rfind("+" + countries()[1].code, 0), 0u) << field()->GetValue();
        EXPECT_EQ(connect_->current_dial_code(), countries()[1].code);
        EXPECT_EQ(platform::accessible_name(toggle), "country_label " + countries()[1].display);
        wxUIActionSimulator().Char(WXK_UP);
        return true;
    });
    script.then("back on the first", [&] {
        if (dial()->country_combo->GetSelection() != 0) return false;
        EXPECT_EQ(connect_->current_dial_code(), "55");
        field()->SetValue("+55 11 98765-4321");
        click(dial()->continue_btn);
        return true;
    });
    script.then("Escape closes the code dialog as its cancel does", [&] {
        auto* pairing = connect_->pairing_dial();
        if (!pairing || !pairing->IsModal()) return false;
        control_.clear_requests();
        // Dialogs handle Escape through this event, which travels up from the control that has the
        // focus. Sending it to the code field lets it take that route.
        wxKeyEvent escape(wxEVT_CHAR_HOOK);
        escape.m_keyCode = WXK_ESCAPE;
        escape.SetEventObject(pairing->pairing_code_field);
        pairing->pairing_code_field->GetEventHandler()->ProcessEvent(escape);
        return true;
    });
    script.then("closed, and the focus follows the QR panel", [&] {
        // The close request is what marks this as a cancel: closing the window with Close() sends
        // none, as the phone code test checks.
        if (connect_->pairing_dial() || requests_to("/close-session").empty()) return false;
        wxTheApp->CallAfter([this] { click(dial()->switch_to_qrcode_btn); });
        return true;
    });
    script.then("QR shown", [&] {
        if (feedback_.sounds("qrcode_loaded") == 0) return false;
        // The phone panel is hidden by the switch, so the focus must land on a control that is
        // visible in the QR panel.
        EXPECT_EQ(wxWindow::FindFocus(), dial()->switch_to_phone_btn);
        wxTheApp->CallAfter([this] { click(dial()->quit_btn); });
        return true;
    });
    run(script);
    EXPECT_EQ(quits_, 1);
}

TEST_F(ConnectDialogTest, PairsByQrCodeAndSwitchesModes) {
    Script script(*connect_);
    script.then("switch to QR", [&] {
        wxTheApp->CallAfter([this] { click(dial()->switch_to_qrcode_btn); });
        return true;
    });
    script.then("QR shown", [&] {
        // The sound is recorded once the QR panel is ready, so it serves as the signal that the
        // queued switch has finished.
        if (feedback_.sounds("qrcode_loaded") == 0) return false;
        EXPECT_EQ(connect_->connection_mode(), "qrcode");
        EXPECT_TRUE(dial()->qrcode_panel->IsShown());
        EXPECT_FALSE(dial()->phone_panel->IsShown());
        EXPECT_EQ(feedback_.spoken("speak:qrcode_instructions"), 1);
        EXPECT_TRUE(connect_->qrcode_connection_started());
        EXPECT_EQ(requests_to("/start-session").size(), 1u);
        EXPECT_TRUE(link()->connected());
        control_.emit("qrCode", {{"data", "data:image/png;base64," + kPng}});
        return true;
    });
    script.then("image from the event", [&] {
        if (feedback_.sounds("pairing_code_updated") == 0) return false;
        wxBitmap shown = dial()->qrcode_image->GetBitmap();
        EXPECT_EQ(shown.GetWidth(), 300);
        EXPECT_EQ(shown.GetHeight(), 300);
        click(dial()->switch_to_phone_btn);
        EXPECT_EQ(connect_->connection_mode(), "phone");
        // Switching to phone mode closes the event channel at once but leaves the session on the
        // server.
        EXPECT_FALSE(link()->connected());
        EXPECT_TRUE(dial()->phone_panel->IsShown());
        // A QR event in phone mode is dropped.
        control_.emit("qrCode", {{"data", "data:image/png;base64," + kPng}});
        wxTheApp->CallAfter([this] { click(dial()->switch_to_qrcode_btn); });
        return true;
    });
    script.then("QR again: only the channel", [&] {
        // Sounds add up over the test: the first switch made one, so the second switch is done
        // when there are two.
        if (feedback_.sounds("qrcode_loaded") < 2) return false;
        EXPECT_EQ(requests_to("/start-session").size(), 1u);
        EXPECT_EQ(requests_to("/generate-token").size(), 1u);
        // Two connects on the same link against one start and one token request: the second switch
        // only reopened the channel.
        EXPECT_EQ(link()->connect_calls(), 2);
        EXPECT_TRUE(link()->connected());
        const std::string name = session_name_of(token());
        control_.set_session(name, {{"status", "CONNECTED"}});
        control_.emit("session-logged", {{"status", true}, {"session", name}});
        return true;
    });
    run(script);
    EXPECT_TRUE(settings_->get<bool>("privateinfo", "paired", false));
    EXPECT_EQ(settings_->get("privateinfo", "WA_token", ""), token());
    // The linked account is said as the dialog closes.
    EXPECT_EQ(feedback_.spoken("speak:account_connected"), 1);
}

TEST_F(ConnectDialogTest, QrPanelBeforeTheFirstCodeIsBlankAndShowsItsWholeText) {
    // The layout depends on the length of the real texts, so the translations are copied in. The
    // other tests compare labels with plain keys such as "connect_phone".
    fs::copy(fs::path(LUMOREL_SOURCE_DIR) / "resources" / "languages", dir_ / "languages");
    // Without a browser the server starts the session and hands out no code.
    control_.call("POST", "browser", {{"available", false}});
    for (const std::string language : {"pt-BR", "pt-PT", "es-ES", "en-US"}) {
        SCOPED_TRACE(language);
        settings_->set("general", "language", language);
        // Released first, so the old controller is gone before the new one is built. Assigning
        // over it would build the new one while the old still existed.
        connect_.reset();
        make_connect();
        const std::string instructions =
            json::parse(read_text(dir_ / "languages" / (language + ".json"))).at("qrcode_instructions");
        // The recorder lives through all the languages, so each round compares with the counts at
        // its own start, not with zero.
        const int loaded_before = feedback_.sounds("qrcode_loaded");
        const int codes_before = feedback_.sounds("pairing_code_updated");
        Script script(*connect_);
        script.then("switch to QR", [&] {
            wxTheApp->CallAfter([this] { click(dial()->switch_to_qrcode_btn); });
            return true;
        });
        std::chrono::steady_clock::time_point shown_at;
        script.then("QR shown", [&] {
            if (feedback_.sounds("qrcode_loaded") == loaded_before) return false;
            shown_at = std::chrono::steady_clock::now();
            return true;
        });
        script.then("look at it", [&] {
            // The half second passes by retrying, not by sleeping. Sleeping would block the event
            // loop, and nothing would be painted.
            if (std::chrono::steady_clock::now() - shown_at < 500ms) return false;  // painted
            EXPECT_EQ(feedback_.sounds("pairing_code_updated"), codes_before) << "no code has come";
            // The image's place shows nothing but the panel under it.
            wxImage image = dial()->qrcode_image->GetBitmap().ConvertToImage();
            EXPECT_TRUE(image.IsOk());
            EXPECT_EQ(image.GetWidth(), 300);
            wxColour background = dial()->qrcode_panel->GetBackgroundColour();
            int other = 0;
            // Samples every tenth pixel both ways, 30 by 30 points in a 300 by 300 image. A point
            // counts only if it is neither fully transparent nor the panel's background colour;
            // the alpha value is read only when the image has one.
            for (int y = 0; y < image.GetHeight(); y += 10)
                for (int x = 0; x < image.GetWidth(); x += 10)
                    if (!(image.HasAlpha() && image.GetAlpha(x, y) == wxIMAGE_ALPHA_TRANSPARENT) &&
                        (image.GetRed(x, y) != background.Red() || image.GetGreen(x, y) != background.Green() ||
                         image.GetBlue(x, y) != background.Blue()))
                        ++other;
            EXPECT_EQ(other, 0) << "visible pixels in the empty image";
            // Every word of the instructions, and every control, lies inside the dialog.
            wxStaticText* text = dial()->qrcode_instructions;
            wxString label = text->GetLabel();
            // Wrapping may have put line breaks into the label, so they are turned back into
            // spaces before comparing with the translation.
            label.Replace("\n", " ");
            EXPECT_EQ(label.utf8_string(), instructions);
            const wxRect inside(wxPoint(0, 0), dial()->GetClientSize());
            for (wxWindow* w : std::initializer_list<wxWindow*>{text, dial()->qrcode_image, dial()->switch_to_phone_btn,
                                                                dial()->quit_btn}) {
                // The controls sit in panels, so their own positions are relative to different
                // parents. Going through screen coordinates puts them all in the dialog's client
                // area.
                wxRect r(dial()->ScreenToClient(w->GetScreenPosition()), w->GetSize());
                EXPECT_TRUE(inside.Contains(r))
                    << w->GetLabel() << " at " << r.x << "," << r.y << " " << r.width << "x" << r.height;
            }
            // GTK wraps the text: all its lines fit the room the label has.
            int text_width = 0, text_height = 0;
            // The label can have its full size and still cut text off. The Pango layout gives the
            // height of the lines after wrapping, to be compared with the room GTK allotted.
            pango_layout_get_pixel_size(gtk_label_get_layout(GTK_LABEL(text->GetHandle())), &text_width, &text_height);
            GtkAllocation room;
            gtk_widget_get_allocation(text->GetHandle(), &room);
            EXPECT_LE(text_height, room.height) << "lines cut at the bottom";
            EXPECT_LE(text_width, room.width);
            // Keeps a picture of the whole test display for each language. The result is not
            // checked, so a missing capture tool does not fail the test.
            lumorel::test::run_capture("mkdir -p " + std::string(LUMOREL_BINARY_DIR) +
                                       "/test-artifacts; import -window root " + std::string(LUMOREL_BINARY_DIR) +
                                       "/test-artifacts/qr-panel-" + language + ".png");
            wxTheApp->CallAfter([this] { connect_->destroy_dialogs(); });
            return true;
        });
        run(script);
    }
}

TEST_F(ConnectDialogTest, QrImagesAreDecodedFromDataUrlsOrIgnored) {
    Script script(*connect_);
    script.then("images", [&] {
        struct Case {
            std::string image;
            bool shown;
        };
        // The running total of accepted images: 1, 2, 3, then still 3 for each input that is
        // ignored.
        int expected = 0;
        // The prefix is optional, and anything after a second comma is left out of the image data.
        for (const auto& c : {Case{"data:image/png;base64," + kPng, true}, Case{kPng, true},
                              Case{"data:image/png;base64," + kPng + ",trailing", true},
                              Case{"data:image/png;base64,bm90IGFuIGltYWdl", false}, Case{"%%%", false},
                              Case{"", false}}) {
            // Works while the dialog is in phone mode, because the mode check sits in the link's
            // event handler and not in this method.
            connect_->display_qrcode_image(c.image);
            if (c.shown) ++expected;
            EXPECT_EQ(feedback_.sounds("pairing_code_updated"), expected) << c.image;
        }
        wxTheApp->CallAfter([this] { dial()->Close(); });  // the close command ends in quit
        return true;
    });
    run(script);
    EXPECT_EQ(quits_, 1);
}

TEST_F(ConnectDialogTest, FailuresShowBoxesWithoutSecrets) {
    // The phone attempt gets no code.
    control_.add_rule({{"op", "start-session"}, {"status", 200}, {"body", {{"status", "INITIALIZING"}}}, {"times", -1}});
    Script script(*connect_);
    script.then("no code", [&] {
        field()->SetValue("+55 11 98765-4321");
        click(dial()->continue_btn);
        return true;
    });
    script.then("box", [&] {
        if (boxes().find("no_pairing_code_received") == std::string::npos) return false;
        EXPECT_TRUE(dial()->continue_btn->IsEnabled());
        // The fallback "x" tells the two cases apart: an empty result means that the setting is
        // there and blank, not that it is missing.
        EXPECT_EQ(settings_->get("privateinfo", "WA_token", "x"), "");
        EXPECT_EQ(feedback_.sounds("error"), 0);
        // A QR start with a wrong key: the server refuses the token, and the box says so.
        server_.set_key("wrong-secret-value");
        wxTheApp->CallAfter([this] { click(dial()->switch_to_qrcode_btn); });
        return true;
    });
    script.then("token refused", [&] {
        // The box carries the HTTP status and the peer's own message, while the checks below make
        // sure that the key itself is not in it.
        if (boxes().find("server_refused_token HTTP 400: The SECRET_KEY is incorrect") == std::string::npos)
            return false;
        EXPECT_EQ(feedback_.sounds("error"), 1);
        EXPECT_EQ(connect_->connection_mode(), "qrcode");
        std::string log = boxes();
        EXPECT_EQ(log.find("wrong-secret-value"), std::string::npos) << log;
        EXPECT_NE(log.find("[connection_error]"), std::string::npos);
        wxTheApp->CallAfter([this] { click(dial()->quit_btn); });
        return true;
    });
    run(script);
    EXPECT_EQ(quits_, 1);
}

TEST_F(ConnectDialogTest, FailedChannelOpensANewDialogAndTheLoginClosesBoth) {
    // Set before any link exists, since links are made only when a connection is tried.
    dead_links_ = true;
    Script script(*connect_);
    ui::ConnectionDialog* first = nullptr;
    script.then("switch", [&] {
        // Kept only to be compared by address. The first dialog stays open beneath the new one, so
        // the address cannot be taken over by it.
        first = dial();
        wxTheApp->CallAfter([this] { click(dial()->switch_to_qrcode_btn); });
        return true;
    });
    script.then("nested dialog", [&] {
        // Null is ruled out as well, so the step waits for an actual second dialog.
        if (dial() == first || dial() == nullptr) return false;
        EXPECT_NE(boxes().find("websocket_failed_reconnect"), std::string::npos);
        EXPECT_EQ(feedback_.sounds("error"), 1);
        EXPECT_TRUE(dial()->IsModal());
        EXPECT_EQ(connect_->connection_mode(), "phone");
        // QR mode again in the new dialog: only the channel is tried.
        wxTheApp->CallAfter([this] { click(dial()->switch_to_qrcode_btn); });
        return true;
    });
    script.then("reconnect failure", [&] {
        if (boxes().find("websocket_init_failed") == std::string::npos) return false;
        EXPECT_EQ(feedback_.sounds("error"), 2);
        // Still one start after two QR attempts: the session started the first time, and only its
        // channel failed.
        EXPECT_EQ(requests_to("/start-session").size(), 1u);
        connect_->destroy_dialogs();  // the login closes both dialogs
        return true;
    });
    run(script);
}

TEST_F(ConnectDialogTest, DisconnectForgetsTheAccountAndOpensTheDialog) {
    // The token comes from the peer itself, so that the close request made for it is one the peer
    // can accept.
    const std::string old = control_.generate_token("olduser");
    settings_->set("privateinfo", "WA_token", old);
    settings_->set("privateinfo", "paired", true);
    account_.set_token(old);
    Script script(*connect_);
    script.then("dialog open", [&] {
        // These checks stand before the waiting condition and may run on several ticks. They hold
        // from the first one, because the account is forgotten before the dialog opens.
        EXPECT_FALSE(settings_->contains("privateinfo", "WA_token"));
        EXPECT_EQ(token(), "");
        EXPECT_EQ(data_.wipes.load(), 1);
        if (requests_to("/close-session").empty()) return false;
        wxTheApp->CallAfter([this] { click(dial()->quit_btn); });
        return true;
    });
    // Armed by hand instead of through run(), because on_disconnect() opens the dialog itself and
    // blocks until the quit.
    script.begin();
    connect_->on_disconnect();
    EXPECT_EQ(quits_, 1);
}

TEST_F(ConnectDialogTest, MissingTokenEndsTheProgramAfterABox) {
    // With no token stored, the call throws either way. With false it first shows the box and
    // plays the error sound; with true it does neither, so the sound count below stays at 1.
    EXPECT_THROW(connect_->retrieve_token(false), ExitRequest);
    EXPECT_NE(boxes().find("token_retrieval_failed"), std::string::npos);
    EXPECT_EQ(feedback_.sounds("error"), 1);
    EXPECT_THROW(connect_->retrieve_token(true), ExitRequest);
    EXPECT_EQ(feedback_.sounds("error"), 1);

    // A stored name without a hash gets one added: "bare" becomes "bare:" followed by a bcrypt
    // hash, whose text begins with $2.
    settings_->set("privateinfo", "WA_token", "bare");
    std::string token = connect_->retrieve_token(false);
    EXPECT_TRUE(token.starts_with("bare:$2")) << token;
    // The local variable hides the fixture's method of the same name, hence this->. The completed
    // token has also been handed to the account session.
    EXPECT_EQ(this->token(), token);
}
