// The receiving end of the local server's Socket.IO event channel: pairing, session,
// message, ack, chat and presence events, turned into calls on the program.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "core/i18n.hpp"
#include "core/workers.hpp"
#include "net/event_link.hpp"
#include "net/socketio/client.hpp"

#include "store/own_sent_ids.hpp"

namespace lumorel {

class SettingsStore;

// What the event link does to the program. Every member may be left empty (then it does
// nothing; an empty `post` runs the work at once). Members marked "UI" are only called
// from work handed to `post`; the others run on the Socket.IO thread.
struct EventLinkHost {
    using Record = nlohmann::ordered_json;

    // Hands work to the UI thread, in order.
    std::function<void(std::function<void()>)> post;

    // The account link flag (an atomic of the window).
    std::function<void(bool)> set_wa_connected;
    std::function<bool()> wa_connected;

    // UI: the window's output (speech with interrupt flag), speak_output, sounds.
    std::function<void(const std::string& text, bool interrupt)> output;
    std::function<void(const std::string& text)> speak_output;
    std::function<void()> error_sound;
    std::function<void()> pairing_code_updated_sound;
    // UI: the status text (the tray's) and its setter.
    std::function<std::string()> tray_status;
    std::function<void(const std::string&)> set_status;
    // UI: a modal error box (OK button, error icon).
    std::function<void(const std::string& text, const std::string& title)> show_error_box;
    std::string app_name = "Lumorel";

    // UI: the main window's session token setter (logout empties it).
    std::function<void(const std::string&)> set_token;
    // UI: the local store and media caches are wiped.
    std::function<void()> clear_local_data;
    // UI: forgets that a first synchronisation ran, so the next login runs one again.
    std::function<void()> reset_sync;
    // UI: the own identifier learned from the server, then the alias resolution.
    std::function<void(const std::string& jid)> set_my_jid;
    std::function<void()> resolve_self_lid;
    // UI: starts a synchronisation run unless one is running or completed.
    std::function<void()> start_sync;
    // Wakes the outgoing queue so pending messages go out at once.
    std::function<void()> flush_message_queue;
    // UI: the channel to the local server was lost by the network or a silent server (false;
    // not when this client or the server ended it), or is up (true, at every connection).
    std::function<void(bool up)> server_link_changed;

    // The pairing controller: "qrcode" or "phone" (any thread); the rest UI.
    std::function<std::string()> connection_mode;
    std::function<void(const std::string& image)> display_qrcode_image;
    std::function<void()> destroy_pairing_dialogs;
    std::function<void()> show_connection_dial;
    // UI: the server reported that it could not start this session (its browser failed).
    std::function<void()> session_failed;

    // Identifier mappings learned from every valid new message (Socket.IO thread).
    std::function<void(const Record& record)> extract_lid_mapping;
    // Whether a cleaned message id is one this client sent.
    std::function<bool(const std::string& id)> is_own_sent_id;

    // UI: the data half.
    std::function<void(Record record)> on_new_message;
    std::function<void(Record update)> on_message_status_update;
    std::function<void(const std::string& chat, std::int64_t unread)> on_chat_unread_update;
    std::function<void(const std::string& chat, bool archived)> on_chat_archive_update;
    std::function<void(const std::string& chat, Record presence)> on_presence_update;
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
    void set_upload_limits();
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
