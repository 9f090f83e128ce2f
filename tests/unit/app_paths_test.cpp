#include <gtest/gtest.h>

#include "app/app_paths.hpp"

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
