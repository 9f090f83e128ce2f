// Files and contact cards sent into the open chat: the attachment menu, the pickers, the staging
// panel with its caption, the size limits and the queued sends; and the converse button of a
// selected contact card. UI thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "store/store_types.hpp"

namespace lumorel {

class ConversationsPanel;

class Attachments {
public:
    // One chosen file: its full path and the kind it is sent as ("image", "video", "audio" or
    // "document").
    struct Staged {
        std::string path;
        std::string media_type;
    };
    // Shows a refusal over the panel (a modal error box by default).
    using RefusalBox = std::function<void(const std::string& text)>;

    explicit Attachments(ConversationsPanel& panel);
    ~Attachments();
    Attachments(const Attachments&) = delete;
    Attachments& operator=(const Attachments&) = delete;

    // Ctrl+Shift+A and the attachment button: the attachment menu.
    void _on_add_attachment();
    void _on_attach_photo_video();
    void _on_attach_document();
    void _on_attach_audio_file();
    void _on_attach_contact();
    // Files chosen in a picker ("photos", "document" or "audio") join the staged ones.
    void stage_files(const std::string& picker, const std::vector<std::string>& paths);
    void _on_remove_attachment(const std::string& path);
    void _hide_attachment_panel();
    // The send button and Enter in the caption field: one queued message per staged file.
    void _on_send_attachment();
    // A contact chosen in the dialog: its card is queued at once.
    void send_contact_card(const Json& contact);
    // The converse button of a selected contact card: that person's chat, stored or new.
    void _on_contact_converse();

    const std::vector<Staged>& _staged_attachments() const { return staged_; }
    void set_refusal_box(RefusalBox box) { refusal_box_ = std::move(box); }

private:
    void pick_files(const std::string& picker, const std::string& title, const char* patterns);
    // What a picker chose belongs to the chat it was opened in: true while that chat is still
    // the open one, else the refusal names it.
    bool still_open(const std::string& chat_jid, const std::string& chat_name);
    void _show_attachment_panel();
    void _rebuild_attachment_list();

    ConversationsPanel& panel_;
    std::vector<Staged> staged_;
    RefusalBox refusal_box_;
};

}  // namespace lumorel
