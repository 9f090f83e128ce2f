// Files and contact cards sent into a chat, as data: the kind of a chosen file, the size
// each kind may have, the pickers' filters and the content of a pending attachment record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "store/store_types.hpp"

namespace lumorel {

// The largest photo, video or audio file sent (70 MiB) and the largest document (1 GiB).
inline constexpr std::uintmax_t kMediaSizeLimit = 73'400'320;
inline constexpr std::uintmax_t kDocumentSizeLimit = 1'073'741'824;

// The kind of a file from the photo and video picker by its extension (any case): "image",
// "video" or "audio"; nothing for an extension outside the map.
std::optional<std::string> media_kind_for_extension(const std::string& path);
// The kind a file chosen in a picker is sent as: "photos" by the map above ("image" when
// missing), "document" and "audio" as they are.
std::string staged_kind(const std::string& picker, const std::string& path);

// The limit of a kind: documents (and a missing or unknown kind) 1 GiB, the others 70 MiB.
std::uintmax_t attachment_size_limit(const std::string& kind);
// The number the too-large box names: 1024 for documents, 70 for the others.
int attachment_limit_megabytes(const std::string& kind);
// A file of that size may be sent as that kind.
bool attachment_size_allowed(const std::string& kind, std::uintmax_t size);

// The photo and video picker's nine patterns and the audio picker's six, ";"-separated.
inline constexpr const char* kPhotoVideoPatterns = "*.jpg;*.jpeg;*.png;*.gif;*.webp;*.mp4;*.avi;*.mov;*.mkv";
inline constexpr const char* kAudioPatterns = "*.mp3;*.ogg;*.wav;*.m4a;*.aac;*.flac";
// A picker's filter: "<title> (<patterns>)|<patterns>".
std::string picker_filter(const std::string& title, const std::string& patterns);

// The message type of a file's pending record: imageMessage, videoMessage, audioMessage, or
// documentMessage for documents and anything else.
std::string attachment_message_type(const std::string& kind);
// The content part of a file's pending record: caption, base name and guessed MIME type.
Json attachment_part(const std::string& path, const std::string& caption);
// The content part of a contact card's pending record: the contact's push name, else its
// formatted number; an empty vCard.
Json contact_card_part(const Json& contact);

}  // namespace lumorel
