/*
 * Runs MediaCache against a temporary store and a fake server that answers by operation name. A
 * record made by media_msg gives the cache a request id; the server's base64 answer is decoded,
 * encrypted under the store's key and written below data, and the tests decrypt that file to
 * compare it. Counting the server's requests shows whether a call was answered from disk, refused
 * beforehand or sent. The last tests cover the file helpers beneath the cache and the decrypted
 * copies made from its files.
 */
#include "media/media_cache.hpp"

#include <gtest/gtest.h>

#include "core/app_paths.hpp"
#include "core/crypto.hpp"
#include "fake_server_api.hpp"
#include "fake_store_owner.hpp"
#include "store/cache_files.hpp"
#include "store_fixture.hpp"

using namespace lumorel;
using lumorel::test::StoreDir;
using lumorel::test::json_answer;
using pjson = nlohmann::json;
using namespace std::chrono_literals;

namespace {

const std::string kCacheAna = "5511911110001@s.whatsapp.net";
const std::string kCacheGroup = "120363000000000001@g.us";
// A fixed present, so that the ages of the records below do not depend on the day of the run.
constexpr std::int64_t kCacheNow = 1800000000;

// The type names the content inside "message", and the cache picks the folder by it. The mimetype
// is the same for all types, so nothing here may rely on it.
Json media_msg(const std::string& remote, const std::string& id, const std::string& type, std::int64_t ts = kCacheNow,
               const std::string& participant = "") {
    Json key = {{"remoteJid", remote}, {"fromMe", false}, {"id", id}};
    if (!participant.empty()) key["participant"] = participant;
    return Json{{"key", key}, {"message", {{type, {{"mimetype", "image/jpeg"}}}}}, {"messageTimestamp", ts}};
}

// The cache is built on the store, the fake server and the row updates, and the fixture owns all
// of them. Progress reports go into a list guarded by mutex_, which allows for a report from
// another thread.
class MediaCacheTest : public ::testing::Test {
protected:
    MediaCacheTest() {
        set_install_dir_override(dir_.path);
        std::filesystem::create_directories(dir_.path / "data");
        store_ = std::make_unique<ChatStore>(no_store_owner(), dir_.path / "data");
        lumorel::test::start_store(*store_);
        cache_ = std::make_unique<MediaCache>(*store_, api_, rows_);
        cache_->now = [] { return kCacheNow; };
        rows_.on_progress = [this](const std::string& id, double f) {
            std::lock_guard lk(mutex_);
            progress_.emplace_back(id, f);
        };
    }
    // The cache goes before the store it works on. The install folder override belongs to the
    // process, so it is cleared for the tests that follow.
    ~MediaCacheTest() override {
        cache_.reset();
        store_.reset();
        set_install_dir_override({});
    }
    std::size_t media_requests() { return api_.count_prefix("get-media-by-message"); }
    // Media the server holds: its answer to get-media-by-message/<id>, as the server gives it.
    void seed_media(const std::string& id, const std::string& bytes, const std::string& mimetype) {
        api_.reply("get-media-by-message/" + id, json_answer(200, {{"base64", base64_encode(bytes)}, {"mimetype", mimetype}}));
    }
    // Reading through the store's key makes a comparison prove two things: the content is right,
    // and the file was encrypted under that key.
    std::string cached(const std::filesystem::path& p) { return decrypt_bytes(read_file_bytes(p), store_->key); }

