/*
 * Checks that starting with the desktop session is switched on and off through a desktop entry
 * file, and that the command in it survives the quoting rules. The fixture points the
 * configuration folder at a fresh temporary one, so the user's real autostart entries are not
 * touched. A test sets the launch path first, because the command is built from it when the entry
 * is enabled, then reads the file back as text.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "core/app_paths.hpp"
#include "platform/autostart.hpp"
#include "platform/linux/desktop_entry.hpp"

using namespace lumorel;

namespace {

class AutostartTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the six X's in place, so it needs a buffer it may
        // change.
        std::string tmpl = (fs::temp_directory_path() / "lumorel-autostart-XXXXXX").string();
        dir_ = mkdtemp(tmpl.data());
        setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
        entry_ = dir_ / "autostart" / "lumorel.desktop";
    }
    // The launch path and the variable outlive the fixture, so both are reset for later tests. The
    // error code form keeps a failed removal from throwing.
    void TearDown() override {
        unsetenv("XDG_CONFIG_HOME");
        set_launch_argv0("");
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // A file that cannot be opened gives an empty text, so the searches in it simply fail.
    std::string entry_text() const {
        std::ifstream in(entry_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    fs::path dir_;
    fs::path entry_;
};

TEST_F(AutostartTest, EnableWritesAnEntryThatStartsInBackground) {
    set_launch_argv0("/opt/lumorel/lumorel");
    EXPECT_EQ(get_autostart_command(), "\"/opt/lumorel/lumorel\" --background");
    EXPECT_FALSE(is_autostart_enabled());

    enable_autostart();
    EXPECT_TRUE(is_autostart_enabled());
    const std::string text = entry_text();
    // rfind from position 0 can only match at the very start, so this is a "begins with" check.
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
    // The newlines on both sides make it match a whole line, not part of another value.
    EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
    EXPECT_NE(text.find("\nName=Lumorel\n"), std::string::npos);
    EXPECT_NE(text.find("\nExec=\"/opt/lumorel/lumorel\" --background\n"), std::string::npos);

    // Enabling again replaces the entry with the current command.
    set_launch_argv0("/srv/other/lumorel");
    enable_autostart();
    EXPECT_NE(entry_text().find("\nExec=\"/srv/other/lumorel\" --background\n"), std::string::npos);
    // No temporary file may be left beside the entry.
    EXPECT_FALSE(fs::exists(entry_.string() + ".tmp"));
}

TEST_F(AutostartTest, AnyEntryCountsAsEnabledAndDisableRemovesIt) {
    fs::create_directories(entry_.parent_path());
    // The command is another program's: only the file's presence decides, not what it holds.
    std::ofstream(entry_) << "[Desktop Entry]\nExec=/usr/bin/something-else\n";
    EXPECT_TRUE(is_autostart_enabled());

    disable_autostart();
    EXPECT_FALSE(fs::exists(entry_));
    EXPECT_FALSE(is_autostart_enabled());
    disable_autostart();  // nothing to remove: no error
    EXPECT_FALSE(is_autostart_enabled());
}

TEST_F(AutostartTest, EnableReportsAFolderItCannotCreate) {
    // A plain file where the autostart folder should be.
    std::ofstream(dir_ / "autostart") << "x";
    EXPECT_ANY_THROW(enable_autostart());
    EXPECT_FALSE(is_autostart_enabled());
    // With the folder's place taken by a file, disabling must still pass without throwing.
    disable_autostart();
}

TEST_F(AutostartTest, RelativeConfigHomeFallsBackToHome) {
    // The XDG base directory rules have relative paths ignored, so the entry belongs under
    // ~/.config.
    setenv("XDG_CONFIG_HOME", "relative/dir", 1);
    const char* old_home = getenv("HOME");
    std::string saved = old_home ? old_home : "";
    // HOME moves to the temporary folder too, or the fallback would write to the user's real one.
    setenv("HOME", dir_.c_str(), 1);
    set_launch_argv0("/opt/lumorel/lumorel");
    enable_autostart();
    EXPECT_TRUE(fs::exists(dir_ / ".config" / "autostart" / "lumorel.desktop"));
    disable_autostart();
    EXPECT_FALSE(fs::exists(dir_ / ".config" / "autostart" / "lumorel.desktop"));
    if (old_home) setenv("HOME", saved.c_str(), 1);
}

TEST(DesktopEntry, ExecQuotingAndStringEscapes) {
    struct Case {
        const char* arg;
        const char* quoted;  // Exec argument
        const char* in_file; // as written to the file
    };
    // Two layers are applied in turn. Quoting puts a backslash before quotes, backticks, dollars
    // and backslashes and doubles percent signs; the string escape then doubles each backslash. So
    // one backslash in a path becomes two, then four in the file, and $ becomes \$, then \\$. The
    // percent sign gains no backslash and passes the second layer unchanged, as do the UTF-8
    // bytes.
    const Case cases[] = {
        {"/opt/lumorel/lumorel", R"("/opt/lumorel/lumorel")", R"("/opt/lumorel/lumorel")"},
        {"/home/a b/lumorel", R"("/home/a b/lumorel")", R"("/home/a b/lumorel")"},
        {R"(/x/"q"/l)", R"("/x/\"q\"/l")", R"("/x/\\"q\\"/l")"},
        {"/x/$HOME/`l`", R"("/x/\$HOME/\`l\`")", R"("/x/\\$HOME/\\`l\\`")"},
        {R"(/x/back\slash)", R"("/x/back\\slash")", R"("/x/back\\\\slash")"},
        {"/x/100%/l", R"("/x/100%%/l")", R"("/x/100%%/l")"},
        {"/x/Jo\xC3\xA3o/l", "\"/x/Jo\xC3\xA3o/l\"", "\"/x/Jo\xC3\xA3o/l\""},
    };
    for (const auto& c : cases) {
        const std::string quoted = desktop_entry::quote_exec_argument(c.arg);
        EXPECT_EQ(quoted, c.quoted) << c.arg;
        // Fed with the quoted result, not the raw argument: the layers must be applied in this
        // order.
        EXPECT_EQ(desktop_entry::escape_string_value(quoted), c.in_file) << c.arg;
    }
    // A leading space is written as \s, and line breaks and tabs as letters, so the value stays on
    // one line.
    EXPECT_EQ(desktop_entry::escape_string_value(" a\nb\tc\r"), "\\sa\\nb\\tc\\r");
}

}  // namespace
