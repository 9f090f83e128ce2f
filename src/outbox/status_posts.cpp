/*
 * Each post is one blocking server request, and a refusal and a thrown std::exception both come
 * back as false, so callers cannot tell them apart.
 */
#include "outbox/status_posts.hpp"

#include <chrono>

#include "outbox/send_operations.hpp"

namespace lumorel {

bool StatusPosts::post_text(const std::string& text) {
    try {
        const Json body = {{"text", text}, {"options", {{"backgroundColor", "#25D366"}, {"font", 2}}}};
        return api_.post_json("send-text-storie", body, std::chrono::seconds(15)).ok();
    } catch (const std::exception&) {
        return false;
    }
}

bool StatusPosts::post_media(const std::filesystem::path& file, bool video) {
    try {
        // The upload is named by the path's last part alone: /tmp/a.jpg goes as a.jpg.
        const MultipartFile upload{"file", file.string(), SendOperations::mime_type_for(file), file.filename().string()};
        // `video` alone picks the endpoint, so it must agree with the file's type.
        return api_
            .post_multipart(video ? "send-video-storie" : "send-image-storie", {}, {upload}, std::chrono::seconds(30))
            .ok();
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace lumorel
