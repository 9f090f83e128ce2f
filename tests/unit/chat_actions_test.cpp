#include "chat/chat_actions.hpp"

#include <algorithm>
#include <thread>
#include <gtest/gtest.h>

#include "core/app_paths.hpp"
#include "core/settings.hpp"
#include "peer_control.hpp"
#include "store_fixture.hpp"
#include "test_peer.hpp"

using namespace lumorel;
using lumorel::test::StoreDir;
using pjson = nlohmann::json;
using namespace std::chrono_literals;

namespace {

const std::string kAna = "5511911110001@s.whatsapp.net";
const std::string kGroup = "120363000000000001@g.us";

long long now_secs() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class ChatActionsTest : public ::testing::Test {
protected:
    ChatActionsTest() {
        set_install_dir_override(dir_.path);
        std::filesystem::create_directories(dir_.path / "data");
        control_.set_session("s", {{"status", "CONNECTED"}});
        client_ = std::make_unique<RestClient>(peer_.base_url(), control_.generate_token("s"));
        api_ = std::make_unique<RestServerApi>(*client_);
        StoreHooks hooks;
        hooks.schedule_set_chats = [this] { ++rebuilds_; };
        store_ = std::make_unique<ChatStore>(hooks, dir_.path / "data");
        lumorel::test::start_store(*store_);
        identity_ = std::make_unique<ChatIdentity>(*store_, api_.get(), nullptr);
        actions_ = std::make_unique<ChatActions>(*store_, *identity_, *client_, settings_);
        actions_->set_chats = [this] { ++set_chats_; };
        actions_->on_mute_failed = [this](const std::string& jid) { mute_failures_.push_back(jid); };
        {
            auto lk = store_->lock();
            store_->chats.set(kAna, lumorel::test::chat_with(kAna, {lumorel::test::msg_record(kAna, "M1")}, 3));
            store_->chats.set(kGroup, lumorel::test::chat_with(kGroup, {}, 0));
        }
        control_.clear_requests();
    }
    ~ChatActionsTest() override {
        actions_.reset();
        identity_.reset();
        store_.reset();
        set_install_dir_override({});
    }
    std::vector<std::pair<std::string, pjson>> requests() {
        actions_->wait_idle();
        std::vector<std::pair<std::string, pjson>> out;
        for (const auto& r : control_.requests()) {
            std::string p = r["path"];
            out.emplace_back(p.substr(p.find('/', 5) + 1), r["body"]);
        }
        control_.clear_requests();
        return out;
    }
    std::int64_t unread(const std::string& jid) {
        auto lk = store_->lock();
        return (*store_->chats.find(jid))->integer("unreadCount", -1);
    }

    StoreDir dir_;
    lumorel::test::TestPeer peer_;
    lumorel::test::PeerControl control_{peer_};
    std::unique_ptr<RestClient> client_;
    std::unique_ptr<RestServerApi> api_;
    SettingsStore settings_;
    std::atomic<int> rebuilds_{0}, set_chats_{0};
    std::vector<std::string> mute_failures_;
    std::unique_ptr<ChatStore> store_;
    std::unique_ptr<ChatIdentity> identity_;
    std::unique_ptr<ChatActions> actions_;
};

TEST_F(ChatActionsTest, ReadAndUnreadMarks) {
    actions_->mark_conversation_as_read(kAna);
    EXPECT_EQ(unread(kAna), 0);
    auto reqs = requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].first, "send-seen");
    EXPECT_EQ(reqs[0].second, (pjson{{"phone", {"5511911110001@c.us"}}}));
    actions_->mark_conversation_as_read(kAna);
    EXPECT_TRUE(requests().empty());
    actions_->mark_conversation_as_read(kAna, true);
    EXPECT_EQ(requests().size(), 1u);
    actions_->mark_conversation_as_read("nobody@s.whatsapp.net", true);
    EXPECT_TRUE(requests().empty());
    EXPECT_GE(rebuilds_.load(), 3);
    actions_->mark_conversation_as_unread(kAna);
    EXPECT_EQ(unread(kAna), 1);
    EXPECT_EQ(set_chats_.load(), 1);
    EXPECT_TRUE(requests().empty());
}

