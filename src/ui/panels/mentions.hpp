// Mentions in a group: suggestions on "@" in the message field, the chosen ones as pills, the
// participants fetched, and the mention links of a selected message. UI thread.
#pragma once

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
    void rebuild_mention_pills();
    // A message row was selected: its mentions as links (the panel was emptied and hidden before).
    void _update_mentions_panel(int row);
    // A group chat was opened: its participants are fetched.
    void on_conversation_opened();

private:
    ConversationsPanel& panel_;
};

}  // namespace lumorel
