/*
 * Checks how a file name and an extension are derived from what the sender put into a media
 * record. Each row of the table holds a record with the extension of the copy made for opening and
 * the name offered for saving, and one loop runs both functions on it. No value in both columns
 * means the record has no file to open or save.
 */
#include "present/media_files.hpp"

#include <gtest/gtest.h>

using namespace lumorel;

namespace {

// A record of `type` whose content holds `fields`.
Json record(const std::string& type, Json fields, const std::string& id = "ABC") {
    return Json{{"key", {{"remoteJid", "5511911110001@s.whatsapp.net"}, {"fromMe", false}, {"id", id}}},
                {"messageType", type},
                {"message", {{type, std::move(fields)}}}};
}

// An empty object, not null: the content is there but has no fields, which is how a record without
// a name or mimetype looks.
const Json kNoFields = Json::object();

struct NameCase {
    Json record;
    std::optional<std::string> copy_extension;  // for Open
    std::optional<std::string> save_as;
};

TEST(MediaFiles, ExtensionsAndSaveAsNamesComeFromPlainPartsOfTheSendersNames) {
    // A document's name is cut after its last slash of either kind, and control characters are
    // dropped, so "li\nnha\x01.txt" becomes "linha.txt". An extension counts when it is plain
    // letters or digits, ten at most: "abcdefghij" passes, "abcdefghijk" gives ".bin". The saved
    // name keeps its ending either way. A name with nothing usable left, as in "x/..", gives
    // "documento_" and the id, itself stripped of slashes.
    const std::vector<NameCase> cases = {
        {record("documentMessage", {{"fileName", "report.pdf"}}), ".pdf", "report.pdf"},
        {record("documentMessage", {{"fileName", "LEIAME"}}), ".bin", "LEIAME"},
        {record("documentMessage", {{"fileName", "../x/a.pdf"}}), ".pdf", "a.pdf"},
        {record("documentMessage", {{"fileName", "..\\x\\b.DOCX"}}), ".DOCX", "b.DOCX"},
        {record("documentMessage", {{"fileName", "dados.tar.gz"}}), ".gz", "dados.tar.gz"},
        {record("documentMessage", {{"fileName", "nota."}}), ".bin", "nota."},
        {record("documentMessage", {{"fileName", "x.pdf;rm -rf"}}), ".bin", "x.pdf;rm -rf"},
        {record("documentMessage", {{"fileName", "a.abcdefghijk"}}), ".bin", "a.abcdefghijk"},
        {record("documentMessage", {{"fileName", "a.abcdefghij"}}), ".abcdefghij", "a.abcdefghij"},
        {record("documentMessage", {{"fileName", "pasta.d/LEIAME"}}), ".bin", "LEIAME"},
        {record("documentMessage", {{"fileName", "li\nnha\x01.txt"}}), ".txt", "linha.txt"},
        {record("documentMessage", {{"fileName", "x/.."}}), ".bin", "documento_ABC"},
        {record("documentMessage", {{"fileName", "a/"}}), ".bin", "documento_ABC"},
        {record("documentMessage", kNoFields), ".bin", "documento_ABC"},
        {record("documentMessage", kNoFields, "../ID"), ".bin", "documento_..ID"},
        {record("imageMessage", {{"mimetype", "image/png"}}), ".png", "foto_ABC.png"},
        {record("imageMessage", kNoFields), ".jpeg", "foto_ABC.jpeg"},
        {record("imageMessage", {{"mimetype", "png"}}), ".jpg", "foto_ABC.jpg"},
        {record("imageMessage", {{"mimetype", "image/svg+xml"}}), ".jpg", "foto_ABC.jpg"},
        {record("imageMessage", {{"mimetype", "image/"}}), ".jpg", "foto_ABC.jpg"},
        {record("imageMessage", {{"mimetype", "image/../../x"}}), ".x", "foto_ABC.x"},
        {record("imageMessage", {{"mimetype", "image/webp; q=1"}}), ".jpg", "foto_ABC.jpg"},
        {record("videoMessage", {{"mimetype", "video/webm"}}), ".webm", "video_ABC.webm"},
        {record("videoMessage", kNoFields), ".mp4", "video_ABC.mp4"},
        {record("videoMessage", {{"mimetype", "video/x.\\y"}}), ".mp4", "video_ABC.mp4"},
        {record("audioMessage", {{"mimetype", "audio/ogg"}}), std::nullopt, std::nullopt},
        {record("stickerMessage", {{"mimetype", "image/webp"}}), std::nullopt, std::nullopt},
        {Json{{"messageType", "conversation"}, {"message", {{"conversation", "oi"}}}}, std::nullopt, std::nullopt},
    };
    // Images and videos take the part of the mimetype after its last slash. One that is not plain,
    // such as "svg+xml", falls back to ".jpg" or ".mp4"; an image without a mimetype gets ".jpeg".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record.dump());
        EXPECT_EQ(media_copy_extension(c.record), c.copy_extension);
        EXPECT_EQ(save_as_default_name(c.record), c.save_as);
        // The three functions must agree, or a command would be offered that has no file to work
        // on.
        EXPECT_EQ(has_media_file(c.record), c.copy_extension.has_value());
    }
}

TEST(MediaFiles, ADocumentWithoutExtensionTakesTheFallbackGiven) {
    EXPECT_EQ(media_copy_extension(record("documentMessage", {{"fileName", "LEIAME"}}), ""), "");
    EXPECT_EQ(media_copy_extension(record("documentMessage", {{"fileName", "a.odt"}}), ""), ".odt");
    // The given fallback is for documents: an image with an unusable mimetype still gets its own.
    EXPECT_EQ(media_copy_extension(record("imageMessage", {{"mimetype", "png"}}), ""), ".jpg");
}

}  // namespace
