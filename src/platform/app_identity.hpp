// The identity under which the desktop groups the program's windows and notifications.
#pragma once

#include <string>

namespace lumorel::platform {

void set_app_user_model_id(const std::string& id);

}  // namespace lumorel::platform
