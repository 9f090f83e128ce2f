/*
 * Derives what sending a file needs from its path and kind: the extension gives the kind, and the
 * kind gives the size limit and the message type. Two builders make the JSON content parts of
 * pending records.
 */
#include "present/attachment_files.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "core/json_text.hpp"
#include "core/phone.hpp"
#include "outbox/send_operations.hpp"

namespace lumorel {

namespace fs = std::filesystem;

std::optional<std::string> media_kind_for_extension(const std::string& path) {
    // Only the last extension counts, so "trip.old.JPG" gives ".jpg"; a file named just ".jpg" has
    // none.
    std::string ext = fs::path(path).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    static const std::pair<const char*, const char*> map[] = {
        {".jpg", "image"}, {".jpeg", "image"}, {".png", "image"}, {".gif", "image"}, {".webp", "image"},
        {".mp4", "video"}, {".avi", "video"},  {".mov", "video"}, {".mkv", "video"}, {".3gp", "video"},
        {".mp3", "audio"}, {".ogg", "audio"},  {".wav", "audio"}, {".m4a", "audio"}, {".aac", "audio"},
        {".flac", "audio"},
    };
    for (const auto& [e, kind] : map)
        if (ext == e) return std::string(kind);
    return std::nullopt;
}

std::string staged_kind(const std::string& picker, const std::string& path) {
    // The map also knows audio files, so an .mp3 chosen here becomes "audio", not "image".
    if (picker == "photos") return media_kind_for_extension(path).value_or("image");
    return picker;
}

std::uintmax_t attachment_size_limit(const std::string& kind) {
    return kind == "image" || kind == "video" || kind == "audio" ? kMediaSizeLimit : kDocumentSizeLimit;
}

int attachment_limit_megabytes(const std::string& kind) {
    // Whole megabytes: 73,400,320 / 1,048,576 is exactly 70.
    return static_cast<int>(attachment_size_limit(kind) / (1024 * 1024));
}

// A file of exactly the limit passes.
bool attachment_size_allowed(const std::string& kind, std::uintmax_t size) {
    return size <= attachment_size_limit(kind);
}

std::string picker_filter(const std::string& title, const std::string& patterns) {
    // "Audio" with "*.mp3;*.ogg" gives "Audio (*.mp3;*.ogg)|*.mp3;*.ogg".
    return title + " (" + patterns + ")|" + patterns;
}

std::string attachment_message_type(const std::string& kind) {
    if (kind == "image") return "imageMessage";
    if (kind == "video") return "videoMessage";
    if (kind == "audio") return "audioMessage";
    return "documentMessage";
}

Json attachment_part(const std::string& path, const std::string& caption) {
    const fs::path file(path);
    // File names may hold bytes that are not UTF-8, which JSON text cannot carry.
    return Json{{"caption", caption},
                {"fileName", sanitize_utf8(file.filename().string())},
                {"mimetype", SendOperations::mime_type_for(file)}};
}

Json contact_card_part(const Json& contact) {
    std::string name = json_str(contact, "pushName");
    if (name.empty()) name = format_number(json_str(contact, "remoteJid"));
    return Json{{"displayName", name}, {"vcard", ""}};
}

}  // namespace lumorel
