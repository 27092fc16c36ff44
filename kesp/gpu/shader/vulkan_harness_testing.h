// A minimal Vulkan harness for the shader tests: runs compiled compute kernels and draws one off-screen
// render on Mesa's software driver (lavapipe), with host-visible buffers read back after each run.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kesp::GPU::Testing
{
struct HarnessBuffer
{
    uint32_t binding = 0;
    bool uniform = false;
    std::vector<uint8_t> bytes; // contents before the run; after it, what the shader left there
};

struct RenderRequest
{
    std::string vertexSpirv;
    std::string fragmentSpirv;
    std::vector<float> vertices; // interleaved, vertexStride bytes per vertex
    uint32_t vertexStride = 0;
    struct Attribute
    {
        uint32_t location;
        uint32_t components; // floats
        uint32_t offset;
    };
    std::vector<Attribute> attributes;
    uint32_t vertexCount = 0;
    std::vector<uint8_t> uniforms; // bound at binding 0 when not empty
    uint32_t textureBinding = 8;
    uint32_t textureWidth = 0;
    uint32_t textureHeight = 0;
    std::vector<uint8_t> texturePixels; // RGBA8
    uint32_t width = 0;
    uint32_t height = 0;
};

class VulkanHarness
{
public:
    // Throws when no Vulkan device can be created: the tests must fail, not skip.
    VulkanHarness();
    ~VulkanHarness();

    std::string deviceName() const;
    void runCompute(const std::string& spirvPath, std::vector<HarnessBuffer>& buffers, uint32_t groupsX,
                    uint32_t groupsY = 1, uint32_t groupsZ = 1);
    // Returns the RGBA8 pixels of the render target, rows without padding.
    std::vector<uint8_t> render(const RenderRequest& request);

private:
    struct State;
    std::unique_ptr<State> state;
};
} // namespace kesp::GPU::Testing
