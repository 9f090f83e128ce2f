/*
 * Lets the event link, the pairing and the session start work on one MainWindow without knowing
 * its type. SessionWiring's constructor gives the same window to each adapter, so what one sets,
 * such as the token, is there for the others. Calls to the store, the message queue, the session
 * start, the live events, the presence and the chat list test the pointer first and do nothing
 * while it is null. Identity, connect and media are used without a test, so the window must have
 * made them before such a call comes.
 */
#include "app/session_wiring.hpp"

#include <wx/msgdlg.h>

#include "app/main_window.hpp"
#include "ui/dialogs/connect.hpp"
#include "ui/message_box.hpp"

namespace lumorel {

// Only references are bound here and no member of the window is read, so the wiring can be made
// before the window's parts are.
SessionWiring::SessionWiring(MainWindow& w)
    : feedback(w),
      server(w),
      account(w),
      data(w),
      link_window(w),
      pairing(w),
      chats(w),
      start_view(w),
      start_work(w) {}

// ---- the server and the account -----------------------------------------------------------------

std::string FrameServerAccess::server_base() const { return w_.server_base(); }
std::string FrameServerAccess::api_key() const { return w_.wpp_api_key; }

std::string FrameAccountSession::token() const { return w_.get_token(); }
void FrameAccountSession::set_token(const std::string& token) { w_.set_token(token); }
std::shared_ptr<EventLink> FrameAccountSession::event_link() const { return w_.get_ws(); }

// Hands the new link to the window before returning it, so the window and the caller share
// ownership of one object. It is not started here; that is left to the caller.
std::shared_ptr<EventLink> FrameAccountSession::new_event_link(const std::string& token) {
    auto link = w_.new_websocket_client(token);
    w_.set_ws(link);
    return link;
}

// The pairing may run before the store, the queue and the session start are made.
void FrameAccountData::clear_local_data() {
    if (w_.store) w_.store->clear_local_data();
    if (w_.message_queue) w_.message_queue->clear();
}

void FrameAccountData::reset_sync() {
    if (w_.session_start) w_.session_start->reset_sync();
}

// The jid goes in first: resolve_self_lid() takes no argument, so it can only work from what the
// identity already holds.
void FrameAccountData::set_own_jid(const std::string& jid) {
    w_.identity->set_my_jid(jid);
    w_.identity->resolve_self_lid();
}

// Without a session start the call is dropped, not kept for later, so the caller gets no sign that
// no sync began.
void FrameAccountData::start_sync() {
    if (w_.session_start) w_.session_start->start_sync_from_login();
}

void FrameAccountData::flush_message_queue() {
    if (w_.message_queue) w_.message_queue->flush();
}

// ---- the event link's window and pairing controller ---------------------------------------------

std::string FrameLinkWindow::status() const { return w_._tray_status; }
void FrameLinkWindow::set_status(const std::string& text) { w_._set_status(text); }

// The texts are UTF-8; a plain conversion from std::string would read them in the current locale
// and could spoil accented letters.
void FrameLinkWindow::show_error_box(const std::string& text, const std::string& title) {
    ui::message_box(&w_, wxString::FromUTF8(text), wxString::FromUTF8(title), wxOK | wxICON_ERROR);
}

void FrameLinkWindow::server_link_changed(bool up) { w_.on_server_link_changed(up); }

std::string FramePairingView::connection_mode() const { return w_.connect->connection_mode(); }
void FramePairingView::display_qrcode_image(const std::string& image) { w_.connect->display_qrcode_image(image); }
void FramePairingView::destroy_pairing_dialogs() { w_.connect->destroy_dialogs(); }
void FramePairingView::show_connection_dial() { w_.connect->show_connection_dial(); }

// on_session_failed() answers true when a pairing attempt took the failure, so the user is told
// once, by the dialogs or by the window.
void FramePairingView::session_failed() {
    // Outside a pairing attempt: the paired session did not start.
    if (!w_.connect->on_session_failed()) w_._tell_not_connected();
}

// ---- the chat side ------------------------------------------------------------------------------

void FrameChatEvents::extract_lid_mapping(const Record& record) { w_.identity->extract_lid_mapping(record); }
bool FrameChatEvents::is_own_sent_id(const std::string& id) const { return w_.own_sent_ids.contains(id); }

// A message that comes before live_events exists is not queued here. The same holds for the
// status, unread and archive updates below.
void FrameChatEvents::on_new_message(Record record) {
    if (w_.live_events) w_.live_events->on_new_message(record);
}

void FrameChatEvents::on_message_status_update(Record update) {
    if (w_.live_events) w_.live_events->on_message_status_update(update);
}

void FrameChatEvents::on_chat_unread_update(const std::string& chat, std::int64_t unread) {
    if (w_.live_events) w_.live_events->on_chat_unread_update(chat, unread);
}

void FrameChatEvents::on_chat_archive_update(const std::string& chat, bool archived) {
    if (w_.live_events) w_.live_events->on_chat_archive_update(chat, archived);
}

void FrameChatEvents::on_presence_update(const std::string& chat, Record presence) {
    if (w_.presence) w_.presence->on_presence_update(chat, presence);
}

// ---- the session start --------------------------------------------------------------------------

void FrameStartView::set_status(const std::string& text) { w_._set_status(text); }
void FrameStartView::set_chats() { w_.set_chats(); }

void FrameStartView::preselect_conversations() {
    if (w_.chat_list_presenter) w_.chat_list_presenter->preselect_conversations();
}

void FrameStartView::not_connected() { w_._tell_not_connected(); }

void FrameStartView::show_warning_box(const std::string& text, const std::string& title) {
    ui::message_box(&w_, wxString::FromUTF8(text), wxString::FromUTF8(title), wxOK | wxICON_WARNING);
}

void FrameStartView::show_connection_dial() { w_.connect->show_connection_dial(); }
// Sets the flag only; nothing is redrawn or started by it.
void FrameStartView::set_just_paired() { w_._just_paired = true; }

void FrameStartWork::check_wa_connection_http() { w_.check_wa_connection_http(); }
void FrameStartWork::sync_media_for_all_chats() { w_.media->sync_media_for_all_chats(); }

}  // namespace lumorel
