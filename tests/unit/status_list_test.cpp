// The status tab's data: grouping and ordering of the stored statuses, the texts of its rows
// and viewer, stepping, likes, and the posts sent to the server.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "chat/chat_identity.hpp"
#include "chat/name_resolution.hpp"
#include "fake_server_api.hpp"
#include "fake_store_owner.hpp"
#include "core/phone.hpp"
#include "outbox/status_posts.hpp"
#include "present/message_rows.hpp"
#include "present/status_list.hpp"
#include "store_fixture.hpp"

using namespace lumorel;
namespace fs = std::filesystem;

namespace {

// Texts are their keys, but for the few the rows are read with.
class StatusTexts final : public Texts {
public:
    // This text keeps its placeholders so that the tests can see them filled. The others come back
    // as their keys, which is why expected rows read like "my_status: my_status_none".
    std::string t(std::string_view key) const override {
        if (key == "status_of") return "{current} of {total}";
        return std::string(key);
    }
};

const std::string kStatusAna = "5511911110001@s.whatsapp.net";
const std::string kStatusBia = "5511911110002@s.whatsapp.net";
const std::string kCaio = "5511911110003@s.whatsapp.net";

// An empty poster leaves "participant" out and a null time leaves "messageTimestamp" out, so a
// test can make incomplete records. The time is Json so that it can also be text, such as "30" or
// the unreadable "x".
Json status(const std::string& poster, const std::string& id, Json time, Json message = {{"conversation", "oi"}},
            std::string type = "conversation") {
    Json key = {{"remoteJid", "status@broadcast"}, {"fromMe", false}, {"id", id}};
    if (!poster.empty()) key["participant"] = poster;
    Json r = {{"key", key}, {"message", std::move(message)}, {"messageType", type}};
    if (!time.is_null()) r["messageTimestamp"] = std::move(time);
    return r;
}

Json own(const std::string& id, std::int64_t t) {
    Json r = status("", id, t);
    r["key"]["fromMe"] = true;
    return r;
}

std::vector<std::string> ids(const std::vector<Json>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(status_id(r));
    return out;
}

}  // namespace

TEST(StatusList, TheStoreIsCopiedWithItsPostersNamedAsMessageRowsNameThem) {
    test::StoreDir dir;
    test::FakeStoreOwner owner;
    ChatStore store{owner, dir.path};
    ChatIdentity identity{store, nullptr, nullptr};
    NameResolver names{store, identity};
    StatusMap statuses;
    // The null between A1 and A2 stands for an empty place in the list; the snapshot must pass
    // over it and keep the order of the rest.
    statuses.set(kStatusAna,
                 {make_record(status(kStatusAna, "A1", 10)), nullptr, make_record(status(kStatusAna, "A2", 20))});
    statuses.set(kStatusBia, {make_record(status(kStatusBia, "B1", 15))});
    statuses.set(kCaio, {make_record(status(kCaio, "C1", 12))});
    // Saved contacts: Ana with a push name too, Bia under the server's form of her number.
    store.contacts.set(kStatusAna, make_record(Json{{"pushName", "Aninha"}, {"name", "Ana"}}));
    // Bia's status is under @s.whatsapp.net and her contact under @c.us, so her name is found only
    // if both forms are taken as one person.
    store.contacts.set("5511911110002@c.us", make_record(Json{{"name", "Bia"}}));
    StatusSnapshot snap;
    {
        // The lock is held just while the snapshot is taken; the checks that follow read the
        // snapshot without it.
        auto lock = store.lock();
        snap = snapshot_statuses(statuses, names);
    }
    EXPECT_EQ(ids(snap.records), (std::vector<std::string>{"A1", "A2", "B1", "C1"}));
    // A saved name goes before a push name ("Ana", not "Aninha"), and Caio, who has no contact,
    // gets his number formatted.
    EXPECT_EQ(snap.names, (std::map<std::string, std::string>{
                              {kStatusAna, "Ana"}, {kStatusBia, "Bia"}, {kCaio, format_number(kCaio)}}));
    EXPECT_EQ(group_statuses(snap).senders.at(1).name, "Bia");
    // A copy: the store's records change on their own afterwards.
    statuses.find(kStatusAna)->front()->at("key")["id"] = "changed";
    EXPECT_EQ(status_id(snap.records.front()), "A1");
}

