// The present side of reactions and mentions: the own reaction's local update, the "@" query,
// the suggestions' order, a message's mentions and the chat a mention opens.
#include <gtest/gtest.h>

#include "present/mention_model.hpp"
#include "present/message_command_model.hpp"
#include "present/reactions_model.hpp"
#include "store_fixture.hpp"

using namespace lumorel;

namespace {

const std::string kMentionsGroup = "120363000000000001@g.us";
const std::string kThumb = "\U0001F44D";
// Two code points, the heart and the emoji variation selector. Text without the selector is a
// different string and would be counted apart.
const std::string kHeart = "\u2764\uFE0F";

// One page with one message from someone else, M1, which the reaction tests refer to by its id.
ChatRecord group_chat() {
    ChatRecord chat;
    chat.fields["remoteJid"] = kMentionsGroup;
    chat.ensure_page().records().push_back(make_record(Json{
        {"key", {{"remoteJid", kMentionsGroup}, {"fromMe", false}, {"id", "M1"}}}, {"messageType", "conversation"}}));
    return chat;
}

// Reactions lie among the chat's ordinary records and are told by their message type, so M1 itself
// is left out.
std::vector<RecordPtr> own_reactions(const ChatRecord& chat) {
    std::vector<RecordPtr> out;
    for (const auto& r : chat.records())
        if (json_str(*r, "messageType") == "reactionMessage") out.push_back(r);
    return out;
}

// The group's chat in a store of its own.
struct GroupStore {
    // Declared before the store so that it is destroyed after it; the store works inside this
    // directory until its own end.
    test::StoreDir dir;
    ChatStore store{no_store_owner(), dir.path};
    GroupStore() {
        // The store is started before the chat is put into it.
        test::start_store(store);
        store.put_chat(kMentionsGroup, std::make_shared<ChatRecord>(group_chat()));
    }
    // Returns a reference into the store, not a copy. The tests take it once and see later
    // reactions through it. The chat must exist, since the result of the search is dereferenced
    // unchecked.
    const ChatRecord& chat() const { return **store.chats().find(kMentionsGroup); }
    // The counts belong to the caller and the records to the store; one call updates both. The
    // time is passed in, so the stored timestamp can be compared exactly.
    bool react(OrderedMap<ReactionCounts>& counts, const Json& key, const std::string& emoji, std::int64_t now) {
        return store_own_reaction(store, counts, kMentionsGroup, key, emoji, now);
    }
};

// Widens byte by byte, which is right for ASCII alone; an accented letter in UTF-8 would become
// two wrong characters.
std::u32string utf32(const std::string& ascii) { return std::u32string(ascii.begin(), ascii.end()); }

}  // namespace

TEST(ReactionsModel, ThePickerOffersTwelveEmojisHeartFirst) {
    const auto& emojis = reaction_picker_emojis();
    // An assertion that stops the test, because index 11 is read below.
    ASSERT_EQ(emojis.size(), 12u);
    EXPECT_EQ(emojis[0], kHeart);
    EXPECT_EQ(emojis[1], kThumb);
    EXPECT_EQ(emojis[11], "\U0001F970");
}

