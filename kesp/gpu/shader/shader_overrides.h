// Override constants: named scalars whose values are chosen when a pipeline is built. Resolves the
// values a caller gives against the graph's declarations and prints the declarations in each language.
#pragma once

#include "kesp/gpu/shader/shader_graph.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kesp::GPU
{
struct OverrideValue
{
    uint32_t id = 0;
    uint8_t kind = 0; // 0 bool, 1 int, 2 uint, 3 float, 4 half
    uint32_t bits = 0;

    bool asBool() const { return bits != 0; }
    float asFloat() const;
    uint16_t asHalfBits() const;

    static OverrideValue boolean(bool b);
    static OverrideValue integer(int32_t n);
    static OverrideValue unsignedInteger(uint32_t n);
    static OverrideValue floating(float x);
    // A half keeps the float that binary16 rounding gives, not the 16-bit pattern.
    static OverrideValue half(uint32_t id, float x);
};

struct NamedOverrideValue
{
    std::string name;
    OverrideValue value;
};
using OverrideValues = std::vector<NamedOverrideValue>;

struct OverrideResolution
{
    std::vector<OverrideValue> values;    // one per declared override, in declaration order
    std::vector<OverrideValue> constants; // only the values that differ from their default, by id
    std::string error;                    // empty on success
};

// The kind code of a declared type: bool 0, int 1, uint 2, half 4, anything else float 3.
uint8_t overrideKind(ShaderType type);
OverrideResolution resolveOverrides(const ShaderGraph& graph, const OverrideValues& given);
std::string printOverrideDeclarations(const ShaderGraph& graph, uint32_t target);
std::string overrideValueText(const OverrideValue& value);
std::string overrideLiteral(uint32_t target, const OverrideValue& value);
} // namespace kesp::GPU
