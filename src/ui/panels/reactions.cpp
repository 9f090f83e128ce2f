/*
 * Sends the user's reaction to a message and, once the server took it, records it locally. The
 * picker and the context menu's quick reactions both lead to start_send, which copies the message
 * key under the store's lock and hands the sending to a worker. Success comes back to the UI
 * thread, where the counts, the message row and the chat list are brought up to date; failure goes
 * to the store's failure sink and changes no counts.
 */
#include "ui/panels/reactions.hpp"

#include "core/failure.hpp"
#include "core/feedback.hpp"
#include "core/i18n.hpp"
#include "present/message_kinds.hpp"
#include "present/message_list.hpp"
#include "present/reactions_model.hpp"
#include "store/chat_store.hpp"
#include "ui/dialogs/reaction_picker_dialog.hpp"
#include "ui/panels/conversations_panel.hpp"
#include "ui/widgets/row_list.hpp"
#include "ui/wx_text.hpp"
#include "ui/wx_ui_thread.hpp"

namespace lumorel {

Reactions::Reactions(ConversationsPanel& panel) : panel_(panel) {}
Reactions::~Reactions() = default;

void Reactions::_on_menu_react(int row) {
    if (!panel_.record_at(row)) return;
    std::vector<std::string> emojis, rows;
    for (const PickerReaction& choice : reaction_picker_choices()) {
        // The two lists run in parallel: entry i of rows is the text shown for entry i of emojis.
        emojis.push_back(choice.emoji);
        rows.push_back(choice.emoji + " " + panel_.host.t(choice.name_key));
    }
    ui::ReactionPickerDialog dialog(wxGetTopLevelParent(&panel_), W(panel_.host.t("react_dialog_title")),
                                    W(panel_.host.t("react_dialog_hint")), W(panel_.host.t("cancel")), emojis, rows);
    if (dialog.ShowModal() != wxID_OK || dialog.chosen().empty()) return;
    start_send(row, dialog.chosen());
}

void Reactions::_send_reaction(int row, const std::string& emoji) { start_send(row, emoji); }

void Reactions::start_send(int row, const std::string& emoji) {
    const RecordPtr record = panel_.record_at(row);
    if (!record) return;
    Json key;
    {
        // The key is copied under the lock, which is released before the worker starts, so the
        // lock is not held during the blocking send.
        auto lock = panel_.services.store.lock();
        if (is_separator(record)) return;
        key = json_field(*record, "key");
    }
    // The chat is the one open now; the worker reads nothing of the view.
    const std::string chat = panel_.state.open_jid();
    // Taken as references here so that the worker does not reach them through the panel.
    ConversationsHost& host = panel_.host;
    FailureSink& failures = panel_.services.store.failures();
    panel_.host.run_worker("_do_send_reaction", [this, &host, &failures, owner = life_.token(), chat, key, emoji] {
        if (!host.send_reaction(chat, key, emoji)) {
            failures.tell({"reaction_failed", ""});
            return;
        }
        WxUiThread().post_for(owner, [this, chat, key, emoji] { _on_own_reaction_sent(chat, key, emoji); });
    });
}

void Reactions::_on_own_reaction_sent(const std::string& chat, const Json& key, const std::string& emoji) {
    const std::string target = json_str(key, "id");
    if (target.empty()) return;
    ChatStore& store = panel_.services.store;
    // The counts are the open chat's; another chat opened meanwhile keeps its own.
    const bool open = panel_.state.conversation && panel_.state.open_jid() == chat;
    // Receives the counts when the chat is not the open one and is then discarded, so the open
    // chat's map is left untouched.
    OrderedMap<ReactionCounts> elsewhere;
    int row = -1;
    {
        auto lock = store.lock();
        store_own_reaction(store, open ? panel_.state.reaction_map : elsewhere, chat, key, emoji,
                           system_stamps().now());
        if (open) {
            const auto& rows = panel_.state.sorted_messages;
            for (std::size_t i = 0; i < rows.size(); ++i)
                if (rows[i] && !is_separator(rows[i]) && message_id(*rows[i]) == target) {
                    row = static_cast<int>(i);
                    break;
                }
        }
    }
    if (row >= 0) panel_.message_list().refresh_row(static_cast<std::size_t>(row));
    panel_.host.set_chats();
    panel_.services.feedback.speak(format(panel_.host.t("reaction_sent"), {{"emoji", emoji}}), false);
}

}  // namespace lumorel
