#include <glib.h>

#include "platform/app_identity.hpp"

namespace lumorel::platform {

// On Linux desktops the program name doubles as the window class and notification source.
void set_app_user_model_id(const std::string& id) { g_set_prgname(id.c_str()); }

}  // namespace lumorel::platform
