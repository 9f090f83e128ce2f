/*
 * Turns a locked snapshot of the stored statuses into list rows and a viewer, and sends likes and
 * new posts out. Blocking work goes through host.run_worker and comes back with post_for under the
 * panel's life_ token, so fields and widgets change on the UI thread. selected_ and current_ index
 * into senders_ and decide what the viewer, the like button and playback act on; a reload replaces
 * senders_ and clears selected_. Playback holds one stream and one temporary file, which
 * _stop_playback gives up together. A post runs through post_started, a worker and post_ended, and
 * an accepted one reloads the list.
 */
#include "ui/panels/status_panel.hpp"

#include <fstream>
#include <system_error>

#include <wx/button.h>
#include <wx/filedlg.h>
#include <wx/menu.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "core/app_paths.hpp"
#include "core/crypto.hpp"
#include "core/feedback.hpp"
#include "core/i18n.hpp"
#include "core/text.hpp"
#include "media/audio/stream.hpp"
#include "media/media_cache.hpp"
#include "media/sound_system.hpp"
#include "outbox/status_posts.hpp"
#include "present/attachment_files.hpp"
#include "store/chat_store.hpp"
#include "ui/accessible.hpp"
#include "ui/dialogs/my_status_dialog.hpp"
#include "ui/message_box.hpp"
#include "ui/widgets/row_list.hpp"
#include "ui/wx_text.hpp"
#include "ui/wx_ui_thread.hpp"

namespace lumorel {

namespace fs = std::filesystem;

namespace {


// The chat a like is sent to; the poster's jid goes into the reaction key instead.
constexpr const char* kBroadcast = "status@broadcast";

// A downloaded file not yet handed to the player is removed with its last holder.
struct PendingFile {
    fs::path path;
    // Set on the UI thread just before _play_file takes the path over; until then the destructor
    // deletes the file.
    bool taken = false;
    ~PendingFile() {
        if (taken) return;
        // With an error_code a failed removal is reported, not thrown; a filesystem_error leaving
        // a destructor would end the program.
        std::error_code ec;
        fs::remove(path, ec);
    }
};

// A file that cannot be removed stays on disk and the teardown goes on. This also runs from the
// panel's destructor, where a thrown error must not get out.
void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

}  // namespace

StatusPanel::StatusPanel(StatusHost& host, StatusServices services, wxWindow* parent)
    : wxPanel(parent), host(host), services(services), audio_timer_(this) {
    init_UI();
    Bind(wxEVT_TIMER, &StatusPanel::_on_audio_timer, this, audio_timer_.GetId());
    // A char hook travels up from the focused child before that child handles the key, so the
    // panel can take keys away from its own controls.
    Bind(wxEVT_CHAR_HOOK, &StatusPanel::on_char_hook, this);
}

// Stops the sound and removes its temporary file while the members are still alive.
StatusPanel::~StatusPanel() { _stop_playback(); }

void StatusPanel::init_UI() {
    sizer_ = new wxBoxSizer(wxVERTICAL);
    _add_status_btn = new wxButton(this, wxID_ANY, W(t("status_add")));
    _add_status_btn->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { _on_add_status(); });
    sizer_->Add(_add_status_btn, 0, wxALL, 5);
    _list_label = new wxStaticText(this, wxID_ANY, W(t("status")));
    sizer_->Add(_list_label, 0, wxLEFT | wxRIGHT | wxTOP, 5);
    _status_list = new ui::RowList(this, false, t("status"));
    _status_list->SetMinSize(wxSize(360, -1));
    _status_list->on_row_focused = [this](int row) { on_row_selected(row, false); };
    _status_list->on_row_activated = [this](int row) { on_row_activated(row); };
    sizer_->Add(_status_list, 1, wxALL | wxEXPAND, 5);

