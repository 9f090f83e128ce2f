// Mentions in a group: suggestions on "@" in the message field, the chosen ones as pills, the
// participants fetched, and the mention links of a selected message. UI thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/ui_thread.hpp"
#include "present/mention_model.hpp"

class wxKeyEvent;

namespace lumorel {

class ConversationsPanel;

class Mentions {
public:
    explicit Mentions(ConversationsPanel& panel);
    ~Mentions();
    Mentions(const Mentions&) = delete;
    Mentions& operator=(const Mentions&) = delete;

    // The message field changed (not while recording or staging files).
    void on_message_field_changed();
    void hide_mention_suggestions();
    // The pending mentions, each with its remove button; while replying, the note that the
    // message goes without its quote.
    void rebuild_mention_pills();
    // The note that a message with mentions goes without its quote, spoken.
    void say_quote_dropped();
    // A message row was selected: its mentions as links (the panel was emptied and hidden before).
    void _update_mentions_panel(int row);
    // A group chat was opened: its participants are fetched.
    void on_conversation_opened();

    // Writes the suggestion of `index` into the field and records it.
    void _insert_mention(std::size_t index);
    void _on_remove_mention(const std::string& jid, const std::string& display);
    // Opens the chat of a mentioned person (the stored one, else one that is not stored).
    void _on_mention_open(const std::string& jid);
    // The fetched participants (identifier, participant map) of `group`, from the fetch numbered
    // `fetch`, and whether they name the user an admin.
    void _set_group_participants(const std::string& group, std::uint64_t fetch,
                                 const std::vector<std::pair<std::string, Json>>& participants, bool admin = false);

    bool _mention_active() const { return active_; }
    const std::vector<MentionEntry>& _mention_suggestions() const { return suggestions_; }
    const std::vector<MentionEntry>& _current_mentions() const { return current_mentions_; }

private:
    void update_suggestions();
    // The query found again after a key typed in the suggestion list.
    void after_list_char();
    void on_list_key(wxKeyEvent& event);
    void on_list_char(wxKeyEvent& event);
    void focus_list();

    ConversationsPanel& panel_;
    bool active_ = false;
    long start_pos_ = -1;
    std::u32string query_;
    std::vector<MentionEntry> suggestions_;
    std::vector<MentionEntry> current_mentions_;
    std::uint64_t fetch_ = 0;  // the number of the newest participant fetch
    Lifetime life_;
};

}  // namespace lumorel
