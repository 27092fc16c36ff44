/*
 * Checks that an unset variable differs from an empty one, that setting replaces, and that
 * concurrent use never yields a mixed value. The variables are set in the test process itself and
 * are not removed afterwards, so each test uses its own name.
 */
#include "kesp/core/environment.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

namespace
{
// The process id makes a clash with an inherited variable unlikely, which the unset case depends
// on.
std::string uniqueName(const char* base)
{
    return std::string("KESP_TEST_") + base + "_" + std::to_string(::getpid());
}

TEST(Environment, UnsetAndEmptyAreDistinguished)
{
    const std::string unset = uniqueName("UNSET");
    const std::string empty = uniqueName("EMPTY");
    kesp::setEnvironmentVariable(empty, "");

    EXPECT_EQ(kesp::getEnvironmentVariable(unset), std::nullopt);
    EXPECT_EQ(kesp::getEnvironmentVariable(empty), std::optional<std::string>(""));
    EXPECT_EQ(kesp::getEnvironmentVariableOrEmpty(unset), "");
    EXPECT_EQ(kesp::getEnvironmentVariableOrEmpty(empty), "");
}

TEST(Environment, SetReplacesAnExistingValue)
{
    const std::string name = uniqueName("REPLACE");
    kesp::setEnvironmentVariable(name, "first");
    EXPECT_EQ(kesp::getEnvironmentVariableOrEmpty(name), "first");
    kesp::setEnvironmentVariable(name, "second value");
    EXPECT_EQ(kesp::getEnvironmentVariable(name), std::optional<std::string>("second value"));
}

TEST(Environment, ConcurrentWritersAndReadersSeeWholeValues)
{
    const std::string name = uniqueName("RACE");
    const std::string shortValue = "x";
    const std::string longValue(200, 'y');
    // Set before the threads start; otherwise a reader could get "" for a variable not yet written
    // and fail the assertion.
    kesp::setEnvironmentVariable(name, shortValue);

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(
            [&, t]
            {
                for (int i = 0; i < 2000; ++i)
                {
                    if (t % 2 == 0)
                        kesp::setEnvironmentVariable(name, (i % 2) ? longValue : shortValue);
                    else
                    {
                        const std::string value = kesp::getEnvironmentVariableOrEmpty(name);
                        // A failed ASSERT returns from this lambda, ending just this reader
                        // thread.
                        ASSERT_TRUE(value == shortValue || value == longValue);
                    }
                }
            });
    for (auto& thread : threads)
        thread.join();
}
} // namespace
