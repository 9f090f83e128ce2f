// Files and contact cards sent into the open chat: the attachment menu, the pickers, the staging
// panel with its caption, the size limits and the queued sends. UI thread.
#pragma once

namespace lumorel {

class ConversationsPanel;

class Attachments {
public:
    explicit Attachments(ConversationsPanel& panel);
    ~Attachments();
    Attachments(const Attachments&) = delete;
    Attachments& operator=(const Attachments&) = delete;

    // Ctrl+Shift+A and the attachment button: the attachment menu.
    void _on_add_attachment();

private:
    ConversationsPanel& panel_;
};

}  // namespace lumorel
