/*
 * Checks how a failure's key, its detail and its further notes become one message. The translator
 * given to failure_message reads a small fixed table, so the expected texts do not depend on the
 * language files.
 */
#include "core/failure.hpp"

#include <map>

#include <gtest/gtest.h>

using namespace lumorel;

namespace {

const std::map<std::string, std::string> kTexts = {
    {"chat_load_failed", "Could not load the saved conversations."},
    {"store_kept_aside", "The unreadable file was kept as {path}."},
    {"kept_without_place", "Kept as:"},
    {"key_file_unusable", "The key file {path} cannot be used."},
    {"media_send_failed", "The file could not be sent: {error}"},
    {"mute_failed", "Could not change the mute setting."},
};

std::string translate(const std::string& key) {
    auto it = kTexts.find(key);
    // An unknown key comes back as itself, which is how "no_such_key detail" arises below.
    return it == kTexts.end() ? key : it->second;
}

TEST(FailureMessage, DetailsFillPlaceholdersOrFollowTheMessage) {
    struct Case {
        Failure failure;
        std::string text;
    };
    // A detail fills the placeholder, whatever its name, or follows the text after a space. An
    // empty detail becomes the given title where a placeholder waits for it and adds nothing
    // elsewhere. Braces inside a detail stay as they are.
    const std::vector<Case> cases = {
        {{"chat_load_failed", "Invalid token"}, "Could not load the saved conversations. Invalid token"},
        {{"chat_load_failed", "Invalid token", {{"store_kept_aside", "/d/messages.dat.1"}}},
         "Could not load the saved conversations. Invalid token\n\nThe unreadable file was kept as /d/messages.dat.1."},
        {{"chat_load_failed", "x", {{"kept_without_place", "/d/m"}}},
         "Could not load the saved conversations. x\n\nKept as: /d/m"},
        {{"key_file_unusable", "/d/secret.key"}, "The key file /d/secret.key cannot be used."},
        {{"media_send_failed", "HTTP 413: too large"}, "The file could not be sent: HTTP 413: too large"},
        {{"media_send_failed", ""}, "The file could not be sent: Lumorel Error"},
        {{"media_send_failed", "{path} {error}"}, "The file could not be sent: {path} {error}"},
        {{"mute_failed", ""}, "Could not change the mute setting."},
        {{"no_such_key", "detail"}, "no_such_key detail"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure_message(c.failure, translate, "Lumorel Error"), c.text) << c.failure.key;
    // With an empty translator the key itself serves as the text.
    EXPECT_EQ(failure_message({"data_save_failed", "disk full"}, {}, "Error"), "data_save_failed disk full");
}

}  // namespace
