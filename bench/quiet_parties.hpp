// The window's parties for the benchmarks of live events: nothing is shown, spoken or announced,
// no chat is open, and the caller's thread is the UI thread. Rebuilds of the chat list are counted.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "chat/live_host.hpp"
#include "core/feedback.hpp"
#include "core/ui_thread.hpp"

namespace lumorel::bench {

// Stands in for all the parties live events talk to, so a benchmark can run the event code without
// a window or a link. One object plays every role: parties() hands out *this six times, so it must
// outlive the LiveParties made from it. The view queries answer hidden, inactive or empty, and the
// calls that would change a view do nothing. Set muted before a run to measure events of muted
// chats, and read rebuilds afterwards.
struct QuietParties : UiThread, Feedback, OpenConversation, LiveWindow, LiveServices, Notifications {
    bool muted = false;
    int rebuilds = 0;
    LiveParties parties() { return LiveParties{*this, *this, *this, *this, *this, *this}; }
    // Runs the work at once inside the caller, so posted work is finished, and its time counted,
    // when the measured call returns. It also nests when fn posts again.
    void post(std::function<void()> fn) override { fn(); }
    bool on_ui_thread() const override { return true; }
    void speak(const std::string&, bool) override {}
    void play(SoundCue) override {}
    std::string open_chat_jid() const override { return {}; }
    void on_incoming_message(const std::string&, const Json&) override {}
    void mark_message_sent(const std::string&, const std::string&) override {}
    void refresh_message_status(const std::string&, const std::string&) override {}
    void refresh_presence_note(const std::string&) override {}
    std::string translate(const std::string& key) const override { return key; }
    bool window_visible() const override { return false; }
    bool window_active() const override { return false; }
    bool is_chat_muted(const std::string&) const override { return muted; }
    bool is_chat_archived(const std::string&) const override { return false; }
    // Counts requests as they come, with no merging of close ones: three calls give 3.
    void schedule_set_chats() override { ++rebuilds; }
    void refresh_row(const std::string&) override {}
    bool status_view_shown() const override { return false; }
    void load_statuses() override {}
    void sync_if_media(const Json&) override {}
    void mark_conversation_as_read(const std::string&, bool) override {}
    std::optional<std::int64_t> connect_time() const override { return std::nullopt; }
    std::string notification_title(const Json&) const override { return {}; }
    std::string notification_body(const Json&) const override { return {}; }
    std::string foreground_sender(const Json&) const override { return {}; }
    void notify(const std::string&, const std::string&, const std::string&) override {}
};

}  // namespace lumorel::bench
