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

#include "core/settings.hpp"
#include "net/event_link.hpp"
#include "net/rest_client.hpp"
#include "net/session_token.hpp"

namespace lumorel {

// ---- what the pairing code needs of the program ----------------------------------------------

struct PairingSounds {
    std::function<void()> error, qrcode_loaded, pairing_code_updated, waiting_pairing;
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
    SettingsStore* settings = nullptr;
    std::string app_name = "Lumorel";
    // "http://127.0.0.1:6300": wpp_server, ":" and wpp_port.
    std::function<std::string()> server_base;
    std::function<std::string()> api_key;
    // The main window's session token. set_token may be called from a pairing worker.
    std::function<std::string()> token;
    std::function<void(const std::string&)> set_token;
    // Wipes the account's local store and media caches (UI thread).
    std::function<void()> clear_local_data;
    // Called when the account is forgotten, so that the next login runs the first
    // synchronisation again (UI thread).
    std::function<void()> reset_sync;
    // Makes the event link for a token and makes it the program's current one (`ws`);
    // may be called from a pairing worker.
    std::function<std::shared_ptr<EventLink>(const std::string& token)> new_event_link;
    // The current event link, or null.
    std::function<std::shared_ptr<EventLink>()> event_link;
    // Hands work to the UI thread (call-after queue); runs it at once when empty.
    std::function<void(std::function<void()>)> post;
    // The main window's `output` and `speak_output`; both safe from any thread.
    std::function<void(const std::string& text, bool interrupt)> output, speak;
    PairingSounds sounds;
    // The server's session folders; empty means api/userDataDir beside the executable.
    std::filesystem::path user_data_dir;
    PairingTimings timings;

    std::string base() const { return server_base ? server_base() : std::string(); }
    std::string key() const { return api_key ? api_key() : std::string(); }
    std::string current_token() const { return token ? token() : std::string(); }
    void run_on_ui(std::function<void()> work) const;
    static void play(const std::function<void()>& sound) {
        if (sound) sound();
    }
};

// ---- start-up checks --------------------------------------------------------------------------

// Whether the stored session still counts as paired; cleans a half-made token. UI thread,
// before the event loop; blocks up to 5 s per server call.
bool check_connection_status(const PairingContext& ctx);

// The start-up token: WA_token, else the legacy data/token.tk (copied into the settings); a
// bare session name is upgraded through generate-token. "" when there is none.
std::string retrieve_token(const PairingContext& ctx);

struct ConnectionProbeHooks {
    std::function<void()> set_wa_connected;
    // The account's own identifier; the caller stores it as my_jid and resolves its alias.
    std::function<void(const std::string& jid)> on_own_jid;
};

// Probes the session state: marks the link connected and fetches the own identifier, or
// starts a stopped session; a pairing under way is left alone. Reports nothing to the user.
void check_wa_connection_http(const PairingContext& ctx, const ConnectionProbeHooks& hooks);

// The File menu's disconnection, without opening the pairing dialog: forgets the account in
// the settings, wipes the local data, closes the session in the background and disconnects
// the event link. UI thread.
void forget_account(const PairingContext& ctx);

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
struct PhoneFlowHandlers {
    std::function<void(const std::string& code)> on_code;
    std::function<void()> on_no_code;
    std::function<void(const std::string& error)> on_failure;
    // The server refused the session token (what it said).
    std::function<void(const std::string& refusal)> on_token_refused;
    // The server could not start the session (it reported so, or it stayed INITIALIZING).
    std::function<void()> on_session_failed;
};

// The state of the current token's session from status-session ("" when it cannot be read),
// with its QR image when it has one.
struct SessionState {
    std::string state;
    std::string qrcode;
};

class PairingFlows {
public:
    explicit PairingFlows(PairingContext ctx);
    ~PairingFlows();
    PairingFlows(const PairingFlows&) = delete;
    PairingFlows& operator=(const PairingFlows&) = delete;

    const PairingContext& context() const;

    // QR flow up to the event channel, on the calling (UI) thread.
    QrFlowResult start_qrcode_connection();
    // Whether a QR attempt started for the current token (a new token, a forgotten account or a
    // failed session make the next switch to QR start a new attempt).
    bool qrcode_connection_started() const;
    // The server could not start the current attempt's session: it is dropped (the stored token
    // emptied, the session closed in the background), so that the next attempt makes a new one.
    void session_failed();
    // status-session of the current token; any thread.
    SessionState session_state();
    // The first QR image of the current session from status-session; every failure gives nothing.
    std::optional<std::string> first_qrcode_image();
    // Connects the current event link again; throws the failure.
    void reconnect_websocket();
    // Disconnects the current event link when it is up; failures are ignored.
    void disconnect_event_link();

    // start-session without waiting for the QR code; throws std::runtime_error on failure.
    void create_instance(const std::string& token);
    // Closes the sessions in the server's folder other than the one of `keep` (detached workers).
    void cleanup_orphan_sessions(const std::string& keep = {});

    // Starts a phone attempt on a detached worker. `phone_number`: digits, dial code included.
    void start_phone_flow(const std::string& phone_number, PhoneFlowHandlers handlers);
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