    StoreDir dir_;
    lumorel::test::FakeServerApi api_;
    std::unique_ptr<ChatStore> store_;
    lumorel::test::FakeRowUpdates rows_;
    std::unique_ptr<MediaCache> cache_;
    std::mutex mutex_;
    std::vector<std::pair<std::string, double>> progress_;
};

TEST_F(MediaCacheTest, RequestIdForms) {
    {
        // The request id needs the way from phone to alias, so the reverse table is rebuilt after
        // the entry is added, under the same lock.
        auto lk = store_->lock();
        store_->lid_to_phone["999@lid"] = "5511911110003@s.whatsapp.net";
        store_->rebuild_phone_to_lid();
    }
    struct Case {
        Json msg;
        std::string id;
    };
    // An id is "false" for a received message, then the chat, then the message id, and in a group
    // the author too. A1 turns s.whatsapp.net into c.us; A2 has a known alias and uses 999@lid
    // instead. A3 and A4 keep the group as it is and add the author, by phone or by alias. A5
    // arrives with an id that is already in the long form, and just its last part is used.
    const std::vector<Case> cases = {
        {media_msg(kCacheAna, "A1", "imageMessage"), "false_5511911110001@c.us_A1"},
        {media_msg("5511911110003@s.whatsapp.net", "A2", "imageMessage"), "false_999@lid_A2"},
        {media_msg(kCacheGroup, "A3", "imageMessage", kCacheNow, "5511911110004@s.whatsapp.net"), "false_" + kCacheGroup + "_A3_5511911110004@c.us"},
        {media_msg(kCacheGroup, "A4", "imageMessage", kCacheNow, "888@lid"), "false_" + kCacheGroup + "_A4_888@lid"},
        {media_msg(kCacheAna, "true_" + kCacheAna + "_A5", "imageMessage"), "false_5511911110001@c.us_A5"},
    };
    for (const auto& c : cases) EXPECT_EQ(cache_->media_request_id(c.msg), c.id) << c.msg.dump();
}

TEST_F(MediaCacheTest, DownloadsFillTheEncryptedCaches) {
    std::string image(300000, '\0');
    // The pattern repeats every 251 bytes, so a block lost or moved by a power of two shows in the
    // comparison, and it holds zero bytes as real media does.
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i % 251);
    seed_media("false_5511911110001@c.us_IMG1", image, "image/jpeg");
    seed_media("false_5511911110001@c.us_AUD1", "voice", "audio/ogg");
    cache_->sync_if_media(media_msg(kCacheAna, "IMG1", "imageMessage"));
    EXPECT_EQ(cached(dir_.path / "data" / "media" / "IMG1.lmmedia"), image);
    {
        std::lock_guard lk(mutex_);
        ASSERT_GE(progress_.size(), 2u);
        EXPECT_EQ(progress_.back(), (std::pair<std::string, double>{"IMG1", 1.0}));
        // Reports may repeat a value but not fall back, and the last one is 1.0.
        for (std::size_t i = 1; i < progress_.size(); ++i) EXPECT_GE(progress_[i].second, progress_[i - 1].second);
    }
    // Audio goes to its own folder and extension, encrypted in the same way.
    cache_->sync_if_media(media_msg(kCacheAna, "AUD1", "audioMessage"));
    EXPECT_EQ(cached(dir_.path / "data" / "voice_messages" / "AUD1.msv"), "voice");

    // A cached file asks nothing and still reports completion.
    api_.clear();
    progress_.clear();
    cache_->sync_if_media(media_msg(kCacheAna, "IMG1", "imageMessage"));
    EXPECT_EQ(media_requests(), 0u);
    EXPECT_EQ(progress_, (std::vector<std::pair<std::string, double>>{{"IMG1", 1.0}}));

    // Age limit, path-like ids and non-media records.
    cache_->sync_if_media(media_msg(kCacheAna, "OLD", "imageMessage", kCacheNow - 15 * 86400));
    // The id would become a file name, so one that climbs out of the folder is refused before the
    // server is asked.
    cache_->sync_if_media(media_msg(kCacheAna, "../evil", "imageMessage"));
    cache_->sync_if_media(
        Json{{"key", {{"id", "T1"}, {"remoteJid", kCacheAna}}}, {"message", {{"conversation", "x"}}}});
    EXPECT_EQ(media_requests(), 0u);
    // 15 days gave no request and 13 days gives one, so the age limit lies between them. No answer
    // was prepared for NEW: the request alone is what counts.
    cache_->sync_if_media(media_msg(kCacheAna, "NEW", "imageMessage", kCacheNow - 13 * 86400));
    EXPECT_EQ(media_requests(), 1u);
}

