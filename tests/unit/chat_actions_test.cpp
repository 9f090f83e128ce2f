/*
 * Exercises ChatActions from two sides. The first fixture puts it on a fake server API with canned
 * answers and checks the request bodies, the chat store, the settings and the failures told; the
 * second sends real requests through a REST client to a test peer and reads in its log what each
 * one did. Archive, mute and read requests leave from workers while the local change shows at
 * once, so the tests wait for the workers before they look at requests or at the effect of a
 * refusal. The store is read and changed directly only under its lock, which is released before an
 * action is called.
 */
#include "chat/chat_actions.hpp"
#include "chat/presence_tracker.hpp"

#include <algorithm>
#include <thread>
#include <gtest/gtest.h>

#include "core/app_paths.hpp"
#include "chat/local_removals.hpp"
#include "core/settings.hpp"
#include "failure_log.hpp"
#include "fake_server_api.hpp"
#include "fake_store_owner.hpp"
#include "net/rest_client.hpp"
#include "peer_control.hpp"
#include "store_fixture.hpp"
#include "test_peer.hpp"

using namespace lumorel;
using lumorel::test::HeldAnswer;
using lumorel::test::StoreDir;
using lumorel::test::json_answer;
using lumorel::test::success_answer;
using pjson = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Chats are keyed by the s.whatsapp.net form. Read marks and group member requests turn it into
// the c.us form, while archive, mute and block send it unchanged, so the expected bodies below
// differ on purpose.
const std::string kActionsAna = "5511911110001@s.whatsapp.net";
const std::string kActionsGroup = "120363000000000001@g.us";
// The group create-group makes.
const std::string kNewGroup = "120363000000000099@g.us";

// Whole seconds since the epoch, the unit in which the settings keep the end of a mute.
long long now_secs() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The server's answers to the chat and group actions, with `kNewGroup` the one group it knows.
void answer_like_the_server(lumorel::test::FakeServerApi& api) {
    // Answers set here stand for the whole test; one queued with next or next_with replaces the
    // answer to a single request, after which these apply again.
    api.reply("send-seen", success_answer({{"status", true}}, 201));
    api.reply("archive-chat", success_answer({{"status", true}}, 201));
    for (const char* op : {"send-mute", "block-contact", "unblock-contact"}) api.reply(op, success_answer({{"status", true}}));
    // The new group's id is given as bare digits, "120363000000000099", so create_group has to add
    // "@g.us" itself before the id matches kNewGroup.
    api.reply("create-group",
              success_answer({{"message", "Group(s) created successfully"},
                              {"group", {"Family"}},
                              {"groupInfo", {{{"name", "Family"},
                                              {"id", kNewGroup.substr(0, kNewGroup.find('@'))},
                                              {"participants", pjson::object()}}}}},
                             201));
    api.reply("group-info/" + kNewGroup,
              success_answer({{"id", kNewGroup}, {"name", "Family"}, {"description", nullptr}, {"subject", "Family"},
                              {"createdAt", "2024-01-02T03:04:05.000Z"},
                              {"participants", {{{"id", "5511911110001@c.us"}, {"isAdmin", true}},
                                                {{"id", "5511911110002@c.us"}, {"isAdmin", false}},
                                                {{"id", "5511911110003@c.us"}, {"isAdmin", false}},
                                                {{"id", "777@lid"}, {"isAdmin", false}}}}}));
    // The failing answer for an unknown group, which get_group_info has to turn into an empty
    // object.
    api.reply("group-info/nope@g.us", json_answer(500, {{"status", "error"}, {"message", "Error on get group info"}}));
    // The group controller reads `phone` (as the phone middleware left it); each person gets a code.
    api.answer_with("add-participant-group", [](const auto& call) {
        // The group is checked before anyone in the list, so an unknown group fails the same way
        // whoever is to be added.
        if (call.body["groupId"] != kNewGroup)
            return json_answer(500, {{"status", "error"}, {"message", "Error adding participant(s)"}});
        const pjson phone = call.body.value("phone", pjson::array());
        pjson result = pjson::object();
        for (const auto& id : phone) {
            const std::string wid = id.get<std::string>();
            // A number without an account fails the whole request with a 400 instead of getting a
            // code of its own. Any results gathered so far are dropped by this return, and the
            // caller has no per-person code to read.
            if (wid == "5511911110005@c.us")
                return json_answer(400, {{"response", nullptr}, {"status", "Connected"},
                                         {"message", "O número 5511911110005 não existe."}});
            // The number alone decides the code: ...0002 gives 409, ...0006 gives 403 and the rest
            // 200. The member test expects these as AlreadyMember, Restricted and Added.
            const int code = wid == "5511911110002@c.us" ? 409 : wid == "5511911110006@c.us" ? 403 : 200;
            result[wid] = {{"wid", wid}, {"code", code}, {"message", "..."}, {"invite_code", nullptr},
                           {"invite_code_exp", nullptr}};
        }
        // The outcome sits two levels down: "result" is a list holding one object, whose keys are
        // the ids as they were sent.
        return success_answer({{"message", "Addition to group attempted."},
                               {"participants", phone},
                               {"groups", {kNewGroup}},
                               {"result", {result}}},
                              201);
    });
    // Only kNewGroup can be left. Any other id is refused, which lets a test see that a refused
    // leave does not archive the chat.
    api.answer_with("leave-group", [](const auto& call) {
        if (call.body["groupId"] != kNewGroup)
            return json_answer(500, {{"status", "error"}, {"message", "Erro ao sair do grupo"}});
        return success_answer({{"messages", "Você saiu do grupo com sucesso"}, {"group", kNewGroup}});
    });
}

