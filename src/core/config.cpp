/*
 * Reads settings from a KEY=VALUE text and builds the release address from them. The text is
 * loaded whole, cut into lines, checked for UTF-8 line by line and copied into entries, of which a
 * lookup takes the first with the wanted key. A file that cannot be read yields the fallback
 * instead of an exception, so a missing file is an ordinary case. The repository name is worked
 * out afresh on each call.
 */
#include "core/config.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/app_paths.hpp"

namespace lumorel {

namespace {

constexpr std::string_view kBlanks = " \t\n\r\f\v";

std::string_view trim(std::string_view s) {
    auto first = s.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    auto last = s.find_last_not_of(kBlanks);
    return s.substr(first, last - first + 1);
}

bool is_valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c == 0) return false;
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        // Collects the code point, so that sequences with correct bit patterns can still be
        // refused: C0 80 gives 0, below the 0x80 a two-byte form must reach.
        char32_t cp;
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the line is invalid; testing this first keeps s[i + k]
        // in range.
        if (i + len > s.size()) return false;
        for (size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
            (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
            return false;
        i += len;
    }
    return true;
}

// Splits at "\n", "\r\n" and a lone "\r".
template <typename F>
void for_each_line(std::string_view text, F&& f) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string_view::npos) {
            f(text.substr(pos));
            return;
        }
        if (!f(text.substr(pos, end - pos))) return;
        pos = end + 1;
        // For "a\r\nb", end is 1 and pos goes to 2, then 3, so the pair counts as one line end and
        // yields no empty line.
        if (text[end] == '\r' && pos < text.size() && text[pos] == '\n') ++pos;
    }
}

bool read_file(const std::filesystem::path& file, std::string& out) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return false;
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    // An empty file sets the failbit of ss, not of in, so it still succeeds with empty text; only
    // bad() reports a real read error.
    if (in.bad()) return false;
    out = std::move(ss).str();
    return true;
}

}  // namespace

std::vector<DotenvEntry> parse_dotenv(std::string_view text) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    std::vector<DotenvEntry> entries;
    for_each_line(text, [&](std::string_view raw) {
        // Runs before comments are skipped, so a comment line with an invalid byte also ends the
        // reading.
        if (!is_valid_utf8(raw)) return false;
        std::string_view line = trim(raw);
        if (line.empty() || line.front() == '#') return true;
        auto eq = line.find('=');
        if (eq == std::string_view::npos) return true;
        std::string_view key = trim(line.substr(0, eq));
        if (key.empty()) return true;
        // Whatever follows the first "=" is value: "A=b=c" gives "b=c", and quotes or a trailing
        // "# note" stay in it.
        entries.push_back({std::string(key), std::string(trim(line.substr(eq + 1)))});
        return true;
    });
    return entries;
}

std::string read_env_value(const std::filesystem::path& file, std::string_view key,
                           std::string_view fallback) {
    try {
        std::string text;
        if (!read_file(file, text)) return std::string(fallback);
        for (const auto& e : parse_dotenv(text)) {
            if (e.key == key) return e.value;
        }
    } catch (...) {
    }
    return std::string(fallback);
}

std::string github_repo() {
    const char* repo = std::getenv("LUMOREL_GITHUB_REPO");
    // The test for an empty string lets a variable that is set but blank fall through to the file.
    if (repo != nullptr && *repo != '\0') return repo;
    std::string from_file;
    try {
        from_file = read_env_value(resource_path(".env"), "LUMOREL_GITHUB_REPO");
    } catch (...) {
    }
    return from_file.empty() ? std::string(kDefaultGithubRepo) : from_file;
}

std::string github_api_latest_release() {
    return "https://api.github.com/repos/" + github_repo() + "/releases/latest";
}

}  // namespace lumorel
