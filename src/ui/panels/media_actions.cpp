/*
 * Opens, saves, downloads and copies the file of a chat message, keeping download, decryption and
 * disk work off the UI thread. Each action starts on the UI thread with `file_message`, which
 * copies what the work needs, and hands the copy to `run_worker` together with a `Worker`. The
 * worker gets the cache file in place, through `fetch` or, for Download, by calling the media
 * cache itself, and decrypts it where the action needs the plain content. Results, error boxes and
 * speech go back through `Worker::post`, tied to the lifetime token, so nothing reaches a view
 * that is gone.
 */
#include "ui/panels/media_actions.hpp"

#include <exception>
#include <system_error>

#include <wx/button.h>
#include <wx/clipbrd.h>
#include <wx/dataobj.h>
#include <wx/filedlg.h>

#include "core/crypto.hpp"
#include "core/feedback.hpp"
#include "core/i18n.hpp"
#include "core/log.hpp"
#include "media/media_cache.hpp"
#include "platform/desktop_open.hpp"
#include "present/media_files.hpp"
#include "present/message_kinds.hpp"
#include "store/cache_files.hpp"
#include "store/chat_store.hpp"
#include "ui/panels/conversations_panel.hpp"
#include "ui/wx_text.hpp"
#include "ui/wx_ui_thread.hpp"

namespace lumorel {

namespace fs = std::filesystem;

namespace {


// Posts through the application object's queue; the owner's token drops what comes late.
void post_for_owner(std::weak_ptr<const void> owner, std::function<void()> fn) {
    WxUiThread().post_for(std::move(owner), std::move(fn));
}

bool non_empty_file(const fs::path& file) {
    // `!ec` has to come last: `file_size` reports an error by returning the largest value, which
    // passes `> 0`, and sets `ec`. A file deleted between the two calls therefore counts as
    // missing. A zero-length file counts as missing too.
    std::error_code ec;
    return fs::is_regular_file(file, ec) && fs::file_size(file, ec) > 0 && !ec;
}

}  // namespace

MediaActions::MediaActions(ConversationsPanel& panel) : panel_(panel) {
    choose_save_path = [this](const std::string& default_name) { return show_save_dialog(default_name); };
    panel_._action_open_btn->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { _on_action_open(); });
    panel_._action_save_as_btn->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { _on_action_save_as(); });
    panel_._action_download_btn->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { _on_action_download(); });
}

MediaActions::~MediaActions() = default;

// Runs on the UI thread and returns copies, so the worker can use them without the store lock
// while the live record changes. Empty when the row has no record, is a separator or has no cache
// file path; the file itself need not exist yet.
std::optional<MediaActions::FileMessage> MediaActions::file_message(int row) const {
    const RecordPtr record = panel_.record_at(row);
    if (!record) return std::nullopt;
    FileMessage message;
    {
        // The separator test, the record copy and the key are read under one lock. The block ends
        // before `media_file` is called, which then works on the private copy.
        auto lock = panel_.services.store.lock();
        if (is_separator(record)) return std::nullopt;
        message.record = *record;
        message.key = panel_.services.store.key;
    }
    const auto cache_file = panel_.services.media.media_file(message.record);
    if (!cache_file) return std::nullopt;
    message.cache_file = *cache_file;
    return message;
}

// The two callbacks hold `this` and touch the panel, so they must run inside a posted function,
// where the token has been checked, and not directly on the worker.
MediaActions::Worker MediaActions::worker() const {
    return Worker{panel_.services.media, life_.token(),
                  [this](const std::string& key) { panel_.services.feedback.speak(panel_.host.t(key), false); },
                  [this](const std::string& reason) { say_download_failed(reason); }};
}

void MediaActions::say_download_failed(const std::string& reason) const {
    const std::string text = reason.empty() ? panel_.host.t("download_failed")
                                            : format(panel_.host.t("download_failed_reason"), {{"reason", reason}});
    panel_.services.feedback.speak(text, false);
}

void MediaActions::Worker::post(std::function<void()> fn) const { post_for_owner(owner, std::move(fn)); }

void MediaActions::Worker::speak(const std::string& key) const {
    // Copies the callback into the posted function: the `Worker` may be destroyed before the UI
    // thread gets to it.
    post([say = say, key] { say(key); });
}

bool MediaActions::Worker::fetch(const FileMessage& message) const {
    if (non_empty_file(message.cache_file)) return true;
    speak("downloading");
    std::string reason;
    try {
        media.handle_media_message(message.record, {}, MediaCache::kDefaultTimeout, &reason);
    } catch (const std::exception& e) {
        LOG_WARNING(std::string("[media download] ") + e.what());
        reason = e.what();
    }
    // The file decides the outcome, not the call: a download that returns normally but leaves no
    // content is a failure, and one that threw after the file was complete is still a success.
    // `reason` may be empty here, and then the general message is spoken.
    if (non_empty_file(message.cache_file)) return true;
    say_failure(reason);
    return false;
}

void MediaActions::Worker::say_failure(const std::string& reason) const {
    post([say_failed = say_failed, reason] { say_failed(reason); });
}