// Holds ChatActions over a real store and identity with a fake server. Ana starts with one message
// and 3 unread, the group with no messages and 0 unread, and several tests depend on those
// numbers.
class ChatActionsTest : public ::testing::Test {
protected:
    ChatActionsTest() {
        // The override outlives this object, so the destructor has to clear it again or the next
        // test would start with this test's directory.
        set_install_dir_override(dir_.path);
        std::filesystem::create_directories(dir_.path / "data");
        answer_like_the_server(api_);
        // The two kinds of list rebuild are counted apart: on_rebuild in rebuilds_ and the
        // immediate one in set_chats_. They are hooked up before the store exists, so rebuilds
        // during set-up may count too; tests therefore compare set_chats_ with a value taken
        // beforehand unless they expect an exact total.
        owner_.on_rebuild = [this] { ++rebuilds_; };
        owner_.on_rebuild_now = [this] { ++set_chats_; };
        store_ = std::make_unique<ChatStore>(failures_, owner_, dir_.path / "data");
        lumorel::test::start_store(*store_);
        identity_ = std::make_unique<ChatIdentity>(*store_, &api_, nullptr);
        actions_ = std::make_unique<ChatActions>(*store_, *identity_, api_, settings_);
        {
            // The inner block ends the lock before the fixture goes on, since tests and actions
            // need the store afterwards.
            auto lk = store_->lock();
            store_->put_chat(kActionsAna,
                              lumorel::test::chat_with(kActionsAna, {lumorel::test::msg_record(kActionsAna, "M1")}, 3));
            store_->put_chat(kActionsGroup, lumorel::test::chat_with(kActionsGroup, {}, 0));
        }
        // Drops whatever was recorded during set-up, so the first requests() of a test returns
        // that test's own requests.
        api_.clear();
    }
    ~ChatActionsTest() override {
        // Torn down in the reverse of the order of creation: the actions refer to the identity and
        // the store, and the identity refers to the store, so each user goes before what it uses.
        actions_.reset();
        identity_.reset();
        store_.reset();
        set_install_dir_override({});
    }
    // Waits for the workers, then takes the recorded calls and empties the record, so each call
    // returns just what was sent since the one before. A bare call serves to throw earlier
    // requests away. An answer still held back must be released first, because the wait lasts
    // until the workers have finished.
    std::vector<std::pair<std::string, pjson>> requests() {
        actions_->wait_idle();
        std::vector<std::pair<std::string, pjson>> out;
        for (const auto& c : api_.calls()) out.emplace_back(c.op, c.body);
        api_.clear();
        return out;
    }
    // The chat must be in the store, since the result of find is used unchecked. The default of -1
    // keeps a missing count apart from a count of 0.
    std::int64_t unread(const std::string& jid) {
        auto lk = store_->lock();
        return (*store_->chats().find(jid))->integer("unreadCount", -1);
    }

    // Members are destroyed in reverse order, so the directory, declared first, goes last, after
    // everything that was given a path inside it.
    StoreDir dir_;
    lumorel::test::FakeServerApi api_;
    lumorel::test::FailureLog failures_;
    SettingsStore settings_{logged_failures()};
    // Atomic because a refusal puts a chat back, and rebuilds the list, from a worker while the
    // test thread may be reading the counters.
    std::atomic<int> rebuilds_{0}, set_chats_{0};
    lumorel::test::FakeStoreOwner owner_;
    std::unique_ptr<ChatStore> store_;
    std::unique_ptr<ChatIdentity> identity_;
    std::unique_ptr<ChatActions> actions_;
};

TEST_F(ChatActionsTest, ReadAndUnreadMarks) {
    // The count falls from 3 to 0 before the request is waited for; the local change does not
    // depend on the answer.
    actions_->mark_conversation_as_read(kActionsAna);
    EXPECT_EQ(unread(kActionsAna), 0);
    auto reqs = requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].first, "send-seen");
    EXPECT_EQ(reqs[0].second, (pjson{{"phone", {"5511911110001@c.us"}}}));
    // With nothing unread a second mark sends no request. Passing true sends it even at 0, but not
    // for a chat the store does not hold.
    actions_->mark_conversation_as_read(kActionsAna);
    EXPECT_TRUE(requests().empty());
    actions_->mark_conversation_as_read(kActionsAna, true);
    EXPECT_EQ(requests().size(), 1u);
    actions_->mark_conversation_as_read("nobody@s.whatsapp.net", true);
    EXPECT_TRUE(requests().empty());
    EXPECT_GE(rebuilds_.load(), 3);
    // Marking unread is local only: the count becomes 1, the list is rebuilt at once and the
    // server hears nothing.
    actions_->mark_conversation_as_unread(kActionsAna);
    EXPECT_EQ(unread(kActionsAna), 1);
    EXPECT_EQ(set_chats_.load(), 1);
    EXPECT_TRUE(requests().empty());
}

