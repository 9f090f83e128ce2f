// The window's side of the event link, the pairing and the session start: small adapters that
// hand each party's calls to the window's members.
#pragma once

#include "net/websocket_client.hpp"
#include "server/supervisor.hpp"
#include "session/pairing.hpp"
#include "session/session_start.hpp"

namespace lumorel {

// A declaration is enough, because the adapters only keep references; the bodies that touch the
// window's members need the full type and stand in the .cpp file.
class MainWindow;

// Both values are asked of the window at each call and not cached here, so a change of address or
// key is seen by the next request.
class FrameServerAccess final : public ServerAccess {
public:
    explicit FrameServerAccess(MainWindow& w) : w_(w) {}
    std::string server_base() const override;
    std::string api_key() const override;

private:
    // Not owned: the window must outlive the adapter. A reference member also means that the
    // adapter cannot be assigned or pointed at another window.
    MainWindow& w_;
};

// Serves two interfaces from one token: session_token() calls token(), so both kinds of user see a
// change made through set_token() at once.
class FrameAccountSession final : public AccountSession, public SessionTokenSource {
public:
    explicit FrameAccountSession(MainWindow& w) : w_(w) {}
    std::string token() const override;
    std::string session_token() const override { return token(); }
    void set_token(const std::string& token) override;
    std::shared_ptr<EventLink> event_link() const override;
    std::shared_ptr<EventLink> new_event_link(const std::string& token) override;

private:
    MainWindow& w_;
};

// Clearing, resetting and starting are separate calls, and their order is the caller's to choose;
// none of them triggers another here.
class FrameAccountData final : public AccountData {
public:
    explicit FrameAccountData(MainWindow& w) : w_(w) {}
    void clear_local_data() override;
    void reset_sync() override;
    void set_own_jid(const std::string& jid) override;
    void start_sync() override;
    void flush_message_queue() override;

private:
    MainWindow& w_;
};

// status() and set_status() go to the window's tray status and its setter, so no copy of the text
// is held here.
class FrameLinkWindow final : public EventLinkWindow {
public:
    explicit FrameLinkWindow(MainWindow& w) : w_(w) {}
    std::string status() const override;
    void set_status(const std::string& text) override;
    void show_error_box(const std::string& text, const std::string& title) override;
    void server_link_changed(bool up) override;

private:
    MainWindow& w_;
};

class FramePairingView final : public PairingView {
public:
    explicit FramePairingView(MainWindow& w) : w_(w) {}
    std::string connection_mode() const override;
    void display_qrcode_image(const std::string& image) override;
    void destroy_pairing_dialogs() override;
    void show_connection_dial() override;
    void session_failed() override;

private:
    MainWindow& w_;
};

// The records come by value, so the sink has its own copy and the sender's is not changed by what
// the handlers do.
class FrameChatEvents final : public ChatEventSink {
public:
    explicit FrameChatEvents(MainWindow& w) : w_(w) {}
    void extract_lid_mapping(const Record& record) override;
    bool is_own_sent_id(const std::string& id) const override;
    void on_new_message(Record record) override;
    void on_message_status_update(Record update) override;
    void on_chat_unread_update(const std::string& chat, std::int64_t unread) override;
    void on_chat_archive_update(const std::string& chat, bool archived) override;
    void on_presence_update(const std::string& chat, Record presence) override;

private:
    MainWindow& w_;
};

class FrameStartView final : public SessionStartView {
public:
    explicit FrameStartView(MainWindow& w) : w_(w) {}
    void set_status(const std::string& text) override;
    void set_chats() override;
    void preselect_conversations() override;
    void not_connected() override;
    void show_warning_box(const std::string& text, const std::string& title) override;
    void show_connection_dial() override;
    void set_just_paired() override;

private:
    MainWindow& w_;
};

// Holds the start's work that needs the window, apart from FrameStartView, which holds what the
// user sees.
class FrameStartWork final : public SessionStartWork {
public:
    explicit FrameStartWork(MainWindow& w) : w_(w) {}
    void check_wa_connection_http() override;
    void sync_media_for_all_chats() override;

private:
    MainWindow& w_;
};

// Owns the adapters by value, so pointers or references to them stay valid only as long as this
// object lives. Members are made in the order declared here, whatever the constructor's list says;
// none depends on another. feedback differs from the rest: it is a reference bound from the
// window, with no adapter object kept here.
struct SessionWiring {
    explicit SessionWiring(MainWindow& w);
    Feedback& feedback;
    FrameServerAccess server;
    FrameAccountSession account;
    FrameAccountData data;
    FrameLinkWindow link_window;
    FramePairingView pairing;
    FrameChatEvents chats;
    FrameStartView start_view;
    FrameStartWork start_work;
};

}  // namespace lumorel
