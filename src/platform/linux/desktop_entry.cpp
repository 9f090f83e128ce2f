/*
 * Turns text into the forms a desktop entry file needs, each built in one pass over the
 * characters, with no shared state.
 */
#include "platform/linux/desktop_entry.hpp"

namespace lumorel::desktop_entry {

std::string quote_exec_argument(std::string_view arg) {
    std::string out = "\"";
    for (char c : arg) {
        switch (c) {
        case '"':
        case '`':
        case '$':
        case '\\':
            out += '\\';
            out += c;
            break;
        // A lone '%' would start a field code, so "50%off" is written as "50%%off".
        case '%':
            out += "%%";
            break;
        default:
            out += c;
        }
    }
    out += '"';
    return out;
}

std::string escape_string_value(std::string_view value) {
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        // Readers drop blanks after the '=', so a first blank must be escaped; later ones survive.
        case ' ':
            if (i == 0) out += "\\s";
            else out += c;
            break;
        default: out += c;
        }
    }
    return out;
}

}  // namespace lumorel::desktop_entry
