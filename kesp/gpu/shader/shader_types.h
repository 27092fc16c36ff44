// The value types of the shader language: codes, names and the byte layouts a value takes in a uniform
// block and in threadgroup memory. Used by the graph builders, the uniform packer and every printer.
#pragma once

#include <cstdint>

namespace kesp::GPU
{
using ShaderType = uint32_t;

namespace Type
{
enum : ShaderType
{
    Float = 0,
    Float2,
    Float3,
    Float4,
    Float2x2,
    Float3x3,
    Float4x4,
    Float2x3,
    Float2x4,
    Float3x2,
    Float3x4,
    Float4x2,
    Float4x3,
    UInt,
    UInt2,
    UInt3,
    UInt4,
    Int,
    Int2,
    Int3,
    Int4,
    Bool,
    Bool2,
    Bool3,
    Bool4,
    Half,
    Half2,
    Half3,
    Half4,
    Half2x2,
    Half3x3,
    Half4x4,
    Half2x3,
    Half2x4,
    Half3x2,
    Half3x4,
    Half4x2,
    Half4x3,
    Struct,
    Count
};
} // namespace Type

enum class ComponentKind : uint8_t
{
    Float,
    UInt,
    Int,
    Bool,
    Half,
    Struct
};

// Half types are exactly the codes 25 to 37; each has its float counterpart 25 codes below.
constexpr bool isHalfType(ShaderType t)
{
    return t - Type::Half < 13u;
}
constexpr ShaderType floatCounterpart(ShaderType t)
{
    return isHalfType(t) ? t - 25 : t;
}
constexpr bool isMatrixType(ShaderType t)
{
    return (t >= Type::Float2x2 && t <= Type::Float4x3) || (t >= Type::Half2x2 && t <= Type::Half4x3);
}

ComponentKind componentKind(ShaderType t);
// Columns and rows of a matrix as its natural name says them (float2x3: 2 columns of 3 rows); 1 x n for
// a vector of n, 1 x 1 for scalars, 0 x 0 for a struct.
int matrixColumns(ShaderType t);
int matrixRows(ShaderType t);
// Components of a value: vectors 1..4, matrices columns x rows, struct 0; codes past the table count 1.
int componentCount(ShaderType t);
// Width of a scalar or vector (1..4); matrices and structs give 0.
int vectorWidth(ShaderType t);
bool isVectorOrMatrix(ShaderType t);
// The vector of a given component kind and width (width 1 gives the scalar).
ShaderType vectorOf(ComponentKind kind, int width);

// The natural (Metal) name; code 0 and anything outside 0..38 print "float".
const char* naturalTypeName(ShaderType t);
const char* hlslTypeName(ShaderType t);
int uniformAlignment(ShaderType t);
int uniformSize(ShaderType t);
int groupStorageBytes(ShaderType t);
} // namespace kesp::GPU
