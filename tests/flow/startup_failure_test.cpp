/*
 * Reports a made-up startup failure and compares the two places it ends up in: crash.log, which
 * holds the whole report, and the message box, which holds only its beginning. The folder override
 * and the box log variable are set before the report, so both outputs land in a scratch folder
 * named after the process.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/gui_app.hpp"
#include "core/app_paths.hpp"

namespace fs = std::filesystem;

TEST(StartupFailure, CrashLogHoldsAllAndTheBoxTheFirst800Characters) {
    fs::path dir = fs::temp_directory_path() / ("lumorel-crash-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    lumorel::set_install_dir_override(dir);
    setenv("LUMOREL_TEST_BOX_LOG", (dir / "boxes.log").c_str(), 1);

    // One left by an earlier failure with the default mode is made private as well.
    std::ofstream(dir / "crash.log") << "old";
    fs::permissions(dir / "crash.log", fs::perms(0644), fs::perm_options::replace);
    // The first line is 25 bytes and the filler 790, so the marker starts at offset 815, past the
    // 800 the box shows. The byte 0xff occurs nowhere in valid UTF-8.
    std::string report = "std::runtime_error: boom\n" + std::string(790, 'a') + "TAIL-NOT-SHOWN" + "\xff";
    EXPECT_EQ(lumorel::report_startup_failure(report), 1);

    std::ifstream crash(dir / "crash.log");
    std::stringstream c;
    c << crash.rdbuf();
    EXPECT_NE(c.str().find("TAIL-NOT-SHOWN"), std::string::npos);
    EXPECT_NE(c.str().find("\xef\xbf\xbd"), std::string::npos) << "bytes that are not UTF-8 are replaced";
    // The earlier log is overwritten, not appended to.
    EXPECT_EQ(c.str().find("old"), std::string::npos);
    EXPECT_EQ(fs::status(dir / "crash.log").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    std::ifstream boxes(dir / "boxes.log");
    std::stringstream b;
    b << boxes.rdbuf();
    std::string box = b.str();
    EXPECT_NE(box.find("[Lumorel — Erro de inicialização]"), std::string::npos);
    EXPECT_NE(box.find("Detalhes foram salvos em:\n" + (dir / "crash.log").string()), std::string::npos);
    EXPECT_NE(box.find("boom"), std::string::npos);
    EXPECT_EQ(box.find("TAIL-NOT-SHOWN"), std::string::npos);
    fs::remove_all(dir);
    lumorel::set_install_dir_override({});
}