TEST_F(ChatActionsTest, MarkAllReadUsesTheStoreKeyAndCountsGivenAsText) {
    const std::string kBia = "5511911110002@s.whatsapp.net", kCaio = "5511911110003@s.whatsapp.net";
    {
        auto lk = store_->lock();
        // No remoteJid of its own; counts stored as texts.
        store_->put_chat(kBia, chat_from_json(pjson{{"name", "Bia"}, {"unreadCount", "2"}}));
        store_->put_chat(kCaio, chat_from_json(pjson{{"remoteJid", kCaio}, {"unreadCount", "0"}}));
        (*store_->chats().find(kActionsGroup))->fields["unreadCount"] = " 4 ";
    }
    // Unread here are Ana with 3, Bia with "2" and the group with " 4 ", so text counts are read
    // as numbers, spaces included. Caio's "0" counts as read and sends nothing, which leaves three
    // requests.
    actions_->mark_all_as_read();
    EXPECT_EQ(unread(kActionsAna), 0);
    EXPECT_EQ(unread(kBia), 0);
    EXPECT_EQ(unread(kActionsGroup), 0);
    std::vector<pjson> seen;
    for (const auto& [path, body] : requests()) {
        EXPECT_EQ(path, "send-seen");
        seen.push_back(body["phone"][0]);
    }
    // The order in which chats are marked is not part of the check. Sorted as text, the group's
    // "1203..." comes before the "5511..." phones.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<pjson>{kActionsGroup, "5511911110001@c.us", "5511911110002@c.us"}));
}

TEST_F(ChatActionsTest, MuteDurationsAndServerHours) {
    // Seconds become whole hours with short times rounded up: 1800 gives 1, not 0, so half an hour
    // is still a mute. A mute without end, -1, is sent as 8766 hours.
    const std::vector<std::pair<long long, long long>> hours = {{0, 0}, {-1, 8766}, {1800, 1}, {3600, 1},
                                                                {10800, 3}, {28800, 8}, {86400, 24}};
    for (auto [secs, h] : hours) EXPECT_EQ(ChatActions::mute_hours(secs), h) << secs;

    // The stored end is the time of the call plus 28800. Reading the clock before and again after
    // the call gives a range that holds even when a second passes in between.
    long long before = now_secs();
    const int rebuilds = set_chats_;
    actions_->mute_chat(kActionsAna, 28800);
    // The list is rebuilt at once: the chat's row says it is muted.
    EXPECT_EQ(set_chats_, rebuilds + 1);
    long long stored = settings_.get_top<pjson>("muted_chats", {})[kActionsAna].get<long long>();
    EXPECT_GE(stored, before + 28800);
    EXPECT_LE(stored, now_secs() + 28800);
    EXPECT_TRUE(actions_->is_chat_muted(kActionsAna));
    actions_->mute_chat(kActionsGroup, -1);
    // A mute without end is stored as -1 itself, not as a time, so it can never run out by
    // comparison with the clock.
    EXPECT_EQ(settings_.get_top<pjson>("muted_chats", {})[kActionsGroup], -1);
    auto reqs = requests();
    ASSERT_EQ(reqs.size(), 2u);
    // Each mute reaches the server from its own worker, in either order.
    std::sort(reqs.begin(), reqs.end(), [](const auto& a, const auto& b) {
        return a.second["phone"].template get<std::string>() > b.second["phone"].template get<std::string>();
    });
    // The descending sort puts Ana's "5511..." before the group's "1203...". 28800 seconds went
    // out as 8 hours, and only the group's body carries isGroup.
    EXPECT_EQ(reqs[0].second, (pjson{{"phone", kActionsAna}, {"time", 8}, {"type", "hours"}}));
    EXPECT_EQ(reqs[1].second, (pjson{{"phone", kActionsGroup}, {"time", 8766}, {"type", "hours"}, {"isGroup", true}}));
    // The library unmutes for a `time` that is not a number: none is sent.
    actions_->unmute_chat(kActionsAna);
    EXPECT_FALSE(actions_->is_chat_muted(kActionsAna));
    EXPECT_EQ(set_chats_, rebuilds + 3);
    EXPECT_EQ(requests()[0].second, (pjson{{"phone", kActionsAna}}));

    // An end 5 seconds in the past reads as not muted, yet asking does not remove the entry: the
    // question leaves the settings alone.
    settings_.set_top("muted_chats", {{kActionsAna, now_secs() - 5}});
    EXPECT_FALSE(actions_->is_chat_muted(kActionsAna));
    EXPECT_TRUE(settings_.get_top<pjson>("muted_chats", {}).contains(kActionsAna));
}

