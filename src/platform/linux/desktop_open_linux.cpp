#include "platform/desktop_open.hpp"

namespace lumorel::platform {

bool open_file(const std::filesystem::path&) { return false; }
bool open_url(const std::string&) { return false; }

}  // namespace lumorel::platform