    _viewer_panel = new wxPanel(this);
    auto* viewer = new wxBoxSizer(wxVERTICAL);
    _content_text = new wxStaticText(_viewer_panel, wxID_ANY, "");
    viewer->Add(_content_text, 0, wxALL | wxEXPAND, 5);
    auto* steps = new wxBoxSizer(wxHORIZONTAL);
    _prev_btn = new wxButton(_viewer_panel, wxID_ANY, W(t("status_prev")));
    _next_btn = new wxButton(_viewer_panel, wxID_ANY, W(t("status_next")));
    ui::AccessibleStatusPrev().attach(_prev_btn);
    ui::AccessibleStatusNext().attach(_next_btn);
    _prev_btn->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { _on_prev_status(); });
    _next_btn->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { _on_next_status(); });
    steps->Add(_prev_btn, 0, wxALL, 5);
    steps->Add(_next_btn, 0, wxALL, 5);
    viewer->Add(steps, 0);
    _play_pause_btn = new wxButton(_viewer_panel, wxID_ANY, W(t("status_play_pause")));
    _play_pause_btn->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { _on_play_pause(); });
    viewer->Add(_play_pause_btn, 0, wxALL, 5);
    _like_btn = new wxButton(_viewer_panel, wxID_ANY, W(t("status_like")));
    _like_btn->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { _on_like_status(); });
    viewer->Add(_like_btn, 0, wxALL, 5);
    _viewer_panel->SetSizer(viewer);
    // Both buttons depend on the record shown, so they stay hidden until _show_current_status
    // decides on them.
    _play_pause_btn->Hide();
    _like_btn->Hide();
    _viewer_panel->Hide();
    sizer_->Add(_viewer_panel, 0, wxEXPAND);

    // Created after the list and the viewer, because Tab follows the order of creation.
    build_post_panels(sizer_);
    SetSizer(sizer_);
}

// Builds both posting panels hidden; show_post_panel later shows at most one of them.
void StatusPanel::build_post_panels(wxBoxSizer* sizer) {
    _text_panel = new wxPanel(this);
    auto* text = new wxBoxSizer(wxVERTICAL);
    _text_close_btn = new wxButton(_text_panel, wxID_ANY, W(t("close")));
    _text_close_btn->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { _on_close_post_panel(); });
    text->Add(_text_close_btn, 0, wxALL, 5);
    _text_label = new wxStaticText(_text_panel, wxID_ANY, W(t("status_text_label")));
    text->Add(_text_label, 0, wxLEFT | wxRIGHT | wxTOP, 5);
    _status_text_field = new wxTextCtrl(_text_panel, wxID_ANY, "", wxDefaultPosition, wxSize(-1, 80),
                                        wxTE_MULTILINE | wxTE_DONTWRAP);
    text->Add(_status_text_field, 0, wxALL | wxEXPAND, 5);
    _text_caption_label = new wxStaticText(_text_panel, wxID_ANY, W(t("status_caption_hint")));
    text->Add(_text_caption_label, 0, wxLEFT | wxRIGHT | wxTOP, 5);
    _text_caption_field = new wxTextCtrl(_text_panel, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxTE_DONTWRAP);
    _text_caption_field->SetHint(W(t("status_caption_hint")));
    text->Add(_text_caption_field, 0, wxALL | wxEXPAND, 5);
    _send_text_btn = new wxButton(_text_panel, wxID_ANY, W(t("status_send")));
    _send_text_btn->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { _on_send_text_status(); });
    text->Add(_send_text_btn, 0, wxALL, 5);
    _text_panel->SetSizer(text);
    _text_panel->Hide();
    sizer->Add(_text_panel, 0, wxEXPAND);

    _media_panel = new wxPanel(this);
    auto* media = new wxBoxSizer(wxVERTICAL);
    _media_close_btn = new wxButton(_media_panel, wxID_ANY, W(t("close")));
    _media_close_btn->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { _on_close_media_panel(); });
    media->Add(_media_close_btn, 0, wxALL, 5);
    // The attachment buttons get a panel of their own, so DestroyChildren can clear them without
    // touching Close, Add and Send.
    _media_list_panel = new wxPanel(_media_panel);
    media_list_sizer_ = new wxBoxSizer(wxVERTICAL);
    _media_list_panel->SetSizer(media_list_sizer_);
    media->Add(_media_list_panel, 0, wxEXPAND);
    _add_more_btn = new wxButton(_media_panel, wxID_ANY, W(t("add_more_files")));
    _add_more_btn->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { _on_add_more_media_files(); });
    media->Add(_add_more_btn, 0, wxALL, 5);
    _media_no_caption_note = new wxStaticText(_media_panel, wxID_ANY, W(t("status_media_no_caption")));
    media->Add(_media_no_caption_note, 0, wxALL, 5);
    _send_media_btn = new wxButton(_media_panel, wxID_ANY, W(t("status_send")));
    _send_media_btn->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { _on_send_media_status(); });
    media->Add(_send_media_btn, 0, wxALL, 5);
    _media_panel->SetSizer(media);
    _media_panel->Hide();
    sizer->Add(_media_panel, 0, wxEXPAND);
}

