/*
 * Lowercases UTF-8 through GLib, replacing invalid bytes first because g_utf8_strdown expects
 * valid input; both GLib strings are freed here.
 */
#include "platform/text_case.hpp"

#include <glib.h>

namespace lumorel::platform {

std::string lower_case(std::string_view text) {
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    gchar* lower = g_utf8_strdown(valid, -1);
    std::string out(lower ? lower : "");
    g_free(lower);
    g_free(valid);
    return out;
}

}  // namespace lumorel::platform
