// Handing files and web addresses to the desktop's own programs.
#pragma once

#include <filesystem>
#include <string>

namespace lumorel::platform {

// Opens a file with the program the desktop associates with its type. False when no opener
// could be started.
bool open_file(const std::filesystem::path& file);
// Opens an http or https address in the default browser; any other address is refused (false).
bool open_url(const std::string& url);

}  // namespace lumorel::platform
