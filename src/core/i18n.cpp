/*
 * Looks up texts by language and key, and fills their placeholders. An I18n object holds just its
 * language code, while the tables sit in one cache shared by the process. t reads the code, then
 * the cache, and loads the file on a miss. mutex_ guards the code and g_cache_mutex the cache; the
 * two are not held together.
 */
#include "core/i18n.hpp"

#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/app_paths.hpp"

namespace lumorel {

namespace {

std::mutex g_cache_mutex;
// Shared pointers let a lookup finish with its table even if invalidate_cache empties the map
// meanwhile.
std::map<std::string, std::shared_ptr<const Translations>, std::less<>> g_cache;

// A code names a file in the languages folder and nothing else.
bool is_plain_code(const std::string& code) {
    if (code.empty()) return false;
    for (char c : code) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_';
        if (!ok) return false;
    }
    return true;
}

Translations read_table(const std::string& code) {
    Translations table;
    if (!is_plain_code(code)) return table;
    std::ifstream in(resource_path("languages", code + ".json"), std::ios::binary);
    if (!in) return table;
    std::stringstream buf;
    buf << in.rdbuf();
    // With exceptions off, a syntax error gives a discarded value, which is no object and so ends
    // as an empty table.
    nlohmann::json doc = nlohmann::json::parse(buf.str(), nullptr, false);
    if (!doc.is_object()) return table;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        if (it.value().is_string()) table.emplace(it.key(), it.value().get<std::string>());
    }
    return table;
}

}  // namespace

I18n::I18n(LanguageSource source) : source_(std::move(source)) {}

std::string I18n::get_language() {
    // Called before the lock is taken, so the source may itself call language() without a
    // deadlock.
    std::string code = source_ ? source_() : std::string();
    if (code.empty()) code = DEFAULT_LANGUAGE;
    std::lock_guard lock(mutex_);
    language_ = code;
    return code;
}

std::string I18n::language() const {
    std::lock_guard lock(mutex_);
    return language_;
}

std::string I18n::t(std::string_view key) const {
    std::string code = language();
    std::shared_ptr<const Translations> table;
    {
        std::lock_guard lock(g_cache_mutex);
        auto it = g_cache.find(code);
        if (it != g_cache.end()) table = it->second;
    }
    // The cache lock is free again here, as load_translations takes it too. Two threads may both
    // miss and read the file; the later table replaces the earlier one.
    if (!table) table = load_translations(code);
    auto found = table->find(std::string(key));
    return found != table->end() ? found->second : std::string(key);
}

std::shared_ptr<const Translations> I18n::load_translations(const std::string& code) {
    auto table = std::make_shared<const Translations>(read_table(code));
    std::lock_guard lock(g_cache_mutex);
    g_cache[code] = table;
    return table;
}

void I18n::invalidate_cache() {
    std::lock_guard lock(g_cache_mutex);
    g_cache.clear();
}

std::string format(std::string_view text,
                   std::initializer_list<std::pair<std::string_view, std::string>> values) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        size_t open = text.find('{', i);
        if (open == std::string_view::npos) break;
        size_t close = text.find('}', open + 1);
        if (close == std::string_view::npos) break;
        out.append(text.substr(i, open - i));
        std::string_view name = text.substr(open + 1, close - open - 1);
        const std::string* value = nullptr;
        for (const auto& [k, v] : values) {
            if (k == name) {
                value = &v;
                break;
            }
        }
        if (value) {
            // Scanning resumes after the placeholder in the original text, so braces inside a
            // value are not filled again.
            out += *value;
            i = close + 1;
        } else {
            // Not one of ours: keep the brace and look for a placeholder after it.
            out.push_back('{');
            // Moves one character only: in "{a {error}" the first name read is "a {error", and the
            // next round still finds "{error}".
            i = open + 1;
        }
    }
    out.append(text.substr(i));
    return out;
}

}  // namespace lumorel