void MediaActions::_on_action_open(std::optional<int> row) {
    auto message = file_message(row.value_or(panel_.selected_message_row()));
    if (!message) return;
    const auto extension = media_copy_extension(message->record);
    if (!extension) return;
    // On the worker, `this` is just passed along into posted functions; the work itself goes
    // through `w` and the copied message, which stay valid when the view closes during a long
    // download.
    panel_.host.run_worker("_on_action_open", [this, w = worker(), message = std::move(*message),
                                               extension = *extension] {
        if (!w.fetch(message)) return;
        try {
            const fs::path copy = w.media.decrypted_copy(message.cache_file, extension);
            // Back to the UI thread for opening, since a refusal has to show an error box.
            w.post([this, copy] {
                if (!platform::open_file(copy)) panel_.host.show_error_box(panel_.host.t("open_file_failed"));
            });
        } catch (const std::exception& e) {
            w.post([this, text = std::string(e.what())] { panel_.host.show_error_box(text); });
        }
    });
}

std::string MediaActions::show_save_dialog(const std::string& default_name) {
    wxFileDialog dialog(&panel_, W(panel_.host.t("save_as")), wxEmptyString, W(default_name),
                        wxFileSelectorDefaultWildcardStr, wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
    if (dialog.ShowModal() != wxID_OK) return {};
    return dialog.GetPath().utf8_string();
}

void MediaActions::_on_action_save_as() {
    auto message = file_message(panel_.selected_message_row());
    if (!message) return;
    const auto default_name = save_as_default_name(message->record);
    if (!default_name) return;
    // The target is asked for before any download, while still on the UI thread, because the
    // dialog is modal. A cancel gives an empty path and ends the action with nothing fetched.
    const std::string target = choose_save_path(*default_name);
    if (target.empty()) return;
    panel_.host.run_worker("_on_action_save_as", [this, w = worker(), message = std::move(*message),
                                                  target = fs::path(target)] {
        if (!w.fetch(message)) return;
        try {
            // Reading and decrypting finish before the write starts, as they are its argument. If
            // either throws, the chosen target has not been touched, so an existing file there
            // keeps its content.
            write_file_atomic(target, decrypt_bytes(read_file_bytes(message.cache_file), message.key));
        } catch (const std::exception& e) {
            w.post([this, text = std::string(e.what())] { panel_.host.show_error_box(text); });
        }
    });
}

void MediaActions::_on_action_download() {
    auto message = file_message(panel_.selected_message_row());
    if (!message) return;
    panel_.services.feedback.speak(panel_.host.t("downloading"), false);
    // A disabled button loses the focus: it comes back afterwards, to Open when that replaces it.
    const bool had_focus = wxWindow::FindFocus() == panel_._action_download_btn;
    panel_._action_download_btn->Disable();
    panel_.host.run_worker("_on_action_download", [this, w = worker(), message = std::move(*message), had_focus] {
        std::string reason;
        try {
            // Calls the cache directly instead of `fetch`: "downloading" has already been spoken,
            // and the button must be restored on failure as well as on success.
            w.media.handle_media_message(message.record, {}, MediaCache::kDefaultTimeout, &reason);
        } catch (const std::exception& e) {
            LOG_WARNING(std::string("[_on_action_download] ") + e.what());
            reason = e.what();
        }
        const bool cached = non_empty_file(message.cache_file);
        w.post([this, cached, had_focus, reason] {
            // Enabled first in both outcomes: a disabled button cannot take the focus back on
            // failure, and after a success it is hidden but ready for the next message that needs
            // it.
            panel_._action_download_btn->Enable();
            if (!cached) {
                if (had_focus) panel_._action_download_btn->SetFocus();
                say_download_failed(reason);
                return;
            }
            panel_._action_download_btn->Hide();
            panel_._action_open_btn->SetLabel(W(panel_.host.t("open")));
            panel_._action_open_btn->Show();
            panel_._action_save_as_btn->Show();
            panel_.conversation_panel->Layout();
            if (had_focus) panel_._action_open_btn->SetFocus();
        });
    });
}

void MediaActions::_on_menu_copy_file(int row) {
    auto message = file_message(row);
    // Unlike Open, this also requires a message id.
    if (!message || message_id(message->record).empty()) return;
    const auto extension = media_copy_extension(message->record, "");
    if (!extension) return;
    panel_.host.run_worker("_on_menu_copy_file", [this, w = worker(), message = std::move(*message),
                                                  extension = *extension] {
        if (!w.fetch(message)) return;
        try {
            const fs::path copy = w.media.decrypted_copy(message.cache_file, extension);
            // The clipboard is used from the UI thread, so the worker prepares the decrypted copy
            // and posts just its path. The file must stay on disk, as the clipboard holds a
            // reference to it and not its bytes.
            w.post([this, copy] { put_file_on_clipboard(copy); });
        } catch (const std::exception& e) {
            LOG_WARNING(std::string("[_on_menu_copy_file] Error copying file: ") + e.what());
            w.speak("msg_copy_error");
        }
    });
}

void MediaActions::put_file_on_clipboard(const fs::path& file) {
    bool copied = false;
    if (wxTheClipboard->Open()) {
        auto* data = new wxFileDataObject;
        data->AddFile(W(file.string()));
        // `SetData` takes ownership of `data`, so it is not deleted here. `Close` must follow each
        // successful `Open`, whatever `SetData` returned, or other programs stay locked out of the
        // clipboard.
        copied = wxTheClipboard->SetData(data);
        wxTheClipboard->Close();
    }
    if (!copied) LOG_WARNING("[_to_clipboard] Clipboard error: the clipboard could not be opened or written");
    panel_.services.feedback.speak(panel_.host.t(copied ? "msg_copied" : "msg_copy_error"), false);
}

}  // namespace lumorel
