#include "kesp/gpu/gpu_testing.h"

#include "kesp/gpu/vulkan_internal.h"

#include <cstdlib>
#include <mutex>

namespace kesp::GPU
{
void recordTestLogLine(const std::string& text);

namespace
{
std::mutex lock;
bool capturing = false;
std::vector<std::string> captured;

// Runs before any test makes the device: lavapipe only, validation on.
const bool configured = []
{
    setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 1);
    // Run whole, outside CTest, the shader cache still stays out of the real home.
    setenv("XDG_CACHE_HOME", KESP_BINARY_DIR "/testhome/.cache", 0);
    Device::requestValidation();
    setLogObserver(&recordTestLogLine);
    return true;
}();
} // namespace

namespace Testing
{
void captureLog(bool on)
{
    std::lock_guard guard(lock);
    capturing = on;
    captured.clear();
}

void GpuTest::SetUp()
{
    (void)configured;
    ASSERT_TRUE(device.isValid()) << "no Vulkan device: is lavapipe installed?";
    validationErrorsBefore = Device::validationErrorCount();
    captureLog(true);
}

void GpuTest::TearDown()
{
    device.waitIdle();
    captureLog(false);
    EXPECT_EQ(Device::validationErrorCount(), validationErrorsBefore) << "the validation layer reported errors";
}

std::vector<std::string> GpuTest::capturedLines()
{
    std::lock_guard guard(lock);
    return captured;
}
} // namespace Testing

void recordTestLogLine(const std::string& text)
{
    std::lock_guard guard(lock);
    if (capturing)
        captured.push_back(text);
}
} // namespace kesp::GPU
