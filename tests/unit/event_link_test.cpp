#include "net/event_link.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>

using namespace lumorel;
using namespace std::chrono_literals;

namespace {

// A link whose end waits (at most `limit`) for another thread to read the current link. The
// reading thread is the test's to join.
class SlowEndingLink : public EventLink {
public:
    SlowEndingLink(CurrentEventLink& current, std::thread& reader, bool& read_in_time)
        : current_(current), reader_(reader), read_in_time_(read_in_time) {}
    ~SlowEndingLink() override {
        auto done = std::make_shared<std::promise<void>>();
        auto read = done->get_future();
        reader_ = std::thread([&current = current_, done] {
            (void)current.get();
            done->set_value();
        });
        read_in_time_ = read.wait_for(3s) == std::future_status::ready;
    }
    void connect() override {}
    void disconnect() override {}
    bool connected() const override { return false; }
    PhoneCodeSignal& phone_code() override { return code_; }

private:
    CurrentEventLink& current_;
    std::thread& reader_;
    bool& read_in_time_;
    PhoneCodeSignal code_;
};

}  // namespace

TEST(AccountLinkTest, ALateFindingNeverUndoesANewerOne) {
    AccountLink link;
    EXPECT_FALSE(link.up());

    // A probe that started before the link was lost finds the session up: dropped.
    auto probe = link.mark();
    link.report(true);
    link.report(false);
    EXPECT_FALSE(link.found(true, probe));
    EXPECT_FALSE(link.up());

    // Nothing written meanwhile: taken, and it counts as a write for older findings.
    auto send = link.mark();
    auto older = link.mark();
    EXPECT_TRUE(link.found(true, send));
    EXPECT_TRUE(link.up());
    EXPECT_FALSE(link.found(false, older));
    EXPECT_TRUE(link.up());
    EXPECT_TRUE(link.flag().load());

    // The event link's reports always count.
    link.report(false);
    EXPECT_FALSE(link.up());
}

TEST(CurrentEventLinkTest, TheReplacedLinkEndsOutsideTheLock) {
    CurrentEventLink current;
    std::thread reader;
    bool read_in_time = false;
    current.set(std::make_shared<SlowEndingLink>(current, reader, read_in_time));
    ASSERT_NE(current.get(), nullptr);
    current.set(nullptr);
    reader.join();
    EXPECT_TRUE(read_in_time) << "a reader waited for the old link's end";
    EXPECT_EQ(current.get(), nullptr);
}
