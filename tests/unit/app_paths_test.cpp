#include <gtest/gtest.h>

#include "core/app_paths.hpp"

#include <fstream>
#include <unistd.h>

using namespace lumorel;

TEST(AppPaths, FoldersHangOffTheLaunchedExecutable) {
    set_install_dir_override({});
    set_launch_argv0("/opt/lumorel/lumorel");
    EXPECT_EQ(outer_exe_dir(), fs::path("/opt/lumorel"));
    EXPECT_EQ(data_path("settings.json"), fs::path("/opt/lumorel/data/settings.json"));
    EXPECT_EQ(log_path("log.log"), fs::path("/opt/lumorel/logs/log.log"));
    EXPECT_EQ(resource_path("data", "settings_default.json"),
              fs::path("/opt/lumorel/data/settings_default.json"));
}

TEST(AppPaths, RelativeLaunchIsMadeAbsoluteAndBareNameUsesTheImage) {
    set_install_dir_override({});
    set_launch_argv0("./bin/../bin/lumorel");
    EXPECT_EQ(outer_exe_dir(), (fs::current_path() / "bin").lexically_normal());
    set_launch_argv0("lumorel");
    EXPECT_EQ(outer_exe_dir(), running_exe_path().parent_path());
    set_launch_argv0("");
    EXPECT_EQ(outer_exe_dir(), running_exe_path().parent_path());
}

TEST(AppPaths, LaunchThroughALinkUsesTheProgramsOwnFolder) {
    set_install_dir_override({});
    fs::path root = fs::temp_directory_path() / ("lumorel-paths-" + std::to_string(::getpid()));
    fs::create_directories(root / "opt" / "lumorel");
    fs::create_directories(root / "bin");
    std::ofstream(root / "opt" / "lumorel" / "lumorel") << "";
    fs::create_symlink(root / "opt" / "lumorel" / "lumorel", root / "bin" / "lumorel");
    fs::create_symlink("../bin/lumorel", root / "opt" / "chain");
    const fs::path real = fs::canonical(root / "opt" / "lumorel");
    for (const fs::path& launched : {root / "bin" / "lumorel", root / "opt" / "chain", root / "opt" / "lumorel" / "lumorel"}) {
        set_launch_argv0(launched.string());
        EXPECT_EQ(outer_exe_dir(), real) << launched;
        EXPECT_EQ(data_path("settings.json"), real / "data" / "settings.json") << launched;
    }
    set_launch_argv0("");
    fs::remove_all(root);
}