TEST_F(ChatActionsTest, RefusedMuteIsToldAndPutsTheChatBackUnlessChangedAgain) {
    const Failure refused{"mute_failed", ""};
    const int rebuilds = set_chats_;
    {
        // The worker's answer is held until this object goes out of scope, so the checks inside
        // the block see the state before the refusal and wait_idle after it sees the state once
        // the refusal was handled.
        HeldAnswer refusal(json_answer(500, {{"status", "error"}}));
        api_.next_with("send-mute", refusal.answer());
        actions_->mute_chat(kActionsGroup, 3600);
        EXPECT_TRUE(actions_->is_chat_muted(kActionsGroup)) << "the settings change before the answer";
    }
    actions_->wait_idle();
    EXPECT_FALSE(actions_->is_chat_muted(kActionsGroup));
    EXPECT_FALSE(settings_.get_top<pjson>("muted_chats", {}).contains(kActionsGroup));
    // Once for the mute, once for putting it back.
    EXPECT_EQ(set_chats_, rebuilds + 2);
    // One refusal gives one failure, told once and not through the channel counted by
    // shown_at_once.
    EXPECT_EQ(failures_.failures(), std::vector<Failure>{refused});
    EXPECT_EQ(failures_.told(), 1);
    EXPECT_EQ(failures_.shown_at_once(), 0);

    // A refused unmute keeps the mute there was.
    actions_->mute_chat(kActionsGroup, -1);
    actions_->wait_idle();
    {
        // The value from before the unmute has to come back, here -1. Restoring a plain "muted"
        // state with some other end would not pass.
        HeldAnswer refusal(json_answer(500, {{"status", "error"}}));
        api_.next_with("send-mute", refusal.answer());
        actions_->unmute_chat(kActionsGroup);
        EXPECT_FALSE(actions_->is_chat_muted(kActionsGroup));
    }
    actions_->wait_idle();
    EXPECT_EQ(settings_.get_top<pjson>("muted_chats", {})[kActionsGroup], -1);
    EXPECT_EQ(failures_.failures().back(), (Failure{"unmute_failed", ""}));

    // Mute for an hour, refused late, after a mute for ever that the server took: the later
    // choice stays.
    {
        // The held refusal goes to the next send-mute, whichever worker makes it. Waiting until
        // the hour's mute has taken it keeps the second mute from being the one refused.
        HeldAnswer refusal(lumorel::test::text_answer(500));
        api_.next_with("send-mute", refusal.answer());
        actions_->mute_chat(kActionsAna, 3600);
        ASSERT_TRUE(refusal.wait_called()) << "the hour's mute reaches the server first";
        actions_->mute_chat(kActionsAna, -1);
    }
    actions_->wait_idle();
    // The late refusal finds -1 where its own mute had put an end time, so it puts nothing back.
    // It is still told, which makes three failures in this test.
    EXPECT_EQ(settings_.get_top<pjson>("muted_chats", {})[kActionsAna], -1);
    EXPECT_EQ(failures_.failures().back(), refused);
    EXPECT_EQ(failures_.told(), 3);
}

TEST_F(ChatActionsTest, ArchivePinDeleteAndClear) {
    // Archiving twice leaves one entry in the settings but still asks the server each time. With
    // the unarchive that makes three requests, in the order of the calls.
    actions_->archive_chat(kActionsAna);
    actions_->archive_chat(kActionsAna);
    EXPECT_EQ(settings_.get_top<pjson>("archived_chats", {}), pjson::array({kActionsAna}));
    EXPECT_TRUE(actions_->is_chat_archived(kActionsAna));
    actions_->unarchive_chat(kActionsAna);
    EXPECT_FALSE(actions_->is_chat_archived(kActionsAna));
    auto reqs = requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].second, (pjson{{"phone", kActionsAna}, {"value", true}}));
    EXPECT_EQ(reqs[2].second, (pjson{{"phone", kActionsAna}, {"value", false}}));
    // The chat's own flag counts as archived without an entry in archived_chats, and as text in
    // any case such as "TRUE". The lock is released before the question is asked, because the flag
    // lives in the store.
    for (const pjson& v : {pjson(true), pjson("TRUE")}) {
        auto lk = store_->lock();
        (*store_->chats().find(kActionsGroup))->fields["archive"] = v;
        lk.unlock();
        EXPECT_TRUE(actions_->is_chat_archived(kActionsGroup)) << v;
    }

    // Pinning, clearing and deleting are all local: the check at the end of the test finds no
    // request from any of them.
    actions_->pin_chat(kActionsGroup);
    EXPECT_TRUE(actions_->is_chat_pinned(kActionsGroup));
    actions_->unpin_chat(kActionsGroup);
    EXPECT_FALSE(actions_->is_chat_pinned(kActionsGroup));

    // Clearing empties the messages but keeps the chat in the store; deleting takes the chat out
    // of it. Both leave a note in the settings, so that the removal also holds for messages that
    // come back later.
    actions_->clear_chat_messages_local(kActionsAna);
    {
        auto lk = store_->lock();
        EXPECT_TRUE((*store_->chats().find(kActionsAna))->records().empty());
    }
    EXPECT_TRUE(settings_.get_top<pjson>("cleared_chats", {}).contains(kActionsAna));
    actions_->delete_chat_local(kActionsAna);
    EXPECT_EQ(settings_.get_top<pjson>("deleted_chats", {}), pjson::array({kActionsAna}));
    {
        auto lk = store_->lock();
        EXPECT_FALSE(store_->chats().contains(kActionsAna));
    }
    // What a deleted chat held stays deleted should it come back.
    actions_->delete_chat_local(kActionsGroup);
    EXPECT_TRUE(settings_.get_top<pjson>("cleared_chats", {}).contains(kActionsGroup));
    EXPECT_TRUE(requests().empty());
}