// ---- the list ---------------------------------------------------------------------------------

void StatusPanel::on_show() { _load_statuses(); }

// Groups a fresh snapshot instead of reading senders_, so the count is right even while a reload
// is still running. The user's own statuses are kept apart in the groups and are not counted.
std::string StatusPanel::page_text() const {
    StatusSnapshot snapshot;
    {
        // The lock covers only the copy; the grouping works on the snapshot after it is released.
        auto lock = services.store.lock();
        snapshot = snapshot_statuses(services.store.status_updates, services.names);
    }
    const std::size_t people = group_statuses(snapshot).senders.size();
    return format(t("status_page"), {{"count", std::to_string(people)}});
}

void StatusPanel::_load_statuses() {
    // Set before the placeholder row goes in, so that focusing or activating that row is ignored
    // by the row handlers.
    loading_ = true;
    _status_list->set_items({t("status_loading")});
    StatusSnapshot snapshot;
    {
        auto lock = services.store.lock();
        snapshot = snapshot_statuses(services.store.status_updates, services.names);
    }
    // The tag travels with this reload and comes back with its groups, so _populate_list can tell
    // results of overlapping reloads apart.
    const std::uint64_t tag = load_tags_.next();
    // The worker touches nothing but its own snapshot and groups; `this` is used only in the
    // posted step, which carries the life token.
    host.run_worker("_load_statuses", [this, owner = life_.token(), snapshot = std::move(snapshot), tag]() mutable {
        StatusGroups groups = group_statuses(snapshot);
        order_statuses(groups);
        WxUiThread().post_for(owner, [this, groups = std::move(groups), tag]() mutable {
            _populate_list(std::move(groups), tag);
        });
    });
}

void StatusPanel::_populate_list(StatusGroups groups, std::uint64_t tag) {
    // A refused tag leaves the list, the selection and loading_ as they are.
    if (!load_results_.take(tag)) return;
    own_ = std::move(groups.own);
    senders_ = std::move(groups.senders);
    // The old index would point at another person in the new senders_, so the selection is dropped
    // before the rows change.
    selected_ = -1;
    loading_ = false;
    hide_viewer();
    // Row 0 is there even when the user has no status, which keeps the mapping fixed: the sender
    // at index i sits in row i + 1.
    std::vector<std::string> rows{own_status_row(!own_.empty(), host)};
    for (const auto& sender : senders_) rows.push_back(sender_status_row(sender, host));
    _status_list->set_items(rows);
    _status_list->set_focused_row(0);
    _status_list->select_row(0);
    Layout();
}

// Maps a row to a sender. With three senders, rows 1 to 3 give selected_ 0 to 2, while row 0 and
// row 4 clear the selection and hide the viewer.
void StatusPanel::on_row_selected(int row, bool speak) {
    if (loading_) return;
    if (row <= 0 || static_cast<std::size_t>(row) > senders_.size()) {
        selected_ = -1;
        hide_viewer();
        return;
    }
    selected_ = row - 1;
    // Choosing a row starts at the person's first status, even when that person is already shown
    // further on.
    current_ = 0;
    _show_current_status(speak);
}

void StatusPanel::on_row_activated(int row) {
    if (loading_) return;
    if (row == 0) _open_my_status_dialog();
    else on_row_selected(row);
}

void StatusPanel::hide_viewer() {
    if (!_viewer_panel->IsShown()) return;
    _viewer_panel->Hide();
    Layout();
}

