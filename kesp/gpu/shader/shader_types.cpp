/*
 * Answers questions about a shader value type by looking its code up in one constant table, so the
 * names, shape and byte layouts of a type sit in a single row. A code past the table has no row,
 * and each accessor then returns its own fallback. The vector builder works the other way round
 * and computes a code from the order of the enum. Uniform packing rests on the alignment and size
 * columns.
 */
#include "kesp/gpu/shader/shader_types.h"

namespace kesp::GPU
{
namespace
{
struct TypeInfo
{
    const char* name;
    ComponentKind kind;
    int columns;
    int rows;
    int align;
    // A uniform matrix takes 16 bytes per column, half matrices included: float3x2 has 3 columns
    // and so 48 bytes.
    int size;
    // Vectors take 16 bytes whatever their width. Matrices pack their components but never go
    // below 16: half3x3 is 9 x 2 = 18, while half2x2 would be 8 and takes 16.
    int groupBytes;
    // HLSL names a matrix rows first, so the digits swap: float2x3, 2 columns of 3 rows, is
    // float3x2 here. Half types print as float types.
    const char* hlsl;
};

using K = ComponentKind;
// The type code is the index, so the rows must keep the order of the Type enum.
constexpr TypeInfo kTypes[Type::Count] = {
    {"float", K::Float, 1, 1, 4, 4, 4, "float"},
    {"float2", K::Float, 1, 2, 8, 8, 16, "float2"},
    {"float3", K::Float, 1, 3, 16, 16, 16, "float3"},
    {"float4", K::Float, 1, 4, 16, 16, 16, "float4"},
    {"float2x2", K::Float, 2, 2, 16, 32, 16, "float2x2"},
    {"float3x3", K::Float, 3, 3, 16, 48, 36, "float3x3"},
    {"float4x4", K::Float, 4, 4, 16, 64, 64, "float4x4"},
    {"float2x3", K::Float, 2, 3, 16, 32, 24, "float3x2"},
    {"float2x4", K::Float, 2, 4, 16, 32, 32, "float4x2"},
    {"float3x2", K::Float, 3, 2, 16, 48, 24, "float2x3"},
    {"float3x4", K::Float, 3, 4, 16, 48, 48, "float4x3"},
    {"float4x2", K::Float, 4, 2, 16, 64, 32, "float2x4"},
    {"float4x3", K::Float, 4, 3, 16, 64, 48, "float3x4"},
    {"uint", K::UInt, 1, 1, 4, 4, 4, "uint"},
    {"uint2", K::UInt, 1, 2, 8, 8, 16, "uint2"},
    {"uint3", K::UInt, 1, 3, 16, 16, 16, "uint3"},
    {"uint4", K::UInt, 1, 4, 16, 16, 16, "uint4"},
    {"int", K::Int, 1, 1, 4, 4, 4, "int"},
    {"int2", K::Int, 1, 2, 8, 8, 16, "int2"},
    {"int3", K::Int, 1, 3, 16, 16, 16, "int3"},
    {"int4", K::Int, 1, 4, 16, 16, 16, "int4"},
    {"bool", K::Bool, 1, 1, 4, 4, 4, "bool"},
    {"bool2", K::Bool, 1, 2, 8, 8, 16, "bool2"},
    {"bool3", K::Bool, 1, 3, 16, 16, 16, "bool3"},
    {"bool4", K::Bool, 1, 4, 16, 16, 16, "bool4"},
    {"half", K::Half, 1, 1, 16, 2, 2, "float"},
    {"half2", K::Half, 1, 2, 16, 4, 16, "float2"},
    {"half3", K::Half, 1, 3, 16, 6, 16, "float3"},
    {"half4", K::Half, 1, 4, 16, 8, 16, "float4"},
    {"half2x2", K::Half, 2, 2, 16, 32, 16, "float2x2"},
    {"half3x3", K::Half, 3, 3, 16, 48, 18, "float3x3"},
    {"half4x4", K::Half, 4, 4, 16, 64, 32, "float4x4"},
    {"half2x3", K::Half, 2, 3, 16, 32, 16, "float3x2"},
    {"half2x4", K::Half, 2, 4, 16, 32, 16, "float4x2"},
    {"half3x2", K::Half, 3, 2, 16, 48, 16, "float2x3"},
    {"half3x4", K::Half, 3, 4, 16, 48, 24, "float4x3"},
    {"half4x2", K::Half, 4, 2, 16, 64, 16, "float2x4"},
    {"half4x3", K::Half, 4, 3, 16, 64, 24, "float3x4"},
    {"struct", K::Struct, 0, 0, 16, 0, 0, "struct"},
};

// Returns null for a code past the table; callers must check before they read.
const TypeInfo* info(ShaderType t)
{
    return t < Type::Count ? &kTypes[t] : nullptr;
}
} // namespace

ComponentKind componentKind(ShaderType t)
{
    return info(t) ? info(t)->kind : ComponentKind::Float;
}
int matrixColumns(ShaderType t)
{
    return info(t) ? info(t)->columns : 1;
}
int matrixRows(ShaderType t)
{
    return info(t) ? info(t)->rows : 1;
}
int componentCount(ShaderType t)
{
    return info(t) ? info(t)->columns * info(t)->rows : 1;
}

// Matrices are ruled out first, since their row count would otherwise pass for a width.
int vectorWidth(ShaderType t)
{
    if (isMatrixType(t) || t == Type::Struct)
        return 0;
    return t < Type::Count ? info(t)->rows : 1;
}

bool isVectorOrMatrix(ShaderType t)
{
    return isMatrixType(t) || vectorWidth(t) > 1;
}

// Adds width - 1 to the scalar's code, which needs the four widths of a kind to be consecutive in
// the enum: UInt with width 3 gives 13 + 2 = 15, UInt3. Widths are clamped to 1..4, and a struct
// ignores the width.
ShaderType vectorOf(ComponentKind kind, int width)
{
    const int w = width < 1 ? 1 : (width > 4 ? 4 : width);
    switch (kind)
    {
    case ComponentKind::UInt:
        return Type::UInt + ShaderType(w - 1);
    case ComponentKind::Int:
        return Type::Int + ShaderType(w - 1);
    case ComponentKind::Bool:
        return Type::Bool + ShaderType(w - 1);
    case ComponentKind::Half:
        return Type::Half + ShaderType(w - 1);
    case ComponentKind::Struct:
        return Type::Struct;
    default:
        return Type::Float + ShaderType(w - 1);
    }
}

const char* naturalTypeName(ShaderType t)
{
    return info(t) ? info(t)->name : "float";
}
const char* hlslTypeName(ShaderType t)
{
    return (t >= 1 && t <= 38) ? kTypes[t].hlsl : "float";
}
// The fallback is 16 and not 0 because the layout code divides by the alignment.
int uniformAlignment(ShaderType t)
{
    return info(t) ? info(t)->align : 16;
}
int uniformSize(ShaderType t)
{
    return info(t) ? info(t)->size : 0;
}
int groupStorageBytes(ShaderType t)
{
    return info(t) ? info(t)->groupBytes : 0;
}
} // namespace kesp::GPU
