// What live events and presence change outside the store: the open conversation's view and
// the window around it.
#pragma once

#include <string>

#include "store/store_types.hpp"

namespace lumorel {

// The conversation view as live events see it. Until the view exists there is no open chat
// and the calls change nothing.
class OpenConversation {
public:
    virtual ~OpenConversation() = default;
    // The open chat's identifier as the view holds it; "" when none is open.
    virtual std::string open_chat_jid() const = 0;
    // A new stored message or a reaction of `chat_jid`.
    virtual void on_incoming_message(const std::string& chat_jid, const Json& record) = 0;
    // The server's copy of a pending send arrived: its row is the sent message `real_id`.
    virtual void mark_message_sent(const std::string& local_id, const std::string& real_id) = 0;
    virtual void refresh_message_status(const std::string& message_id, const std::string& status) = 0;
    // The open chat's header note (presence).
    virtual void refresh_presence_note(const std::string& chat_jid) = 0;
};

// The window and its views, as live events and presence see them.
class LiveWindow {
public:
    virtual ~LiveWindow() = default;
    virtual std::string translate(const std::string& key) const = 0;
    // Not hidden to the notification area, shown and not minimised.
    virtual bool window_visible() const = 0;
    // The desktop's active window.
    virtual bool window_active() const = 0;
    virtual bool is_chat_muted(const std::string& chat_jid) const = 0;
    virtual bool is_chat_archived(const std::string& chat_jid) const = 0;
    // The conversation list: a debounced rebuild, and one chat's row (canonical identifier)
    // rewritten in place.
    virtual void schedule_set_chats() = 0;
    virtual void refresh_row(const std::string& chat_jid) = 0;
    // The status tab: shown, and its reload (started on a worker by the callee).
    virtual bool status_view_shown() const = 0;
    virtual void load_statuses() = 0;
};

}  // namespace lumorel