// Fills the viewer from selected_ and current_. Both are checked here again, so callers may come
// with a stale or empty selection and nothing changes.
void StatusPanel::_show_current_status(bool speak) {
    if (selected_ < 0 || static_cast<std::size_t>(selected_) >= senders_.size()) return;
    const StatusSender& sender = senders_[static_cast<std::size_t>(selected_)];
    if (sender.statuses.empty() || current_ >= sender.statuses.size()) return;
    const Json& record = sender.statuses[current_];
    const std::string line =
        status_viewer_line(sender.name, current_, sender.statuses.size(), status_content(record, host, true), host);
    _content_text->SetLabel(W(line));
    if (status_is_video(record)) {
        _play_pause_btn->Show();
    } else {
        // The button that could pause the sound is about to be hidden, so moving to a status
        // without video ends the playback.
        _stop_playback();
        _play_pause_btn->Hide();
    }
    // The user's own statuses offer no like.
    _like_btn->Show(!status_from_me(record));
    // Must follow the Show above, because set_like_label returns early for a hidden button. The
    // test looks at the button's own flag, so it works although the viewer panel may still be
    // hidden.
    set_like_label();
    _viewer_panel->Show();
    _viewer_panel->Layout();
    Layout();
    if (speak) services.feedback.speak(line, true);
}

void StatusPanel::step(int delta) {
    if (selected_ < 0 || static_cast<std::size_t>(selected_) >= senders_.size()) return;
    const auto& statuses = senders_[static_cast<std::size_t>(selected_)].statuses;
    if (statuses.empty()) return;
    // step_status gets the index, the count and -1 or 1, and decides what happens at either end.
    current_ = step_status(current_, statuses.size(), delta);
    _show_current_status();
}

// Handles Ctrl+Left and Ctrl+Right as previous and next, and Space in the list as activation. A
// handled key returns without Skip, so the focused control never sees it; other keys must reach
// Skip or typing and navigation would stop working.
void StatusPanel::on_char_hook(wxKeyEvent& event) {
    const int key = event.GetKeyCode();
    wxWindow* focus = wxWindow::FindFocus();
    const bool plain_ctrl = event.ControlDown() && !event.AltDown() && !event.ShiftDown();
    // Text fields keep Ctrl+arrows for moving by words.
    if (plain_ctrl && (key == WXK_LEFT || key == WXK_RIGHT) && !dynamic_cast<wxTextCtrl*>(focus)) {
        step(key == WXK_LEFT ? -1 : 1);
        return;
    }
    if (key == WXK_SPACE && !event.HasAnyModifiers() && focus == _status_list) {
        // Without a focused row the key falls through to Skip.
        if (const int row = _status_list->focused_row(); row >= 0) {
            _status_list->select_row(row);
            on_row_activated(row);
            return;
        }
    }
    event.Skip();
}

// ---- likes ------------------------------------------------------------------------------------

void StatusPanel::set_like_label() {
    if (!_like_btn->IsShown() || selected_ < 0 || static_cast<std::size_t>(selected_) >= senders_.size()) return;
    const auto& statuses = senders_[static_cast<std::size_t>(selected_)].statuses;
    if (current_ >= statuses.size()) return;
    const std::string id = status_id(statuses[current_]);
    // find instead of operator[], so that just looking adds no entry.
    const auto it = liked_.find(id);
    _like_btn->SetLabel(W(t(it != liked_.end() && it->second ? "status_unlike" : "status_like")));
    _like_btn->Enable(!liking_.count(id));
}

