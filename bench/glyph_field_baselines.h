// Baselines of the glyph field's benchmarks: a program that draws the field's quad and only passes a colour
// through, and a step that only moves the bytes a real step reads and writes.
#pragma once

#include "kesp/gpu/shader_program.h"
#include "ostrel/shell/glyph_field.h"

#include <algorithm>

namespace Ostrel::Bench
{
class PassThroughShader : public kesp::GPU::ShaderProgram
{
public:
    void visitParameters(kesp::GPU::ShaderVisitor&) override {}
    void buildBody() override
    {
        auto position = kesp::GPU::ShaderGraph::vertexInput(graph, kesp::GPU::Type::Float2);
        auto texcoord = kesp::GPU::ShaderGraph::vertexInput(graph, kesp::GPU::Type::Float2);
        setPosition(kesp::GPU::construct(kesp::GPU::Type::Float4, position.x(), position.y(), 0.0f, 1.0f));
        auto uv = vary(texcoord);
        setColour(kesp::GPU::construct(kesp::GPU::Type::Float4, uv.x(), uv.y(), 0.5f, 0.5f));
    }
};

// Nine reads of the current grid and one write per cell, then the grids swap: a step's memory traffic
// without its noise and brush.
inline void readWriteOnlyStep(GlyphField& field)
{
    const int cols = field.cols, rows = field.rows;
    const uint8_t* read = field.cells[field.front ^ 1].data();
    uint8_t* write = field.cells[field.front].data();
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j)
        {
            const int up = std::min(i + 1, rows - 1), down = std::max(i - 1, 0);
            const int right = std::min(j + 1, cols - 1), left = std::max(j - 1, 0);
            const int sum = read[i * cols + j] + read[up * cols + j] + read[down * cols + j] + read[i * cols + left] +
                            read[i * cols + right] + read[up * cols + j] + read[down * cols + j] +
                            read[i * cols + left] + read[i * cols + right];
            write[i * cols + j] = uint8_t(sum / 9);
        }
    field.front ^= 1;
}
} // namespace Ostrel::Bench
