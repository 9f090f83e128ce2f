// What the selected message offers: the controls of its type below the list, its links, the
// activation of its row and its context menu, its data window and its text copied.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/ui_thread.hpp"
#include "store/store_types.hpp"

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

    // The person of the selected contact card.
    const std::optional<std::string>& _contact_msg_jid() const { return contact_msg_jid_; }
    // The links the links panel lists now.
    const std::vector<std::string>& _current_links() const { return current_links_; }

private:
    // A copy of the row's record, taken under the store's lock; null outside the messages.
    RecordPtr message_at(int row) const;
    void show_controls_of(int row);
    bool is_cached(const Json& record) const;
    // Decodes the record's thumbnail on a worker and shows it, unless another row was selected
    // meanwhile.
    void _try_show_thumbnail(const Json& record);
    void show_option_buttons(const std::vector<std::string>& labels);
    void _update_links_panel(const std::vector<std::string>& links);
    void open_link(const std::string& link);
    void relayout();

    ConversationsPanel& panel_;
    // The thumbnail asked for last: a decoded one that comes later than another ask is dropped.
    std::uint64_t thumbnail_asked_ = 0;
    Lifetime life_;
    std::optional<std::string> contact_msg_jid_;
    std::vector<std::string> current_links_;
    bool batching_ = false;  // the layout waits for the end of a selection
};

}  // namespace lumorel
