/*
 * Checks which folder the program takes as its own, what paths hang off it, and how files meant
 * for one user are kept from others. The launch path, the override, the private folder's name and
 * the environment belong to the whole process, so a test sets what it relies on before it queries.
 * The last two tests build real trees under the temporary folder, named by process id so that
 * parallel runs do not meet.
 */
#include <gtest/gtest.h>

#include "core/app_paths.hpp"

#include <cstdlib>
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
    // The expected folder is the current one plus "bin": the "bin/.." step has to be folded away,
    // not just prefixed.
    set_launch_argv0("./bin/../bin/lumorel");
    EXPECT_EQ(outer_exe_dir(), (fs::current_path() / "bin").lexically_normal());
    // A name with no slash was found through PATH, so it says nothing about the folder; the
    // running image does.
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
    // A relative link target counts from the link's own folder: opt/chain leads to bin/lumorel,
    // which leads to opt/lumorel/lumorel, two hops in all.
    fs::create_symlink("../bin/lumorel", root / "opt" / "chain");
    // Canonical, because the temporary folder may itself be reached through a link.
    const fs::path real = fs::canonical(root / "opt" / "lumorel");
    for (const fs::path& launched : {root / "bin" / "lumorel", root / "opt" / "chain", root / "opt" / "lumorel" / "lumorel"}) {
        set_launch_argv0(launched.string());
        EXPECT_EQ(outer_exe_dir(), real) << launched;
        EXPECT_EQ(data_path("settings.json"), real / "data" / "settings.json") << launched;
    }
    set_launch_argv0("");
    fs::remove_all(root);
}

TEST(AppPaths, PrivateFilesLiveInAFolderOfTheUsersOwn) {
    const fs::path root = fs::temp_directory_path() / ("lumorel-private-" + std::to_string(::getpid()));
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::all);
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    // Copied, since the setenv below may invalidate the pointer getenv gave.
    const std::string saved = old ? old : "";
    ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    set_private_files_dir_override({});
    set_private_files_name("lumorel-test");

    // A folder left open to others by an earlier run is closed again.
    fs::create_directories(root / "run" / "lumorel-test");
    fs::permissions(root / "run" / "lumorel-test", fs::perms::all);
    EXPECT_EQ(private_files_dir(), root / "run" / "lumorel-test");
    // 0777 before the call, 0700 after it.
    EXPECT_EQ(fs::status(private_files_dir()).permissions() & fs::perms::all, fs::perms::owner_all);

    const fs::path pdf = new_private_file(".pdf");
    EXPECT_EQ(pdf.parent_path(), private_files_dir());
    EXPECT_EQ(pdf.extension(), ".pdf");
    EXPECT_EQ(fs::status(pdf).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_NE(new_private_file(".pdf"), pdf);
    // What a sender named is no part of the path unless it is a plain extension.
    for (const char* ext : {"/../x", ".a/b", ".toolongextension", "pdf", "."}) {
        // "/../x" would climb out of the folder, ".a/b" holds a separator, "pdf" lacks its dot;
        // each still yields a file, only without extension.
        const fs::path p = new_private_file(ext);
        EXPECT_EQ(p.parent_path(), private_files_dir()) << ext;
        EXPECT_EQ(p.extension(), "") << ext;
    }
    fs::create_directories(private_files_dir() / "sub");
    clear_private_files();
    // is_empty throws on a missing path, so this also shows that clearing keeps the folder itself.
    EXPECT_TRUE(fs::is_empty(private_files_dir()));

    // A link in its place is not followed.
    fs::remove_all(root / "run" / "lumorel-test");
    fs::create_directories(root / "elsewhere");
    fs::create_directory_symlink(root / "elsewhere", root / "run" / "lumorel-test");
    EXPECT_THROW(private_files_dir(), std::runtime_error);
    EXPECT_THROW(new_private_file(".pdf"), std::runtime_error);

    // No runtime folder: the temporary folder, named for the user.
    ::unsetenv("XDG_RUNTIME_DIR");
    // The temporary folder is shared between users, hence the user id in the name: user 1000 gets
    // "lumorel-test-1000".
    EXPECT_EQ(private_files_dir().filename(), "lumorel-test-" + std::to_string(::geteuid()));
    fs::remove_all(private_files_dir());

    if (old) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    set_private_files_name("lumorel");
    fs::remove_all(root);
}
