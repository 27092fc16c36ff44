/*
 * Builds shader source text for structs and for buffers whose elements are structs. One path
 * prints declarations, with pads where the host layout demands them, plus kespMake functions that
 * build a value from its members. The other path turns a buffer, an element index and an access
 * member into byte-address loads and stores, using offsets measured from the start of the element.
 * Both read the graph's struct table, where accessMembers is a flat list in which a struct entry
 * is followed by the entries nested in it. Loads rebuild nested structs by calling the kespMake
 * functions, so argument order there must match the declared member order.
 */
#include "kesp/gpu/shader/emitter_internal.h"

#include <algorithm>

namespace kesp::GPU::ShaderEmission
{
namespace
{
int elementBytes(ShaderType t)
{
    return isHalfType(t) ? 2 : 4;
}
// Rows that a matrix column occupies in host memory: two-row columns stay tight, and three-row
// columns take the space of four. A float matrix with three columns of three rows therefore takes
// 3 * 4 * 4 = 48 bytes, not 36.
int paddedRows(int rows)
{
    return rows == 2 ? 2 : 4;
}

// Host size in bytes, without any gap after the member. A nested struct uses its recorded size,
// and an index outside the struct table counts as 0 bytes.
int memberSize(const ShaderGraph& graph, const ShaderStructMember& m)
{
    if (m.type == Type::Struct)
        return m.structIndex >= 0 && size_t(m.structIndex) < graph.structs.size()
                   ? int(graph.structs[size_t(m.structIndex)].size)
                   : 0;
    const int e = elementBytes(m.type);
    if (isMatrixType(m.type))
        return matrixColumns(m.type) * paddedRows(matrixRows(m.type)) * e;
    return vectorWidth(m.type) * e;
}

// Metal gives an ordinary three-component vector the size and alignment of four components, so
// these members need the packed form wherever the host layout must be kept.
bool isThreeVector(ShaderType t)
{
    return !isMatrixType(t) && t != Type::Struct && vectorWidth(t) == 3;
}

std::string memberTypeName(const ShaderGraph& graph, uint32_t target, const ShaderStructMember& m)
{
    if (m.type == Type::Struct)
        return structName(graph, m.structIndex);
    return typeName(target, m.type);
}

const char* letter(int i)
{
    return i == 0 ? "x" : (i == 1 ? "y" : (i == 2 ? "z" : "w"));
}

// Byte address of an offset inside element number index. The index text is parenthesised so that
// an expression such as i + 1 is multiplied as a whole: size 16 and offset 4 give (i + 1) * 16u +
// 4u.
std::string byteAddress(const std::string& index, uint32_t size, int32_t offset)
{
    if (offset == 0)
        return format("({}) * {}u", index, size);
    return format("({}) * {}u + {}u", index, size, offset);
}

// Shader expressions that locate a 16-bit value: the address of the 32-bit word holding it, and
// the bit shift of its half within that word.
struct HalfWord
{
    std::string address;
    std::string shift;
};

// Byte-address buffers are read here in 32-bit words, so a half needs its word address and a shift
// of 0 or 16. When the element size is a multiple of 4, both depend on the offset alone and are
// settled now: size 8 and offset 6 give word 4 and shift 16u.
HalfWord halfWord(const std::string& index, uint32_t size, int32_t offset)
{
    if (size % 4 == 0)
    {
        const int32_t word = offset / 4 * 4;
        std::string address = format("({}) * {}u", index, size);
        if (word != 0)
            address += format(" + {}u", word);
        return {address, format("{}u", (offset & 2) ? 16 : 0)};
    }
    // With other sizes the half's place in its word changes from element to element, so the shader
    // must work it out. For size 6 and offset 2, element 0 is at byte 2 (word 0, shift 16) and
    // element 1 is at byte 8 (word 8, shift 0).
    const std::string full = byteAddress(index, size, offset);
    return {format("({}) & ~3u", full), format("((({}) & 2u) << 3u)", full)};
}

// Loads one 32-bit or 16-bit scalar component at a byte offset of the element.
std::string loadComponent(const std::string& buffer, const std::string& index, uint32_t size, int32_t offset,
                          ShaderType scalar)
{
    if (isHalfType(scalar))
    {
        const HalfWord w = halfWord(index, size, offset);
        const std::string load = format("{}.Load({})", buffer, w.address);
        // f16tof32 reads only the low 16 bits, so the upper neighbour needs no masking and a
        // constant zero shift can be dropped.
        if (w.shift == "0u")
            return format("f16tof32({})", load);
        return format("f16tof32({} >> {})", load, w.shift);
    }
    const std::string load = format("{}.Load({})", buffer, byteAddress(index, size, offset));
    if (scalar == Type::UInt)
        return load;
    return format("{}({})", scalar == Type::Int ? "asint" : "asfloat", load);
}

// Loads width consecutive components. For a matrix, type is the matrix type and supplies only the
// component kind, while width is the number of rows in one column.
std::string loadVector(const std::string& buffer, const std::string& index, uint32_t size, int32_t offset,
                       ShaderType type, int width)
{
    const ComponentKind kind = componentKind(type);
    if (kind == ComponentKind::Half)
    {
        // Halves are fetched one at a time, 2 bytes apart, because each may sit in either half of
        // a word. The result is a float vector, since f16tof32 widens every component.
        std::string parts;
        for (int i = 0; i < width; ++i)
            parts += (i ? ", " : "") + loadComponent(buffer, index, size, offset + i * 2, Type::Half);
        return width == 1 ? parts : format("float{}({})", width, parts);
    }
    const std::string suffix = width == 1 ? std::string() : format("{}", width);
    const std::string load = format("{}.Load{}({})", buffer, suffix, byteAddress(index, size, offset));
    if (kind == ComponentKind::UInt)
        return load;
    return format("{}({})", kind == ComponentKind::Int ? "asint" : "asfloat", load);
}

std::string loadLeaf(const ShaderGraph& graph, int32_t buffer, const std::string& index, int32_t memberIndex,
                     int depth);

// Struct index of a buffer's elements, or -1 for a buffer outside the table. Callers still have to
// check the result against the struct table.
int32_t elementStruct(const ShaderGraph& graph, int32_t buffer)
{
    return buffer >= 0 && size_t(buffer) < graph.bufferStructs.size() ? graph.bufferStructs[size_t(buffer)]
                                                                      : -1;
}

// Expression that loads one access member of an element. Plain members become a single vector
// load, matrices one load per column, and nested structs a kespMake call whose arguments come from
// recursion. An unknown buffer, struct or member gives an empty string.
std::string loadLeaf(const ShaderGraph& graph, int32_t buffer, const std::string& index, int32_t memberIndex,
                     int depth)
{
    const int32_t s = elementStruct(graph, buffer);
    if (s < 0 || size_t(s) >= graph.structs.size())
        return {};
    const auto& decl = graph.structs[size_t(s)];
    if (memberIndex < 0 || size_t(memberIndex) >= decl.accessMembers.size())
        return {};
    const auto& m = decl.accessMembers[size_t(memberIndex)];
    const std::string name = printBufferName(buffer);
    if (m.type == Type::Struct)
    {
        // A nested struct is rebuilt from its direct members through its constructor function.
        int32_t nested = -1;
        // The access entry does not give the nested struct's index here, so it is found in the
        // parent struct by the last part of the dotted name: for a.b, the member b. This relies on
        // parentStruct being a valid index.
        const auto& holder = graph.structs[size_t(m.parentStruct)];
        const std::string leafName =
            m.name.substr(m.name.rfind('.') == std::string::npos ? 0 : m.name.rfind('.') + 1);
        for (const auto& lm : holder.members)
            if (lm.name == leafName)
                nested = lm.structIndex;
        std::string args;
        // Only direct members of the nested struct become arguments, as deeper ones are consumed
        // by their own recursive call. The depth limit of 16 bounds that recursion.
        for (int32_t j = m.firstLeaf; j < m.firstLeaf + m.leafCount && depth < 16; ++j)
        {
            const auto& inner = decl.accessMembers[size_t(j)];
            if (inner.parentStruct != nested)
                continue;
            args += (args.empty() ? "" : ", ") + loadLeaf(graph, buffer, index, j, depth + 1);
            // Steps over the entries below the struct just loaded, so the loop resumes at its next
            // sibling.
            if (inner.type == Type::Struct)
                j += inner.leafCount;
        }
        return format("kespMake{}({})", structName(graph, nested), args);
    }
    if (isMatrixType(m.type))
    {
        // Each column is loaded as a row of a columns-by-rows matrix, which is then transposed.
        // Four columns of three rows give transpose(float4x3(...)), a float3x4.
        const int columns = matrixColumns(m.type);
        const int rows = matrixRows(m.type);
        const int e = elementBytes(m.type);
        std::string parts;
        for (int c = 0; c < columns; ++c)
            parts += (c ? ", " : "") +
                     loadVector(name, index, decl.size, m.offset + c * paddedRows(rows) * e, m.type, rows);
        return format("transpose({}({}))", format("float{}x{}", columns, rows), parts);
    }
    return loadVector(name, index, decl.size, m.offset, m.type, vectorWidth(m.type));
}
} // namespace

std::string printBufferName(int32_t buffer)
{
    return format("buffer{}", buffer);
}

// Computes where GLSL would put each member and which pads bring it to the host offset. A layout
// that cannot be matched is reported through problem, so callers must check that before using the
// numbers. structIndex must be valid.
GlslStructLayout glslStructLayout(const ShaderGraph& graph, int32_t structIndex)
{
    // Scalar block layout places every member at the next multiple of its component size, which
    // reproduces packed host layouts; gaps the host leaves beyond that become whole uint pads.
    GlslStructLayout layout;
    const auto& decl = graph.structs[size_t(structIndex)];
    // Keeps the first reason only; the walk goes on so that padsBefore still gets one entry per
    // member.
    auto refuse = [&](const std::string& why)
    {
        if (layout.problem.empty())
            layout.problem = format("struct {} cannot keep its host layout in GLSL: {}", decl.name, why);
    };
    int32_t running = 0;
    for (const auto& m : decl.members)
    {
        int32_t size = memberSize(graph, m);
        int32_t alignment = elementBytes(m.type);
        // Only structs with a lower index are followed, which guarantees that the recursion ends.
        if (m.type == Type::Struct && m.structIndex >= 0 && m.structIndex < structIndex)
        {
            const GlslStructLayout nested = glslStructLayout(graph, m.structIndex);
            if (!nested.problem.empty())
                refuse(nested.problem);
            size = nested.size;
            alignment = nested.alignment;
            if (decl.explicitLayout && size != memberSize(graph, m))
                refuse(format("member {} holds {} bytes in GLSL where the host has {}", m.name, size,
                              memberSize(graph, m)));
        }
        else if (decl.explicitLayout && isMatrixType(m.type) && matrixRows(m.type) == 3)
            refuse(format("member {} is a matrix of three-row columns, which GLSL packs tighter", m.name));
        layout.alignment = std::max(layout.alignment, alignment);
        // Rounds up to the member's alignment: with 6 bytes used, a float goes to 8 and a half
        // stays at 6.
        const int32_t natural = (running + alignment - 1) / alignment * alignment;
        int32_t pad = 0;
        if (decl.explicitLayout && m.offset != natural)
        {
            // A pad can only push a member further on, never back. Pads are whole uints, so the
            // gap must both start on a 4-byte boundary and span a multiple of 4. A float at offset
            // 16 after a float3 at 0 has its natural place at 12, which gives a pad of 4 bytes.
            if (m.offset < natural)
                refuse(format("member {} at offset {} overlaps the member before it or is misaligned", m.name,
                              m.offset));
            else if (running % 4 != 0 || (m.offset - running) % 4 != 0)
                refuse(format("the gap before member {} is not whole 32-bit words", m.name));
            else
                pad = m.offset - running;
        }
        layout.padsBefore.push_back(pad);
        running = (pad ? m.offset : natural) + size;
    }
    layout.size = running;
    if (decl.explicitLayout)
    {
        // The end of the struct follows the same word rule, since the element stride must equal
        // the host size: members ending at 12 in a 16-byte struct leave a trailing pad of 4.
        const int32_t size = int32_t(decl.size);
        if (running > size)
            refuse(format("its members end at {} bytes, beyond its size of {}", running, size));
        else if (running < size && (running % 4 != 0 || (size - running) % 4 != 0))
            refuse("the gap at its end is not whole 32-bit words");
        else
            layout.trailingPad = size - running;
        layout.size = size;
    }
    return layout;
}

// True if the struct, or one nested in it at any depth, has an explicit layout. Following only
// lower indices keeps the recursion finite.
bool holdsExplicitLayout(const ShaderGraph& graph, int32_t structIndex)
{
    if (structIndex < 0 || size_t(structIndex) >= graph.structs.size())
        return false;
    const auto& decl = graph.structs[size_t(structIndex)];
    if (decl.explicitLayout)
        return true;
    for (const auto& m : decl.members)
        if (m.type == Type::Struct && m.structIndex < structIndex && holdsExplicitLayout(graph, m.structIndex))
            return true;
    return false;
}

// Prints every struct in table order, so a nested struct must come before the one that uses it.
// Pads are added only for explicit layouts on Metal and GLSL.
std::string printStructs(const ShaderGraph& graph, uint32_t target)
{
    std::string out;
    for (size_t index = 0; index < graph.structs.size(); ++index)
    {
        const auto& s = graph.structs[index];
        out += format("struct {}\n{{\n", s.name);
        const bool padding = target == kMetal && s.explicitLayout;
        const bool glslPadding = target == kGlsl && s.explicitLayout;
        const GlslStructLayout glsl = glslPadding ? glslStructLayout(graph, int32_t(index)) : GlslStructLayout{};
        int32_t running = 0;
        // Numbers the pads across the whole struct, so that leading, inner and trailing ones get
        // distinct names.
        int pads = 0;
        for (size_t i = 0; i < s.members.size(); ++i)
        {
            const auto& m = s.members[i];
            // Metal pads are counted in bytes, so a gap of any length can be filled, while the
            // GLSL pads below are counted in 4-byte words.
            if (padding && m.offset > running)
                out += format("    uchar kespPad{}[{}];\n", pads++, m.offset - running);
            if (glslPadding && glsl.padsBefore[i] > 0)
                out += format("    uint kespPad{}[{}];\n", pads++, glsl.padsBefore[i] / 4);
            std::string type = memberTypeName(graph, target, m);
            if (padding && isThreeVector(m.type))
                type = "packed_" + type;
            out += format("    {} {};\n", type, m.name);
            running = m.offset + memberSize(graph, m);
        }
        if (padding && running < int32_t(s.size))
            out += format("    uchar kespPad{}[{}];\n", pads++, int32_t(s.size) - running);
        if (glslPadding && glsl.trailingPad > 0)
            out += format("    uint kespPad{}[{}];\n", pads++, glsl.trailingPad / 4);
        out += "};\n\n";
        // GLSL builds plain structs with their own constructor; one with pads needs a function too.
        if (target != kGlsl || glslPadding)
        {
            // Parameters stand for the real members only, in declared order and with their
            // unpacked types, so callers never have to supply pads. On Metal the value starts from
            // an empty initialiser, which zeroes the pads.
            std::string parameters;
            std::string assignments;
            for (size_t i = 0; i < s.members.size(); ++i)
            {
                parameters +=
                    format("{}{} m{}", i ? ", " : "", memberTypeName(graph, target, s.members[i]), i);
                assignments += format("    value.{} = m{};\n", s.members[i].name, i);
            }
            out += format("{0} kespMake{0}({1})\n{{\n    {0} value{3};\n{2}    return value;\n}}\n\n", s.name,
                          parameters, assignments, target == kMetal ? " = {}" : "");
        }
    }
    return out;
}

// Prints a read of a member on a struct expression. When the struct or member index is out of
// range, base comes back unchanged.
std::string printMemberAccess(const ShaderGraph& graph, uint32_t target, int32_t structIndex, int32_t member,
                              const std::string& base)
{
    if (structIndex < 0 || size_t(structIndex) >= graph.structs.size())
        return base;
    const auto& decl = graph.structs[size_t(structIndex)];
    if (member < 0 || size_t(member) >= decl.accessMembers.size())
        return base;
    const auto& m = decl.accessMembers[size_t(member)];
    std::string access = format("{}.{}", base, m.name);
    // This must match the condition under which printStructs declares a packed_ vector. The packed
    // member is converted to its natural type so that the surrounding expression sees an ordinary
    // vector.
    const bool packed = target == kMetal && m.parentStruct >= 0 &&
                        size_t(m.parentStruct) < graph.structs.size() &&
                        graph.structs[size_t(m.parentStruct)].explicitLayout && isThreeVector(m.type);
    if (packed)
        return format("{}({})", naturalTypeName(m.type), access);
    return access;
}

std::string printDevicePointerType(const ShaderGraph& graph, bool writable, int32_t buffer)
{
    return format(writable ? "device {}*" : "device const {}*",
                  structName(graph, elementStruct(graph, buffer)));
}

// Loads one member, or the whole element when member is negative.
std::string printStructMemberLoad(const ShaderGraph& graph, int32_t buffer, const std::string& index,
                                  int32_t member)
{
    if (member >= 0)
        return loadLeaf(graph, buffer, index, member, 0);
    // A whole element is rebuilt from its top-level members through the struct's constructor.
    const int32_t s = elementStruct(graph, buffer);
    if (s < 0 || size_t(s) >= graph.structs.size())
        return {};
    const auto& decl = graph.structs[size_t(s)];
    std::string args;
    for (size_t j = 0; j < decl.accessMembers.size(); ++j)
    {
        const auto& m = decl.accessMembers[j];
        // Nested entries reach the output through their parent's load, so only members declared
        // directly in the element struct are passed on here.
        if (m.parentStruct != s)
            continue;
        args += (args.empty() ? "" : ", ") + loadLeaf(graph, buffer, index, int32_t(j), 0);
        if (m.type == Type::Struct)
            j += size_t(m.leafCount);
    }
    return format("kespMake{}({})", decl.name, args);
}

namespace
{
// Writes one non-struct member, one component per statement. The value text is repeated for each
// component, so it should be cheap to evaluate and free of side effects, such as a variable name.
std::string printLeafStore(const std::string& buffer, const std::string& index, uint32_t size, int32_t offset,
                           ShaderType type, const std::string& value, const std::string& indent)
{
    const int e = elementBytes(type);
    std::string out;
    auto storeComponent = [&](int32_t componentOffset, const std::string& component)
    {
        if (isHalfType(type))
        {
            // A store covers a full 32-bit word, so a half is written by clearing its own 16 bits
            // and then setting them. The other half of the word may belong to another member or
            // element and keeps its bits.
            const HalfWord w = halfWord(index, size, componentOffset);
            out += format(
                "{0}{1}.InterlockedAnd({2}, ~(0xffffu << {3}));\n{0}{1}.InterlockedOr({2}, f32tof16({4}) << "
                "{3});\n",
                indent, buffer, w.address, w.shift, component);
        }
        else
            out += format("{}{}.Store({}, asuint({}));\n", indent, buffer,
                          byteAddress(index, size, componentOffset), component);
    };
    if (isMatrixType(type))
    {
        const int rows = matrixRows(type);
        // Indexing the transposed value by c selects column c, which mirrors the load. In a float
        // matrix with three rows, column 1 row 2 lands at 1 * 4 * 4 + 2 * 4 = 24 bytes past the
        // offset, and the padding after each column is left untouched.
        for (int c = 0; c < matrixColumns(type); ++c)
            for (int r = 0; r < rows; ++r)
                storeComponent(offset + c * paddedRows(rows) * e + r * e,
                               format("transpose({})[{}].{}", value, c, letter(r)));
    }
    else if (vectorWidth(type) > 1)
    {
        for (int i = 0; i < vectorWidth(type); ++i)
            storeComponent(offset + i * e, format("({}).{}", value, letter(i)));
    }
    else
        storeComponent(offset, value);
    return out;
}
} // namespace

// Stores a single member, a nested struct or a whole element as a series of leaf stores. The value
// is followed directly by a dot when a struct is split up, so it must be a name or an expression
// that binds as tightly.
std::string printStructStore(const ShaderGraph& graph, int32_t buffer, const std::string& index,
                             int32_t member, const std::string& value, const std::string& indent)
{
    const int32_t s = elementStruct(graph, buffer);
    if (s < 0 || size_t(s) >= graph.structs.size())
        return {};
    const auto& decl = graph.structs[size_t(s)];
    const std::string name = printBufferName(buffer);
    int32_t first = 0;
    int32_t count = int32_t(decl.accessMembers.size());
    std::string prefix;
    // A plain member is written at once. A nested struct narrows the range to its own entries, and
    // a negative member keeps the full range.
    if (member >= 0 && size_t(member) < decl.accessMembers.size())
    {
        const auto& m = decl.accessMembers[size_t(member)];
        if (m.type != Type::Struct)
            return printLeafStore(name, index, decl.size, m.offset, m.type, value, indent);
        first = m.firstLeaf;
        count = m.leafCount;
        prefix = m.name + ".";
    }
    std::string out;
    for (int32_t j = first; j < first + count; ++j)
    {
        const auto& leaf = decl.accessMembers[size_t(j)];
        // Struct entries hold no bytes of their own; their leaves appear later in the same range,
        // at every depth, so no recursion is needed.
        if (leaf.type == Type::Struct)
            continue;
        // Leaf names are paths from the element, while value is the nested struct itself. Storing
        // light therefore turns light.color into color, which is read as value.color.
        const std::string relative = leaf.name.substr(prefix.size());
        out += printLeafStore(name, index, decl.size, leaf.offset, leaf.type,
                              format("{}.{}", value, relative), indent);
    }
    return out;
}
} // namespace kesp::GPU::ShaderEmission
