/*
 * Follows weak pointers through the ways they can read null: default-made, owner destroyed and
 * factory invalidated.
 */
#include "kesp/core/weak_pointer.h"

#include <gtest/gtest.h>

#include <optional>

namespace kesp
{
namespace
{

struct Owner
{
    int value = 7;
    WeakPointerFactory<Owner> weakThis{this};
};

TEST(WeakPointer, ReadsNullOnceItsOwnerIsGoneOrInvalidated)
{
    WeakPointer<Owner> early;
    EXPECT_EQ(early.get(), nullptr);

    std::optional<Owner> owner(std::in_place);
    early = owner->weakThis.getWeakPointer();
    // Shares the cell with early, so one reset of the owner must clear both.
    const WeakPointer<Owner> copy = early;
    ASSERT_EQ(copy.get(), &*owner);
    EXPECT_EQ(copy.get()->value, 7);
    owner.reset();
    EXPECT_EQ(early.get(), nullptr);
    EXPECT_EQ(copy.get(), nullptr);

    Owner kept;
    const auto pointer = kept.weakThis.getWeakPointer();
    kept.weakThis.invalidate();
    EXPECT_EQ(pointer.get(), nullptr);
    // An invalidated factory has no cell left, so pointers it hands out afterwards are null as
    // well.
    EXPECT_EQ(kept.weakThis.getWeakPointer().get(), nullptr);
}

} // namespace
} // namespace kesp
