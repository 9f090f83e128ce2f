// What the selected message offers: the controls of its type below the list, its links, the
// activation of its row and its context menu, its data window and its text copied.
#pragma once

namespace lumorel {

class ConversationsPanel;

class MessageSelection {
public:
    explicit MessageSelection(ConversationsPanel& panel);
    ~MessageSelection();
    MessageSelection(const MessageSelection&) = delete;
    MessageSelection& operator=(const MessageSelection&) = delete;

    // The cursor reached a row of the message list.
    void on_message_selected(int row);
    // Hides the type's controls, the links and the mentions.
    void _hide_all_media_controls();
    // Enter, Space or a double click on a row.
    void _do_activate_message(int row);
    void on_messages_context_menu();
    void _on_menu_message_data(int row);
    // Ctrl+C: a media row's file, else the text.
    void _on_accel_copy_message(int row);
    void _on_menu_copy_message(int row);

private:
    ConversationsPanel& panel_;
};

}  // namespace lumorel