TEST_F(ChatActionsTest, MarkAllReadUsesTheStoreKeyAndCountsGivenAsText) {
    const std::string kBia = "5511911110002@s.whatsapp.net", kCaio = "5511911110003@s.whatsapp.net";
    {
        auto lk = store_->lock();
        // No remoteJid of its own; counts stored as texts.
        store_->chats.set(kBia, chat_from_json(pjson{{"name", "Bia"}, {"unreadCount", "2"}}));
        store_->chats.set(kCaio, chat_from_json(pjson{{"remoteJid", kCaio}, {"unreadCount", "0"}}));
        (*store_->chats.find(kGroup))->fields["unreadCount"] = " 4 ";
    }
    actions_->mark_all_as_read();
    EXPECT_EQ(unread(kAna), 0);
    EXPECT_EQ(unread(kBia), 0);
    EXPECT_EQ(unread(kGroup), 0);
    std::vector<pjson> seen;
    for (const auto& [path, body] : requests()) {
        EXPECT_EQ(path, "send-seen");
        seen.push_back(body["phone"][0]);
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<pjson>{kGroup, "5511911110001@c.us", "5511911110002@c.us"}));
}

TEST_F(ChatActionsTest, MuteDurationsAndServerHours) {
    const std::vector<std::pair<long long, long long>> hours = {{0, 0}, {-1, 8766}, {1800, 1}, {3600, 1},
                                                                {10800, 3}, {28800, 8}, {86400, 24}};
    for (auto [secs, h] : hours) EXPECT_EQ(ChatActions::mute_hours(secs), h) << secs;

    long long before = now_secs();
    actions_->mute_chat(kAna, 28800);
    long long stored = settings_.get_top<pjson>("muted_chats", {})[kAna].get<long long>();
    EXPECT_GE(stored, before + 28800);
    EXPECT_LE(stored, now_secs() + 28800);
    EXPECT_TRUE(actions_->is_chat_muted(kAna));
    actions_->mute_chat(kGroup, -1);
    EXPECT_EQ(settings_.get_top<pjson>("muted_chats", {})[kGroup], -1);
    auto reqs = requests();
    ASSERT_EQ(reqs.size(), 2u);
    // Each mute reaches the server from its own worker, in either order.
    std::sort(reqs.begin(), reqs.end(), [](const auto& a, const auto& b) {
        return a.second["phone"].template get<std::string>() > b.second["phone"].template get<std::string>();
    });
    EXPECT_EQ(reqs[0].second, (pjson{{"phone", kAna}, {"time", 8}, {"type", "hours"}, {"isGroup", false}}));
    EXPECT_EQ(reqs[1].second, (pjson{{"phone", kGroup}, {"time", 8766}, {"type", "hours"}, {"isGroup", true}}));
    actions_->unmute_chat(kAna);
    EXPECT_FALSE(actions_->is_chat_muted(kAna));
    EXPECT_EQ(requests()[0].second["time"], 0);

    settings_.set_top("muted_chats", {{kAna, now_secs() - 5}});
    EXPECT_FALSE(actions_->is_chat_muted(kAna));
    EXPECT_TRUE(settings_.get_top<pjson>("muted_chats", {}).contains(kAna));
}

TEST_F(ChatActionsTest, RefusedMuteIsReportedAndTheLocalChoiceStays) {
    control_.add_rule({{"op", "send-mute"}, {"status", 500}, {"body", {{"status", "error"}}}});
    actions_->mute_chat(kGroup, 3600);
    actions_->wait_idle();
    EXPECT_TRUE(actions_->is_chat_muted(kGroup));
    EXPECT_EQ(mute_failures_, std::vector<std::string>{kGroup});

    // Mute for an hour, refused late, after a mute for ever that the server took.
    control_.add_rule({{"op", "send-mute"}, {"status", 500}, {"delayMs", 300}});
    actions_->mute_chat(kAna, 3600);
    std::this_thread::sleep_for(50ms);
    actions_->mute_chat(kAna, -1);
    actions_->wait_idle();
    EXPECT_EQ(settings_.get_top<pjson>("muted_chats", {})[kAna], -1);
    EXPECT_EQ(mute_failures_, (std::vector<std::string>{kGroup, kAna}));
}

