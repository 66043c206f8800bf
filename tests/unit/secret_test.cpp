/*
 * Checks that a secret's old storage is zeroed after a move and after a wipe, by keeping a raw
 * pointer to the bytes and reading them back through it while the owner is still alive.
 */
#include "common/secret.h"

#include <gtest/gtest.h>
#include <string>
#include <type_traits>
#include <vector>

namespace {

TEST(Secret, MovingLeavesNoCopyBehind)
{
    static_assert(!std::is_copy_constructible_v<secret> && !std::is_copy_assignable_v<secret>);
    // A short text lives in the string's own buffer, which a plain move copies and leaves.
    secret a(std::string("k3y!"));
    const char* left = a.data();
    secret b(std::move(a));
    EXPECT_EQ(b, "k3y!");
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(std::string(left, 4), std::string(4, '\0'));

    secret c(std::string("0123"));
    left = b.data();
    c = std::move(b);
    EXPECT_EQ(c, "k3y!");
    EXPECT_EQ(std::string(left, 4), std::string(4, '\0'));
}

TEST(Secret, WipeReachesWhatAShrinkLeft)
{
    secret s(std::string(64, 'x'));
    // Shrinking keeps the allocation, so 'x' bytes past the new length of 8 stay in memory until
    // the wipe, which must cover the capacity rather than the size.
    s.bytes().resize(8);
    const char* storage = s.data();
    size_t capacity = s.bytes().capacity();
    s.wipe();
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(s.data(), storage) << "wiped in place";
    EXPECT_EQ(std::string(storage, capacity), std::string(capacity, '\0'));

    secret_bytes inflated;
    inflated.bytes().assign(100, 0xAB);
    inflated.bytes().resize(10);
    const uint8_t* raw = inflated.data();
    inflated.wipe();
    EXPECT_EQ(std::vector<uint8_t>(raw, raw + 100), std::vector<uint8_t>(100, 0));
}

} // namespace
