// The user's own status posts: a text, or one photo or video from disk. Blocking (workers).
#pragma once

#include <filesystem>
#include <string>

#include "net/server_api.hpp"

namespace lumorel {

class StatusPosts {
public:
    explicit StatusPosts(ServerApi& api) : api_(api) {}

    // send-text-storie with the program's background colour and font. True when the server
    // took it (200 or 201); a refusal or no answer is false.
    bool post_text(const std::string& text);
    // send-image-storie or send-video-storie: the file uploaded as the form's `file`, streamed
    // from disk. The server takes no caption with it.
    bool post_media(const std::filesystem::path& file, bool video);

private:
    ServerApi& api_;
};

}  // namespace lumorel
