// Open, Save as and Download of a message's image, video or document, and its file copied to
// the clipboard. The file work runs on workers.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/ui_thread.hpp"
#include "store/store_types.hpp"

namespace lumorel {

class ConversationsPanel;
class MediaCache;

class MediaActions {
public:
    explicit MediaActions(ConversationsPanel& panel);
    ~MediaActions();
    MediaActions(const MediaActions&) = delete;
    MediaActions& operator=(const MediaActions&) = delete;

    // The row given, else the first selected one.
    void _on_action_open(std::optional<int> row = std::nullopt);
    // The first selected row.
    void _on_action_save_as();
    void _on_action_download();
    void _on_menu_copy_file(int row);

    // Asks where Save as writes, offering `default_name`; "" when the user cancels. The save
    // dialog unless replaced (tests).
    std::function<std::string(const std::string& default_name)> choose_save_path;

private:
    // A row's message with a file: its record (a copy), the cache file and the data key.
    struct FileMessage {
        Json record;
        std::filesystem::path cache_file;
        std::string key;
    };
    std::optional<FileMessage> file_message(int row) const;
    // What a worker uses: the media cache (it outlives the view) and the way back to the UI
    // thread, where what comes after the view is gone is dropped.
    struct Worker {
        MediaCache& media;
        std::weak_ptr<const void> owner;
        std::function<void(const std::string& key)> say;             // UI thread only
        std::function<void(const std::string& reason)> say_failed;  // UI thread only
        void post(std::function<void()> fn) const;
        void speak(const std::string& key) const;
        // The cache file, downloaded first when missing (`downloading` spoken); false, with the
        // failure and its reason spoken, when it is still missing or empty.
        bool fetch(const FileMessage& message) const;
        void say_failure(const std::string& reason) const;
    };
    // `download_failed`, with the reason when there is one.
    void say_download_failed(const std::string& reason) const;
    Worker worker() const;
    std::string show_save_dialog(const std::string& default_name);
    void put_file_on_clipboard(const std::filesystem::path& file);

    ConversationsPanel& panel_;
    Lifetime life_;
};

}  // namespace lumorel
