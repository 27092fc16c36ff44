// Stores run for real on lavapipe: a value read before a store keeps what it read, whether the store goes
// to a buffer element, a typed range of a raw buffer or a threadgroup array.
#include "kesp/gpu/shader/shader_source.h"
#include "kesp/gpu/shader/shader_testing.h"
#include "kesp/gpu/shader/shader_visitor.h"
#include "kesp/gpu/shader/vulkan_harness_testing.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kesp::GPU
{
namespace
{
using Testing::HarnessBuffer;

// Copies the bit patterns unchanged, 4 bytes per float, so 64 values become 256 bytes.
std::vector<uint8_t> floatBytes(const std::vector<float>& values)
{
    std::vector<uint8_t> bytes(values.size() * 4);
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// Reverses floatBytes; trailing bytes that do not fill a whole float are dropped by the division.
std::vector<float> floatsOf(const std::vector<uint8_t>& bytes)
{
    std::vector<float> values(bytes.size() / 4);
    std::memcpy(values.data(), bytes.data(), values.size() * 4);
    return values;
}

// The kernels here declare no uniforms of their own, so the block consists of just this 4-byte
// count.
HarnessBuffer countUniform(uint32_t count)
{
    std::vector<uint8_t> bytes(4);
    std::memcpy(bytes.data(), &count, 4);
    return {16, true, bytes};
}

// Emits the kernel as Vulkan GLSL, compiles it and runs `groups` threadgroups of 64 threads.
void run(const ShaderGraph& g, const char* name, std::vector<HarnessBuffer>& buffers, uint32_t groups)
{
    const ShaderSource source = ShaderEmission::emit(g, 2);
    // The streamed message is evaluated only on failure, when entries[0] exists. A fatal assertion
    // returns from this helper alone, so the calling test continues with its buffers as they were.
    ASSERT_TRUE(source.diagnostics.entries.empty()) << source.diagnostics.entries[0].message;
    const std::string spirv = Testing::compileGlsl(source.text, "comp", name);
    Testing::VulkanHarness harness;
    // The buffers come in by reference because the tests read the kernel's results back from the
    // same vector.
    harness.runCompute(spirv, buffers, groups);
}

// Both reads precede both stores, so the emitted code must hold the values instead of reading the
// element again at the point of use. Thread 0 starts with the pair 100, 101; a repeated read in
// the second store would leave 101, 101 where the swap gives 101, 100.
TEST(ShaderStoresTest, SwapAndReadThenStoreKeepTheValuesRead)
{
    ShaderGraph g;
    ShaderBuildVisitor visitor(g);
    ShaderHandle pairs, counters, previous;
    visitor.visitFloatBufferRW("pairs", pairs, nullptr);
    visitor.visitFloatBufferRW("counters", counters, nullptr);
    visitor.visitFloatBufferRW("previous", previous, nullptr);
    const Expr gid = g.expr(g.computeBuiltin(NodeKind::GlobalId, 0, 0));
    // Each thread owns elements 2 * gid and 2 * gid + 1, so 64 threads cover the 128 floats
    // without sharing one.
    const Expr first = gid * g.expr(g.uintLiteral(2));
    const Expr second = first + g.expr(g.uintLiteral(1));
    const uint32_t a = g.readBuffer(pairs.number, first.node);
    const uint32_t b = g.readBuffer(pairs.number, second.node);
    g.storeBuffer(pairs.number, {first.node}, {b});
    g.storeBuffer(pairs.number, {second.node}, {a});

    // One read feeds two stores, the first of which overwrites its source. Element 0 goes from 5
    // to 10, while previous must receive 5; a second read would put 10 there.
    const uint32_t counter = g.readBuffer(counters.number, gid.node);
    g.storeBuffer(counters.number, {gid.node}, {g.binary(Type::Float, '*', counter, g.floatLiteral(2.0f))});
    g.storeBuffer(previous.number, {gid.node}, {counter});

    // Neighbouring inputs differ, so a swap that did nothing, or that duplicated one half, cannot
    // pass.
    std::vector<float> pairValues(128), counterValues(64);
    for (size_t i = 0; i < pairValues.size(); ++i)
        pairValues[i] = float(i) + 100.0f;
    for (size_t i = 0; i < counterValues.size(); ++i)
        counterValues[i] = float(i) + 5.0f;
    // Buffer numbers follow the order of the visit calls above. The -1 fill lies outside the
    // expected 5 to 68, so a missing store to previous shows up.
    std::vector<HarnessBuffer> buffers{{0, false, floatBytes(pairValues)},
                                       {1, false, floatBytes(counterValues)},
                                       {2, false, floatBytes(std::vector<float>(64, -1.0f))},
                                       countUniform(64)};
    run(g, "swap", buffers, 1);
    const auto swapped = floatsOf(buffers[0].bytes);
    const auto doubled = floatsOf(buffers[1].bytes);
    const auto kept = floatsOf(buffers[2].bytes);
    for (size_t i = 0; i < 64; ++i)
    {
        // Exact comparison works because the values are small whole numbers, which floats hold
        // without rounding.
        EXPECT_EQ(swapped[2 * i], pairValues[2 * i + 1]) << "pair " << i;
        EXPECT_EQ(swapped[2 * i + 1], pairValues[2 * i]) << "pair " << i;
        EXPECT_EQ(doubled[i], counterValues[i] * 2.0f) << "element " << i;
        EXPECT_EQ(kept[i], counterValues[i]) << "element " << i;
    }
}

// The same hazard with two components per access: a thread swaps the halves of its four floats.
// Thread 1 starts with 4, 5, 6, 7 and must end with 6, 7, 4, 5.
TEST(ShaderStoresTest, TypedSwapKeepsTheVectorsRead)
{
    ShaderGraph g;
    ShaderBuildVisitor visitor(g);
    ShaderHandle data;
    visitor.visitFloatBufferRW("data", data, nullptr);
    const Expr gid = g.expr(g.computeBuiltin(NodeKind::GlobalId, 0, 0));
    const Expr low = gid * g.expr(g.uintLiteral(4));
    const Expr high = low + g.expr(g.uintLiteral(2));
    // The index counts floats, not Float2 elements, which is why the two halves lie 2 apart and
    // the threads 4 apart.
    const uint32_t a = g.readAs(data.number, low.node, Type::Float2);
    const uint32_t b = g.readAs(data.number, high.node, Type::Float2);
    g.storeTyped(data.number, low.node, b);
    g.storeTyped(data.number, high.node, a);

    std::vector<float> values(256);
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = float(i);
    std::vector<HarnessBuffer> buffers{{0, false, floatBytes(values)}, countUniform(64)};
    run(g, "typed_swap", buffers, 1);
    const auto result = floatsOf(buffers[0].bytes);
    for (size_t i = 0; i < 64; ++i)
    {
        const size_t at = i * 4;
        EXPECT_EQ(result[at], values[at + 2]) << "thread " << i;
        EXPECT_EQ(result[at + 1], values[at + 3]) << "thread " << i;
        EXPECT_EQ(result[at + 2], values[at]) << "thread " << i;
        EXPECT_EQ(result[at + 3], values[at + 1]) << "thread " << i;
    }
}

// Loads the buffer into a threadgroup array, swaps neighbours there inside a branch, and writes
// the array back. The values read must survive the first store within the branch body.
TEST(ShaderStoresTest, ThreadgroupSwapInsideABranchKeepsTheValuesRead)
{
    ShaderGraph g;
    ShaderBuildVisitor visitor(g);
    ShaderHandle data;
    visitor.visitFloatBufferRW("data", data, nullptr);
    const int32_t shared = g.declareGroupArray(Type::Float, 64, false);
    const uint32_t gid = g.computeBuiltin(NodeKind::GlobalId, 0, 0);
    const Expr lid = g.expr(g.computeBuiltin(NodeKind::LocalId, 0, 0));
    // Only one threadgroup runs, so global and local ids agree and each thread fills the slot it
    // later copies back.
    g.storeGroupArray(shared, lid.node, g.readBuffer(data.number, gid));
    // Threads read slots that other threads filled, so all those stores have to be finished first.
    g.barrier();
    // Each swapping thread handles two slots, so 32 threads cover all 64. Thread 32 would already
    // address slot 64, past the end of the array.
    g.beginIf(g.compare(Type::Bool, "<", lid.node, g.uintLiteral(32)));
    const Expr first = lid * g.expr(g.uintLiteral(2));
    const Expr second = first + g.expr(g.uintLiteral(1));
    const uint32_t a = g.readGroupArray(shared, first.node);
    const uint32_t b = g.readGroupArray(shared, second.node);
    g.storeGroupArray(shared, first.node, b);
    g.storeGroupArray(shared, second.node, a);
    g.endIf();
    // Slot 63 is written by thread 31 but read by thread 63, so the swaps must be complete before
    // the copy back.
    g.barrier();
    g.storeBuffer(data.number, {gid}, {g.readGroupArray(shared, lid.node)});

    std::vector<float> values(64);
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = float(i * 3);
    std::vector<HarnessBuffer> buffers{{0, false, floatBytes(values)}, countUniform(64)};
    run(g, "group_swap", buffers, 1);
    const auto result = floatsOf(buffers[0].bytes);
    // Flipping the lowest bit names the partner in a pair: 6 becomes 7 and 7 becomes 6.
    for (size_t i = 0; i < 64; ++i)
        EXPECT_EQ(result[i], values[i ^ 1]) << "element " << i;
}

// A value read before a branch that stores into its element, and used after the branch.
TEST(ShaderStoresTest, ReadBeforeABranchThatStoresIsKeptAfterIt)
{
    ShaderGraph g;
    ShaderBuildVisitor visitor(g);
    ShaderHandle data, out;
    visitor.visitFloatBufferRW("data", data, nullptr);
    visitor.visitFloatBufferRW("out", out, nullptr);
    const uint32_t gid = g.computeBuiltin(NodeKind::GlobalId, 0, 0);
    // This node is used in the condition and again after the branch. For element 11 the branch
    // stores 0, yet out must receive 11; element 10 is not above the limit and keeps its value.
    const uint32_t before = g.readBuffer(data.number, gid);
    g.beginIf(g.compare(Type::Bool, ">", before, g.floatLiteral(10.0f)));
    g.storeBuffer(data.number, {gid}, {g.floatLiteral(0.0f)});
    g.endIf();
    g.storeBuffer(out.number, {gid}, {before});

    std::vector<float> values(64);
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = float(i);
    std::vector<HarnessBuffer> buffers{
        {0, false, floatBytes(values)}, {1, false, floatBytes(std::vector<float>(64, -1.0f))}, countUniform(64)};
    run(g, "branch_store", buffers, 1);
    const auto stored = floatsOf(buffers[0].bytes);
    const auto kept = floatsOf(buffers[1].bytes);
    for (size_t i = 0; i < 64; ++i)
    {
        EXPECT_EQ(stored[i], values[i] > 10.0f ? 0.0f : values[i]) << "element " << i;
        EXPECT_EQ(kept[i], values[i]) << "element " << i;
    }
}
// The host writes {float a at 0; float3 b at 4; uint c at 16}, 20 bytes each; the kernel reads every member,
// writes each back changed, and copies the element it read whole into a second buffer.
TEST(ShaderStoresTest, ExplicitHostLayoutIsReadAndWrittenByteForByte)
{
    ShaderGraph g;
    ShaderBuildVisitor visitor(g);
    // Set when declare runs for the first buffer; the second visit then hands back the same index,
    // so both buffers share one struct and the order of the visits matters.
    int32_t item = -1;
    auto declare = [&item](ShaderGraph& graph)
    {
        // These offsets differ from std430, which would align the float3 to 16 and give offsets 0,
        // 16 and 28 with a stride of 32. The test therefore fails if the explicit layout is not
        // honoured.
        item = graph.declareStruct(
            "Item", {{"a", Type::Float, -1, 0}, {"b", Type::Float3, -1, 4}, {"c", Type::UInt, -1, 16}}, 20, true);
        return item;
    };
    ShaderHandle items, copies;
    visitor.visitStructBuffer("items", 1, items, declare, nullptr);
    visitor.visitStructBuffer("copies", 1, copies, [&item](ShaderGraph&) { return item; }, nullptr);
    const uint32_t gid = g.computeBuiltin(NodeKind::GlobalId, 0, 0);
    // All members are read before the first store, since a is later computed from b and b from a.
    // Element 1 holds 1.5, {10, 11, 12} and 101, and becomes 33, {1.5, 3, 101} and 102.
    const Expr a = g.expr(g.readBufferMember(items.number, gid, 0));
    const Expr b = g.expr(g.readBufferMember(items.number, gid, 1));
    const Expr c = g.expr(g.readBufferMember(items.number, gid, 2));
    g.storeBufferMember(items.number, gid, 0, (b.x() + b.y() + b.z()).node);
    const uint32_t cAsFloat = g.callBuiltin(Type::Float, "float", {c.node});
    g.storeBufferMember(items.number, gid, 1,
                        g.construct(Type::Float3, {a.node, (a * a.literal(2.0f)).node, cAsFloat}));
    g.storeBufferMember(items.number, gid, 2, g.binary(Type::UInt, '+', c.node, g.uintLiteral(1)));
    // Built after the stores but from the earlier reads, so the copy must equal the element as the
    // host wrote it.
    g.storeBuffer(copies.number, {gid}, {g.constructStruct(item, {a.node, b.node, c.node})});

    struct Host
    {
        float a;
        float b[3];
        uint32_t c;
    };
    // A size of 20 means no padding, which both the raw copies and the memcmp below depend on.
    static_assert(sizeof(Host) == 20);
    std::vector<Host> host(4);
    for (uint32_t i = 0; i < 4; ++i)
        host[i] = {float(i) + 0.5f, {10.0f * float(i), 10.0f * float(i) + 1.0f, 10.0f * float(i) + 2.0f}, 100 + i};
    std::vector<uint8_t> bytes(host.size() * sizeof(Host));
    std::memcpy(bytes.data(), host.data(), bytes.size());
    // The 0xee fill exposes bytes of the copy that the kernel left unwritten. The count is 4 to
    // match the elements, although a threadgroup has 64 threads.
    std::vector<HarnessBuffer> buffers{
        {0, false, bytes}, {1, false, std::vector<uint8_t>(bytes.size(), 0xee)}, countUniform(4)};
    run(g, "explicit_layout", buffers, 1);

    std::vector<Host> written(4), copied(4);
    std::memcpy(written.data(), buffers[0].bytes.data(), bytes.size());
    std::memcpy(copied.data(), buffers[1].bytes.data(), bytes.size());
    for (size_t i = 0; i < 4; ++i)
    {
        SCOPED_TRACE("element " + std::to_string(i));
        const Host& h = host[i];
        EXPECT_EQ(written[i].a, h.b[0] + h.b[1] + h.b[2]);
        EXPECT_EQ(written[i].b[0], h.a);
        EXPECT_EQ(written[i].b[1], h.a * 2.0f);
        EXPECT_EQ(written[i].b[2], float(h.c));
        EXPECT_EQ(written[i].c, h.c + 1);
        // Comparing raw bytes also catches a member written at the wrong offset.
        EXPECT_EQ(std::memcmp(&copied[i], &h, sizeof(Host)), 0);
    }
}
} // namespace
} // namespace kesp::GPU
