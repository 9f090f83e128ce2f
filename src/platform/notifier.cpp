/*
 * Escapes &, < and > in a single pass, so the ampersands it writes are not escaped again; other
 * bytes pass unchanged.
 */
#include "platform/notifier.hpp"

namespace lumorel::platform {

std::string escape_notification_markup(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace lumorel::platform
