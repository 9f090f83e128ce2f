/*
 * Takes files and contact cards from a choice to queued messages in the open chat. Picked files
 * gather in a staged list, shown in a panel that stands in for the message field until they are
 * sent or removed; sending builds one pending record and one queued message per file. A contact
 * card skips the staging and is queued at once. The dialogs are modal and events keep running
 * under them, so the chat is noted by its jid beforehand and compared again before anything is
 * staged, shown or cleared.
 */
#include "ui/panels/attachments.hpp"

#include <filesystem>
#include <optional>
#include <system_error>

#include <wx/button.h>
#include <wx/filedlg.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/wrapsizer.h>

#include <gtk/gtk.h>

#include "core/i18n.hpp"
#include "core/json_text.hpp"
#include "core/text.hpp"
#include "outbox/message_queue.hpp"
#include "present/attachment_files.hpp"
#include "present/message_list.hpp"
#include "present/people_model.hpp"
#include "store/chat_store.hpp"
#include "store/jid.hpp"
#include "ui/accessible.hpp"
#include "ui/dialogs/attach_contact_dialog.hpp"
#include "ui/message_box.hpp"
#include "ui/panels/conversations_panel.hpp"
#include "ui/panels/message_selection.hpp"
#include "ui/wx_text.hpp"

namespace lumorel {

namespace fs = std::filesystem;

namespace {


// Text without `what` comes back unchanged, and later occurrences stay: "Limit {size} MB" with
// "{size}" and "16" gives "Limit 16 MB".
std::string replace_first(std::string text, const std::string& what, const std::string& with) {
    if (const auto at = text.find(what); at != std::string::npos) text.replace(at, what.size(), with);
    return text;
}

// The chosen files as their names are on disk: the dialog's own texts lose a name that is not
// UTF-8.
std::vector<std::string> chosen_paths(wxFileDialog& dialog) {
    std::vector<std::string> paths;
    // GTK hands over both the list and the names in it: each name is copied, then freed with
    // g_free, and the nodes go last with g_slist_free.
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog.GetHandle()));
    for (GSList* name = names; name; name = name->next) {
        paths.emplace_back(static_cast<const char*>(name->data));
        g_free(name->data);
    }
    g_slist_free(names);
    // The dialog's own paths serve only when GTK gave no names.
    if (!paths.empty()) return paths;
    wxArrayString chosen;
    dialog.GetPaths(chosen);
    for (const wxString& path : chosen) paths.push_back(path.utf8_string());
    return paths;
}

}  // namespace

// The handlers keep `this`, so this object has to be there as long as the panel's buttons can send
// events. The wrap sizer set at the end is needed too: rebuilding and hiding the list use
// GetSizer() without a null check.
Attachments::Attachments(ConversationsPanel& panel) : panel_(panel) {
    // The title is looked up when the box is shown, not when the handler is made. still_open and
    // the size check both refuse through this function, so set_refusal_box replaces the box for
    // both.
    refusal_box_ = [this](const std::string& text) {
        ui::message_box(&panel_, W(text), W(panel_.host.t("app_name")), wxOK | wxICON_ERROR);
    };
    panel_._add_attachment_btn->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { _on_add_attachment(); });
    panel_._add_more_btn->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { _on_add_attachment(); });
    panel_._send_attachment_btn->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { _on_send_attachment(); });
    panel_._caption_field->Bind(wxEVT_TEXT_ENTER, [this](wxCommandEvent&) { _on_send_attachment(); });
    panel_._contact_converse_btn->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { _on_contact_converse(); });
    // The remove buttons share lines, which leaves the height to the messages.
    panel_._attachments_list_panel->SetSizer(new wxWrapSizer(wxHORIZONTAL));
}

Attachments::~Attachments() = default;

void Attachments::_on_add_attachment() {
    if (!panel_.state.conversation) return;
    wxMenu menu;
    const int photos = wxWindow::NewControlId(), document = wxWindow::NewControlId(),
              audio = wxWindow::NewControlId(), contact = wxWindow::NewControlId();
    menu.Append(photos, W(panel_.host.t("attachment_photos_videos")));
    menu.Append(document, W(panel_.host.t("attachment_document")));
    menu.Append(audio, W(panel_.host.t("attachment_audio_file")));
    menu.Append(contact, W(panel_.host.t("attachment_contact")));
    ui::name_context_menu(&menu, wxStripMenuCodes(W(panel_.host.t("add_attachment"))).utf8_string());
    // Below the button that opened it (the add-more one while files are staged).
    wxWindow* anchor = panel_._attachment_panel->IsShown() ? static_cast<wxWindow*>(panel_._add_more_btn)
                                                           : static_cast<wxWindow*>(panel_._add_attachment_btn);
    // The button's lower left corner, from screen to panel coordinates, which the popup expects: a
    // button at screen (300, 500) and 30 high gives (300, 530) before the conversion.
    const wxPoint at = panel_.ScreenToClient(anchor->GetScreenPosition() + wxPoint(0, anchor->GetSize().y));
    // Blocks until the menu closes. A menu closed without a choice gives wxID_NONE, which matches
    // none of the new ids, so nothing happens.
    const int chosen = panel_.GetPopupMenuSelectionFromUser(menu, at);
    if (chosen == photos) _on_attach_photo_video();
    else if (chosen == document) _on_attach_document();
    else if (chosen == audio) _on_attach_audio_file();
    else if (chosen == contact) _on_attach_contact();
}