TEST(ReactionsModel, ASecondOwnReactionReplacesTheFirst) {
    GroupStore group;
    const ChatRecord& chat = group.chat();
    OrderedMap<ReactionCounts> counts;
    const Json key = {{"remoteJid", kMentionsGroup}, {"fromMe", false}, {"id", "M1"}, {"participant", "x@c.us"}};
    // Someone else's thumbs-up was counted before.
    counts.set("M1", ReactionCounts{}).set(kThumb, 1);

    ASSERT_TRUE(group.react(counts, key, kThumb, 100));
    // One from the other person plus the own one.
    EXPECT_EQ(*counts.find("M1")->find(kThumb), 2);
    auto stored = own_reactions(chat);
    ASSERT_EQ(stored.size(), 1u);
    // The record has a key of its own, with an id made from the target's: M1 gives "_rxn_M1". The
    // target's full key, participant included, sits inside the message. As the id depends on the
    // target alone, a second reaction leads to the same record.
    EXPECT_EQ(*stored[0], (Json{{"key", {{"remoteJid", kMentionsGroup}, {"fromMe", true}, {"id", "_rxn_M1"}}},
                                {"messageType", "reactionMessage"},
                                {"message", {{"reactionMessage", {{"key", key}, {"text", kThumb}}}}},
                                {"messageTimestamp", 100}}));

    // The heart takes the thumb's place: the own thumb is no longer counted, the record follows.
    ASSERT_TRUE(group.react(counts, key, kHeart, 200));
    // Looked up again after the call. The thumb goes from 2 back to 1, which is the other
    // person's, and the heart starts at 1.
    const ReactionCounts& now = *counts.find("M1");
    EXPECT_EQ(*now.find(kThumb), 1);
    EXPECT_EQ(*now.find(kHeart), 1);
    stored = own_reactions(chat);
    // Still one record: it was rewritten with the new emoji and time, not joined by a second one.
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(json_str((*stored[0])["message"]["reactionMessage"], "text"), kHeart);
    EXPECT_EQ((*stored[0])["messageTimestamp"], 200);

    // The same emoji again changes nothing; an emoji whose count reaches nothing leaves the counts.
    ASSERT_TRUE(group.react(counts, key, kHeart, 300));
    EXPECT_EQ(*counts.find("M1")->find(kHeart), 1);
    ASSERT_TRUE(group.react(counts, key, kThumb, 400));
    // The heart falls from 1 to 0 and its entry disappears, so a reader of the counts meets no
    // emoji with a zero.
    EXPECT_EQ(counts.find("M1")->find(kHeart), nullptr);
    EXPECT_EQ(*counts.find("M1")->find(kThumb), 2);
    EXPECT_EQ(own_reactions(chat).size(), 1u);
}

TEST(ReactionsModel, WithoutAStoredChatOnlyTheCountsChange) {
    test::StoreDir dir;
    ChatStore store{no_store_owner(), dir.path};
    test::start_store(store);
    OrderedMap<ReactionCounts> counts;
    EXPECT_FALSE(store_own_reaction(store, counts, kMentionsGroup, Json{{"fromMe", false}}, kThumb, 1));
    EXPECT_TRUE(counts.empty()) << "a key without an id counts nothing";
    // False tells that no record was stored, not that nothing happened: the count for M9 is raised
    // all the same.
    EXPECT_FALSE(store_own_reaction(store, counts, kMentionsGroup, Json{{"id", "M9"}}, kThumb, 1));
    EXPECT_EQ(*counts.find("M9")->find(kThumb), 1);
    // Reacting in an unknown chat must not create that chat.
    EXPECT_FALSE(store.chats().contains(kMentionsGroup));
}

