/*
 * Checks how dotenv text is parsed and which source supplies the release repository or another
 * setting. Text goes through parse_dotenv directly in the first test; the others write real files
 * into a temporary directory and read them through github_repo or read_env_value. The repository
 * test also changes process-wide state, the install directory override and environment variables,
 * so the order of its steps matters.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include "core/app_paths.hpp"
#include "core/config.hpp"

using namespace lumorel;

namespace {

class ConfigDir {
public:
    ConfigDir() {
        // mkdtemp replaces the X characters in place, so the template has to be a writable string
        // that outlives the call.
        std::string tmpl = (fs::temp_directory_path() / "lumorel-config-XXXXXX").string();
        path_ = mkdtemp(tmpl.data());
    }
    ~ConfigDir() {
        // The error_code overload reports a failed removal without throwing, which a destructor
        // must not do.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    fs::path write(const std::string& name, const std::string& text) const {
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before the path is returned. Opening truncates, so a second write under the same name
        // replaces the first.
        std::ofstream(path_ / name, std::ios::binary) << text;
        return path_ / name;
    }

private:
    fs::path path_;
};

using Entries = std::vector<std::pair<std::string, std::string>>;

Entries entries(std::string_view text) {
    Entries out;
    for (auto& e : parse_dotenv(text)) out.emplace_back(e.key, e.value);
    return out;
}

TEST(Dotenv, LineRules) {
    struct Case {
        const char* name;
        std::string text;
        Entries expected;
    };
    // Each row isolates one rule. In the invalid UTF-8 row, A=1 is kept, the line with \xFF is
    // dropped, and the valid C=3 after it is lost too.
    const std::vector<Case> cases = {
        {"plain", "A=1\nB=two", {{"A", "1"}, {"B", "two"}}},
        {"value keeps later '='", "URL=http://x/?a=b=c\n", {{"URL", "http://x/?a=b=c"}}},
        {"empty value", "EMPTY=\n", {{"EMPTY", ""}}},
        {"comments", "# A=1\n  # B=2\nC=3 # not a comment\n", {{"C", "3 # not a comment"}}},
        {"empty and blank lines", "\n   \n\t\nA=1\n\n", {{"A", "1"}}},
        {"no '='", "JUSTTEXT\nA=1\n", {{"A", "1"}}},
        {"empty key", "=value\n  = v\nA=1\n", {{"A", "1"}}},
        {"trimming", "  KEY  =   spaced value \t\r\n", {{"KEY", "spaced value"}}},
        {"line endings", "A=1\r\nB=2\rC=3\n", {{"A", "1"}, {"B", "2"}, {"C", "3"}}},
        {"byte order mark", "\xEF\xBB\xBF" "A=1\n", {{"A", "1"}}},
        {"utf-8 value", "NAME=S\xC3\xA3o Paulo\n", {{"NAME", "S\xC3\xA3o Paulo"}}},
        {"reading stops at invalid utf-8", "A=1\nB=\xFF\nC=3\n", {{"A", "1"}}},
        {"duplicates kept in order", "A=1\nA=2\n", {{"A", "1"}, {"A", "2"}}},
        {"empty text", "", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(entries(c.text), c.expected) << c.name;
}

TEST(Dotenv, ReleaseRepositoryFromTheEnvironmentThenTheFileWithoutSettingAnything) {
    ConfigDir dir;
    set_install_dir_override(dir.path());
    dir.write(".env", "LUMOREL_T_OTHER=1\nLUMOREL_GITHUB_REPO=owner/repo\n");
    // A value inherited from the shell running the tests would win over the file, so both
    // variables are cleared first.
    unsetenv("LUMOREL_T_OTHER");
    unsetenv("LUMOREL_GITHUB_REPO");

    EXPECT_EQ(github_repo(), "owner/repo");
    EXPECT_EQ(github_api_latest_release(), "https://api.github.com/repos/owner/repo/releases/latest");
    // Reading the file sets no variable.
    EXPECT_EQ(getenv("LUMOREL_T_OTHER"), nullptr);
    EXPECT_EQ(getenv("LUMOREL_GITHUB_REPO"), nullptr);

    // The environment wins; an empty value counts as none.
    setenv("LUMOREL_GITHUB_REPO", "env/repo", 1);
    EXPECT_EQ(github_repo(), "env/repo");
    setenv("LUMOREL_GITHUB_REPO", "", 1);
    EXPECT_EQ(github_repo(), "owner/repo");

    // Neither: the built-in default; the file is read again each time.
    dir.write(".env", "LUMOREL_GITHUB_REPO=\n");
    EXPECT_EQ(github_repo(), kDefaultGithubRepo);
    fs::remove(dir.path() / ".env");
    unsetenv("LUMOREL_GITHUB_REPO");
    EXPECT_EQ(github_api_latest_release(),
              "https://api.github.com/repos/" + std::string(kDefaultGithubRepo) + "/releases/latest");
    // The override outlives the test, and the directory it names is about to be deleted, so it is
    // reset here.
    set_install_dir_override({});
}

TEST(Dotenv, ReadEnvValueReadsTheFileOnly) {
    ConfigDir dir;
    auto file = dir.write(".env",
                          "# WPP_MINIMUM_VERSION=0.0.1\n"
                          "WPP_MINIMUM_VERSION_X=9\n"
                          " WPP_MINIMUM_VERSION = 2.8.6 \n"
                          "WPP_MINIMUM_VERSION=3.0.0\n"
                          "WPPCONNECT_TAG_VERSION=\n");
    // The variable really is set, yet its row below expects the empty fallback: read_env_value
    // does not consult the environment.
    setenv("ONLY_IN_ENV", "x", 1);
    struct Case {
        const char* key;
        const char* fallback;
        const char* expected;
    };
    const Case cases[] = {
        {"WPP_MINIMUM_VERSION", "", "2.8.6"},  // first match, trimmed
        {"WPPCONNECT_TAG_VERSION", "d", ""},   // present but empty
        {"ONLY_IN_ENV", "", ""},
        {"MISSING", "fallback", "fallback"},
        {"wpp_minimum_version", "", ""},  // keys match exactly
    };
    for (const auto& c : cases) EXPECT_EQ(read_env_value(file, c.key, c.fallback), c.expected) << c.key;
    EXPECT_EQ(read_env_value(dir.path() / "none.env", "WPP_MINIMUM_VERSION", "dflt"), "dflt");
}

}  // namespace