void StatusPanel::_on_like_status() {
    if (selected_ < 0 || static_cast<std::size_t>(selected_) >= senders_.size()) return;
    const StatusSender& sender = senders_[static_cast<std::size_t>(selected_)];
    if (current_ >= sender.statuses.size()) return;
    const Json& record = sender.statuses[current_];
    const std::string id = status_id(record);
    // Likes are tracked by id, so a status without one cannot be liked; a second press for the
    // same status waits until the first has been answered.
    if (id.empty() || liking_.count(id)) return;
    const bool liked = liked_.count(id) && liked_[id];
    // The key and the emoji are built here and captured by value: record and sender refer into
    // senders_, which a reload may replace while the worker runs.
    const Json key = status_reaction_key(record, sender.jid);
    const std::string emoji = status_like_emoji(liked);
    // Read before set_like_label disables the button, which can take the focus away from it.
    const bool had_focus = wxWindow::FindFocus() == _like_btn;
    liking_[id] = true;
    set_like_label();
    StatusHost& window = host;
    host.run_worker("_on_like_status", [this, &window, owner = life_.token(), key, emoji, id, liked, had_focus] {
        bool taken = false;
        // A thrown error counts as not taken. The posted step must run in that case too, or the id
        // would stay in liking_ and the button disabled for that status.
        try {
            taken = window.send_reaction(kBroadcast, key, emoji);
        } catch (const std::exception&) {
        }
        WxUiThread().post_for(owner, [this, id, liked, taken, had_focus] {
            // The viewer may have moved on by now: the result is stored under the id that was
            // sent, while the label is set for the status shown. The erase comes first so that
            // set_like_label can enable the button again.
            liking_.erase(id);
            if (taken) liked_[id] = !liked;
            set_like_label();
            if (had_focus && _like_btn->IsShownOnScreen() && _like_btn->IsEnabled()) _like_btn->SetFocus();
            // The modal box comes last, once the label and the focus are restored.
            if (!taken) error_box(t("status_like_error"));
        });
    });
}

// ---- playback of a video's sound --------------------------------------------------------------

void StatusPanel::_on_play_pause() {
    if (stream_) {
        try {
            if (playing_) stream_->pause();
            else stream_->play();
        } catch (const std::exception&) {
        }
        playing_ = !playing_;
        return;
    }
    if (selected_ < 0 || static_cast<std::size_t>(selected_) >= senders_.size()) return;
    const auto& statuses = senders_[static_cast<std::size_t>(selected_)].statuses;
    if (current_ >= statuses.size()) return;
    _load_and_play(statuses[current_]);
}

// Fetches the video on a worker, writes it to a private file and hands the path to _play_file. The
// record is captured by value, since a reload may replace senders_ meanwhile. Empty data or an
// error ends the attempt silently.
void StatusPanel::_load_and_play(const Json& record) {
    MediaCache& media = services.media;
    host.run_worker("_load_and_play", [this, &media, owner = life_.token(), record] {
        try {
            const std::string base64 = media.get_base64_from_media(record, {}, std::chrono::seconds(60));
            if (base64.empty()) return;
            const std::string bytes = base64_decode(base64);
            // Shared because the posted function must be copyable. If that function is dropped
            // without running, the last holder deletes the file.
            auto file = std::make_shared<PendingFile>();
            file->path = new_private_file(".mp4");
            {
                // The inner scope closes the file before its path is posted, so the player opens
                // it complete. After a failed flush the stream closes first and PendingFile then
                // removes the partial file.
                std::ofstream out(file->path, std::ios::binary | std::ios::trunc);
                out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
                if (!out.flush()) return;
            }
            WxUiThread().post_for(owner, [this, file] {
                // Set before the call: from here audio_file_ owns the path, and a removal by
                // PendingFile would take the file from under the stream.
                file->taken = true;
                _play_file(file->path);
            });
        } catch (const std::exception&) {
        }
    });
}

void StatusPanel::_play_file(const fs::path& file) {
    // Ends the previous playback first, as there is room for one stream and one file; assigning
    // audio_file_ before this would leave the old file behind.
    _stop_playback();
    // Recorded before anything can fail, so the catch below removes this file too.
    audio_file_ = file;
    try {
        const auto& output = services.sound_system.output();
        // A missing output takes the same way out as a file that cannot be opened.
        if (!output) throw std::runtime_error("no audio output");
        stream_ = std::make_unique<audio::FileStream>(*output, file);
        stream_->play();
        playing_ = true;
        audio_timer_.Start(500);
    } catch (const std::exception&) {
        _stop_playback();
    }
}