TEST(StatusList, StatusesAreGroupedBySenderAndOrderedNewestFirst) {
    StatusSnapshot snap;
    Json top_level = status("", "C1", "30");
    top_level["participant"] = kCaio;  // the poster named beside the key
    Json direct = status("", "D1", 5);
    direct["key"]["remoteJid"] = kStatusBia;  // a status kept under the poster's own chat
    // Senders are mixed on purpose. "nobody" names no poster anywhere and is dropped, although its
    // time of 99 is the latest. A3 has no time and B2 an unreadable one; both are kept.
    snap.records = {status(kStatusAna, "A1", 10), own("M1", 50), status(kStatusBia, "B1", 40),
                    status(kStatusAna, "A2", 40), status("", "nobody", 99), top_level,
                    own("M2", 60), status(kStatusAna, "A3", nullptr), direct,
                    status(kStatusBia, "B2", "x")};
    snap.names = {{kStatusAna, "Aninha"}, {kStatusBia, ""}};
    StatusGroups g = group_statuses(snap);
    EXPECT_EQ(ids(g.own), (std::vector<std::string>{"M1", "M2"}));
    ASSERT_EQ(g.senders.size(), 3u);
    EXPECT_EQ(g.senders[0].name, "Aninha");
    EXPECT_EQ(g.senders[1].name, format_number(kStatusBia));  // an empty push name gives the number
    EXPECT_EQ(g.senders[1].jid, kStatusBia);
    // Grouping alone keeps the order of arrival; sorting is left to order_statuses, which works on
    // the groups in place.
    EXPECT_EQ(ids(g.senders[1].statuses), (std::vector<std::string>{"B1", "D1", "B2"}));

    order_statuses(g);
    // Ana and Bia both at 40: the order they were first met in; Caio at 30.
    std::vector<std::string> order;
    for (const auto& s : g.senders) order.push_back(s.jid);
    EXPECT_EQ(order, (std::vector<std::string>{kStatusAna, kStatusBia, kCaio}));
    // A2 at 40 comes before A1 at 10, and A3, without a time, goes last.
    EXPECT_EQ(ids(g.senders[0].statuses), (std::vector<std::string>{"A2", "A1", "A3"}));
    // The unreadable time of B2 ranks below the 5 of D1, so such a status sinks to the end instead
    // of being lost.
    EXPECT_EQ(ids(g.senders[1].statuses), (std::vector<std::string>{"B1", "D1", "B2"}));
    EXPECT_EQ(ids(g.own), (std::vector<std::string>{"M1", "M2"}));  // own ones stay as gathered
}

TEST(StatusList, ContentTextsOfEachKind) {
    StatusTexts tx;
    struct Case {
        Json message;
        // The row and the viewer differ only for a record without a type: nothing in the row, "?"
        // in the viewer. Captions are trimmed first, so one of blanks counts as none and leaves
        // "photo" without a colon. A kind with no text of its own shows its type.
        std::string type, row, viewer;
    } cases[] = {
        {{{"conversation", "bom dia"}}, "conversation", "bom dia", "bom dia"},
        {Json::object(), "conversation", "", ""},
        {{{"extendedTextMessage", {{"text", "link aqui"}}}}, "extendedTextMessage", "link aqui", "link aqui"},
        {{{"imageMessage", {{"caption", "  praia  "}}}}, "imageMessage", "photo: praia", "photo: praia"},
        {{{"imageMessage", {{"caption", "  "}}}}, "imageMessage", "photo", "photo"},
        {{{"videoMessage", {{"caption", "festa"}}}}, "videoMessage", "video: festa", "video: festa"},
        {{{"audioMessage", Json::object()}}, "audioMessage", "audioMessage", "audioMessage"},
        {{{"conversation", "x"}}, "", "", "?"},
    };
    for (const auto& c : cases) {
        Json r = status(kStatusAna, "S", 1, c.message, c.type);
        EXPECT_EQ(status_content(r, tx), c.row) << c.type;
        EXPECT_EQ(status_content(r, tx, true), c.viewer) << c.type;
    }
    Json no_message = status(kStatusAna, "S", 1);
    // A record without any "message" must give an empty text and not throw.
    no_message.erase("message");
    EXPECT_EQ(status_content(no_message, tx), "");
}

TEST(StatusList, RowsViewerLineAndStepping) {
    StatusTexts tx;
    EXPECT_EQ(own_status_row(false, tx), "my_status: my_status_none");
    EXPECT_EQ(own_status_row(true, tx), "my_status: my_status_update");
    // A row is a single line, so the line break in the text becomes a space.
    StatusSender ana{"Ana", kStatusAna, {status(kStatusAna, "A1", 1, {{"conversation", "linha 1\nlinha 2"}})}};
    EXPECT_EQ(sender_status_row(ana, tx), "Ana: linha 1 linha 2");
    // With no content to show, the colon goes too and the name stands alone.
    StatusSender empty{"Bia", kStatusBia, {status(kStatusBia, "B1", 1, Json::object())}};
    EXPECT_EQ(sender_status_row(empty, tx), "Bia");
    // The index counts from 0 and is shown from 1, so index 1 of 3 reads "2 of 3". Without a name,
    // as below, the dash is left out as well.
    EXPECT_EQ(status_viewer_line("Ana", 1, 3, "oi", tx), "Ana \u2014 2 of 3: oi");
    EXPECT_EQ(status_viewer_line("", 0, 1, "oi", tx), "1 of 1: oi");

    struct Step {
        std::size_t index, total;
        int delta;
        // Stepping wraps at both ends: from 2 of 3 forward to 0, from 0 back to 2. A single status
        // stays at 0, and so does an empty list, where a total of 0 must not be divided by.
        std::size_t to;
    } steps[] = {{0, 3, 1, 1}, {2, 3, 1, 0}, {0, 3, -1, 2}, {1, 3, -1, 0}, {0, 1, 1, 0}, {0, 1, -1, 0}, {0, 0, 1, 0}};
    for (const auto& s : steps) EXPECT_EQ(step_status(s.index, s.total, s.delta), s.to) << s.index << "+" << s.delta;
}

