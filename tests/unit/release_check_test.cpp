/*
 * Checks how a newer release is recognised and where its archive may be fetched from. Version
 * texts are parsed and compared, tags are stripped to versions, and one download address is picked
 * from a release's JSON. The loopback test for plain http has a table of its own, since the choice
 * of the asset depends on it. The functions get all their input as arguments, so no network is
 * needed.
 */
#include "server/release_check.hpp"

#include <gtest/gtest.h>

namespace lumorel {
namespace {

TEST(ReleaseCheck, VersionsAreFourNumbersWithAnOptionalPreReleaseSuffix) {
    struct Case {
        const char* text;
        bool parses;
    };
    // Blanks are allowed around the text but not inside it, and the suffix alpha, beta or dev
    // follows the last digit directly, in any case. A number too large to hold makes the text
    // invalid instead of wrapping round.
    const Case cases[] = {{"0.15.4.0", true},  {" 1.2.3.4 ", true},   {"1.2.3.4dev", true},  {"1.2.3.4BETA", true},
                          {"1.2.3.4Alpha", true}, {"1.0.0", false},   {"1.2.3.4.5", false},  {"1.2.3.4-beta", false},
                          {"1.2.3.4rc", false}, {"v1.2.3.4", false},  {"1..3.4", false},     {"", false},
                          {"1.2.3.4 beta", false}, {"99999999999999999999.0.0.0", false}};
    for (const Case& c : cases) EXPECT_EQ(parse_release_version(c.text).has_value(), c.parses) << c.text;
    // The program's own version is one, so that a newer release can be told.
    EXPECT_TRUE(parse_release_version(LUMOREL_VERSION)) << LUMOREL_VERSION;
}

TEST(ReleaseCheck, NewerComparesNumbersThenTheSuffix) {
    struct Case {
        std::string remote, local;
        bool newer;
    };
    const Case cases[] = {
        {version_of_tag("v0.15.5.0"), "0.15.4.0", true},
        {"0.15.4.0beta", "0.15.4.0", false},
        {"0.15.4.0", "0.15.4.0dev", true},
        {"0.15.4.0alpha", "0.15.4.0dev", true},
        {"0.15.4.0beta", "0.15.4.0alpha", true},
        {"0.15.4.0", "0.15.4.0", false},
        {"0.15.10.0", "0.15.9.0", true},
        {"1.0.0", "0.15.4.0", false},
        {"0.15.5.0", "0.1.0", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_newer_release(c.remote, c.local), c.newer) << c.remote << " " << c.local;
}

TEST(ReleaseCheck, TagsLoseEveryLeadingVAndAssetsPreferTheProgramsArchive) {
    EXPECT_EQ(version_of_tag("vv1.2.3.4"), "1.2.3.4");
    EXPECT_EQ(version_of_tag("V1.2.3.4"), "1.2.3.4");
    EXPECT_EQ(version_of_tag("vV"), "");
    using nlohmann::json;
    auto release = [](json assets) { return json{{"assets", std::move(assets)}}; };
    // The program's own archive wins although it comes second, and its name is matched without
    // regard to case.
    EXPECT_EQ(release_zip_asset(release({{{"name", "Setup.ZIP"}, {"browser_download_url", "https://h/setup.zip"}},
                                         {{"name", "LUMOREL.ZIP"}, {"browser_download_url", "https://h/l.zip"}}})),
              "https://h/l.zip");
    // Without that archive another zip will do, but not another kind of file.
    EXPECT_EQ(release_zip_asset(release({{{"name", "notes.txt"}, {"browser_download_url", "https://h/n.txt"}},
                                         {{"name", "other.zip"}, {"browser_download_url", "https://h/o.zip"}}})),
              "https://h/o.zip");
    EXPECT_FALSE(release_zip_asset(release({{{"name", "lumorel.zip"}, {"browser_download_url", "http://h/l.zip"}}})));
    EXPECT_FALSE(
        release_zip_asset(release({{{"name", "lumorel.zip"}, {"browser_download_url", "http://h/l.zip"}}}), true))
        << "plain http only to loopback";
    // The second argument admits plain http, and then just to a loopback host; by default https is
    // required.
    EXPECT_EQ(release_zip_asset(
                  release({{{"name", "lumorel.zip"}, {"browser_download_url", "http://127.0.0.1:8/l.zip"}}}), true),
              "http://127.0.0.1:8/l.zip");
    EXPECT_FALSE(release_zip_asset(release({{{"name", "lumorel.zip"}, {"browser_download_url", "file:///l.zip"}}}), true));
    EXPECT_FALSE(release_zip_asset(release({{{"name", "notes.txt"}}})));
    // Odd shapes of the reply, such as a null list or an array at the top, give no asset instead
    // of an exception.
    EXPECT_FALSE(release_zip_asset(json{{"assets", nullptr}}));
    EXPECT_FALSE(release_zip_asset(json::array()));
}

TEST(ReleaseCheck, PlainHttpIsOnlyForTheLoopbackHost) {
    struct Case {
        const char* url;
        bool loopback;
    } cases[] = {
        {"http://127.0.0.1:8080/x", true},
        {"HTTP://LOCALHOST/x", true},
        {"http://127.1.2.3", true},
        {"http://[::1]:99/x", true},
        {"http://user@127.0.0.1/x", true},
        {"https://127.0.0.1/x", false},
        {"http://example.com/x", false},
        {"http://127.0.0.1.example.com/x", false},
        {"http://example.com@127.0.0.1x/", false},
        {"http://10.0.0.1/", false},
        {"http://[::2]/", false},
        {"ftp://127.0.0.1/", false},
        {"http://localhost.example/", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_loopback_http(c.url), c.loopback) << c.url;
}

}  // namespace
}  // namespace lumorel
