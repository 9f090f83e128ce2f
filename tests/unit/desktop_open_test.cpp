/*
 * Opens files and web addresses through a script that takes the place of the desktop's opener,
 * then compares the script's record with the exact text asked for. Spaces, semicolons and dollar
 * signs must arrive unchanged.
 */
#include "platform/desktop_open.hpp"

#include <gtest/gtest.h>

#include "stand_in_opener.hpp"

namespace fs = std::filesystem;
using namespace lumorel;

namespace {

// The desktop's opener replaced by a script that notes its arguments.
class StandInOpener : public ::testing::Test {
protected:
    std::string opened(std::size_t lines) { return opener_.opened(lines); }

    test::StandInOpener opener_;
    // Bound to a path that belongs to opener_, so opener_ has to stay declared before it.
    const fs::path& root_ = opener_.root();
};

}  // namespace

TEST_F(StandInOpener, FilesAndWebAddressesReachTheOpenerAsOneArgument) {
    EXPECT_TRUE(platform::open_file(root_ / "a copy; rm -rf x.pdf"));
    EXPECT_EQ(opened(1), (root_ / "a copy; rm -rf x.pdf").string() + "\n");
    EXPECT_TRUE(platform::open_url("https://example.org/a?b=c&d=$(e)"));
    EXPECT_EQ(opened(2), (root_ / "a copy; rm -rf x.pdf").string() + "\nhttps://example.org/a?b=c&d=$(e)\n");
}

TEST_F(StandInOpener, OnlyWebAddressesAndWholePathsAreOpened) {
    for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "www.example.org", "-help", "http://", "",
                            "http://a b", "https://a\nb"})
        EXPECT_FALSE(platform::open_url(url)) << url;
    EXPECT_FALSE(platform::open_file("relative.pdf"));
    EXPECT_TRUE(platform::open_url("HTTP://Example.org"));
    // The whole record is the one accepted address, so none of the nine refused calls above left a
    // line.
    EXPECT_EQ(opened(1), "HTTP://Example.org\n");
}