// The server's answers for a download it cannot give, whatever the cause (an expired link
// included), and statuses it never sends: none is an error, none is remembered, and the next
// background download asks again.
TEST_F(MediaCacheTest, AFailedDownloadGivesNothingAndIsTriedAgain) {
    const pjson not_active = {{"status", "error"}, {"message", "The session is not active"}, {"error", pjson::object()}};
    struct Case {
        long status;
        pjson body;
    };
    const std::vector<Case> cases = {
        {500, not_active},
        {400, {{"status", "error"}, {"message", "Message not found"}}},
        {400, {{"status", "error"}, {"message", "Message does not contain media"}}},
        {403, {{"status", "error"}}},
        {410, {{"status", "error"}}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.status);
        // The index is added to the status because two cases share 400: their ids become GONE4001
        // and GONE4002, and neither can find the other's file.
        const std::string id = "GONE" + std::to_string(k.status) + std::to_string(&k - cases.data());
        const std::string op = "get-media-by-message/false_5511911110001@c.us_" + id;
        const auto file = dir_.path / "data" / "media" / (id + ".lmmedia");
        Json msg = media_msg(kCacheAna, id, "videoMessage");
        api_.clear();
        api_.reply(op, json_answer(k.status, k.body));
        EXPECT_EQ(cache_->get_base64_from_media(msg), "");
        EXPECT_EQ(cache_->get_base64_from_media(msg, [](double) {}), "");
        {
            auto lk = store_->lock();
            // The chat is replaced in each round, so the sync over all chats meets the current
            // record alone; the text record beside it asks for nothing. The lock is given back
            // before the sync begins.
            store_->put_chat(kCacheAna,
                              lumorel::test::chat_with(kCacheAna, {msg, lumorel::test::msg_record(kCacheAna, "TXT")}));
        }
        cache_->sync_media_for_all_chats();
        // One request from each of the two direct calls and one from the sync. A remembered
        // failure would make this smaller.
        EXPECT_EQ(media_requests(), 3u);
        EXPECT_FALSE(std::filesystem::exists(file));

        // Once the server has it, the next download stores it.
        seed_media("false_5511911110001@c.us_" + id, "video", "video/mp4");
        cache_->sync_if_media(msg);
        EXPECT_EQ(media_requests(), 4u);
        EXPECT_EQ(cached(file), "video");
    }
    // No list of failed downloads is written to disk, so a restart has nothing to hold a download
    // back either.
    EXPECT_FALSE(std::filesystem::exists(dir_.path / "data" / "media_failed.json"));
}

// A document comes with its size: a download shorter than that is no file (the server gave
// what it got of it), and nothing is kept; the next download asks again.
TEST_F(MediaCacheTest, ADownloadShorterThanTheDocumentsSizeIsNotKept) {
    struct Case {
        pjson length;
        std::size_t got;
        bool kept;
    };
    // The size may come as a number or as digits in a string. 999 of 1000 bytes is refused,
    // exactly 1000 is kept, and a size of 0 or none at all puts no condition on what arrives.
    const std::vector<Case> cases = {
        {1000, 999, false}, {"1000", 10, false}, {1000, 1000, true}, {0, 10, true}, {pjson(), 10, true},
    };
    for (const auto& k : cases) {
        const std::string id = "DOC" + std::to_string(&k - cases.data());
        SCOPED_TRACE(id);
        Json msg = media_msg(kCacheAna, id, "documentMessage");
        if (!k.length.is_null()) msg["message"]["documentMessage"]["fileLength"] = k.length;
        seed_media("false_5511911110001@c.us_" + id, std::string(k.got, 'd'), "application/pdf");
        const auto file = dir_.path / "data" / "media" / (id + ".lmmedia");
        cache_->handle_media_message(msg);
        // The second call tells the two results apart: after a kept file it is served from disk
        // and the count stays at 1, after a refused one it asks again and the count is 2.
        cache_->handle_media_message(msg, [](double) {});
        EXPECT_EQ(std::filesystem::exists(file), k.kept);
        EXPECT_EQ(media_requests(), k.kept ? 1u : 2u);
        api_.clear();
    }
}