// A clearing or deletion takes what the chat held, by the server's times of its messages: a
// message arriving later in the same second, or with a time before the computer's clock (ahead
// of the server's), stays at the next load; what was held stays gone when it comes back.
TEST_F(ChatActionsTest, AClearOrDeleteTakesWhatTheChatHeldNotWhatCameLater) {
    // A2, A3 and B1 all carry this very second. A cut by time alone would either bring A2 and A3
    // back or lose B1, so the removal also has to know which messages of the last second it took.
    const std::int64_t t = 1700000000;
    auto record = [](const std::string& id, std::int64_t when) {
        pjson r = lumorel::test::msg_record(kActionsAna, id);
        r["messageTimestamp"] = when;
        return r;
    };
    // An unsent message carries the computer's time, here 10 minutes ahead. If it set the limit of
    // the removal, B1 at t and B2 at t + 1 would be lost as well.
    pjson pending = record("local-1", now_secs() + 600);
    pending["_local_pending"] = true;
    for (const bool clear : {true, false}) {
        SCOPED_TRACE(clear ? "cleared" : "deleted");
        // Both notes are emptied so the second pass cannot pass on what the first one wrote.
        settings_.set_top("cleared_chats", pjson::object());
        settings_.set_top("deleted_chats", pjson::array());
        {
            auto lk = store_->lock();
            store_->put_chat(kActionsAna, lumorel::test::chat_with(kActionsAna, {record("A1", t - 60), record("A2", t),
                                                                                    record("A3", t), pending}));
        }
        if (clear)
            actions_->clear_chat_messages_local(kActionsAna);
        else
            actions_->delete_chat_local(kActionsAna);
        {
            // What the chat held comes back (a store written before the settings, a history page),
            // with what came after: the same second, and the next.
            auto lk = store_->lock();
            store_->put_chat(kActionsAna,
                              lumorel::test::chat_with(kActionsAna, {record("A1", t - 60), record("A2", t),
                                                                     record("A3", t), record("B1", t),
                                                                     record("B2", t + 1)}));
        }
        // Applies the notes in the settings to the refilled store. It is called with the lock
        // released, and the lock is taken again to read the result.
        apply_local_removals(*store_, settings_);
        auto lk = store_->lock();
        std::vector<std::string> ids;
        for (const auto& r : (*store_->chats().find(kActionsAna))->records()) ids.push_back(json_str((*r)["key"], "id"));
        // A1, A2 and A3 were held and go; B1 shares their second but was not held, so it stays
        // with B2. After a deletion too the chat itself remains, since it now holds newer
        // messages.
        EXPECT_EQ(ids, (std::vector<std::string>{"B1", "B2"}));
    }
    // A chat holding nothing keeps what its earlier clearing took (an older version's second).
    settings_.set_top("cleared_chats", {{kActionsGroup, t}});
    actions_->clear_chat_messages_local(kActionsGroup);
    EXPECT_EQ(settings_.get_top<pjson>("cleared_chats", {}), (pjson{{kActionsGroup, t}}));
}

TEST_F(ChatActionsTest, ArchiveAsksTheServerOnAWorkerAndARefusalPutsTheChatBack) {
    // The list changes at once; the answer comes later.
    const int before = set_chats_;
    {
        HeldAnswer refusal(lumorel::test::text_answer(500, "no"));
        api_.next_with("archive-chat", refusal.answer());
        actions_->archive_chat(kActionsGroup);
        // Were the request made on the calling thread, archive_chat could not return while the
        // answer is held back, and the test would hang here instead of going on.
        EXPECT_FALSE(refusal.answered()) << "the call returned before the server answered";
        EXPECT_TRUE(actions_->is_chat_archived(kActionsGroup));
        EXPECT_EQ(set_chats_, before + 1);
    }
    // The block has ended and released the refusal, so the wait can finish. The second rebuild
    // counted below is the one for putting the chat back.
    actions_->wait_idle();
    EXPECT_FALSE(actions_->is_chat_archived(kActionsGroup));
    EXPECT_EQ(set_chats_, before + 2);
    EXPECT_EQ(failures_.failures(), (std::vector<Failure>{Failure{"archive_failed", ""}}));
    EXPECT_EQ(failures_.told(), 1);

    // A refused unarchive leaves the chat archived.
    settings_.set_top("archived_chats", pjson::array({kActionsAna}));
    // This refusal is not held back, so the chat may already be archived again when unarchive_chat
    // returns. Only the state after the wait is certain, and only that is checked.
    api_.next("archive-chat", json_answer(500, {{"status", "error"}}));
    actions_->unarchive_chat(kActionsAna);
    actions_->wait_idle();
    EXPECT_TRUE(actions_->is_chat_archived(kActionsAna));
    EXPECT_EQ(failures_.failures().back(), (Failure{"unarchive_failed", ""}));

    // A chat archived on the phone: its own flags follow an unarchive, and come back with a refusal.
    for (const bool refused : {true, false}) {
        {
            auto lk = store_->lock();
            (*store_->chats().find(kActionsGroup))->fields["archive"] = true;
        }
        // In the accepted pass this answer is made but never queued, so the fixture's standing
        // answer is used and the release changes nothing. Both passes show the chat unarchived at
        // first; only the refused one brings the flag back.
        HeldAnswer refusal(json_answer(500, {{"status", "error"}}));
        if (refused) api_.next_with("archive-chat", refusal.answer());
        actions_->unarchive_chat(kActionsGroup);
        EXPECT_FALSE(actions_->is_chat_archived(kActionsGroup));
        refusal.release();
        actions_->wait_idle();
        EXPECT_EQ(actions_->is_chat_archived(kActionsGroup), refused);
    }

    // Moved back before the refusal came: the later choice stands, and the requests keep their order.
    api_.clear();
    // No wait for the first request is needed here, unlike with mutes: archive requests go out in
    // the order of the calls, so the held refusal meets the archive. It must be released before
    // requests(), which waits for the workers.
    HeldAnswer late(lumorel::test::text_answer(500, "no"));
    api_.next_with("archive-chat", late.answer());
    actions_->archive_chat(kActionsGroup);
    actions_->unarchive_chat(kActionsGroup);
    late.release();
    auto reqs = requests();
    EXPECT_FALSE(actions_->is_chat_archived(kActionsGroup));
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].second, (pjson{{"phone", kActionsGroup}, {"isGroup", true}, {"value", true}}));
    EXPECT_EQ(reqs[1].second, (pjson{{"phone", kActionsGroup}, {"isGroup", true}, {"value", false}}));
    // Four refusals: the archive, the unarchive, the phone's own flag and the late one. The last
    // is told although it had nothing to put back.
    EXPECT_EQ(failures_.told(), 4);
}

