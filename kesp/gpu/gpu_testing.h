// Shared fixture of the GPU runtime tests: every test runs on lavapipe with the validation layer, whose
// errors fail the test, and can read the runtime's "kesp: " lines.
#pragma once

#include "kesp/gpu/device.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kesp::GPU::Testing
{
class GpuTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;
    // The GPU log lines since the test began.
    std::vector<std::string> logLines() const { return capturedLines(); }

public:
    static std::vector<std::string> capturedLines();

protected:
    Device& device = Device::shared();

private:
    uint32_t validationErrorsBefore = 0;
};

// Captures GPU log lines for the running test.
void captureLog(bool on);
// For a test whose frames are heavy for lavapipe: while it lives, a wait for the GPU may take 3 minutes.
struct LongGpuWaits
{
    LongGpuWaits() { setWaitBudget(std::chrono::minutes(3)); }
    ~LongGpuWaits() { setWaitBudget(std::chrono::seconds(30)); }
    LongGpuWaits(const LongGpuWaits&) = delete;
    LongGpuWaits& operator=(const LongGpuWaits&) = delete;
};

} // namespace kesp::GPU::Testing