// Positions count characters from zero. The result is the place of the "@" and the text from there
// up to the cursor: in "hi @an there" with cursor 6 that is place 3 and "an". The "@" may follow a
// letter directly, as in "b@x".
TEST(MentionModel, TheQueryEndsAtTheCursor) {
    struct Case {
        std::string text;
        std::size_t cursor;
        std::optional<std::pair<std::size_t, std::string>> want;
    } cases[] = {
        {"hi @an", 6, {{3, "an"}}},
        {"@", 1, {{0, ""}}},
        {"hi @an there", 6, {{3, "an"}}},
        {"hi @an ", 7, std::nullopt},        // a space ends it
        {"hi @an", 99, {{3, "an"}}},         // past the end: from the last character
        {"line\n@da", 8, {{5, "da"}}},
        {"a\tb@x", 5, {{3, "x"}}},
        {"hi an", 5, std::nullopt},
        {"", 0, std::nullopt},
        {"@ana", 0, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto got = mention_query(utf32(c.text), c.cursor);
        // Presence is compared first and stops the test on a mismatch, so the reads below never
        // touch an empty result.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
        if (!got) continue;
        EXPECT_EQ(got->at, c.want->first) << c.text;
        EXPECT_EQ(got->query, utf32(c.want->second)) << c.text;
    }
}

TEST(MentionModel, SuggestionsPutNamesBeginningWithTheQueryFirst) {
    std::vector<MentionEntry> people = {{"Daniel", "5511922220002@c.us"},
                                        {"ana", "5511911110001@c.us"},
                                        {"Bruno", "5599933330003@lid"},
                                        {"Ágata", "5511944440004@s.whatsapp.net"}};
    sort_participants(people);
    // Case is ignored in the order: "ana" stands before "Bruno" and "Daniel", though capitals come
    // first by character code.
    ASSERT_EQ(people[0].first, "ana");
    ASSERT_EQ(people[3].first, "Ágata");  // not an ASCII letter: after the others

    auto names = [](const std::vector<MentionEntry>& entries) {
        std::vector<std::string> out;
        // The entry for everyone is told by its id and shown as "*", so the expected lists don't
        // depend on its label.
        for (const auto& e : entries) out.push_back(e.second == kMentionAllJid ? "*" : e.first);
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(names(mention_suggestions(people, "an", "everyone")), (V{"ana", "Daniel"}));
    EXPECT_EQ(names(mention_suggestions(people, "AN", "everyone")), (V{"ana", "Daniel"}));
    // An empty query, as right after typing "@", offers everyone first and then all the people in
    // their sorted order.
    EXPECT_EQ(names(mention_suggestions(people, "", "everyone")), (V{"*", "ana", "Bruno", "Daniel", "Ágata"}));
    EXPECT_EQ(names(mention_suggestions(people, "ev", "everyone")), (V{"*"}));
    // The label "everyone" does not contain "tod", so this entry is also found by a word other
    // than its label.
    EXPECT_EQ(names(mention_suggestions(people, "tod", "everyone")), (V{"*"}));
    // Digits are looked for in the id. Bruno's begins with 5599 and is left out.
    EXPECT_EQ(names(mention_suggestions(people, "55119", "x")), (V{"ana", "Daniel", "Ágata"}));
    // Case is ignored beyond ASCII too: a small "á" finds the capital one.
    EXPECT_EQ(names(mention_suggestions(people, "á", "x")), (V{"Ágata"}));
    // Daniel and ana are listed under @c.us and still match, so the search sees their id in its
    // @s.whatsapp.net form. Bruno's @lid id has no such form here.
    EXPECT_EQ(names(mention_suggestions(people, "@s.what", "x")), (V{"ana", "Daniel", "Ágata"}));
    EXPECT_TRUE(mention_suggestions(people, "zz", "x").empty());
}

TEST(MentionModel, AMessagesMentionsComeFromTheFirstLevelThatHasThem) {
    const Json nested = {{"message",
                          {{"extendedTextMessage", {{"contextInfo", {{"mentionedJid", {"a@lid", "b@c.us", "a@lid"}}}}}}}}};
    // A repeated id is kept once, at its first place.
    EXPECT_EQ(mentioned_jids(nested), (std::vector<std::string>{"a@lid", "b@c.us"}));
    Json top = nested;
    top["contextInfo"] = {{"mentionedJid", Json::array({"c@c.us", ""})}};
    // The outer list replaces the nested one and is not merged with it; the empty id is dropped.
    EXPECT_EQ(mentioned_jids(top), (std::vector<std::string>{"c@c.us"}));
    Json empty_top = nested;
    // An empty list counts as having none, so the search goes on to the message's own level, which
    // comes before the one inside the extended text.
    empty_top["contextInfo"] = {{"mentionedJid", Json::array()}};
    empty_top["message"]["contextInfo"] = {{"mentionedJid", {"d@c.us"}}};
    EXPECT_EQ(mentioned_jids(empty_top), (std::vector<std::string>{"d@c.us"}));
    EXPECT_TRUE(mentioned_jids(Json{{"message", {{"conversation", "x"}}}}).empty());
}

TEST(MentionModel, AChatIsLookedUpUnderItsStoredKey) {
    // Maps a @lid id to the key the chat is stored under.
    const JidMap lids = {{"777@lid", "5511911110001@s.whatsapp.net"}};
    EXPECT_EQ(canonical_chat_jid("5511911110001@c.us", lids), "5511911110001@s.whatsapp.net");
    EXPECT_EQ(canonical_chat_jid("777@lid", lids), "5511911110001@s.whatsapp.net");
    // An unknown @lid id comes back unchanged, so the caller always has something to look up.
    EXPECT_EQ(canonical_chat_jid("888@lid", lids), "888@lid");
    EXPECT_EQ(canonical_chat_jid("5511911110001@s.whatsapp.net", lids), "5511911110001@s.whatsapp.net");
}
