// The programs of the precompiled-shader tests: the generator embeds `TintedQuad` and `GroupIdKernel`;
// `OtherQuad` differs from `TintedQuad` only in its source and is never embedded.
#pragma once

#include "kesp/gpu/compute_program.h"
#include "kesp/gpu/shader_program.h"

#include <cstring>
#include <vector>

namespace kesp::GPU::Testing
{
// A full-target quad in a uniform colour; `green` makes a different source.
class TintedQuad : public ShaderProgram
{
public:
    explicit TintedQuad(bool green = false) : green(green)
    {
        const float c[] = {green ? 0.0f : 1.0f, green ? 1.0f : 0.0f, 0, 1};
        colour.value.assign(reinterpret_cast<const uint8_t*>(c), reinterpret_cast<const uint8_t*>(c) + sizeof c);
    }
    void visitParameters(ShaderVisitor& visitor) override { visitor.visitUniform("colour", colour); }
    void buildBody() override
    {
        const Expr p = ShaderGraph::vertexInput(graph, Type::Float2);
        setPosition(graph.expr(graph.construct(Type::Float4, {p.node, graph.floatLiteral(0), graph.floatLiteral(1)})));
        Expr c = colour.expr();
        if (green)
            c = graph.expr(graph.construct(Type::Float4, {graph.floatLiteral(0), graph.floatLiteral(1),
                                                          graph.floatLiteral(0), graph.floatLiteral(1)}));
        setColour(c);
    }
    UniformParameter colour{{}, Type::Float4, {}};
    bool green;
};

class OtherQuad : public TintedQuad
{
public:
    OtherQuad() : TintedQuad(true) {}
};

// Writes each thread's group id plus the override "bias" at the thread's index.
class GroupIdKernel : public ComputeProgram
{
public:
    void visitParameters(ShaderVisitor& visitor) override { visitor.visitUIntBufferRW("out", out.handle, &out.buffer); }
    void buildBody() override
    {
        const int32_t bias = graph.declareOverride("bias", Type::UInt, 0);
        const Expr index = graph.expr(graph.computeBuiltin(NodeKind::GlobalId, 0, 0));
        const Expr group = graph.expr(graph.computeBuiltin(NodeKind::GroupId, 0, 0));
        const Expr value = graph.expr(graph.binary(Type::UInt, '+', group.node, graph.overrideRef(bias)));
        graph.storeBuffer(out.handle.number, {index.node}, {value.node});
    }
    BufferParameter out;
};
} // namespace kesp::GPU::Testing
