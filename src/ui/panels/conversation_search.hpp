// Reading aids of the open chat: the search bar stepping through the rows that contain a query,
// and the window showing a text message wrapped. UI thread.
#pragma once

#include <vector>

#include "core/ui_thread.hpp"

namespace lumorel {

class ConversationsPanel;

class ConversationSearch {
public:
    explicit ConversationSearch(ConversationsPanel& panel);
    ~ConversationSearch();
    ConversationSearch(const ConversationSearch&) = delete;
    ConversationSearch& operator=(const ConversationSearch&) = delete;

    // Ctrl+Shift+F or the open button: the bar shown, its field focused.
    void _on_open_search();
    // Hides the bar and forgets the query and results (another chat opened, the chat closed).
    void reset();
    // The open chat's rows were added or removed.
    void on_rows_changed();
    // Alt+C or the menu on a message row: its text wrapped in a window of its own.
    void _show_message_text_popup(int row);

private:
    ConversationsPanel& panel_;
    Lifetime life_;
};

}  // namespace lumorel
