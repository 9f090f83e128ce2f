// The receiving end of the local server's Socket.IO event channel: pairing, session,
// message, ack, chat and presence events, turned into calls on the program.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "core/feedback.hpp"
#include "core/i18n.hpp"
#include "core/ui_thread.hpp"
#include "core/workers.hpp"
#include "net/event_link.hpp"
#include "net/socketio/client.hpp"

#include "store/own_sent_ids.hpp"

namespace lumorel {

class SettingsStore;

// The window's part in the link's events; UI thread.
class EventLinkWindow {
public:
    virtual ~EventLinkWindow() = default;
    // The status text (the tray's) and its setter.
    virtual std::string status() const = 0;
    virtual void set_status(const std::string& text) = 0;
    // A modal error box (OK button, error icon).
    virtual void show_error_box(const std::string& text, const std::string& title) = 0;
    // The channel to the local server was lost: by the network, a silent server or a server
    // that ended it (false; not when this client ended it), or is up (true, at every connection).
    virtual void server_link_changed(bool up) = 0;
};

// The pairing controller; UI thread, except connection_mode (any thread).
class PairingView {
public:
    virtual ~PairingView() = default;
    // "qrcode" or "phone".
    virtual std::string connection_mode() const = 0;
    virtual void display_qrcode_image(const std::string& image) = 0;
    virtual void destroy_pairing_dialogs() = 0;
    virtual void show_connection_dial() = 0;
    // The server reported that it could not start this session (its browser failed).
    virtual void session_failed() = 0;
};

// What the message, ack, chat and presence events deliver to the chat side.
class ChatEventSink {
public:
    using Record = nlohmann::ordered_json;
    virtual ~ChatEventSink() = default;
    // Socket.IO thread: the identifier mappings of every valid new message, and whether a
    // cleaned message id is one this client sent.
    virtual void extract_lid_mapping(const Record& record) = 0;
    virtual bool is_own_sent_id(const std::string& id) const = 0;
    // UI thread.
    virtual void on_new_message(Record record) = 0;
    virtual void on_message_status_update(Record update) = 0;
    virtual void on_chat_unread_update(const std::string& chat, std::int64_t unread) = 0;
    virtual void on_chat_archive_update(const std::string& chat, bool archived) = 0;
    virtual void on_presence_update(const std::string& chat, Record presence) = 0;
};

// What the event link needs of the program.
struct EventLinkHost {
    using Record = ChatEventSink::Record;

    UiThread& ui;
    // The account link flag of the window; this link reports its changes.
    AccountLink& wa_connected;
    Feedback& feedback;
    EventLinkWindow& window;
    // The token (logout empties it).
    AccountSession& account;
    AccountData& data;
    PairingView& pairing;
    ChatEventSink& chats;
    std::string app_name = "Lumorel";
};

// The status number stored for a server ack of an own message: 1..4 give 2..5, a failed
// send (-7..-1) and a pending one (0) keep their value, anything else gives 2.
int ack_status(const nlohmann::json& ack);

// The presence state shown for a server state: "" gives "unavailable", "online"
// "available", "offline" "unavailable", anything else itself in lower case.
std::string presence_state(const std::string& state);

// Made with std::make_shared: work handed to the UI thread holds the client while it runs and
// is dropped once the client is gone.
class WebSocketClient : public EventLink, public std::enable_shared_from_this<WebSocketClient> {
public:
    // `token` is the whole session token; its session part names the events that are ours.
    // The addresses come from the connection settings. Registers the handlers; connects nothing.
    WebSocketClient(EventLinkHost host, SettingsStore& settings, std::string token);
    ~WebSocketClient() override;
    WebSocketClient(const WebSocketClient&) = delete;
    WebSocketClient& operator=(const WebSocketClient&) = delete;

    // Connects, up to `connect_attempts` times `connect_retry_wait` apart; throws the last failure.
    void connect() override;
    void disconnect() override;
    bool connected() const override;
    PhoneCodeSignal& phone_code() override { return phone_code_; }

    const std::string& token() const { return token_; }
    const std::string& instance_name() const { return instance_name_; }
    // The server could not start `session` (its session-error, or its output that says so, as it
    // sends no event when the session's browser does not start): when it is this link's, the
    // phone code wait ends, the pairing is told (on the UI thread) and true is given. Any thread.
    bool session_could_not_start(const std::string& session);

    // Unix seconds of the last channel connect; nothing before the first one.
    std::optional<double> connect_time() const;

    // Handlers (Socket.IO thread; public for the tests).
    void on_connect();
    void on_disconnect(const std::string& reason);
    void on_wpp_qrcode(const nlohmann::json& data);
    void on_wpp_session_logged(const nlohmann::json& data);
    void on_wpp_message_received(const nlohmann::json& data);
    void on_messages_upsert(const nlohmann::json& info);
    void on_wpp_ack(const nlohmann::json& data);
    void on_messages_update(const nlohmann::json& info);
    void on_wpp_phone_code(const nlohmann::json& data);
    // "session-error": the session's name (a text), or an object with `session`.
    void on_wpp_session_error(const nlohmann::json& data);
    void on_wpp_status_find(const nlohmann::json& data);
    void on_wpp_presence_changed(const nlohmann::json& info);
    void on_chats_update(const nlohmann::json& info);

    int connect_attempts = 6;
    std::chrono::milliseconds connect_retry_wait{2000};
    std::chrono::milliseconds connect_timeout{5000};

    // Waits for the host-device, upload-limit and close-session workers (tests).
    void wait_workers() { workers_.wait_idle(); }

private:
    std::string t(std::string_view key) const { return i18n_.t(key); }
    // Runs `work` on the UI thread while the client exists.
    void post(std::function<void()> work);
    void set_connected(bool value) const;
    bool ours(const std::string& session) const;
    void login();
    void temporary_disconnection();
    void fetch_host_device();
    void on_messages_set();
    void handle_logout();
    std::string server_base() const;
    std::string redact(std::string text) const;

    EventLinkHost host_;
    SettingsStore& settings_;
    std::string token_;
    std::string instance_name_;
    I18n i18n_;
    PhoneCodeSignal phone_code_;
    mutable std::mutex time_mutex_;
    std::optional<double> connect_time_;
    Workers workers_;
    // Last, so that it goes first: its handlers use everything above.
    socketio::SocketIoClient sio_;
};

}  // namespace lumorel