TEST_F(MediaCacheTest, NonJsonAndSlowRepliesStoreNothing) {
    Json msg = media_msg(kCacheAna, "RAW", "documentMessage");
    auto file = dir_.path / "data" / "media" / "RAW.lmmedia";
    const std::string op = "get-media-by-message/false_5511911110001@c.us_RAW";
    // The same non-JSON reply is queued for two requests. Without a progress callback the call
    // throws; with one it gives an empty string, so a caller has to know which form it uses.
    api_.next(op, lumorel::test::text_answer(200, "<html>oops</html>"), 2);
    EXPECT_THROW(cache_->get_base64_from_media(msg), std::runtime_error);
    EXPECT_EQ(cache_->get_base64_from_media(msg, [](double) {}), "");
    cache_->sync_if_media(msg);
    EXPECT_FALSE(std::filesystem::exists(file));

    api_.next_unanswered(op);
    EXPECT_EQ(cache_->get_base64_from_media(msg, [](double) {}, 300ms), "");
    // The caller's limit must reach the request itself as its read timeout, or a silent server
    // would hold the call longer.
    EXPECT_EQ(api_.last(op).timeout.read, 300ms);
    api_.next_unanswered(op);
    // The background form has to take the timeout quietly: an exception here would fail the test.
    cache_->sync_if_media(msg, 300ms);
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(CacheFilesTest, NamesAndAtomicWrites) {
    StoreDir dir;
    // A name becomes part of a path, so it is refused when empty, when it holds either kind of
    // slash, or when it holds two dots in a row, even inside as in "x..y".
    for (const char* bad : {"", ".", "..", "../x", "a/b", "a\\b", "x..y"}) EXPECT_FALSE(cache_file_path(dir.path, bad, ".msv")) << bad;
    EXPECT_EQ(cache_file_path(dir.path, "3EB0AB", ".msv"), dir.path / "3EB0AB.msv");
    auto target = dir.path / "f.lmmedia";
    EXPECT_TRUE(write_file_atomic(target, "first", false));
    // With false as the last argument an existing file wins: the call reports false and the first
    // content stays. Without that argument the file is replaced.
    EXPECT_FALSE(write_file_atomic(target, "second", false));
    EXPECT_EQ(read_file_bytes(target), "first");
    EXPECT_TRUE(write_file_atomic(target, "third"));
    EXPECT_EQ(read_file_bytes(target), "third");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path)) ++entries;
    // One entry means that neither the writes nor the refused one left a temporary file behind.
    EXPECT_EQ(entries, 1u);
}

}  // namespace

TEST_F(MediaCacheTest, DecryptedCopiesGoToThePrivateFolder) {
    set_private_files_dir_override(dir_.path / "private");
    const auto file = cache_->media_file(media_msg(kCacheAna, "D1", "documentMessage"));
    ASSERT_TRUE(file);
    // The encrypted file is put in place by hand, so the copy is tested without a download.
    write_file_atomic(*file, encrypt("%PDF-1.4", store_->key));
    const auto copy = cache_->decrypted_copy(*file, ".pdf");
    EXPECT_EQ(copy.parent_path(), dir_.path / "private");
    EXPECT_EQ(copy.extension(), ".pdf");
    EXPECT_EQ(read_file_bytes(copy), "%PDF-1.4");
    // The copy holds the plain content, so its owner alone may read or write it; the mask leaves
    // out whatever else the status carries.
    EXPECT_EQ(std::filesystem::status(copy).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // A file the key does not open, or none at all: no copy is left.
    write_file_atomic(*file, encrypt("%PDF-1.4", generate_key()));
    EXPECT_ANY_THROW(cache_->decrypted_copy(*file, ".pdf"));
    std::filesystem::remove(*file);
    EXPECT_ANY_THROW(cache_->decrypted_copy(*file, ".pdf"));
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_.path / "private")) ++files;
    // The one file is the good copy made first; the two failed attempts added none.
    EXPECT_EQ(files, 1u);
    set_private_files_dir_override({});
}
