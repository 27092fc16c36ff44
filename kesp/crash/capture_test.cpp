/*
 * Exercises the parts of the capture that can run without killing the process: key-value writes,
 * crash messages, throw sites and the image list. The key-value test works on a block of its own,
 * while the fixture installs the real signal, throw and terminate hooks once for its whole suite.
 * Its tests share that block and call the recording functions directly, as the terminate handler
 * would.
 */
#include "kesp/crash/capture.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>

namespace kesp::CrashReporting::Detail
{
namespace
{

TEST(SharedKeyValues, ReplaceInPlaceAddUntilFullAndBracketEachWrite)
{
    auto block = std::make_unique<SharedState>();
    *block = {};
    EXPECT_TRUE(writeSharedKeyValue(*block, block->tagCount, block->tags, "channel", "beta"));
    // Each finished write moves the count on by 2, whether it adds or replaces.
    EXPECT_EQ(block->changeCount, 2u);
    EXPECT_TRUE(writeSharedKeyValue(*block, block->tagCount, block->tags, "channel", "stable"));
    EXPECT_EQ(block->tagCount, 1u);
    EXPECT_EQ(fieldText(block->tags[0].value), "stable");
    EXPECT_EQ(block->changeCount, 4u);
    // "channe" is another key, not a prefix match.
    EXPECT_TRUE(writeSharedKeyValue(*block, block->tagCount, block->tags, "channe", "x"));
    EXPECT_EQ(block->tagCount, 2u);
    // Two keys are stored already, so k2 to k63 bring 62 more and fill all 64 slots.
    for (int i = 2; i < 64; ++i)
        EXPECT_TRUE(writeSharedKeyValue(*block, block->tagCount, block->tags, "k" + std::to_string(i), "v"));
    EXPECT_FALSE(writeSharedKeyValue(*block, block->tagCount, block->tags, "one too many", "v"));
    // A full table still accepts a new value for a key it holds.
    EXPECT_TRUE(writeSharedKeyValue(*block, block->tagCount, block->tags, "k63", "replaced"));
    EXPECT_EQ(block->tagCount, 64u);
    EXPECT_EQ(block->changeCount % 2, 0u);
}

class CrashMessages : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Never freed, because the capture stays armed after uninstallCapture and keeps pointing
        // at it.
        block = new SharedState{};
        installCapture(*block, SignalStackMode::none);
    }
    static void TearDownTestSuite() { uninstallCapture(); }
    // A reason left by one test would make recordCrashMessage ignore the next one.
    void SetUp() override { block->crash = {}; }

    static SharedState* block;
};
SharedState* CrashMessages::block = nullptr;

TEST_F(CrashMessages, KindTypeAndTextAreCutToTheirFields)
{
    struct Case
    {
        const char* name;
        std::string kind;
        std::string type;
        std::string text;
        std::string reason;
        std::string message;
    };
    // The expected lengths leave one byte for the terminating zero: 63 characters of reason and
    // 1023 of message. In the last row 1000 + 2 + 21 = 1023.
    const Case cases[] = {
        {"type and text", "std::terminate", "std::runtime_error", "boom", "std::terminate", "std::runtime_error: boom"},
        {"name without reason", "NSException", "Name", "", "NSException", "Name"},
        {"text alone", "k", "", "text", "k", "text"},
        {"long kind", std::string(70, 'r'), "t", "", std::string(63, 'r'), "t"},
        {"type filling the field", "k", std::string(1023, 't'), "more", "k", std::string(1023, 't')},
        {"type cut: no text after it", "k", std::string(1030, 't'), "more", "k", std::string(1023, 't')},
        {"text cut", "k", std::string(1000, 't'), std::string(100, 'x'), "k",
         std::string(1000, 't') + ": " + std::string(21, 'x')},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        block->crash = {};
        recordCrashMessage(c.kind, c.type, c.text);
        EXPECT_EQ(fieldText(block->crash.reason), c.reason);
        EXPECT_EQ(fieldText(block->crash.message), c.message);
    }
}

TEST_F(CrashMessages, FirstWriterWins)
{
    recordCrashMessage("std::terminate", "first", "");
    recordCrashMessage("NSException", "second", "x");
    EXPECT_EQ(fieldText(block->crash.reason), "std::terminate");
    EXPECT_EQ(fieldText(block->crash.message), "first");
}

// noipa stops the compiler from inlining or cloning the function, so the throw really lies within
// the code at its address.
[[gnu::noipa]] void throwFromHere()
{
    throw std::logic_error("x");
}

TEST_F(CrashMessages, ThrowSiteIsKnownOnlyForTheExceptionBeingHandled)
{
    try
    {
        throwFromHere();
    }
    catch (const std::exception&)
    {
        EXPECT_TRUE(copyThrowSiteOfCurrentException(block->crash));
    }
    ASSERT_GT(block->crash.throwFrameCount, 0u);
    // The site begins in the throwing function, not in the hook.
    const auto first = block->crash.throwFrames[0];
    const auto start = std::uint64_t(&throwFromHere);
    // The frame holds the return address of the call to __cxa_throw, which is past the function's
    // first byte; 64 bytes are taken as enough for so short a body.
    EXPECT_GT(first, start);
    EXPECT_LT(first, start + 64);

    block->crash = {};
    try
    {
        // Leaves this thread with a throw record, so the check below must reject a record of
        // another exception and not merely find none.
        throwFromHere();
    }
    catch (...)
    {
    }
    // An exception thrown on another thread is not this thread's last throw: no site.
    std::exception_ptr elsewhere;
    std::thread(
        [&]
        {
            try
            {
                throw std::runtime_error("y");
            }
            catch (...)
            {
                elsewhere = std::current_exception();
            }
        })
        .join();
    try
    {
        // Rethrowing does not pass through __cxa_throw, so this thread's record still names the
        // earlier object.
        std::rethrow_exception(elsewhere);
    }
    catch (...)
    {
        EXPECT_FALSE(copyThrowSiteOfCurrentException(block->crash));
    }
    EXPECT_EQ(block->crash.throwFrameCount, 0u);
}

TEST_F(CrashMessages, LoadedImagesIncludeThisProgramAndLibc)
{
    bool program = false;
    bool libc = false;
    for (std::uint32_t i = 0; i < block->imageCount; ++i)
    {
        const auto path = fieldText(block->images[i].path);
        if (path.ends_with("kesp_crash_test"))
        {
            program = true;
            EXPECT_GT(block->images[i].textSize, 0u);
            // The two bounds together place a known function of this program between the recorded
            // header and the end of its code, which checks both address and size.
            EXPECT_LE(block->images[i].header, std::uint64_t(&throwFromHere));
            EXPECT_GT(block->images[i].header + block->images[i].textSize, std::uint64_t(&throwFromHere));
        }
        libc = libc || path.find("libc.so") != std::string_view::npos;
    }
    EXPECT_TRUE(program);
    EXPECT_TRUE(libc);
}

} // namespace
} // namespace kesp::CrashReporting::Detail
