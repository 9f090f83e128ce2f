// The main of the widget and whole-program tests. CTest hands each test one of the displays that test.sh
// started (its resource "displays", id "d<number>"), so that tests on different displays run side by side.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
// After gtest: Xlib's macros (None, Bool) would change its names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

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

// Releases the keys the display holds down, telling which; how many. A key left down by a test that
// ran before on this display would take the first press of that key in this one (the display outlives
// tests).
int release_held_keys(const char* when) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return 0;
    int held = 0;
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (XTestQueryExtension(d, &event_base, &error_base, &major, &minor)) {
        char keys[32] = {};
        XQueryKeymap(d, keys);
        for (int code = 8; code < 256; ++code) {
            if (!(keys[code / 8] & (1 << (code % 8)))) continue;
            std::fprintf(stderr, "key %d was held down on the display %s; released\n", code, when);
            ++held;
            XTestFakeKeyEvent(d, static_cast<unsigned>(code), False, CurrentTime);
        }
        XSync(d, False);
    }
    XCloseDisplay(d);
    return held;
}

}  // namespace

int main(int argc, char** argv) {
    if (const std::string display = display_from_ctest(); !display.empty()) setenv("DISPLAY", display.c_str(), 1);
    release_held_keys("before the test");
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    // A test ends what it started: a key it leaves down fails it.
    if (release_held_keys("after the test") > 0) return 1;
    return status;
}
