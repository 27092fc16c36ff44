// Builds the precompiled-shader test programs as its arguments ask, one line per step, so each run reads
// KESP_REQUIRE_PRECOMPILED_SHADERS afresh. Steps:
//   quad     the embedded render program: its library, then the colour it draws
//   other    a render program nobody embedded, likewise
//   kernel   the embedded kernel with the override bias = 7: its library, then what 3 threads write
//   damaged  registers garbage under the other program's name first, then builds its library
// Each step prints "<step> valid|invalid precompiled|compiled [result]"; log lines go to standard output
// as well. Exits 1 when the validation layer reported anything.
#include "kesp/gpu/frame.h"
#include "kesp/gpu/shader_sources.h"
#include "kesp/gpu/testing/precompiled_programs.h"
#include "kesp/gpu/texture.h"
#include "kesp/resources/resources.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

using namespace kesp::GPU;

namespace
{
std::string status(const ShaderSource& source)
{
    ShaderLibrary library(Device::shared(), source);
    return std::string(library.isValid() ? "valid" : "invalid") + " " +
           (library.fromPrecompiled() ? "precompiled" : "compiled");
}

std::string drawn(ShaderProgram& program)
{
    const float corners[] = {-1, 1, 1, 1, 1, -1, -1, 1, 1, -1, -1, -1};
    program.vertexBufferStorage.emplace(Device::shared(), corners, int64_t(sizeof corners));
    program.vertexCount = 6;
    if (!program.pipeline(1, false, 0, 0, TargetFormat::RGBA8Unorm))
        return "no-pipeline";
    TextureDescriptor d;
    d.width = d.height = 2;
    d.renderTarget = true;
    Texture target(Device::shared(), d, nullptr);
    {
        Frame frame(Device::shared(), OffscreenTarget{target, {}, {}}, 1.0f);
        auto pass = frame.beginRenderPass({});
        ShaderProgram::draw(pass, program);
    }
    const auto pixels = target.readPixels();
    return std::to_string(pixels[0]) + "," + std::to_string(pixels[1]) + "," + std::to_string(pixels[2]) + "," +
           std::to_string(pixels[3]);
}

std::string dispatched(Testing::GroupIdKernel& kernel)
{
    Device& device = Device::shared();
    if (!kernel.pipeline(device, {{"bias", OverrideValue::unsignedInteger(7)}}))
        return "no-pipeline";
    const uint32_t initial[3] = {0, 0, 0};
    Buffer out(device, initial, sizeof initial);
    kernel.out.buffer = out;
    {
        Frame frame(device, OffscreenTarget{}, 1.0f);
        auto pass = frame.beginComputePass();
        pass.setPipeline(*kernel.current());
        ComputeBindVisitor bind(pass);
        kernel.visitParameters(bind);
        const uint32_t grid[1] = {3};
        const uint8_t* bytes = kernel.packUniforms(grid, 1);
        pass.setBytes(bytes, int64_t(kernel.uniformBytes.size()), 0);
        pass.dispatch(3);
    }
    uint32_t values[3];
    std::memcpy(values, out.contents(), sizeof values);
    return std::to_string(values[0]) + "," + std::to_string(values[1]) + "," + std::to_string(values[2]);
}
} // namespace

int main(int argc, char** argv)
{
    setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 1);
    Device::requestValidation();
    for (int i = 1; i < argc; ++i)
    {
        const std::string step = argv[i];
        std::string line;
        if (step == "quad" || step == "other")
        {
            Testing::TintedQuad quad;
            Testing::OtherQuad other;
            ShaderProgram& program = step == "quad" ? static_cast<ShaderProgram&>(quad) : other;
            const std::string state = status(emittedSource(program));
            line = state + (state.starts_with("valid") ? " " + drawn(program) : "");
        }
        else if (step == "kernel")
        {
            Testing::GroupIdKernel kernel;
            const std::string state = status(emittedSource(kernel));
            line = state + (state.starts_with("valid") ? " " + dispatched(kernel) : "");
        }
        else if (step == "damaged")
        {
            Testing::OtherQuad other;
            const ShaderSource source = emittedSource(other);
            static const char garbage[] = "not a shader container";
            static const std::string name = ShaderLibrary::libraryName(source.text);
            res_embed::registerEntries({{garbage, sizeof garbage, name.c_str(), "KespShaders"}});
            line = status(source);
        }
        else
        {
            std::cerr << "unknown step " << step << "\n";
            return 2;
        }
        std::cout << step << " " << line << std::endl;
    }
    Device::shared().waitIdle();
    return Device::validationErrorCount() == 0 ? 0 : 1;
}