void Attachments::_on_attach_photo_video() {
    pick_files("photos", panel_.host.t("attachment_photos_videos"), kPhotoVideoPatterns);
}

void Attachments::_on_attach_document() { pick_files("document", panel_.host.t("attachment_document"), nullptr); }

void Attachments::_on_attach_audio_file() {
    pick_files("audio", panel_.host.t("attachment_audio_file"), kAudioPatterns);
}

// Null `patterns` offers files of every kind. `picker` is not shown to the user: it goes on to
// staged_kind, which settles the kind each file is sent as.
void Attachments::pick_files(const std::string& picker, const std::string& title, const char* patterns) {
    const std::string filter = patterns ? picker_filter(title, patterns) : std::string(wxFileSelectorDefaultWildcardStr);
    // Copied before the dialog opens, because the open chat can change while it is up; still_open
    // then compares against these, and a refusal gives the name from before.
    const std::string chat_jid = panel_.state.open_jid(), chat_name = panel_.state.conversation_name;
    wxFileDialog dialog(&panel_, W(title), wxEmptyString, wxEmptyString, W(filter),
                        wxFD_OPEN | wxFD_MULTIPLE | wxFD_FILE_MUST_EXIST);
    if (dialog.ShowModal() != wxID_OK) return;
    const std::vector<std::string> paths = chosen_paths(dialog);
    if (!still_open(chat_jid, chat_name)) return;
    stage_files(picker, paths);
}

bool Attachments::still_open(const std::string& chat_jid, const std::string& chat_name) {
    if (panel_.state.conversation && panel_.state.open_jid() == chat_jid) return true;
    refusal_box_(format(panel_.host.t("attachment_chat_changed"), {{"name", chat_name}}));
    return false;
}

// New files are added behind those already staged, and a path chosen twice is staged twice. The
// test below looks at the whole staged list, so an empty choice opens no panel unless files were
// staged before.
void Attachments::stage_files(const std::string& picker, const std::vector<std::string>& paths) {
    for (const std::string& path : paths) staged_.push_back({path, staged_kind(picker, path)});
    if (!staged_.empty()) _show_attachment_panel();
}

// The list is filled before the panel is shown. The five controls hidden here are the ones
// _hide_attachment_panel brings back, so a change to one set needs the same change in the other.
// The focus goes to the caption because the message field is hidden.
void Attachments::_show_attachment_panel() {
    _rebuild_attachment_list();
    for (wxWindow* w : std::initializer_list<wxWindow*>{panel_.message_label, panel_.message_field,
                                                        panel_.send_message_btn, panel_.record_voice_message_btn,
                                                        panel_._add_attachment_btn})
        w->Hide();
    panel_._attachment_panel->Show();
    panel_.conversation_panel->Layout();
    panel_._caption_field->SetFocus();
}

void Attachments::_rebuild_attachment_list() {
    wxPanel* list = panel_._attachments_list_panel;
    list->DestroyChildren();
    wxSizer* sizer = list->GetSizer();
    // The buttons are already destroyed, so the sizer only drops what it still holds; Clear(true)
    // would be for deleting windows.
    sizer->Clear(false);
    for (const Staged& staged : staged_) {
        // Only the label is made valid UTF-8: "/home/a/cat.jpg" shows as "cat.jpg", while the
        // handler keeps the path's raw bytes, by which the file is opened and removed.
        const std::string label =
            panel_.host.t("remove_attachment") + " " + sanitize_utf8(fs::path(staged.path).filename().string());
        auto* button = new wxButton(list, wxID_ANY, W(label));
        // The button goes with the list it belongs to: the removal runs after its click.
        button->Bind(wxEVT_BUTTON, [this, path = staged.path](wxCommandEvent&) {
            // The path is copied into the posted call as well, since the rebuild destroys this
            // button together with its handler and the copy held there.
            panel_.post([this, path] { _on_remove_attachment(path); });
        });
        sizer->Add(button, 0, wxALL, 2);
    }
    // The cached sizes go first, then the layout runs from the list outwards, so each outer panel
    // measures the new set of buttons.
    list->InvalidateBestSize();
    panel_._attachment_panel->InvalidateBestSize();
    list->Layout();
    panel_._attachment_panel->Layout();
    panel_.conversation_panel->Layout();
}

// Entries are matched by path, so a file staged twice leaves with one click. When the last one
// goes, the message field returns and takes the focus.
void Attachments::_on_remove_attachment(const std::string& path) {
    std::erase_if(staged_, [&](const Staged& s) { return s.path == path; });
    if (staged_.empty()) {
        _hide_attachment_panel();
        panel_.message_field->SetFocus();
        return;
    }
    _rebuild_attachment_list();
    panel_._caption_field->SetFocus();
}

