/*
 * Exercises the small container types: text lookup in a vector, ownership in OwnedVector and
 * OwningPointer, and views through Span. The ownership tests share Recorder, which writes "+name"
 * when built and "-name" when destroyed into a log that outlives the containers. Comparing the
 * whole log checks the order of destruction and that nothing is deleted twice or leaked.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zu/owned_vector.h"
#include "zu/owning_pointer.h"
#include "zu/span.h"
#include "zu/vector.h"

namespace
{
struct Base
{
    // Virtual because the containers delete a Recorder through a Base pointer; without it the
    // "-name" entry could not be relied on.
    virtual ~Base() = default;
};

struct Recorder : Base
{
    Recorder(std::vector<std::string>& log, std::string name) : log(log), name(std::move(name))
    {
        // Uses this->name because the parameter of the same name has already been moved from.
        log.push_back("+" + this->name);
    }
    ~Recorder() override { log.push_back("-" + name); }
    std::vector<std::string>& log;
    std::string name;
};

TEST(VectorIndexOf, FirstExactMatchOrAllOnes)
{
    using namespace std::string_literals;
    // The s suffix keeps all three characters of "a\0b"; built from a plain literal, the string
    // would end at the NUL and equal "a".
    const Zu::Vector<std::string> names = {"alpha", "beta", "Beta", "beta", "a\0b"s, ""};
    struct Case
    {
        std::string value;
        std::uint32_t index;
    };
    const Case cases[] = {
        {"alpha", 0},
        {"beta", 1},                // the first of two equal elements
        {"Beta", 2},                // case matters
        {"a\0b"s, 4},              // bytes after a NUL count
        {"a", Zu::notFound},        // a prefix is not equal
        {"alphabet", Zu::notFound}, // nor is a longer text
        {"", 5},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(Zu::indexOf(names, c.value), c.index);
    }
    EXPECT_EQ(Zu::notFound, 0xffffffffu);
    EXPECT_EQ(Zu::indexOf(Zu::Vector<std::string>{}, std::string("alpha")), Zu::notFound);
    EXPECT_EQ(Zu::indexOf(names, "Beta"), 2u); // a literal compares as text, not as a pointer
}

TEST(OwnedVector, DeletesLastToFirstThroughTheBase)
{
    std::vector<std::string> log;
    {
        Zu::OwnedVector<Base> items;
        items.emplace<Recorder>(log, "1");
        items.emplace<Recorder>(log, "2");
        items.add(std::make_unique<Recorder>(log, "3"));
        EXPECT_EQ(items.size(), 3u);
    }
    // Elements go in as 1, 2, 3 and are popped from the back, so 3 is deleted first.
    EXPECT_EQ(log, (std::vector<std::string>{"+1", "+2", "+3", "-3", "-2", "-1"}));
}

TEST(OwnedVector, MovingTransfersOwnership)
{
    std::vector<std::string> log;
    Zu::OwnedVector<Base> target;
    {
        Zu::OwnedVector<Base> source;
        source.emplace<Recorder>(log, "a");
        target = std::move(source);
    }
    // source has been destroyed by now while target still lives, so a "-a" here would mean that
    // the object had not changed owner.
    EXPECT_EQ(log, (std::vector<std::string>{"+a"}));
    EXPECT_EQ(target.size(), 1u);
}

TEST(OwningPointer, CreateDestroysTheOldObjectBeforeMakingTheNew)
{
    std::vector<std::string> log;
    Zu::OwningPointer<Base> pointer;
    auto& first = pointer.create<Recorder>(log, "first");
    EXPECT_EQ(pointer.get(), &first);
    // Leaves the reference first dangling: create resets the pointer before it constructs, which
    // puts "-first" ahead of "+second".
    pointer.create<Recorder>(log, "second");
    pointer.reset();
    EXPECT_FALSE(pointer);
    EXPECT_EQ(log, (std::vector<std::string>{"+first", "-first", "+second", "-second"}));
}

TEST(OwningPointer, DestroyingOrMovingOwnsOnce)
{
    std::vector<std::string> log;
    {
        Zu::OwningPointer<Recorder> a(new Recorder(log, "x"));
        // Converts to the base type while moving. Ownership leaves a, so the end of the block
        // deletes the object once, through b.
        Zu::OwningPointer<Base> b = std::move(a);
        EXPECT_FALSE(a);
        EXPECT_TRUE(b);
    }
    EXPECT_EQ(log, (std::vector<std::string>{"+x", "-x"}));
}

TEST(Span, ViewsBytesOfTextAndVectors)
{
    const std::string text = "hello";
    // The default element type is const std::uint8_t, so the text is seen as bytes without a copy
    // and must outlive the span.
    Zu::Span<> bytes(text);
    EXPECT_EQ(bytes.size(), 5u);
    EXPECT_EQ(bytes.sizeAsInt(), 5);
    EXPECT_TRUE(bytes.isNotEmpty());
    EXPECT_EQ(bytes.asStringView(), "hello");
    EXPECT_EQ(bytes[1], 'e');

    std::vector<std::uint8_t> vector{1, 2, 3};
    Zu::Span<std::uint8_t> writable(vector);
    // Writes through to the vector's own storage, which the next check reads back.
    writable[0] = 9;
    EXPECT_EQ(vector[0], 9);

    Zu::Span<> none;
    EXPECT_TRUE(none.isEmpty());
    EXPECT_EQ(none.data(), nullptr);
    // A null pointer with length 0 still gives a valid empty string_view.
    EXPECT_EQ(none.asStringView(), "");
}
} // namespace
