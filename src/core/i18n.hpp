// Translation lookup: language files in the install folder's "languages" folder,
// shared by every translator of the process.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace lumorel {

// Code and native name of each language the user can choose, in the order shown.
inline constexpr std::pair<std::string_view, std::string_view> LANGUAGE_NAMES[] = {
    {"pt-BR", "Português (Brasil)"},
    {"pt-PT", "Português (Portugal)"},
    {"en-US", "English (United States)"},
    {"es-ES", "Español (España)"},
};

inline constexpr std::string_view DEFAULT_LANGUAGE = "pt-BR";

using Translations = std::unordered_map<std::string, std::string>;

class I18n {
public:
    // Gives the stored language setting ("" when there is none); called by get_language.
    using LanguageSource = std::function<std::string()>;

    // Speaks DEFAULT_LANGUAGE until get_language runs.
    explicit I18n(LanguageSource source = {});

    // Reads the setting into language(); a missing or empty setting gives DEFAULT_LANGUAGE.
    std::string get_language();
    std::string language() const;

    // The text of `key` in language(), or `key` itself when the table lacks it.
    std::string t(std::string_view key) const;

    // Reads languages/<code>.json and caches it; a missing or invalid file gives an empty
    // table, which is cached as well.
    static std::shared_ptr<const Translations> load_translations(const std::string& code);

    // Drops every cached table; each is read again on its next use.
    static void invalidate_cache();

private:
    LanguageSource source_;
    mutable std::mutex mutex_;
    std::string language_{DEFAULT_LANGUAGE};
};

// Fills "{name}" placeholders; unknown placeholders stay as they are.
std::string format(std::string_view text,
                   std::initializer_list<std::pair<std::string_view, std::string>> values);

}  // namespace lumorel
