// Reading aids of the open chat: the search bar stepping through the rows that contain a query,
// and the window showing a text message wrapped. UI thread.
#pragma once

#include <vector>

#include "present/message_search.hpp"
#include "store/store_types.hpp"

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
    // The close button: the bar hidden and reset, the message list focused.
    void _on_close_search();
    // Hides the bar and forgets the query and results (another chat opened, the chat closed).
    void reset();
    // The open chat's rows were added or removed: the results are taken again, the current one
    // kept on its message while that still matches.
    void on_rows_changed();
    // Alt+C or the menu on a message row: its text wrapped in a window of its own.
    void _show_message_text_popup(int row);

    // Enter and Shift+Enter in the field, and the two buttons.
    void _on_search_next();
    void _on_search_prev();
    const MessageSearch& model() const { return search_; }

private:
    void _on_search_text_changed();
    void _jump_to_search_result(int row);
    // The rows' texts as rendered now; none for the separator.
    std::vector<SearchRowText> row_texts() const;

    ConversationsPanel& panel_;
    MessageSearch search_;
    RecordPtr current_;  // the current result's record, followed across row changes
};

}  // namespace lumorel
