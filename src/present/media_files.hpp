// The names of the files made from a message's image, video or document: the extension of a
// decrypted copy and the name Save as offers. The sender chooses `fileName` and `mimetype`, so
// only plain parts of them are used.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "store/store_types.hpp"

namespace lumorel {

// Whether the record is an image, video or document: the messages with a file to open or save.
bool has_media_file(const Json& record);

// The extension of a copy of the record's file, dot included: a document's from the last dot of
// its file name, an image's or video's from its mimetype after the last "/" ("image/jpeg" or
// "video/mp4" when missing). Only 1 to 10 letters or digits are taken; anything else gives
// `document_fallback` for a document, ".jpg" for an image and ".mp4" for a video. Nothing for
// any other type.
std::optional<std::string> media_copy_extension(const Json& record, std::string_view document_fallback = ".bin");

// The name Save as offers: a document's own file name (its last part, control characters
// left out), else "documento_" and the id; "foto_<id>.<ext>" for an image and
// "video_<id>.<ext>" for a video. No path separators. Nothing for any other type.
std::optional<std::string> save_as_default_name(const Json& record);

}  // namespace lumorel
