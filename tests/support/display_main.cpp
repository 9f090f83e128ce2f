// The main of the widget and whole-program tests. CTest hands each test one of the displays that test.sh
// started (its resource "displays", id "d<number>"), so that tests on different displays run side by side.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

// "id:d91,slots:1" gives ":91"; nothing when CTest gave no display.
std::string display_from_ctest() {
    const char* count = std::getenv("CTEST_RESOURCE_GROUP_COUNT");
    if (!count || std::string(count) != "1") return {};
    const char* group = std::getenv("CTEST_RESOURCE_GROUP_0_DISPLAYS");
    if (!group) return {};
    const std::string text = group;
    const std::string prefix = "id:d";
    if (text.rfind(prefix, 0) != 0) return {};
    const std::size_t end = text.find(',', prefix.size());
    return ":" + text.substr(prefix.size(), end == std::string::npos ? std::string::npos : end - prefix.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (const std::string display = display_from_ctest(); !display.empty()) setenv("DISPLAY", display.c_str(), 1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