// Finds the end of the sound by polling every 500 ms. With a length of 10000, a position of 9800
// plays on and 10000 stops it; a length of 0 is never taken as the end.
void StatusPanel::_on_audio_timer(wxTimerEvent&) {
    try {
        if (!stream_) return;
        const std::uint64_t length = stream_->get_length();
        if (length > 0 && stream_->get_position() >= length) _stop_playback();
    } catch (const std::exception&) {
    }
}

// Can be called at any time, also with nothing playing. The stream goes before the file, because
// on Windows an open file may refuse to be deleted.
void StatusPanel::_stop_playback() {
    if (audio_timer_.IsRunning()) audio_timer_.Stop();
    if (stream_) {
        // An error from stop is swallowed so that the stream and the file are still released.
        try {
            stream_->stop();
        } catch (const std::exception&) {
        }
        stream_.reset();
    }
    playing_ = false;
    if (audio_file_) {
        remove_quietly(*audio_file_);
        audio_file_.reset();
    }
}

// ---- the own statuses -------------------------------------------------------------------------

void StatusPanel::_open_my_status_dialog() {
    // The callback keeps its own copy of own_, so a reload while the dialog is open changes
    // neither the texts nor the count it steps through. An index past the end gives an empty line.
    ui::MyStatusDialog::Texts texts{W(t("my_status")), W(t("status_add")), W(t("status_prev")), W(t("status_next")),
                                    W(t("close")), [this, own = own_](std::size_t index) {
                                        if (index >= own.size()) return std::string();
                                        return status_viewer_line("", index, own.size(),
                                                                  status_content(own[index], host, true), host);
                                    }};
    Feedback& feedback = services.feedback;
    int result = wxID_CANCEL;
    {
        // The inner scope destroys the dialog before the add-status menu can open.
        ui::MyStatusDialog dialog(nullptr, std::move(texts), own_.size(),
                                  [&feedback](const std::string& line) { feedback.speak(line, true); });
        result = dialog_runner_ ? dialog_runner_(dialog) : dialog.ShowModal();
    }
    if (result == ui::MyStatusDialog::RC_ADD_STATUS) _on_add_status();
}

// ---- posting ----------------------------------------------------------------------------------

void StatusPanel::_on_add_status() {
    int choice = -1;
    if (menu_choice_) {
        choice = menu_choice_();
    } else {
        wxMenu menu;
        const int text_id = wxWindow::NewControlId();
        const int media_id = wxWindow::NewControlId();
        menu.Append(text_id, W(t("status_text")));
        menu.Append(media_id, W(t("status_photos_videos")));
        ui::name_context_menu(&menu, t("status_menu_name"));
        const int chosen = GetPopupMenuSelectionFromUser(menu);
        // A dismissed menu returns an id that matches neither entry and becomes -1.
        choice = chosen == text_id ? 0 : chosen == media_id ? 1 : -1;
    }
    if (choice == 0) _on_choose_text_status();
    else if (choice == 1) _on_choose_media_status();
}

// Hides both panels before showing the given one, so two are never open together; nullptr closes
// both. media_paths_ is left alone.
void StatusPanel::show_post_panel(wxPanel* panel) {
    _text_panel->Hide();
    _media_panel->Hide();
    if (panel) panel->Show();
    Layout();
}

void StatusPanel::_on_choose_text_status() {
    show_post_panel(_text_panel);
    // Each opening starts empty, so a draft left by closing the panel does not come back.
    _status_text_field->Clear();
    _text_caption_field->Clear();
    Layout();
    _status_text_field->SetFocus();
}

// Returns nullopt on cancel, which callers treat as no change to the files chosen so far. The
// filter's second entry allows any file, so the types are checked again when sending.
std::optional<std::vector<std::string>> StatusPanel::pick_files() {
    if (picker_) return picker_();
    const std::string filter = picker_filter(t("status_photos_videos"), kPhotoVideoPatterns) + "|" +
                               t("attachment_document") + " (*.*)|*.*";
    wxFileDialog dialog(this, W(t("status_photos_videos")), wxEmptyString, wxEmptyString, W(filter),
                        wxFD_OPEN | wxFD_MULTIPLE | wxFD_FILE_MUST_EXIST);
    if (dialog.ShowModal() != wxID_OK) return std::nullopt;
    wxArrayString chosen;
    dialog.GetPaths(chosen);
    std::vector<std::string> paths;
    for (const wxString& path : chosen) paths.push_back(path.utf8_string());
    return paths;
}

