/*
 * Derives file names and extensions from fields of a message record. The message type picks one of
 * three file kinds, and that kind decides which field is read: the file name for a document, the
 * mimetype for an image or a video. Both fields pass through filters that drop directories,
 * control characters and unusual extensions, with a fixed fallback when nothing usable remains.
 */
#include "present/media_files.hpp"

#include "present/message_kinds.hpp"

namespace lumorel {

namespace {

enum class FileKind { none, image, video, document };

FileKind file_kind(const Json& record) {
    const std::string type = json_str(record, "messageType");
    if (type == "imageMessage") return FileKind::image;
    if (type == "videoMessage") return FileKind::video;
    if (type == "documentMessage") return FileKind::document;
    return FileKind::none;
}

// The part with the file's details sits in `message` under the very name that `messageType` holds,
// so the type doubles as the key.
const Json& content_of(const Json& record) {
    return json_field(json_field(record, "message"), json_str(record, "messageType"));
}

// Compares ASCII ranges directly, so the result does not depend on the locale and a byte of a
// multi-byte character is refused.
bool plain_extension(std::string_view ext) {
    if (ext.empty() || ext.size() > 10) return false;
    for (unsigned char c : ext)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

// The part of a mimetype after its last "/", when it is a plain extension.
std::string mimetype_extension(const Json& content, FileKind kind) {
    // A missing or non-string mimetype is replaced by a default and then takes the same path.
    // "image/png" gives "png"; "video/mp4; codecs=avc1" leaves "mp4; codecs=avc1", which is not
    // plain, so the fallback "mp4" is used.
    const Json& field = json_field(content, "mimetype");
    const std::string mimetype = field.is_string() ? field.get<std::string>()
                                                   : (kind == FileKind::image ? "image/jpeg" : "video/mp4");
    const std::string fallback = kind == FileKind::image ? "jpg" : "mp4";
    const auto slash = mimetype.rfind('/');
    if (slash == std::string::npos) return fallback;
    const std::string ext = mimetype.substr(slash + 1);
    return plain_extension(ext) ? ext : fallback;
}

// The last part of a name, without control characters.
std::string clean_file_name(std::string_view name) {
    // Both separators count on every platform: "a/b\c.txt" becomes "c.txt", and a name that ends
    // in a separator becomes empty.
    const auto sep = name.find_last_of("/\\");
    if (sep != std::string_view::npos) name.remove_prefix(sep + 1);
    std::string out;
    for (unsigned char c : name)
        if (c >= 0x20 && c != 0x7f) out.push_back(static_cast<char>(c));
    // These two name directories, not files. Returning an empty name sends the callers to their
    // own fallback.
    if (out == "." || out == "..") return {};
    return out;
}

// The id as part of a file name: without separators or control characters.
std::string id_part(const Json& record) {
    std::string out;
    for (unsigned char c : message_id(record))
        if (c >= 0x20 && c != 0x7f && c != '/' && c != '\\') out.push_back(static_cast<char>(c));
    return out;
}

}  // namespace

bool has_media_file(const Json& record) { return file_kind(record) != FileKind::none; }

std::optional<std::string> media_copy_extension(const Json& record, std::string_view document_fallback) {
    const FileKind kind = file_kind(record);
    if (kind == FileKind::none) return std::nullopt;
    const Json& content = content_of(record);
    if (kind != FileKind::document) return "." + mimetype_extension(content, kind);
    const std::string name = clean_file_name(json_str(content, "fileName"));
    const auto dot = name.rfind('.');
    // Only the last dot counts: "report.tar.gz" gives ".gz". A name ending in a dot has an empty
    // extension and gets the fallback.
    if (dot != std::string::npos && plain_extension(std::string_view(name).substr(dot + 1)))
        return name.substr(dot);
    return std::string(document_fallback);
}

std::optional<std::string> save_as_default_name(const Json& record) {
    const FileKind kind = file_kind(record);
    if (kind == FileKind::none) return std::nullopt;
    const Json& content = content_of(record);
    switch (kind) {
        case FileKind::document: {
            std::string name = clean_file_name(json_str(content, "fileName"));
            return name.empty() ? "documento_" + id_part(record) : name;
        }
        case FileKind::image: return "foto_" + id_part(record) + "." + mimetype_extension(content, kind);
        case FileKind::video: return "video_" + id_part(record) + "." + mimetype_extension(content, kind);
        case FileKind::none: break;
    }
    return std::nullopt;
}

}  // namespace lumorel
