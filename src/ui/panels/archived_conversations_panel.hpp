// The archived chats: a plain list whose rows open in the conversations view, and a menu
// that unarchives or deletes a chat.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <wx/panel.h>

#include "present/chat_list_model.hpp"
#include "present/chat_list_presenter.hpp"

class wxStaticText;

namespace lumorel {

class ChatActions;
namespace ui {
class RowList;
}

// What the archived view needs of the window around it.
class ArchivedHost {
public:
    virtual ~ArchivedHost() = default;
    virtual std::string t(std::string_view key) const = 0;
    // The archived chats the list shows (row i is entry i).
    virtual const std::vector<ChatRow>& archived_chats() = 0;
    // Hides the archived view, shows the conversations view and opens the chat there.
    virtual void open_in_conversations(const ChatPtr& chat) = 0;
    // Closes the chat in the conversations view when it is open there.
    virtual void close_in_conversations(const std::string& jid) = 0;
    // Says the outcome of a command (not interrupting).
    virtual void tell(const std::string& text) = 0;
};

class ArchivedConversationsPanel : public wxPanel {
public:
    ArchivedConversationsPanel(ArchivedHost& host, ChatActions& actions, wxWindow* parent);
    ~ArchivedConversationsPanel() override;

    ArchivedHost& host;
    ChatActions& actions;

    wxStaticText* conversations_label = nullptr;
    ui::RowList* conversations_list = nullptr;

    // The list as the chat list presenter fills it.
    ChatListView& chat_list_view();
    // The listed chats (row i is entry i).
    const std::vector<ChatRow>& chats_list() const { return host.archived_chats(); }

    // Enter, double click or Space on a row: the chat opens in the conversations view.
    void on_conversation_selected(int row);
    // The menu of the first selected row: unarchive, delete.
    void on_context_menu();
    // Unarchived without a question, and said so.
    void _on_unarchive(const std::string& jid);
    // Asks first; on Yes the chat is closed where it is open and deleted.
    void _on_delete(const std::string& jid);
    void refresh_labels();

private:
    void _on_arch_list_key_down(wxKeyEvent& event);

    class ListAdapter;
    std::unique_ptr<ListAdapter> list_adapter_;
};

}  // namespace lumorel