TEST_F(ChatActionsTest, ArchivePinDeleteAndClear) {
    actions_->archive_chat(kAna);
    actions_->archive_chat(kAna);
    EXPECT_EQ(settings_.get_top<pjson>("archived_chats", {}), pjson::array({kAna}));
    EXPECT_TRUE(actions_->is_chat_archived(kAna));
    actions_->unarchive_chat(kAna);
    EXPECT_FALSE(actions_->is_chat_archived(kAna));
    auto reqs = requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].second, (pjson{{"phone", kAna}, {"value", true}}));
    EXPECT_EQ(reqs[2].second, (pjson{{"phone", kAna}, {"value", false}}));
    for (const pjson& v : {pjson(true), pjson("TRUE")}) {
        auto lk = store_->lock();
        (*store_->chats.find(kGroup))->fields["archive"] = v;
        lk.unlock();
        EXPECT_TRUE(actions_->is_chat_archived(kGroup)) << v;
    }

    actions_->pin_chat(kGroup);
    EXPECT_TRUE(actions_->is_chat_pinned(kGroup));
    actions_->unpin_chat(kGroup);
    EXPECT_FALSE(actions_->is_chat_pinned(kGroup));

    actions_->clear_chat_messages_local(kAna);
    {
        auto lk = store_->lock();
        EXPECT_TRUE((*store_->chats.find(kAna))->records().empty());
    }
    EXPECT_TRUE(settings_.get_top<pjson>("cleared_chats", {}).contains(kAna));
    actions_->delete_chat_local(kAna);
    EXPECT_EQ(settings_.get_top<pjson>("deleted_chats", {}), pjson::array({kAna}));
    {
        auto lk = store_->lock();
        EXPECT_FALSE(store_->chats.contains(kAna));
    }
    EXPECT_TRUE(requests().empty());
}

TEST_F(ChatActionsTest, BlockAndGroupRequests) {
    EXPECT_TRUE(actions_->block_contact(kAna));
    EXPECT_TRUE(actions_->block_contact(kAna, "unblock"));
    control_.add_rule({{"op", "block-contact"}, {"status", 500}, {"body", "no"}});
    EXPECT_FALSE(actions_->block_contact(kAna));
    auto reqs = requests();
    EXPECT_EQ(reqs[0].first, "block-contact");
    EXPECT_EQ(reqs[1].first, "unblock-contact");
    EXPECT_EQ(reqs[1].second, (pjson{{"phone", kAna}}));

    auto [ok, gid] = actions_->create_group("Family", {"5511911110001", "5511911110002"});
    ASSERT_TRUE(ok) << gid;
    EXPECT_EQ(gid.substr(gid.size() - 5), "@g.us");
    EXPECT_EQ(requests()[0].second,
              (pjson{{"name", "Family"}, {"participants", {"5511911110001@c.us", "5511911110002@c.us"}}}));
    auto [added, err] = actions_->add_group_members(gid, {"5511911110003", "777@lid"});
    EXPECT_TRUE(added) << err;
    EXPECT_EQ(requests()[0].second, (pjson{{"groupId", gid}, {"participantId", {"5511911110003@c.us", "777@lid"}}}));
    pjson info = actions_->get_group_info(gid);
    EXPECT_EQ(info["subject"], "Family");
    EXPECT_EQ(info["participants"].size(), 4u);
    EXPECT_EQ(actions_->get_group_info("nope@g.us"), pjson::object());
    auto [bad, text] = actions_->add_group_members("nope@g.us", {"1"});
    EXPECT_FALSE(bad);
    EXPECT_EQ(text.rfind("HTTP 500: ", 0), 0u);
    requests();

    // A refused leave keeps the chat where it was; a granted one archives it.
    EXPECT_FALSE(actions_->leave_group("nope@g.us"));
    EXPECT_FALSE(actions_->is_chat_archived("nope@g.us"));
    EXPECT_TRUE(actions_->leave_group(gid));
    EXPECT_TRUE(actions_->is_chat_archived(gid));
    reqs = requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].second, (pjson{{"groupId", "nope@g.us"}}));
    EXPECT_EQ(reqs[2].first, "archive-chat");
}

}  // namespace