void StatusPanel::_on_choose_media_status() {
    if (auto paths = pick_files()) choose_media_files(*paths);
}

void StatusPanel::choose_media_files(const std::vector<std::string>& paths) {
    media_paths_ = paths;
    show_post_panel(_media_panel);
    _rebuild_media_attachment_list();
    Layout();
    // The focus goes straight to Send, past the caption note, so the note is spoken as well.
    _send_media_btn->SetFocus();
    services.feedback.speak(t("status_media_no_caption"), false);
}

void StatusPanel::_on_add_more_media_files() {
    if (auto paths = pick_files()) add_media_files(*paths);
}

void StatusPanel::add_media_files(const std::vector<std::string>& paths) {
    media_paths_.insert(media_paths_.end(), paths.begin(), paths.end());
    _rebuild_media_attachment_list();
    Layout();
}

void StatusPanel::_rebuild_media_attachment_list() {
    // Destroying a button also takes it out of media_list_sizer_, so the same sizer can be filled
    // again.
    _media_list_panel->DestroyChildren();
    for (const std::string& path : media_paths_) {
        // One button per file; its handler holds a copy of the path, because media_paths_ may have
        // changed by the time it is clicked.
        auto* button = new wxButton(_media_list_panel, wxID_ANY, W(status_remove_label(path, host)));
        // The button goes with the list it is in: the removal runs after its click.
        button->Bind(wxEVT_BUTTON, [this, path](wxCommandEvent&) {
            WxUiThread().post_for(life_.token(), [this, path] { _on_remove_media_attachment(path); });
        });
        media_list_sizer_->Add(button, 0, wxALL, 5);
    }
    _media_list_panel->Layout();
    _media_panel->Layout();
}

// Removing the last file closes the panel. `path` must not refer to an element of media_paths_,
// which is moved from here; the button's handler passes its own copy.
void StatusPanel::_on_remove_media_attachment(const std::string& path) {
    media_paths_ = without_path(std::move(media_paths_), path);
    if (media_paths_.empty()) {
        _on_close_media_panel();
        return;
    }
    _rebuild_media_attachment_list();
    Layout();
    // The clicked button is gone after the rebuild, so the focus moves to the first one left.
    if (auto children = _media_list_panel->GetChildren(); !children.empty()) children.front()->SetFocus();
}

void StatusPanel::_on_close_post_panel() {
    show_post_panel(nullptr);
    // The control that had the focus is now hidden, so the keyboard goes back to the list.
    _status_list->set_keyboard_focus();
}

// Forgets the chosen files as well as hiding the panel. A batch already being sent works on its
// own copy.
void StatusPanel::_on_close_media_panel() {
    media_paths_.clear();
    _media_list_panel->DestroyChildren();
    _on_close_post_panel();
}

void StatusPanel::error_box(const std::string& text) {
    ui::message_box(this, W(text), W(t("app_name")), wxOK | wxICON_ERROR);
}

// Opens a post; each call needs one post_ended. Both Send buttons are disabled, so text and media
// posts cannot overlap.
void StatusPanel::post_started() {
    ++posting_;
    // The focus is read before the buttons are disabled, as it would be lost by then.
    wxWindow* focus = wxWindow::FindFocus();
    send_had_focus_ = focus == _send_text_btn || focus == _send_media_btn ? focus : nullptr;
    _send_text_btn->Disable();
    _send_media_btn->Disable();
}

// Enables the buttons only when the last open post has ended; the count does not go below 0.
void StatusPanel::post_ended() {
    if (posting_ > 0) --posting_;
    if (posting_ > 0) return;
    _send_text_btn->Enable();
    _send_media_btn->Enable();
    // A disabled button loses the focus; it goes back while the button is still shown.
    if (send_had_focus_ && send_had_focus_->IsShownOnScreen()) send_had_focus_->SetFocus();
    send_had_focus_ = nullptr;
}

