#include <gtest/gtest.h>

#include "test_peer.hpp"

TEST(TestPeer, StartsOnAFreePortAndStops) {
    lumorel::test::TestPeer peer;
    EXPECT_GT(peer.port(), 0);
    peer.stop();
    EXPECT_FALSE(peer.running());
}
