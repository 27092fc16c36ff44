/*
 * Turns shader programs and kernels into GLSL files on disk, together with a manifest of the
 * stages to compile. The emittedSource overloads build a program on demand and return a copy of
 * its source; writeShaderSources names each copy by its text and writes it out.
 */
#include "kesp/gpu/shader_sources.h"

#include "kesp/core/files.h"
#include "kesp/gpu/compute_program.h"
#include "kesp/gpu/shader_library.h"
#include "kesp/gpu/shader_program.h"

#include <iostream>

namespace kesp::GPU
{
ShaderSource emittedSource(ShaderProgram& program)
{
    // Empty text marks a program that has not been built, so one built earlier is not built again.
    if (program.source.text.empty())
        program.build();
    return program.source;
}

ShaderSource emittedSource(ComputeProgram& kernel)
{
    if (kernel.source.text.empty())
        kernel.buildKernel();
    return kernel.source;
}

int writeShaderSources(int argc, char** argv, const std::vector<ShaderSource>& sources)
{
    if (argc != 2)
    {
        std::cerr << "usage: " << (argc > 0 ? argv[0] : "shader-sources") << " OUTPUT-FOLDER\n";
        return 2;
    }
    const FilePath folder(argv[1]);
    try
    {
        Files::createDirectories(folder);
        std::string manifest;
        for (const ShaderSource& source : sources)
        {
            if (source.text.empty())
            {
                std::cerr << "a listed program emitted no source\n";
                return 1;
            }
            const std::string name = ShaderLibrary::libraryName(source.text);
            // Drops the four-character ending of the library name; the rest names the .glsl file
            // and its manifest line.
            const std::string stem = name.substr(0, name.size() - 4);
            manifest += stem;
            // A compute entry takes precedence; otherwise a vertex stage is assumed and the
            // fragment stage is optional.
            if (!source.computeEntry.empty())
                manifest += " compute";
            else
            {
                manifest += " vertex";
                if (!source.fragmentEntry.empty())
                    manifest += " fragment";
            }
            manifest += "\n";
            Files::replaceFileAtomically(folder.getChild(stem + ".glsl"), source.text);
        }
        // Written last, so a new manifest appears only after every file it lists.
        Files::replaceFileAtomically(folder.getChild("manifest.txt"), manifest);
    }
    catch (const std::exception& e)
    {
        std::cerr << "writing the shader sources failed: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
} // namespace kesp::GPU
