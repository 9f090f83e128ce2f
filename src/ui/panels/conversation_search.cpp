/*
 * Steps through the open chat's rows that contain a typed query, and shows one message's text in a
 * window of its own. Typing gives the rendered row texts to the search model, which then names the
 * next or previous row to jump to. A row number is an index into the panel's sorted messages, so
 * when rows come or go the results are recomputed and the current one is found again by its
 * record. The panel's search widgets must exist before this is constructed, as the constructor
 * binds to them.
 */
#include "ui/panels/conversation_search.hpp"

#include <algorithm>

#include <wx/button.h>
#include <wx/textctrl.h>

#include "core/feedback.hpp"
#include "present/message_kinds.hpp"
#include "present/message_rows.hpp"
#include "present/message_selection_model.hpp"
#include "present/text_wrap.hpp"
#include "store/chat_store.hpp"
#include "ui/dialogs/message_text_window.hpp"
#include "ui/panels/conversations_panel.hpp"
#include "ui/widgets/row_list.hpp"
#include "ui/wx_text.hpp"

namespace lumorel {

namespace {


}  // namespace

ConversationSearch::ConversationSearch(ConversationsPanel& panel) : panel_(panel) {
    panel_._search_open_btn->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { _on_open_search(); });
    panel_._search_close_btn->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { _on_close_search(); });
    panel_._search_prev_btn->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { _on_search_prev(); });
    panel_._search_next_btn->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { _on_search_next(); });
    panel_._search_field->Bind(wxEVT_TEXT, [this](wxCommandEvent&) { _on_search_text_changed(); });
    panel_._search_field->Bind(wxEVT_KEY_DOWN, [this](wxKeyEvent& event) {
        const int key = event.GetKeyCode();
        // Enter taken here is not skipped, so the field does nothing more with it. With Ctrl or
        // Alt held it passes on like the other keys.
        if ((key == WXK_RETURN || key == WXK_NUMPAD_ENTER) && !event.ControlDown() && !event.AltDown()) {
            if (event.ShiftDown()) _on_search_prev();
            else _on_search_next();
            return;
        }
        event.Skip();
    });
    // Enter is taken above; the field's own Enter event would only beep.
    panel_._search_field->Bind(wxEVT_TEXT_ENTER, [](wxCommandEvent&) {});
}

ConversationSearch::~ConversationSearch() = default;

void ConversationSearch::_on_open_search() {
    panel_._search_panel->Show();
    panel_._search_open_btn->Hide();
    panel_.conversation_panel->Layout();
    panel_._search_field->SetFocus();
}

void ConversationSearch::_on_close_search() {
    reset();
    panel_.messages_list->set_keyboard_focus();
}

void ConversationSearch::reset() {
    search_.clear();
    current_.reset();
    if (panel_._search_panel->IsShown()) {
        panel_._search_panel->Hide();
        panel_._search_open_btn->Show();
        panel_.conversation_panel->Layout();
    }
    // ChangeValue raises no text event, so emptying the field does not run
    // _on_search_text_changed.
    panel_._search_field->ChangeValue("");
}

std::vector<SearchRowText> ConversationSearch::row_texts() const {
    const auto& records = panel_.state.sorted_messages;
    std::vector<SearchRowText> texts;
    texts.reserve(records.size());
    auto lock = panel_.services.store.lock();
    // Each record gets one entry, an empty one for a missing record or the separator, so that an
    // index into the texts is also a row number. With the separator at row 3, the message below it
    // keeps index 4.
    for (const RecordPtr& record : records) {
        if (!record || is_separator(record)) texts.emplace_back();
        else texts.emplace_back(panel_.rows().full_message_line(*record));
    }
    return texts;
}

void ConversationSearch::_on_search_text_changed() {
    search_.set_query(panel_._search_field->GetValue().utf8_string(), row_texts());
    current_.reset();
}

void ConversationSearch::on_rows_changed() {
    if (!search_.has_query()) return;
    // -1 says there is no current row: no result was jumped to yet, or its record has left the
    // list. The search compares pointers, not contents, so two messages with the same text are not
    // mixed up.
    int row = -1;
    if (current_) {
        const auto& records = panel_.state.sorted_messages;
        if (auto at = std::find(records.begin(), records.end(), current_); at != records.end())
            row = static_cast<int>(at - records.begin());
    }
    search_.recompute(row_texts(), row);
    if (search_.index() < 0) current_.reset();
}

void ConversationSearch::_on_search_next() {
    if (const auto row = search_.next()) _jump_to_search_result(*row);
    else panel_.services.feedback.speak(panel_.host.t("search_no_results"), true);
}

void ConversationSearch::_on_search_prev() {
    if (const auto row = search_.previous()) _jump_to_search_result(*row);
    else panel_.services.feedback.speak(panel_.host.t("search_no_results"), true);
}

void ConversationSearch::_jump_to_search_result(int row) {
    // Taken while the row number still fits, since placing the cursor below can shift the rows.
    current_ = panel_.record_at(row);
    // Speaking first: the row's cursor may page in older messages, which moves the rows.
    // Focus stays in the field, so the screen reader does not read the row: it is said here.
    const std::string line = static_cast<std::size_t>(row) < panel_.messages_list->count()
                                 ? panel_.messages_list->item(static_cast<std::size_t>(row))
                                 : std::string();
    // The model's index counts from 0 and the spoken position from 1: index 2 among 7 results is
    // told as 3 of 7.
    panel_.services.feedback.speak(search_result_text(panel_.host.t("search_result"), search_.index() + 1,
                                                      search_.results().size(), line),
                                   true);
    panel_.place_message_cursor(row);
}

void ConversationSearch::_show_message_text_popup(int row) {
    const RecordPtr record = panel_.record_at(row);
    if (!record) return;
    // Stays empty for the separator and for a message without stored text, and both get the spoken
    // notice instead of a window.
    std::string text;
    {
        auto lock = panel_.services.store.lock();
        if (!is_separator(record)) text = stored_message_text(*record);
    }
    if (text.empty()) {
        panel_.services.feedback.speak(panel_.host.t("msg_text_not_text"), false);
        return;
    }
    // Shown without ShowModal, so the chat stays usable beside it. The window belongs to its
    // parent, not to this class.
    auto* window = new ui::MessageTextWindow(wxGetTopLevelParent(&panel_), W(panel_.host.t("msg_text_title")),
                                             W(wrap_text(text, 100)), W(panel_.host.t("close")));
    window->Show();
}

}  // namespace lumorel