TEST_F(ChatActionsTest, BlockAndGroupRequests) {
    // Blocking gives the server's verdict as its return value, so it has to wait for the answer,
    // unlike archive and mute. The second argument chooses between the two operations.
    EXPECT_TRUE(actions_->block_contact(kActionsAna));
    EXPECT_TRUE(actions_->block_contact(kActionsAna, "unblock"));
    api_.next("block-contact", lumorel::test::text_answer(500, "no"));
    EXPECT_FALSE(actions_->block_contact(kActionsAna));
    auto reqs = requests();
    EXPECT_EQ(reqs[0].first, "block-contact");
    EXPECT_EQ(reqs[1].first, "unblock-contact");
    EXPECT_EQ(reqs[1].second, (pjson{{"phone", kActionsAna}}));

    // The second value is the group's id on success and the reason on failure, so it may be read
    // as an id only when the first is true.
    auto [ok, gid] = actions_->create_group("Family", {"5511911110001", "5511911110002"});
    ASSERT_TRUE(ok) << gid;
    EXPECT_EQ(gid, kNewGroup);
    pjson info = actions_->get_group_info(gid);
    EXPECT_EQ(info["subject"], "Family");
    EXPECT_EQ(info["participants"].size(), 4u);
    EXPECT_EQ(actions_->get_group_info("nope@g.us"), pjson::object());
    // Throws away the requests for creating and reading the group, so the indexes below start at
    // the first leave.
    requests();

    // A refused leave keeps the chat where it was; a granted one archives it.
    EXPECT_FALSE(actions_->leave_group("nope@g.us"));
    EXPECT_FALSE(actions_->is_chat_archived("nope@g.us"));
    EXPECT_TRUE(actions_->leave_group(gid));
    EXPECT_TRUE(actions_->is_chat_archived(gid));
    reqs = requests();
    // The refused leave, the granted leave, and then the archiving that only the granted one sets
    // off.
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].second, (pjson{{"groupId", "nope@g.us"}}));
    EXPECT_EQ(reqs[2].first, "archive-chat");
}

TEST_F(ChatActionsTest, ANewGroupIsAskedForByOneNameAndOpensUnderTheNumberTheServerGives) {
    // One answer of the server and what create_group must make of it. On success the result is
    // compared whole; on failure only its start is, since the rest of the reason may vary.
    struct Case {
        const char* what;
        HttpResponse answer;
        bool ok;
        std::string result;  // the group, or the start of the reason
    };
    auto made = [](const pjson& info) {
        return success_answer({{"message", "Group(s) created successfully"}, {"group", {"Família, amigos"}},
                               {"groupInfo", info}},
                              201);
    };
    // A number, with or without a hyphen, gets "@g.us" unless it has it already. When the server
    // says the group was made but gives no usable number, the result is still a success with an
    // empty id, so a caller must expect one.
    const Case cases[] = {
        {"bare digits", made({{{"name", "Família, amigos"}, {"id", "120363999"}, {"participants", pjson::object()}}}),
         true, "120363999@g.us"},
        {"an older group's number", made({{{"id", "5511911110001-1600000000"}}}), true,
         "5511911110001-1600000000@g.us"},
        {"already with its suffix", made({{{"id", "120363999@g.us"}}}), true, "120363999@g.us"},
        {"no group in the answer", made(pjson::array()), true, ""},
        {"an id that is no number", made({{{"id", "abc"}}}), true, ""},
        {"refused", json_answer(500, {{"status", "error"}, {"message", "Error creating group(s)"}}), false, "HTTP 500: "},
    };
    for (const Case& c : cases) {
        api_.next("create-group", c.answer);
        const auto [ok, result] = actions_->create_group("Família, amigos", {"5511911110001", "5511911110002"});
        EXPECT_EQ(ok, c.ok) << c.what;
        if (c.ok) EXPECT_EQ(result, c.result) << c.what;
        else EXPECT_EQ(result.rfind(c.result, 0), 0u) << c.what << ": " << result;
        const auto reqs = requests();
        ASSERT_EQ(reqs.size(), 1u);
        // A name in a list is one group, commas and all.
        EXPECT_EQ(reqs[0].second, (pjson{{"name", {"Família, amigos"}},
                                         {"participants", {"5511911110001@c.us", "5511911110002@c.us"}}}))
            << c.what;
    }
}

