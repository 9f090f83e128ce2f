/*
 * Lets the user mention group members while writing a message, and lists the mentions of a
 * selected message as links that open chats. Opening a group starts a worker that fetches its
 * participants, and the answer fills the cache from which suggestions are drawn. After an edit,
 * the text at the cursor is searched for a mention being typed; `start_pos_` and `query_` remember
 * the part that a chosen suggestion replaces. Choosing one adds to the pending mentions in the
 * conversation state, from which the pills are rebuilt. Keys pressed in the list change the field
 * with `ChangeValue`, which sends no text event, so that path posts its own refresh.
 */
#include "ui/panels/mentions.hpp"

#include <algorithm>

#include <wx/button.h>
#include <wx/hyperlink.h>
#include <wx/listbox.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "chat/chat_actions.hpp"
#include "chat/chat_identity.hpp"
#include "core/feedback.hpp"
#include "core/i18n.hpp"
#include "core/log.hpp"
#include "present/conversation_data_model.hpp"
#include "present/message_kinds.hpp"
#include "store/chat_store.hpp"
#include "store/jid.hpp"
#include "ui/panels/conversations_panel.hpp"
#include "ui/wx_text.hpp"
#include "ui/wx_ui_thread.hpp"

namespace lumorel {

namespace {


constexpr const char* kMentionScheme = "mention://";

// Converts element by element, so an index into the result is also a character position in the
// `wxString`. The cursor arithmetic below depends on this; in UTF-8 bytes, an accented letter
// before the cursor would shift the offsets.
std::u32string u32(const wxString& s) {
    const std::wstring w = s.ToStdWstring();
    return std::u32string(w.begin(), w.end());
}

wxString wx(const std::u32string& s) { return wxString(std::wstring(s.begin(), s.end())); }

std::string utf8(const std::u32string& s) { return wx(s).utf8_string(); }

// A participant's identifier in a group's information: a text or an object with "_serialized".
std::string participant_id(const Json& participant) {
    const Json& id = json_field(participant, "id");
    if (id.is_string()) return id.get<std::string>();
    return json_str(id, "_serialized");
}

}  // namespace

Mentions::Mentions(ConversationsPanel& panel) : panel_(panel) {
    panel_._pending_mentions_panel->SetSizer(new wxBoxSizer(wxVERTICAL));
    // Down moves from the field into the shown suggestions.
    panel_.message_field->Bind(wxEVT_KEY_DOWN, [this](wxKeyEvent& event) {
        if (event.GetKeyCode() == WXK_DOWN && !event.HasAnyModifiers() && panel_._mention_panel->IsShown()) {
            focus_list();
            return;
        }
        event.Skip();
    });
    // Two handlers share the list's keys: the key-down one takes Enter, Escape and Backspace, and
    // what it skips comes back as a character event for the other. Without that `Skip`, typed
    // letters would not arrive.
    panel_._mention_list->Bind(wxEVT_KEY_DOWN, [this](wxKeyEvent& event) { on_list_key(event); });
    panel_._mention_list->Bind(wxEVT_CHAR, [this](wxKeyEvent& event) { on_list_char(event); });
    panel_._mention_list->Bind(wxEVT_LISTBOX_DCLICK, [this](wxCommandEvent&) {
        const int row = panel_._mention_list->GetSelection();
        if (row >= 0) _insert_mention(static_cast<std::size_t>(row));
    });
}

Mentions::~Mentions() = default;

void Mentions::focus_list() {
    wxListBox* list = panel_._mention_list;
    list->SetFocus();
    if (list->GetCount() > 0) list->SetSelection(0);
}

// Works out the mention state afresh from the text and the cursor, so moving out of a mention or
// deleting its "@" closes the list. In a chat that is not a group there is nobody to suggest, and
// a list left showing is hidden.
void Mentions::on_message_field_changed() {
    if (!panel_.state.conversation) return;
    if (!jid::is_group(panel_.state.open_jid())) {
        if (panel_._mention_panel->IsShown()) hide_mention_suggestions();
        return;
    }
    wxTextCtrl* field = panel_.message_field;
    const auto query = mention_query(u32(field->GetValue()), static_cast<std::size_t>(field->GetInsertionPoint()));
    if (!query) {
        hide_mention_suggestions();
        return;
    }
    active_ = true;
    // `at` is the index of the "@" and `query` the text after it, which is how `_insert_mention`
    // later computes the span to replace.
    start_pos_ = static_cast<long>(query->at);
    query_ = query->query;
    update_suggestions();
}

// Rebuilds the rows from `suggestions_`, keeping both in the same order: a row number in the list
// box is used directly as an index into `suggestions_`.
void Mentions::update_suggestions() {
    suggestions_ = mention_suggestions(panel_.state.group_participants_cache, utf8(query_),
                                       panel_.host.t("mention_all_keyword"));
    if (suggestions_.empty()) {
        // Read before hiding, which would make it false. The lack of matches is spoken once, when
        // a visible list disappears, and not for each further character that matches nobody.
        const bool was_shown = panel_._mention_panel->IsShown();
        hide_mention_suggestions();
        if (was_shown) panel_.services.feedback.speak(panel_.host.t("mention_no_suggestions"), true);
        return;
    }
    const bool was_shown = panel_._mention_panel->IsShown();
    wxArrayString rows;
    for (const auto& [name, jid] : suggestions_)
        rows.Add(jid == kMentionAllJid ? W(panel_.host.t("mention_all_label")) : W("@" + name));
    wxListBox* list = panel_._mention_list;
    list->Set(rows);
    // Up to three rows high: the messages keep their room.
    const int shown = static_cast<int>(std::min<std::size_t>(rows.size(), 3));
    // With a character height of 16, two rows give 2 * 24 + 4 = 52 pixels; five rows are capped at
    // three and give 76, and the list scrolls.
    list->SetMinSize(wxSize(-1, shown * (list->GetCharHeight() + 8) + 4));
    panel_._mention_panel->Show();
    panel_.conversation_panel->Layout();
    list->SetSelection(0);
    // Said as they appear, not again for each character of the name typed after it.
    if (!was_shown) panel_.services.feedback.speak(panel_.host.t("mention_suggestions_available"), false);
}

// Clears `active_` even when the panel is already hidden, so participants that arrive later do not
// start a search. `start_pos_`, `query_` and `suggestions_` keep their values.
void Mentions::hide_mention_suggestions() {
    active_ = false;
    if (!panel_._mention_panel->IsShown()) return;
    panel_._mention_panel->Hide();
    panel_.conversation_panel->Layout();
}

void Mentions::_insert_mention(std::size_t index) {
    // A negative start means no mention has been typed since the conversation was opened. The
    // index is checked because it comes from a list box row.
    if (start_pos_ < 0 || index >= suggestions_.size()) return;
    const MentionEntry entry = suggestions_[index];
    ConversationState& st = panel_.state;
    // Taken before the list grows, so the warning about the quote is spoken with the first mention
    // and not repeated for later ones.
    const bool first_mention = st.pending_mentions.empty();
    std::string replacement, chosen = entry.first;
    if (entry.second == kMentionAllJid) {
        chosen = panel_.host.t("mention_all_keyword");
        replacement = "@" + chosen + " ";
        // Mentioning everyone adds each cached participant that is not already pending, while the
        // text gets the single keyword. No display names are recorded for them.
        for (const auto& [name, jid] : st.group_participants_cache)
            if (std::find(st.pending_mentions.begin(), st.pending_mentions.end(), jid) == st.pending_mentions.end())
                st.pending_mentions.push_back(jid);
    } else {
        replacement = "@" + entry.first + " ";
        if (std::find(st.pending_mentions.begin(), st.pending_mentions.end(), entry.second) == st.pending_mentions.end())
            st.pending_mentions.push_back(entry.second);
        // Remembers the name as inserted into the text, so that removing the mention later can
        // find the same words.
        st.pending_mention_display_names[entry.second] = entry.first;
    }
    wxTextCtrl* field = panel_.message_field;
    const std::u32string text = u32(field->GetValue());
    // Both ends are clamped, as the text may have become shorter since the query was found. For
    // "hi @an" the start is 3 and the end 3 + 1 + 2 = 6, the 1 being the "@". Inserting "@Ana "
    // gives "hi @Ana " with the cursor at 3 + 5 = 8.
    const std::size_t start = std::min(static_cast<std::size_t>(start_pos_), text.size());
    const std::size_t after = std::min(start + 1 + query_.size(), text.size());
    const std::u32string inserted = u32(W(replacement));
    field->ChangeValue(wx(text.substr(0, start) + inserted + text.substr(after)));
    field->SetInsertionPoint(static_cast<long>(start + inserted.size()));
    hide_mention_suggestions();
    rebuild_mention_pills();
    field->SetFocus();
    panel_.services.feedback.speak(format(panel_.host.t("mention_chosen"), {{"name", chosen}}), false);
    if (first_mention && st.quoted_message) say_quote_dropped();
}

void Mentions::say_quote_dropped() {
    panel_.services.feedback.speak(panel_.host.t("mention_sent_without_quote"), false);
}

// Builds the whole row of pills again from the pending mentions, so callers change the state first
// and then call this. With none left, the box is hidden and the layout is redone just if it was
// showing.
void Mentions::rebuild_mention_pills() {
    wxWindow* box = panel_._pending_mentions_panel;
    // `true` destroys the old labels and buttons as well as emptying the sizer; otherwise they
    // would stay in the box as children, overlapping the new ones.
    box->GetSizer()->Clear(true);
    const ConversationState& st = panel_.state;
    if (st.pending_mentions.empty()) {
        if (box->IsShown()) {
            box->Hide();
            panel_.conversation_panel->Layout();
        }
        return;
    }
    for (const std::string& jid : st.pending_mentions) {
        // A mention without a recorded name, such as one added by mentioning everyone, shows the
        // local part of its identifier.
        auto name = st.pending_mention_display_names.find(jid);
        const std::string display = name != st.pending_mention_display_names.end() && !name->second.empty()
                                        ? name->second
                                        : jid::local_part(jid);
        auto* row = new wxBoxSizer(wxHORIZONTAL);
        row->Add(new wxStaticText(box, wxID_ANY, W("@" + display)), 0, wxRIGHT | wxALIGN_CENTER_VERTICAL, 5);
        auto* remove = new wxButton(box, wxID_ANY, W(format(panel_.host.t("remove_mention"), {{"name", display}})));
        row->Add(remove, 0);
        box->GetSizer()->Add(row, 0, wxALL, 2);
        // After the press: the removal destroys the button.
        remove->Bind(wxEVT_BUTTON, [this, jid, display](wxCommandEvent&) {
            // The handler keeps its own copies of `jid` and `display`, which stay valid while the
            // removal erases the state entries they were copied from.
            panel_.post([this, jid, display] { _on_remove_mention(jid, display); });
        });
    }
    // The server sends a message with mentions without its quote.
    if (st.quoted_message)
        box->GetSizer()->Add(new wxStaticText(box, wxID_ANY, W(panel_.host.t("mention_sent_without_quote"))), 0,
                             wxALL, 2);
    box->Show();
    box->Layout();
    panel_.conversation_panel->Layout();
}

void Mentions::_on_remove_mention(const std::string& jid, const std::string& display) {
    wxTextCtrl* field = panel_.message_field;
    const std::string text = field->GetValue().utf8_string();
    std::string changed = text;
    // The form with the trailing space is tried first, so "hi @Ana ok" becomes "hi ok" and not "hi
    // ok". The second form finds a mention at the end of the text or before punctuation. One
    // occurrence is removed at most.
    for (const std::string& needle : {"@" + display + " ", "@" + display}) {
        if (const auto pos = changed.find(needle); pos != std::string::npos) {
            changed.erase(pos, needle.size());
            break;
        }
    }
    // Unchanged text is not written back, because setting the value would move the cursor for
    // nothing. This happens when the user has already deleted the mention by hand.
    if (changed != text) field->ChangeValue(W(changed));
    ConversationState& st = panel_.state;
    st.pending_mentions.erase(std::remove(st.pending_mentions.begin(), st.pending_mentions.end(), jid),
                              st.pending_mentions.end());
    st.pending_mention_display_names.erase(jid);
    rebuild_mention_pills();
    field->SetFocus();
}

void Mentions::on_list_key(wxKeyEvent& event) {
    wxListBox* list = panel_._mention_list;
    wxTextCtrl* field = panel_.message_field;
    switch (event.GetKeyCode()) {
        case WXK_RETURN:
        // Enter is consumed even without a valid row, so it does not go on to any default
        // handling.
        case WXK_NUMPAD_ENTER: {
            const int row = list->GetSelection();
            if (row >= 0 && static_cast<std::size_t>(row) < suggestions_.size())
                _insert_mention(static_cast<std::size_t>(row));
            return;
        }
        case WXK_ESCAPE:
            hide_mention_suggestions();
            field->SetFocus();
            return;
        // Backspace edits the message while the focus stays in the list: "@an" with the cursor at
        // 3 becomes "@a" with the cursor at 2. At position 0 there is nothing to delete, and the
        // key is just consumed.
        case WXK_BACK: {
            const long pos = field->GetInsertionPoint();
            if (pos > 0) {
                const std::u32string text = u32(field->GetValue());
                const std::size_t at = std::min(static_cast<std::size_t>(pos), text.size());
                if (at > 0) {
                    field->ChangeValue(wx(text.substr(0, at - 1) + text.substr(at)));
                    field->SetInsertionPoint(static_cast<long>(at - 1));
                }
                panel_.post([this] { after_list_char(); });
            }
            return;
        }
        default: event.Skip();
    }
}

// Lets the user go on typing the name from inside the list. The character is inserted at the
// field's cursor, and the event is not skipped, so the list box does not also use it for its own
// search by first letter.
void Mentions::on_list_char(wxKeyEvent& event) {
    const wxChar ch = event.GetUnicodeKey();
    // Keys without a character, control codes and Ctrl or Alt combinations are left to the list
    // and to shortcuts.
    if (ch == WXK_NONE || ch < 32 || event.ControlDown() || event.AltDown()) {
        event.Skip();
        return;
    }
    wxTextCtrl* field = panel_.message_field;
    const std::u32string text = u32(field->GetValue());
    const std::size_t at = std::min(static_cast<std::size_t>(std::max(0L, field->GetInsertionPoint())), text.size());
    field->ChangeValue(wx(text.substr(0, at) + std::u32string(1, static_cast<char32_t>(ch)) + text.substr(at)));
    field->SetInsertionPoint(static_cast<long>(at + 1));
    // Posted so that the list is refilled after its own key event has ended.
    panel_.post([this] { after_list_char(); });
}

// Does for keys typed in the list what `on_message_field_changed` does for the field. The
// difference is that the focus is in the list: when the edit ends the mention, for example by
// deleting the "@", this is spoken and the focus returns to the field.
void Mentions::after_list_char() {
    wxTextCtrl* field = panel_.message_field;
    const auto query = mention_query(u32(field->GetValue()), static_cast<std::size_t>(field->GetInsertionPoint()));
    if (!query) {
        hide_mention_suggestions();
        panel_.services.feedback.speak(panel_.host.t("mention_no_suggestions"), true);
        field->SetFocus();
        return;
    }
    active_ = true;
    start_pos_ = static_cast<long>(query->at);
    query_ = query->query;
    update_suggestions();
    if (!suggestions_.empty()) focus_list();
}

void Mentions::on_conversation_opened() {
    hide_mention_suggestions();
    // Positions from the previous conversation's text mean nothing in this one; -1 makes
    // `_insert_mention` refuse until a new mention is found.
    start_pos_ = -1;
    query_.clear();
    rebuild_mention_pills();
    // Counted up for every opened conversation, including those that are not groups, so an answer
    // still on its way for an earlier one no longer matches.
    const std::uint64_t fetch = ++fetch_;
    const std::string group = panel_.state.open_jid();
    if (!jid::is_group(group)) return;
    ChatActions& actions = panel_.services.actions;
    ChatIdentity& identity = panel_.services.identity;
    ChatStore& store = panel_.services.store;
    panel_.host.run_worker("_fetch_group_participants", [this, &actions, &identity, &store, group, fetch,
                                                          owner = life_.token()] {
        try {
            const Json info = actions.get_group_info(group);
            const Json& list = json_field(info, "participants");
            if (!list.is_array()) return;
            std::vector<std::string> unknown;
            {
                // The lock covers just the search for identifiers with no known phone number. It
                // is released before they are resolved, so the store is not held during that
                // request.
                auto lock = store.lock();
                for (const Json& p : list) {
                    const std::string id = participant_id(p);
                    if (jid::is_lid(id) && !store.lid_to_phone.count(id)) unknown.push_back(id);
                }
            }
            if (!unknown.empty()) identity.resolve_lid_jids_via_api(unknown);
            const std::string me = jid::user(identity.my_jid());
            // Comes after the resolving, so the lookup sees the map as it is by then. Each lookup
            // takes the lock itself and returns a copy of the number.
            const bool admin = user_is_admin(info, identity.my_jid(), [&store](const std::string& lid) {
                auto lock = store.lock();
                const auto it = store.lid_to_phone.find(lid);
                return it == store.lid_to_phone.end() ? std::optional<std::string>() : std::optional(it->second);
            });
            std::vector<std::pair<std::string, Json>> participants;
            for (const Json& p : list) {
                const std::string id = participant_id(p);
                // The user is left out of the suggestions, compared by the user part of the
                // identifier. While the own identifier is still empty nobody is filtered out, as
                // an empty value cannot tell who is who.
                if (id.empty() || (!me.empty() && jid::user(id) == me)) continue;
                participants.emplace_back(id, p.is_object() ? p : Json::object());
            }
            // `this` is used just inside the posted function, which the token drops once the view
            // is gone. An exception earlier in the worker posts nothing, so the panel keeps the
            // participants it had.
            WxUiThread().post_for(owner, [this, group, fetch, admin, participants = std::move(participants)] {
                _set_group_participants(group, fetch, participants, admin);
            });
        } catch (const std::exception& e) {
            LOG_WARNING(std::string("[_fetch_group_participants] ") + e.what());
        }
    });
}

void Mentions::_set_group_participants(const std::string& group, std::uint64_t fetch,
                                       const std::vector<std::pair<std::string, Json>>& participants, bool admin) {
    // A fetch for a chat opened before the open one comes too late.
    if (fetch != fetch_ || !panel_.state.conversation || panel_.state.open_jid() != group) return;
    panel_.state.administers_open_group = admin;
    std::vector<MentionEntry> cache;
    // Names are looked up here, on the UI thread, with the participant's own data passed along.
    // The pairs are name first, identifier second, the order in which the suggestions are read.
    for (const auto& [id, participant] : participants)
        cache.emplace_back(panel_._get_participant_name(id, &participant), id);
    sort_participants(cache);
    panel_.state.group_participants_cache = std::move(cache);
    if (active_) update_suggestions();
}

// Replaces the links with those of the given row. A row without a record, a separator or a message
// without mentions leaves the panel hidden.
void Mentions::_update_mentions_panel(int row) {
    wxWindow* box = panel_._mentions_panel;
    if (wxSizer* sizer = box->GetSizer())
        while (sizer->GetItemCount() > 1) sizer->Remove(static_cast<int>(sizer->GetItemCount()) - 1);
    // Walks a copy of the child list, because `Destroy` can take the child out of the original
    // during the loop.
    for (wxWindow* child : wxWindowList(box->GetChildren()))
        if (child != panel_._mentions_label) child->Destroy();
    current_mentions_.clear();
    std::vector<std::string> jids;
    if (const RecordPtr record = panel_.record_at(row)) {
        // The record is read under the store lock, and the names are looked up after it is
        // released, from the copied identifiers.
        auto lock = panel_.services.store.lock();
        if (!is_separator(record)) jids = mentioned_jids(*record);
    }
    for (const std::string& jid : jids) current_mentions_.emplace_back(panel_._get_participant_name(jid), jid);
    if (current_mentions_.empty()) {
        box->Hide();
        return;
    }
    for (const auto& [name, jid] : current_mentions_) {
        // The address is there for the control; both handlers take the identifier from their
        // capture instead. As the link handler does not skip its event, the control's default of
        // launching a browser does not follow.
        auto* link = new wxHyperlinkCtrl(box, wxID_ANY, W("@" + name), W(kMentionScheme + jid));
        box->GetSizer()->Add(link, 0, wxLEFT | wxBOTTOM, 3);
        // Opening the chat destroys the link: after the event.
        auto open = [this, jid] { panel_.post([this, jid] { _on_mention_open(jid); }); };
        link->Bind(wxEVT_HYPERLINK, [open](wxHyperlinkEvent&) { open(); });
        link->Bind(wxEVT_KEY_DOWN, [open](wxKeyEvent& event) {
            const int key = event.GetKeyCode();
            if ((key == WXK_RETURN || key == WXK_NUMPAD_ENTER || key == WXK_SPACE) && !event.HasAnyModifiers()) {
                open();
                return;
            }
            event.Skip();
        });
    }
    box->Show();
    box->Layout();
    // Left out of the keyboard order while it had nothing to focus: put back in its place.
    const wxWindowList& siblings = box->GetParent()->GetChildren();
    // The box is moved to just after the sibling it already follows, so its place stays the same.
    // A first child has no such sibling and is left alone.
    if (const auto* node = siblings.Find(box); node && node->GetPrevious())
        box->MoveAfterInTabOrder(node->GetPrevious()->GetData());
}

void Mentions::_on_mention_open(const std::string& jid) {
    // `jid` belongs to the posted function, so it stays valid when the navigation destroys the
    // link that was pressed.
    panel_.navigate_to_conversation(panel_.chat_or_stub(jid, panel_._get_participant_name(jid)));
}

}  // namespace lumorel
