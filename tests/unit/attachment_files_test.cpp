/*
 * Checks how a picked file becomes an attachment: its kind, the size allowed for that kind, the
 * filter text of the picker and the JSON part that goes into the message. The kind is the thread
 * between them, since the limit and the message type are both looked up by it. The tests are
 * tables of inputs and expected results and touch no real file; only the path text counts.
 */
#include <gtest/gtest.h>

#include "present/attachment_files.hpp"

using namespace lumorel;

TEST(AttachmentKinds, PhotoPickerKindsByExtensionInAnyCase) {
    // The last two rows are the fallback: an extension that is not known, or none, still counts as
    // an image when it comes from the photo picker.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/f/a.jpg", "image"},  {"/f/A.JPG", "image"},   {"/f/b.jpeg", "image"}, {"/f/c.png", "image"},
        {"/f/d.gif", "image"},  {"/f/e.webp", "image"},  {"/f/f.mp4", "video"},  {"/f/g.AVI", "video"},
        {"/f/h.mov", "video"},  {"/f/i.mkv", "video"},   {"/f/j.3gp", "video"},  {"/f/k.mp3", "audio"},
        {"/f/l.ogg", "audio"},  {"/f/m.wav", "audio"},   {"/f/n.m4a", "audio"},  {"/f/o.aac", "audio"},
        {"/f/p.FLAC", "audio"}, {"/f/q.bmp", "image"},   {"/f/noext", "image"},
    };
    for (const auto& [path, kind] : cases) EXPECT_EQ(staged_kind("photos", path), kind) << path;
    // The plain lookup reports "not known" for the same bmp, so the fallback to image belongs to
    // staged_kind.
    EXPECT_EQ(media_kind_for_extension("/f/q.bmp"), std::nullopt);
    // The other pickers give their own kind whatever the name.
    EXPECT_EQ(staged_kind("document", "/f/a.jpg"), "document");
    // By extension alone an mp4 would be a video.
    EXPECT_EQ(staged_kind("audio", "/f/a.mp4"), "audio");
}

TEST(AttachmentKinds, SizeLimitsPerKind) {
    struct Case {
        std::string kind;
        std::uintmax_t size;
        bool allowed;
    };
    // Limits are inclusive, so rows sit on both sides of them: 70 * 1024 * 1024 = 73,400,320 bytes
    // passes as a video and one byte more fails as audio or image. For documents the edge is 1024
    // * 1024 * 1024 = 1,073,741,824. The same 80,000,000 bytes are too much for a video but fine
    // for a document.
    const std::vector<Case> cases = {
        {"image", 1000, true},
        {"video", 80'000'000, false},
        {"video", 73'400'320, true},
        {"audio", 73'400'321, false},
        {"image", 73'400'321, false},
        {"document", 1'073'741'824, true},
        {"document", 1'073'741'825, false},
        {"document", 80'000'000, true},
        {"", 1'073'741'824, true},
        {"", 1'073'741'825, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(attachment_size_allowed(c.kind, c.size), c.allowed) << c.kind << " " << c.size;
    EXPECT_EQ(attachment_limit_megabytes("document"), 1024);
    EXPECT_EQ(attachment_limit_megabytes(""), 1024);
    for (const char* kind : {"image", "video", "audio"}) EXPECT_EQ(attachment_limit_megabytes(kind), 70) << kind;
}

TEST(AttachmentKinds, PickerFiltersAndMessageTypes) {
    // The pattern list appears twice: in brackets for the user to read, then after the bar for the
    // picker to match.
    EXPECT_EQ(picker_filter("Photos", kPhotoVideoPatterns),
              "Photos (*.jpg;*.jpeg;*.png;*.gif;*.webp;*.mp4;*.avi;*.mov;*.mkv)|"
              "*.jpg;*.jpeg;*.png;*.gif;*.webp;*.mp4;*.avi;*.mov;*.mkv");
    EXPECT_EQ(picker_filter("Audio", kAudioPatterns),
              "Audio (*.mp3;*.ogg;*.wav;*.m4a;*.aac;*.flac)|*.mp3;*.ogg;*.wav;*.m4a;*.aac;*.flac");
    // A kind outside the four known ones, such as "sticker", goes out as a document.
    const std::vector<std::pair<std::string, std::string>> types = {{"image", "imageMessage"},
                                                                    {"video", "videoMessage"},
                                                                    {"audio", "audioMessage"},
                                                                    {"document", "documentMessage"},
                                                                    {"sticker", "documentMessage"}};
    for (const auto& [kind, type] : types) EXPECT_EQ(attachment_message_type(kind), type) << kind;
}

TEST(AttachmentRecords, FilePartAndContactCardPart) {
    // The file name keeps its case while the type lookup ignores it: praia.JPG is still
    // image/jpeg.
    EXPECT_EQ(attachment_part("/home/u/Fotos/praia.JPG", "férias"),
              (Json{{"caption", "férias"}, {"fileName", "praia.JPG"}, {"mimetype", "image/jpeg"}}));
    EXPECT_EQ(attachment_part("/home/u/notas.xyz", ""),
              (Json{{"caption", ""}, {"fileName", "notas.xyz"}, {"mimetype", "application/octet-stream"}}));
    EXPECT_EQ(contact_card_part(Json{{"pushName", "Ana"}, {"remoteJid", "5511911110001@s.whatsapp.net"}}),
              (Json{{"displayName", "Ana"}, {"vcard", ""}}));
    // Only pushName serves as the display name. With just "name" present, the card shows the
    // number from the jid, grouped as country code, area code, then five and four digits.
    EXPECT_EQ(contact_card_part(Json{{"name", "Ana"}, {"remoteJid", "5511911110001@s.whatsapp.net"}}),
              (Json{{"displayName", "+55 11 91111-0001"}, {"vcard", ""}}));
}
