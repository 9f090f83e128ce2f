// Linking the account to a session of the local server: the session token, the start-up
// checks of the stored session, and the widget-free steps of the QR and phone pairing flows.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/feedback.hpp"
#include "core/settings.hpp"
#include "core/ui_thread.hpp"
#include "core/workers.hpp"
#include "net/event_link.hpp"
#include "net/rest_client.hpp"
#include "net/session_token.hpp"

namespace lumorel {

// ---- what the pairing code needs of the program ----------------------------------------------

// Where the local server answers, and its key; any thread.
class ServerAccess {
public:
    virtual ~ServerAccess() = default;
    // "http://127.0.0.1:6300": wpp_server, ":" and wpp_port.
    virtual std::string server_base() const = 0;
    virtual std::string api_key() const = 0;
};

// Waits and time-outs of the flows; tests shorten them.
struct PairingTimings {
    std::chrono::milliseconds phone_code_wait{90'000};
    std::chrono::milliseconds close_before_start_wait{3'000};
    std::chrono::milliseconds phone_start_timeout{120'000};
    std::chrono::milliseconds qr_status_timeout{10'000};
    // How long a started session may stay INITIALIZING (no QR code, no pairing code) before the
    // attempt counts as failed.
    std::chrono::milliseconds session_start_wait{60'000};
};

struct PairingContext {
    SettingsStore& settings;
    // Work handed to the UI thread (call-after queue).
    UiThread& ui;
    ServerAccess& server;
    // The main window's session token (set from a pairing worker too) and its event link;
    // new_event_link may be called from a pairing worker.
    AccountSession& account;
    // The wipe of the local data and the reset of the first synchronisation.
    AccountData& data;
    Feedback& feedback;
    std::string app_name = "Lumorel";
    // The server's session folders; empty means api/userDataDir beside the executable.
    std::filesystem::path user_data_dir{};
    PairingTimings timings{};

    std::string base() const { return server.server_base(); }
    std::string key() const { return server.api_key(); }
    std::string current_token() const { return account.token(); }
};

// ---- start-up checks --------------------------------------------------------------------------

// Whether the stored session still counts as paired; cleans a half-made token (its session is
// closed and its data cleared on `background`). UI thread, before the event loop; blocks up to 5 s per server call.
bool check_connection_status(const PairingContext& ctx, Workers& background);

// The start-up token: WA_token, else the legacy data/token.tk (copied into the settings); a
// bare session name is upgraded through generate-token. "" when there is none.
std::string retrieve_token(const PairingContext& ctx);

// Probes the session state: marks the link connected (`wa_connected`, unless the event link
// reported a change meanwhile) and fetches the own
// identifier (handed to set_own_jid on the UI thread), or starts a stopped session; a pairing
// under way is left alone. Reports nothing to the user.
void check_wa_connection_http(const PairingContext& ctx, AccountLink& wa_connected);

// The File menu's disconnection, without opening the pairing dialog: forgets the account in
// the settings, wipes the local data, closes the session and clears its data on `background`
// and disconnects the event link. UI thread.
void forget_account(const PairingContext& ctx, Workers& background);

// ---- pairing flows --------------------------------------------------------------------------

// The phone field's display of a digit string that includes the dial code.
std::string format_phone_display(std::string_view digits, std::string_view dial_code);
// The digits of a text, in their order.
std::string digits_of(std::string_view text);

struct QrFlowResult {
    // Refused: the server answered the token request without a token.
    enum class Kind { Started, ChannelFailed, Failed, Refused };
    Kind kind = Kind::Started;
    std::string error;  // the failure's text (never the token or the key)
};

// The results of one phone attempt, each run on the UI thread after its settings change.
class PhoneFlowHandlers {
public:
    virtual ~PhoneFlowHandlers() = default;
    virtual void on_code(const std::string& code) = 0;
    virtual void on_no_code() = 0;
    virtual void on_failure(const std::string& error) = 0;
    // The server refused the session token (what it said).
    virtual void on_token_refused(const std::string& refusal) = 0;
    // The server could not start the session (it reported so, or it stayed INITIALIZING).
    virtual void on_session_failed() = 0;
};

// The state of the current token's session from status-session ("" when it cannot be read),
// with its QR image when it has one.
struct SessionState {
    std::string state;
    std::string qrcode;
};

// Its background calls run on its own workers; when it ends, the waits and the phone start are
// cut short and the close-session calls are still sent.
class PairingFlows {
public:
    explicit PairingFlows(PairingContext ctx);
    ~PairingFlows();
    PairingFlows(const PairingFlows&) = delete;
    PairingFlows& operator=(const PairingFlows&) = delete;

    const PairingContext& context() const;
    // The workers of the background calls (for the start-up checks and the disconnection).
    Workers& background();

    // QR flow up to the event channel, on the calling (UI) thread.
    QrFlowResult start_qrcode_connection();
    // Whether a QR attempt started for the current token (a new token, a forgotten account or a
    // failed session make the next switch to QR start a new attempt).
    bool qrcode_connection_started() const;
    // The server could not start the current attempt's session: it is dropped (the stored token
    // emptied, the session closed and its data cleared in the background), so that the next
    // attempt makes a new one.
    void session_failed();
    // status-session of the current token; any thread.
    SessionState session_state();
    // status-session on a worker; `done` gets it on the UI thread unless the flows end first.
    void session_state_later(std::function<void(const SessionState&)> done);
    // The first QR image of the current session from status-session; every failure gives nothing.
    std::optional<std::string> first_qrcode_image();
    // Connects the current event link again; throws the failure.
    void reconnect_websocket();
    // Disconnects the current event link when it is up; failures are ignored.
    void disconnect_event_link();

    // start-session without waiting for the QR code; throws std::runtime_error on failure.
    void create_instance(const std::string& token);
    // Closes the sessions the server keeps other than the one of `keep`, clears their data and
    // removes their files (in the background; names of the program's own form only). A new
    // session's attempt (QR or phone) runs it with nothing kept; each start with the token it uses.
    void cleanup_orphan_sessions(const std::string& keep = {});

    // Starts a phone attempt on a worker. `phone_number`: digits, dial code included.
    // `handlers` outlive the flows; results that come after the flows are gone are dropped.
    void start_phone_flow(const std::string& phone_number, PhoneFlowHandlers& handlers);
    std::string phone_number() const;
    // True while a phone attempt's worker runs.
    bool phone_flow_running() const;

    // Cancel of the pairing code, or the pairing dialog closed: the link goes down and the
    // session of the current token is closed in the background. The settings keep the token.
    void abandon_attempt();

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace lumorel