TEST(StatusList, LikesNameTheStatusOnTheBroadcastList) {
    // Bia is passed as the sender, yet the result names Ana: the participant in the status's own
    // key goes first, and the argument is used only when the key has none, as in the next check.
    EXPECT_EQ(status_reaction_key(status(kStatusAna, "A1", 1), kStatusBia),
              (Json{{"remoteJid", "status@broadcast"}, {"fromMe", false}, {"id", "A1"}, {"participant", kStatusAna}}));
    EXPECT_EQ(status_reaction_key(status("", "B1", 1), kStatusBia)["participant"], kStatusBia);
    // The flag tells whether the status is liked already: if not, a heart is sent; if so, an empty
    // reaction, which takes the like back.
    EXPECT_EQ(status_like_emoji(false), "\u2764\uFE0F");
    EXPECT_EQ(status_like_emoji(true), "");
}

TEST(StatusList, WhatAPostSends) {
    // The text wins over the caption, and both are trimmed. A text of blanks gives way to the
    // caption, and when both are blank there is nothing to post.
    EXPECT_EQ(status_post_text("  bom dia ", "legenda"), "bom dia");
    EXPECT_EQ(status_post_text(" \n ", " só a legenda "), "só a legenda");
    EXPECT_EQ(status_post_text(" ", "\t"), std::nullopt);

    // The kind comes from the extension without regard to case; an unlisted extension or none at
    // all gives no kind.
    struct Kind {
        std::string path;
        std::optional<StatusMediaKind> kind;
    } kinds[] = {{"/f/a.JPG", StatusMediaKind::Photo}, {"b.jpeg", StatusMediaKind::Photo},
                 {"c.png", StatusMediaKind::Photo},    {"d.gif", StatusMediaKind::Photo},
                 {"e.WebP", StatusMediaKind::Photo},   {"f.mp4", StatusMediaKind::Video},
                 {"g.MOV", StatusMediaKind::Video},    {"h.avi", StatusMediaKind::Video},
                 {"i.mkv", StatusMediaKind::Video},    {"notes.txt", std::nullopt},
                 {"noext", std::nullopt}};
    for (const auto& k : kinds) EXPECT_EQ(status_media_kind(k.path), k.kind) << k.path;

    // Each occurrence of the path is taken out, so a file chosen twice disappears with one
    // removal.
    EXPECT_EQ(without_path({"/a.jpg", "/b.mp4", "/a.jpg"}, "/a.jpg"), std::vector<std::string>{"/b.mp4"});
    StatusTexts tx;
    EXPECT_EQ(status_remove_label("/home/u/fotos/praia.jpg", tx), "remove_attachment praia.jpg");
}

TEST(StatusPosts, TextAndMediaGoToTheirOperations) {
    test::StoreDir dir;
    const fs::path photo = dir.path / "praia.jpg";
    const fs::path clip = dir.path / "festa.mp4";
    std::ofstream(photo) << "jpg";
    std::ofstream(clip) << "mp4";
    test::FakeServerApi api;
    StatusPosts posts(api);
    // Answers are set by operation name. 201 and 200 both have to count as success, and the 500
    // for videos makes that post return false.
    api.reply("send-text-storie", test::success_answer(Json::array(), 201));
    api.reply("send-image-storie", test::success_answer(Json::array(), 200));
    api.reply("send-video-storie", 500, R"({"status":"Error","message":"Erro ao enviar status."})");

    EXPECT_TRUE(posts.post_text("bom dia"));
    auto text = api.last("send-text-storie");
    // The whole body is compared, so the background colour and font sent with each text post are
    // pinned here too.
    EXPECT_EQ(text.body, (Json{{"text", "bom dia"}, {"options", {{"backgroundColor", "#25D366"}, {"font", 2}}}}));
    EXPECT_EQ(text.timeout.read, std::chrono::seconds(15));

    // The server reads no caption with a photo or a video: none is sent.
    EXPECT_TRUE(posts.post_media(photo, false));
    auto image = api.last("send-image-storie");
    EXPECT_TRUE(image.body["fields"].empty()) << image.body.dump();
    ASSERT_EQ(image.body["files"].size(), 1u);
    EXPECT_EQ(image.body["files"][0]["field"], "file");
    EXPECT_EQ(image.body["files"][0]["mimetype"], "image/jpeg");
    EXPECT_EQ(image.body["files"][0]["filename"], "praia.jpg");

    // The flag selects the video operation. The request is still recorded although it failed, so
    // its MIME type can be checked afterwards.
    EXPECT_FALSE(posts.post_media(clip, true));
    EXPECT_EQ(api.last("send-video-storie").body["files"][0]["mimetype"], "video/mp4");

    // A request left unanswered and a server that cannot be reached must both come back as false,
    // not as an exception.
    api.next_unanswered("send-text-storie");
    EXPECT_FALSE(posts.post_text("sem resposta"));
    api.set_unreachable(true);
    EXPECT_FALSE(posts.post_media(photo, false));
}
