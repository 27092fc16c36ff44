/*
 * Checks the generator against published mt19937 values, the state shared between copies, and the
 * variation of system seeds.
 */
#include "kesp/core/random.h"

#include <set>

#include <gtest/gtest.h>

namespace
{
TEST(Random, FollowsTheStandardMersenneTwisterSequence)
{
    // The standard's own check: the 10000th value of mt19937 seeded with 5489.
    kesp::Random random(5489);
    EXPECT_EQ(random.next(), 3499211612u);
    // Discards values 2 to 9999, which is 9998 draws, so the draw after the loop is the 10000th.
    for (int i = 2; i < 10000; ++i)
        random.next();
    EXPECT_EQ(random.next(), 4123659995u);
}

TEST(Random, CopiesShareOneState)
{
    kesp::Random a(42);
    kesp::Random b = a;
    std::mt19937 reference(42);
    for (int i = 0; i < 10; ++i)
    {
        EXPECT_EQ(a.next(), reference());
        EXPECT_EQ(b.next(), reference());
    }
}

TEST(Random, SystemSeedsDiffer)
{
    std::set<std::uint32_t> firsts;
    for (int i = 0; i < 8; ++i)
        firsts.insert(kesp::Random().next());
    // One difference among eight is enough, since two equal first values can occur by chance.
    EXPECT_GT(firsts.size(), 1u);
}
} // namespace
