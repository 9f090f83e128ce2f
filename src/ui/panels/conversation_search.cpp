#include "ui/panels/conversation_search.hpp"

#include <wx/button.h>
#include <wx/textctrl.h>

#include "ui/panels/conversations_panel.hpp"

namespace lumorel {

ConversationSearch::ConversationSearch(ConversationsPanel& panel) : panel_(panel) {}

ConversationSearch::~ConversationSearch() = default;

void ConversationSearch::_on_open_search() {}

void ConversationSearch::reset() {
    if (panel_._search_panel->IsShown()) {
        panel_._search_panel->Hide();
        panel_._search_open_btn->Show();
        panel_._search_field->ChangeValue("");
    }
}

void ConversationSearch::on_rows_changed() {}

void ConversationSearch::_show_message_text_popup(int) {}

}  // namespace lumorel
