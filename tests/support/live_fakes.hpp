// The parties of live events and presence, recording what they are told; the window's state
// is set by the test.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "chat/live_events.hpp"
#include "chat/live_host.hpp"
#include "core/feedback.hpp"
#include "post_queue.hpp"

namespace lumorel::test {

// Plays the window, the open conversation, the services, the sounds and the notifications for live
// event code in one object. The test sets the state members, hands over parties() and then
// compares the recorded vectors and counters with what it expects. Calls are recorded as short
// texts or tuples in order of arrival, and nothing is carried out. The two lists filled by the
// service calls have their own mutex; the other records have none.
struct LiveFake : Feedback, OpenConversation, LiveWindow, LiveServices, Notifications {
    PostQueue ui;

    // Window and view state.
    bool panel = true, visible = true, active = true, status_shown = false;
    // Reported as the open chat only while `panel` is true; without a panel the answer is an empty
    // string.
    std::string open;
    std::set<std::string> muted, archived;
    // Empty stands for no known connection time.
    std::optional<std::int64_t> connected_at;
    // Translations; other keys read as themselves.
    std::map<std::string, std::string> texts;

    // What happened.
    int rebuilds = 0, status_reloads = 0;
    std::vector<SoundCue> sounds;
    std::vector<std::string> spoken, incoming, rows, notes;
    // Title, body and chat of each notification, in that order.
    std::vector<std::tuple<std::string, std::string, std::string>> toasts;
    std::vector<std::pair<std::string, std::string>> sent_marks, status_refresh;
    // Written on worker threads.
    std::mutex worker_mutex;
    // Take worker_mutex to read these while workers may still run.
    std::vector<std::string> read_marks, media_syncs;

    // The queue comes first, then this object once for each of the five interfaces it implements,
    // so all the records end up in one place.
    LiveParties parties() { return LiveParties{ui, *this, *this, *this, *this, *this}; }

    // An interrupting text gets a mark at its end: "Hi" spoken with interrupt is recorded as "Hi
    // !".
    void speak(const std::string& text, bool interrupt) override { spoken.push_back(text + (interrupt ? " !" : "")); }
    void play(SoundCue cue) override { sounds.push_back(cue); }

    std::string open_chat_jid() const override { return panel ? open : std::string(); }
    // Without a panel there is no view to tell, so this and the other conversation calls leave no
    // record. With one, the entry is the chat and the message id, parted by a space.
    void on_incoming_message(const std::string& chat_jid, const Json& record) override {
        if (panel) incoming.push_back(chat_jid + " " + json_str(record["key"], "id"));
    }
    void mark_message_sent(const std::string& local_id, const std::string& real_id) override {
        if (panel) sent_marks.emplace_back(local_id, real_id);
    }
    void refresh_message_status(const std::string& id, const std::string& status) override {
        if (panel) status_refresh.emplace_back(id, status);
    }
    void refresh_presence_note(const std::string& chat_jid) override {
        if (panel) notes.push_back(chat_jid);
    }

    std::string translate(const std::string& key) const override {
        auto it = texts.find(key);
        return it == texts.end() ? key : it->second;
    }
    bool window_visible() const override { return visible; }
    bool window_active() const override { return active; }
    bool is_chat_muted(const std::string& chat_jid) const override { return muted.count(chat_jid) != 0; }
    bool is_chat_archived(const std::string& chat_jid) const override { return archived.count(chat_jid) != 0; }
    // Only counted: a test sees how many rebuilds were asked for, not how many a real window would
    // merge into one.
    void schedule_set_chats() override { ++rebuilds; }
    void refresh_row(const std::string& chat_jid) override { rows.push_back(chat_jid); }
    bool status_view_shown() const override { return status_shown; }
    void load_statuses() override { ++status_reloads; }

    void sync_if_media(const Json& record) override {
        std::lock_guard lk(worker_mutex);
        media_syncs.push_back(json_str(record["key"], "id"));
    }
    // Calls without `force` leave no trace, so an empty read_marks does not prove that the method
    // was never called.
    void mark_conversation_as_read(const std::string& chat_jid, bool force) override {
        std::lock_guard lk(worker_mutex);
        if (force) read_marks.push_back(chat_jid);
    }
    std::optional<std::int64_t> connect_time() const override { return connected_at; }

    // The letter around the name tells which method made a text: "T(Ana)" is a notification title,
    // "S(Ana)" comes from foreground_sender().
    std::string notification_title(const Json& record) const override {
        return "T(" + json_str(record, "pushName") + ")";
    }
    std::string notification_body(const Json& record) const override {
        return json_str(record["message"], "conversation");
    }
    std::string foreground_sender(const Json& record) const override {
        return "S(" + json_str(record, "pushName") + ")";
    }
    void notify(const std::string& title, const std::string& body, const std::string& chat_jid) override {
        toasts.emplace_back(title, body, chat_jid);
    }
};

}  // namespace lumorel::test
