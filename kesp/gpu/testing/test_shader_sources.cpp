// Writes the sources of the programs the precompiled-shader tests embed.
#include "kesp/gpu/shader_sources.h"
#include "kesp/gpu/testing/precompiled_programs.h"

int main(int argc, char** argv)
{
    kesp::GPU::Testing::TintedQuad quad;
    kesp::GPU::Testing::GroupIdKernel kernel;
    return kesp::GPU::writeShaderSources(argc, argv, {emittedSource(quad), emittedSource(kernel)});
}