void StatusPanel::_on_send_text_status() {
    if (posting_ > 0) return;
    const auto text = status_post_text(_status_text_field->GetValue().utf8_string(),
                                       _text_caption_field->GetValue().utf8_string());
    // With nothing to post the panel stays open and no worker starts.
    if (!text) return;
    post_started();
    StatusPosts& posts = services.posts;
    host.run_worker("_send_text_status", [this, &posts, owner = life_.token(), body = *text] {
        const bool taken = posts.post_text(body);
        WxUiThread().post_for(owner, [this, taken] {
            // Comes before the outcome is shown, so the buttons are enabled again when the modal
            // error box opens. After a failure the panel and its text remain for another try.
            post_ended();
            if (taken) _on_status_sent();
            else error_box(t("status_error"));
        });
    });
}

// Sorts out files that cannot be posted, then sends the rest one after another on a single worker.
void StatusPanel::_on_send_media_status() {
    if (posting_ > 0 || media_paths_.empty()) return;
    // What cannot be sent is told before anything goes out: one box per file.
    std::vector<std::pair<std::string, bool>> files;
    for (const std::string& path : media_paths_) {
        const auto kind = status_media_kind(path);
        if (!kind) {
            error_box(t("status_error"));
            continue;
        }
        std::error_code ec;
        const std::uintmax_t size = fs::file_size(path, ec);
        // A file of exactly the limit passes. If the size cannot be read the file stays in the
        // batch, and post_media gives the answer.
        if (!ec && size > kMediaSizeLimit) {
            error_box(format(t("media_too_large"), {{"size", std::to_string(attachment_limit_megabytes("video"))}}));
            continue;
        }
        files.emplace_back(path, *kind == StatusMediaKind::Video);
    }
    // When every file was refused, the panel and its list stay as they are.
    if (files.empty()) return;
    post_started();
    StatusPosts& posts = services.posts;
    host.run_worker("_send_all_media_statuses", [this, &posts, owner = life_.token(), files] {
        // Each file reports for itself and a failure does not stop the rest: of three files with
        // the second refused, two reload the list and one shows an error box.
        for (const auto& [path, video] : files) {
            const bool taken = posts.post_media(path, video);
            WxUiThread().post_for(owner, [this, taken] {
                if (taken) _on_status_sent();
                else error_box(t("status_error"));
            });
        }
        // Posted once after the whole batch, so Send stays disabled until the last file is
        // through.
        WxUiThread().post_for(owner, [this] { post_ended(); });
    });
}

// Closes the panel, puts the keyboard on the list and reloads it, so the rows show what the store
// holds now.
void StatusPanel::_on_status_sent() {
    show_post_panel(nullptr);
    _status_list->set_keyboard_focus();
    _load_statuses();
}

// ---- language ---------------------------------------------------------------------------------

void StatusPanel::refresh_labels() {
    _list_label->SetLabel(W(t("status")));
    _status_list->set_accessible_name(t("status"));
    _add_status_btn->SetLabel(W(t("status_add")));
    _prev_btn->SetLabel(W(t("status_prev")));
    _next_btn->SetLabel(W(t("status_next")));
    _play_pause_btn->SetLabel(W(t("status_play_pause")));
    _send_text_btn->SetLabel(W(t("status_send")));
    _send_media_btn->SetLabel(W(t("status_send")));
    _text_label->SetLabel(W(t("status_text_label")));
    _text_caption_label->SetLabel(W(t("status_caption_hint")));
    _text_caption_field->SetHint(W(t("status_caption_hint")));
    _media_no_caption_note->SetLabel(W(t("status_media_no_caption")));
    _add_more_btn->SetLabel(W(t("add_more_files")));
    _text_close_btn->SetLabel(W(t("close")));
    _media_close_btn->SetLabel(W(t("close")));
    // This label depends on the like state, so it is worked out, not just translated. A hidden
    // like button is skipped here and gets its text when next shown.
    set_like_label();
    // While loading, row 0 is the placeholder and must not become the own-status row;
    // _populate_list writes that row when the result arrives.
    if (!loading_ && _status_list->count() > 0) _status_list->set_item(0, own_status_row(!own_.empty(), host));
    Layout();
}

}  // namespace lumorel
