// The status tab: the statuses the store holds (the user's own first, then one row per person,
// newest poster first), the viewer of a person's statuses with Previous, Next, Play/pause of a
// video's sound and Like, the own-status dialog, and the posting of a text, photos or videos.
// UI thread.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <wx/panel.h>
#include <wx/timer.h>

#include "core/ui_thread.hpp"
#include "present/message_rows.hpp"
#include "present/status_list.hpp"

class wxButton;
class wxStaticText;
class wxTextCtrl;
class wxBoxSizer;
class wxDialog;
class wxKeyEvent;

namespace lumorel {

class ChatStore;
class Feedback;
class MediaCache;
class NameResolver;
class SoundSystem;
class StatusPosts;

namespace audio {
class FileStream;
}
namespace ui {
class RowList;
}

// What the status tab needs of the window.
class StatusHost : public Texts {
public:
    // Runs `work` on a worker.
    virtual void run_worker(std::string name, std::function<void()> work) = 0;
    // Worker thread, blocking: the user's reaction to the message of `key` in `chat`; true when
    // the server took it.
    virtual bool send_reaction(const std::string& chat, const Json& key, const std::string& emoji) = 0;
};

struct StatusServices {
    ChatStore& store;
    const NameResolver& names;
    MediaCache& media;
    SoundSystem& sound_system;
    Feedback& feedback;
    StatusPosts& posts;
};

class StatusPanel : public wxPanel {
public:
    StatusPanel(StatusHost& host, StatusServices services, wxWindow* parent);
    ~StatusPanel() override;

    StatusHost& host;
    StatusServices services;

    wxButton* _add_status_btn = nullptr;
    wxStaticText* _list_label = nullptr;
    ui::RowList* _status_list = nullptr;
    wxPanel* _viewer_panel = nullptr;
    wxStaticText* _content_text = nullptr;
    wxButton* _prev_btn = nullptr;
    wxButton* _next_btn = nullptr;
    wxButton* _play_pause_btn = nullptr;
    wxButton* _like_btn = nullptr;
    // Text post.
    wxPanel* _text_panel = nullptr;
    wxButton* _text_close_btn = nullptr;
    wxStaticText* _text_label = nullptr;
    wxTextCtrl* _status_text_field = nullptr;
    wxStaticText* _text_caption_label = nullptr;
    wxTextCtrl* _text_caption_field = nullptr;
    wxButton* _send_text_btn = nullptr;
    // Photo and video post.
    wxPanel* _media_panel = nullptr;
    wxButton* _media_close_btn = nullptr;
    wxPanel* _media_list_panel = nullptr;
    wxButton* _add_more_btn = nullptr;
    // The server posts photos and videos without a caption: the panel says so and offers none.
    wxStaticText* _media_no_caption_note = nullptr;
    wxButton* _send_media_btn = nullptr;

    // Called by the window once the tab is shown and its Add status button has the focus.
    void on_show();
    // What the tab is said as when it is shown: its name and how many people posted.
    std::string page_text() const;
    // The reload: the loading row, the store's statuses copied, grouped on a worker and listed.
    void _load_statuses();
    void refresh_labels();

    // List and viewer. `speak`: the viewer's line is said (not where the screen reader reads
    // the row the cursor landed on).
    void on_row_selected(int row, bool speak = true);
    void on_row_activated(int row);
    void _on_prev_status() { step(-1); }
    void _on_next_status() { step(1); }
    void _on_like_status();
    void _on_play_pause();
    void _open_my_status_dialog();
    // The playback of a video's sound stops; its file is removed.
    void _stop_playback();

    // Posting.
    void _on_add_status();
    void _on_choose_text_status();
    void _on_choose_media_status();
    // Files chosen in the picker (as it returns them) replace the chosen ones.
    void choose_media_files(const std::vector<std::string>& paths);
    void _on_add_more_media_files();
    void add_media_files(const std::vector<std::string>& paths);
    void _on_remove_media_attachment(const std::string& path);
    void _on_close_post_panel();
    void _on_close_media_panel();
    void _on_send_text_status();
    void _on_send_media_status();

    // Where a picker's choice comes from (the file dialog by default; tests hand one in).
    using Picker = std::function<std::optional<std::vector<std::string>>()>;
    void set_picker(Picker picker) { picker_ = std::move(picker); }
    // Where the add-status menu's choice comes from: 0 text, 1 photos and videos, -1 none (the
    // popup menu by default).
    using MenuChoice = std::function<int()>;
    void set_menu_choice(MenuChoice choice) { menu_choice_ = std::move(choice); }
    // Where the own-status dialog's answer comes from (the modal dialog by default).
    using DialogRunner = std::function<int(wxDialog& dialog)>;
    void set_dialog_runner(DialogRunner runner) { dialog_runner_ = std::move(runner); }

    // What the tab shows, for the window and tests.
    const std::vector<StatusSender>& _status_contacts() const { return senders_; }
    const std::vector<Json>& _my_statuses() const { return own_; }
    int _selected_contact_idx() const { return selected_; }
    std::size_t _current_status_idx() const { return current_; }
    bool _list_is_loading() const { return loading_; }
    bool _is_playing() const { return playing_; }
    const std::vector<std::string>& _selected_media_paths() const { return media_paths_; }
    const std::optional<std::filesystem::path>& _audio_temp_file() const { return audio_file_; }
    bool posting() const { return posting_ > 0; }

private:
    void init_UI();
    void build_post_panels(wxBoxSizer* sizer);
    void _populate_list(StatusGroups groups, std::uint64_t tag);
    void _show_current_status(bool speak = true);
    void hide_viewer();
    void step(int delta);
    void set_like_label();
    void _load_and_play(const Json& record);
    void _play_file(const std::filesystem::path& file);
    void _on_audio_timer(wxTimerEvent&);
    void _rebuild_media_attachment_list();
    void show_post_panel(wxPanel* panel);
    void _on_status_sent();
    void post_started();
    void post_ended();
    void error_box(const std::string& text);
    std::optional<std::vector<std::string>> pick_files();
    void on_char_hook(wxKeyEvent& event);
    std::string t(const std::string& key) const { return host.t(key); }

    std::vector<Json> own_;
    std::vector<StatusSender> senders_;
    bool loading_ = false;
    int selected_ = -1;
    std::size_t current_ = 0;
    std::map<std::string, bool> liked_;
    // Likes on their way, by status id.
    std::map<std::string, bool> liking_;
    std::unique_ptr<audio::FileStream> stream_;
    bool playing_ = false;
    std::optional<std::filesystem::path> audio_file_;
    wxTimer audio_timer_;
    std::vector<std::string> media_paths_;
    int posting_ = 0;
    wxWindow* send_had_focus_ = nullptr;
    Picker picker_;
    MenuChoice menu_choice_;
    DialogRunner dialog_runner_;
    ResultTags load_tags_;
    InOrderResults load_results_;
    wxBoxSizer* sizer_ = nullptr;
    wxBoxSizer* media_list_sizer_ = nullptr;
    Lifetime life_;
};

}  // namespace lumorel