TEST_F(ChatActionsTest, MembersAreSentAsPhonesOneByOneAndEachOutcomeIsRead) {
    const std::string caio_lid = "77700001@lid";     // mapped to a phone
    const std::string long_lid = "123456789012345@lid";  // unmapped; the server keeps it an alias
    const std::string short_lid = "88800002@lid";    // unmapped; the server would read it as a phone
    {
        // The alias table is written directly, so the table for the other direction has to be
        // rebuilt from it, both under the same lock.
        auto lk = store_->lock();
        store_->lid_to_phone[caio_lid] = "5511911110003@s.whatsapp.net";
        store_->rebuild_phone_to_lid();
    }
    // The ways a member can be named: full id, mapped alias, c.us form, bare digits, long and
    // short unmapped aliases, and an id with a device number. The ":3" is dropped, and the phones
    // all leave in the c.us form.
    const std::vector<std::string> members = {"5511911110001@s.whatsapp.net", caio_lid, "5511911110002@c.us",
                                              "5511911110005",  long_lid,  short_lid, "5511911110006:3@s.whatsapp.net"};
    const std::vector<MemberAddition> got = actions_->add_group_members(kNewGroup, members);
    struct Want {
        MemberAddOutcome outcome;
        int code;
    };
    // In the order of the members. A code of 0 means there was none for that person: ...0005
    // failed the whole request with a 400, and the short alias was never asked for.
    const std::vector<Want> want = {{MemberAddOutcome::Added, 200},        {MemberAddOutcome::Added, 200},
                                    {MemberAddOutcome::AlreadyMember, 409}, {MemberAddOutcome::NotOnWhatsApp, 0},
                                    {MemberAddOutcome::Added, 200},        {MemberAddOutcome::PhoneUnknown, 0},
                                    {MemberAddOutcome::Restricted, 403}};
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        // Results keep the order of the list and name each member just as the caller wrote it, not
        // as it was sent.
        EXPECT_EQ(got[i].member, members[i]) << i;
        EXPECT_EQ(got[i].outcome, want[i].outcome) << members[i];
        EXPECT_EQ(got[i].code, want[i].code) << members[i];
    }
    std::vector<pjson> sent;
    // Seven members give six requests, each for one person, so the 400 for ...0005 does not harm
    // the others. Only the long alias carries isLid.
    for (const auto& [op, body] : requests())
        if (op == "add-participant-group") sent.push_back(body);
    const std::vector<pjson> expected = {
        {{"groupId", kNewGroup}, {"phone", {"5511911110001@c.us"}}},
        {{"groupId", kNewGroup}, {"phone", {"5511911110003@c.us"}}},
        {{"groupId", kNewGroup}, {"phone", {"5511911110002@c.us"}}},
        {{"groupId", kNewGroup}, {"phone", {"5511911110005@c.us"}}},
        {{"groupId", kNewGroup}, {"phone", {long_lid}}, {"isLid", true}},
        {{"groupId", kNewGroup}, {"phone", {"5511911110006@c.us"}}},
    };
    EXPECT_EQ(sent, expected) << "the short alias is never sent: the server would take its digits for a phone";
}

TEST_F(ChatActionsTest, AFailedAdditionSaysWhyAndAnUnreachableSessionStopsTheRest) {
    // The group the server does not know: every member's request fails with its answer.
    std::vector<MemberAddition> got = actions_->add_group_members("nope@g.us", {"5511911110001", "5511911110003"});
    ASSERT_EQ(got.size(), 2u);
    for (const auto& a : got) {
        EXPECT_EQ(a.outcome, MemberAddOutcome::Failed);
        EXPECT_EQ(a.detail.rfind("HTTP 500: ", 0), 0u) << a.detail;
    }
    // A 500 about the group does not stop the list: the second member is still asked for.
    EXPECT_EQ(requests().size(), 2u);
    // A 201 that says nothing of the person: not added.
    api_.next("add-participant-group",
              success_answer({{"message", "Addition to group attempted."}, {"result", {pjson::object()}}}, 201));
    got = actions_->add_group_members(kNewGroup, {"5511911110001"});
    ASSERT_EQ(got.size(), 1u);
    // Refused, not Failed: the request itself went through, but its result names nobody, so a
    // success status alone must not count as an addition.
    EXPECT_EQ(got[0].outcome, MemberAddOutcome::Refused);
    EXPECT_EQ(got[0].code, 0);
    requests();
    // No session: the first answer ends the additions not yet asked for.
    api_.next("add-participant-group",
              json_answer(404, {{"response", nullptr}, {"status", "Disconnected"},
                                {"message", "A sessão do WhatsApp não está ativa."}}));
    got = actions_->add_group_members(kNewGroup, {"5511911110001", "5511911110003"});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].outcome, MemberAddOutcome::Failed);
    EXPECT_EQ(got[1].outcome, MemberAddOutcome::Failed);
    // The second member gets the reason of the first without a request of its own, which is why
    // two members make a single request here.
    EXPECT_EQ(got[1].detail, got[0].detail);
    EXPECT_EQ(requests().size(), 1u);
}

// The chat actions against the test peer, which reads them as the server does; each request's
// log entry tells what the library was called with (`acted`).
class ChatActionsAtTheServer : public ::testing::Test {
protected:
    // Fourteen digits, a length that a route may take for a phone number. The last test shows
    // where this keeps the alias from being sent and that a fifteen-digit one goes through.
    static constexpr const char* kAlias = "12345678901234@lid";  // a person whose phone is not known

    // The peer has to know the chats before an action names them, and its session has to be
    // connected, so both are set up first. Ana is known to the peer only; the group and the alias
    // are also put in the store, with 2 unread each so that a read mark has something to send.
    ChatActionsAtTheServer() {
        set_install_dir_override(dir_.path);
        std::filesystem::create_directories(dir_.path / "data");
        control_.set_session("s", {{"status", "CONNECTED"}});
        pjson chats = pjson::array();
        for (const std::string& id : {std::string("5511911110001@c.us"), kActionsGroup, std::string(kAlias)})
            chats.push_back({{"id", {{"_serialized", id}}}});
        control_.seed({{"chats", chats}});
        store_ = std::make_unique<ChatStore>(failures_, owner_, dir_.path / "data");
        lumorel::test::start_store(*store_);
        identity_ = std::make_unique<ChatIdentity>(*store_, &api_, nullptr);
        actions_ = std::make_unique<ChatActions>(*store_, *identity_, api_, settings_);
        {
            auto lk = store_->lock();
            for (const std::string& id : {kActionsGroup, std::string(kAlias)})
                store_->put_chat(id, lumorel::test::chat_with(id, {lumorel::test::msg_record(id, "M1")}, 2));
        }
        control_.clear_requests();
    }
    ~ChatActionsAtTheServer() override {
        actions_.reset();
        identity_.reset();
        store_.reset();
        set_install_dir_override({});
    }
    // The log entry of the last request to `op` once the workers are done (null when none).
    pjson last(const std::string& op) {
        // The log is complete only once the workers are done. The loop runs to the end without
        // stopping at a match, so the latest request wins.
        actions_->wait_idle();
        pjson found;
        // The slash keeps the operation's name whole: without it "block-contact" would also match
        // a path ending in "unblock-contact".
        for (const auto& r : control_.requests())
            if (r.value("path", "").ends_with("/" + op)) found = r;
        return found;
    }