// The staged files are dropped even when the panel is hidden; the rest is skipped then, which
// leaves the message controls as they are.
void Attachments::_hide_attachment_panel() {
    staged_.clear();
    if (!panel_._attachment_panel->IsShown()) return;
    panel_._attachments_list_panel->DestroyChildren();
    panel_._attachments_list_panel->GetSizer()->Clear(false);
    panel_._attachment_panel->Hide();
    panel_.message_label->Show();
    panel_.message_field->Show();
    // Of send and record just one is shown: a field holding only spaces trims to empty and brings
    // the record button.
    const bool has_text = !trim(panel_.message_field->GetValue().utf8_string()).empty();
    panel_.send_message_btn->Show(has_text);
    panel_.record_voice_message_btn->Show(!has_text);
    panel_._add_attachment_btn->Show();
    panel_.conversation_panel->Layout();
}

void Attachments::_on_send_attachment() {
    if (staged_.empty() || !panel_.state.conversation) return;
    const std::string chat_jid = panel_.state.open_jid();
    if (chat_jid.empty()) return;
    const std::string caption = trim(panel_._caption_field->GetValue().utf8_string());
    // A copy, because a refusal box can let events through that change staged_ in the middle of
    // the loop.
    const std::vector<Staged> files = staged_;
    MessageList& list = panel_.message_list();
    for (const Staged& file : files) {
        const std::string kind = file.media_type.empty() ? "document" : file.media_type;
        std::error_code ec;
        // The error_code form does not throw on an unreadable file; it sets `ec`, which the check
        // below reads.
        const std::uintmax_t size = fs::file_size(file.path, ec);
        // A size that cannot be read is not checked: the send reports the file.
        if (!ec && !attachment_size_allowed(kind, size)) {
            // The text names the limit of this kind in megabytes. Only this file is skipped; the
            // loop goes on with the next.
            refusal_box_(replace_first(panel_.host.t("media_too_large"), "{size}",
                                       std::to_string(attachment_limit_megabytes(kind))));
            continue;
        }
        // Another chat may have opened while a box was up: the rest still goes where it was sent.
        const RecordPtr record =
            list.build_pending_record(chat_jid, attachment_message_type(kind), attachment_part(file.path, caption));
        // The row needs the chat on screen, but the queueing below does not: the record carries
        // chat_jid from the start of the send.
        if (panel_.state.conversation && panel_.state.open_jid() == chat_jid) list.append_row(record);
        PendingMessage message;
        message.media_path = file.path;
        message.media_type = kind;
        message.caption = caption;
        list.queue_attachment(record, std::move(message));
    }
    // If another chat is open by now, its reply and its message field are left alone.
    if (panel_.state.conversation && panel_.state.open_jid() == chat_jid) {
        panel_._on_cancel_reply();
        _hide_attachment_panel();
        panel_.message_field->SetFocus();
    }
    list.rebuild_chat_list();
}

void Attachments::_on_attach_contact() {
    if (!panel_.state.conversation) return;
    const std::string chat_jid = panel_.state.open_jid(), chat_name = panel_.state.conversation_name;
    ui::AttachContactDialog dialog(wxGetTopLevelParent(&panel_), panel_.host, card_contacts(panel_.services.store));
    if (dialog.ShowModal() != wxID_OK || !dialog.selected_contact()) return;
    // `dialog` lives until this method returns, so the selected contact can still be read after it
    // closes.
    if (!still_open(chat_jid, chat_name)) return;
    send_contact_card(*dialog.selected_contact());
}

// No question is asked between reading the chat and adding the row, so unlike the file loop this
// needs no second check of the open chat.
void Attachments::send_contact_card(const Json& contact) {
    if (!panel_.state.conversation) return;
    const std::string chat_jid = panel_.state.open_jid();
    if (chat_jid.empty()) return;
    MessageList& list = panel_.message_list();
    // The server sends a card without a quote: the reply is dropped before its row is made.
    panel_._on_cancel_reply();
    const RecordPtr record = list.build_pending_record(chat_jid, "contactMessage", contact_card_part(contact));
    list.append_row(record);
    PendingMessage message;
    message.contact_info = contact;
    list.queue_attachment(record, std::move(message));
}

void Attachments::_on_contact_converse() {
    const std::optional<std::string>& person = panel_.selection()._contact_msg_jid();
    if (!person || person->empty()) return;
    const RecordPtr card = panel_.record_at(panel_.selected_message_row());
    std::string name;
    if (card) {
        // The lock covers just the reading of the card. The name is copied out, and the lock is
        // released before the chat is looked up; without a card the name stays empty.
        auto lock = panel_.services.store.lock();
        name = json_str(json_field(json_field(*card, "message"), "contactMessage"), "displayName");
    }
    const ChatPtr chat = panel_.chat_or_stub(*person, name);
    panel_.navigate_to_conversation(chat);
}

}  // namespace lumorel