    // The order of these members matters, since each is built from those above it: the control
    // from the peer, the client from the peer's address and a token the control makes, and the API
    // from the client.
    StoreDir dir_;
    lumorel::test::TestPeer peer_;
    lumorel::test::PeerControl control_{peer_};
    RestClient client_{peer_.base_url(), control_.generate_token("s")};
    RestServerApi api_{client_};
    lumorel::test::FailureLog failures_;
    SettingsStore settings_{logged_failures()};
    lumorel::test::FakeStoreOwner owner_;
    std::unique_ptr<ChatStore> store_;
    std::unique_ptr<ChatIdentity> identity_;
    std::unique_ptr<ChatActions> actions_;
};

TEST_F(ChatActionsAtTheServer, GroupAndAliasActionsReachTheirChat) {
    // One action with the status the peer should give and the library call it should lead to.
    struct Case {
        std::string what, op;
        std::function<void()> act;
        int status;
        pjson acted;
    };
    // The cases share one store and run in this order: the unarchive follows its archive and the
    // unmute its mute, so each has a state to undo.
    const std::vector<Case> cases = {
        {"read mark", "send-seen", [&] { actions_->mark_conversation_as_read(kActionsGroup); }, 201, {{"op", "send-seen"}, {"to", {kActionsGroup}}}},
        {"alias read mark", "send-seen", [&] { actions_->mark_conversation_as_read(kAlias); }, 201,
         {{"op", "send-seen"}, {"to", {kAlias}}}},
        {"archive", "archive-chat", [&] { actions_->archive_chat(kActionsGroup); }, 201,
         {{"op", "archive-chat"}, {"chat", kActionsGroup}, {"value", true}}},
        {"unarchive", "archive-chat", [&] { actions_->unarchive_chat(kActionsGroup); }, 201,
         {{"op", "archive-chat"}, {"chat", kActionsGroup}, {"value", false}}},
        {"mute", "send-mute", [&] { actions_->mute_chat(kActionsGroup, 8 * 3600); }, 200,
         {{"op", "send-mute"}, {"to", {kActionsGroup}}, {"mute", true}}},
        // The library's unmute, not a mute until now.
        {"unmute", "send-mute", [&] { actions_->unmute_chat(kActionsGroup); }, 200,
         {{"op", "send-mute"}, {"to", {kActionsGroup}}, {"mute", false}}},
        {"alias block", "block-contact", [&] { EXPECT_TRUE(actions_->block_contact(kAlias)); }, 200,
         {{"op", "block-contact"}, {"chat", kAlias}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this a case that sent nothing could pass on the entry of an earlier one with the
        // same operation, such as archive and unarchive.
        control_.clear_requests();
        c.act();
        const pjson entry = last(c.op);
        ASSERT_TRUE(entry.is_object()) << control_.requests().dump();
        EXPECT_EQ(entry["status"], c.status) << entry.dump();
        pjson acted = entry["acted"];
        // The end of a mute depends on the clock at the time of the call, so it is left out of the
        // comparison.
        acted.erase("until");
        EXPECT_EQ(acted, c.acted);
    }
    EXPECT_TRUE(failures_.failures().empty());
}

TEST_F(ChatActionsAtTheServer, AnAliasARouteWouldReadAsAPhoneNumberIsNotSent) {
    // send-mute and subscribe-presence rewrite the id once more without isLid.
    actions_->mute_chat(kAlias, 3600);
    actions_->wait_idle();
    EXPECT_TRUE(actions_->is_chat_muted(kAlias));
    EXPECT_EQ(failures_.failures(), (std::vector<Failure>{{"mute_only_here", ""}}));
    subscribe_presence(client_, kAlias);
    // Neither the mute nor the presence request reached the peer, so nobody else's number was
    // named by mistake.
    EXPECT_TRUE(control_.requests().empty()) << control_.requests().dump();

    // A longer alias stays itself there; a group and a phone are named as they are.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"123456789012345@lid", "123456789012345@lid"}, {kActionsGroup, kActionsGroup}, {"5511911110001@s.whatsapp.net", "5511911110001@c.us"}};
    // The log is not cleared between rounds; last() returns the newest entry, which belongs to the
    // id just asked for. Only the phone changes its form on the way, from s.whatsapp.net to c.us.
    for (const auto& [jid, to] : cases) {
        subscribe_presence(client_, jid);
        const pjson entry = last("subscribe-presence");
        EXPECT_EQ(entry["status"], 200) << jid;
        EXPECT_EQ(entry["acted"]["to"], pjson::array({to})) << jid;
    }
}

}  // namespace
