/*
 * Turns counts into running offsets on the GPU with one scan dispatch per level going up and one
 * add dispatch for each level below the top coming back down. A scan handles every 1,024-element
 * group by itself and leaves the group's total; those totals are the counts of the next level,
 * until a single group holds them all. The adds then shift each group's elements by the sum of the
 * groups before it. Both kernels are shared static objects, so their buffers are bound anew before
 * each dispatch.
 */
#include "kesp/svg/gpuwidgets/prefix_sum.h"

#include "kesp/svg/gpuwidgets/kernel_support.h"

namespace kesp::GPUWidgets
{
using namespace detail;

namespace
{
// Must equal the 64 threads times 16 elements of the scan kernel and the literal 1024 in both
// kernel bodies.
constexpr int32_t groupElements = 1024;

ScanBlockKernel& scanBlockKernel()
{
    // Built on first use; the device, made during this construction, outlives it.
    static ScanBlockKernel kernel;
    return kernel;
}

ScanAddKernel& scanAddKernel()
{
    // Built on first use; the device, made during this construction, outlives it.
    static ScanAddKernel kernel;
    return kernel;
}
} // namespace

void PrefixSum::run(GPU::ComputePass& pass, GPU::Buffer& counts, GPU::Buffer& offsets, int32_t n)
{
    // Reset before the early return, so an empty run reports zero levels and dispatches.
    levelCount = 0;
    dispatchCount = 0;
    if (n <= 0)
        return;
    int32_t c = n;
    for (int32_t k = 0;; ++k)
    {
        Level& level = levels[size_t(k)];
        level.elementCount = c;
        // Rounds up in 64 bits, as c + 1023 would overflow near the top of int32_t. 1,048,577
        // elements give 1,025 groups, then 2, then 1: three levels.
        level.groupCount = int32_t((int64_t(c) + groupElements - 1) / groupElements);
        ensureWords(level.groupTotals, level.groupCount);
        if (k > 0)
            ensureWords(level.offsets, c);
        levelCount = k + 1;
        // A lone group's offsets are already global, so nothing above it is needed.
        if (level.groupCount < 2 || k >= 3)
            break;
        c = level.groupCount;
    }

    ScanBlockKernel& block = scanBlockKernel();
    for (int32_t k = 0; k < levelCount; ++k)
    {
        Level& level = levels[size_t(k)];
        // Above level 0 the input is the totals the previous dispatch wrote, so the levels must go
        // upwards.
        block.counts.buffer = GPU::BufferSlice(k == 0 ? counts : *levels[size_t(k - 1)].groupTotals);
        block.offsets.buffer = GPU::BufferSlice(k == 0 ? offsets : *level.offsets);
        block.groupTotals.buffer = *level.groupTotals;
        setUniform(block.elementCount, level.elementCount);
        dispatchKernel(pass, block, {level.groupCount * 64});
        ++dispatchCount;
    }
    ScanAddKernel& add = scanAddKernel();
    // From the top down, so every level's offsets are global before the level below adds them.
    for (int32_t k = levelCount - 2; k >= 0; --k)
    {
        add.offsets.buffer = GPU::BufferSlice(k == 0 ? offsets : *levels[size_t(k)].offsets);
        add.groupOffsets.buffer = *levels[size_t(k + 1)].offsets;
        // One thread per element: the kernel body has no range test of its own.
        dispatchKernel(pass, add, {levels[size_t(k)].elementCount});
        ++dispatchCount;
    }
}

// ---- Kernels ----

ScanBlockKernel::ScanBlockKernel()
{
    buildOnSharedDevice(*this);
}

void ScanBlockKernel::visitParameters(GPU::ShaderVisitor& visitor)
{
    visitor.visitAtomicUIntBuffer("counts", counts.handle, &counts.buffer);
    visitor.visitAtomicUIntBuffer("offsets", offsets.handle, &offsets.buffer);
    visitor.visitAtomicUIntBuffer("groupTotals", groupTotals.handle, &groupTotals.buffer);
    visitor.visitUniform("elementCount", elementCount);
}

void ScanBlockKernel::buildBody()
{
    KernelBuilder b{graph};
    const Expr g = b.group(0, 0), l = b.localId(0, 0);
    const Expr count = elementCount.expr();
    // Cannot wrap below zero, since run returns before any dispatch when n ≤ 0.
    const Expr last = b.op(Type::UInt, '-', count, b.u(1));
    // Thread 3 of group 2 starts at 2 × 1,024 + 3 × 16 = 2,096 and owns 16 elements.
    const Expr start =
        b.op(Type::UInt, '+', b.op(Type::UInt, '*', g, b.u(1024)), b.op(Type::UInt, '*', l, b.u(16)));
    const int32_t sum = b.local(Type::UInt, b.u(0));
    for (uint32_t j = 0; j < 16; ++j)
    {
        const Expr i = b.op(Type::UInt, '+', start, b.u(j));
        graph.beginIf(b.cmp("<", i, count).node);
        b.set(sum, b.op(Type::UInt, '+', b.var(sum),
                        b.atomicLoad(counts.handle, b.call(Type::UInt, "min", {i, last}))));
        graph.endIf();
    }
    const int32_t shared = graph.declareGroupArray(Type::UInt, 64, false);
    graph.storeGroupArray(shared, l.node, b.var(sum).node);
    graph.barrier();
    // Doubling scan over the 64 thread sums, unrolled into six rounds. Thread 5 covers threads 4–5
    // after d = 1, 2–5 after d = 2 and 0–5 after d = 4.
    for (uint32_t d = 1; d < 64; d *= 2)
    {
        const int32_t t = b.local(Type::UInt, b.u(0));
        graph.beginIf(b.cmp(">=", l, b.u(d)).node);
        b.set(t, b.g.expr(graph.readGroupArray(
                     shared, b.op(Type::UInt, '-', b.call(Type::UInt, "max", {l, b.u(d)}), b.u(d)).node)));
        graph.endIf();
        // Everyone must have read the old values before anyone overwrites its slot; the second
        // barrier publishes the new ones for the next round.
        graph.barrier();
        graph.storeGroupArray(
            shared, l.node,
            b.op(Type::UInt, '+', graph.expr(graph.readGroupArray(shared, l.node)), b.var(t)).node);
        graph.barrier();
    }
    // Taking the thread's own sum off the inclusive result leaves what precedes its first element,
    // even when the sums have wrapped.
    const int32_t running = b.local(
        Type::UInt, b.op(Type::UInt, '-', graph.expr(graph.readGroupArray(shared, l.node)), b.var(sum)));
    for (uint32_t j = 0; j < 16; ++j)
    {
        const Expr i = b.op(Type::UInt, '+', start, b.u(j));
        graph.beginIf(b.cmp("<", i, count).node);
        // Read before the store below clears the count.
        const int32_t v =
            b.local(Type::UInt, b.atomicLoad(counts.handle, b.call(Type::UInt, "min", {i, last})));
        b.store(offsets.handle, i, b.var(running));
        b.set(running, b.op(Type::UInt, '+', b.var(running), b.var(v)));
        b.store(counts.handle, i, b.u(0));
        graph.endIf();
    }
    // Thread 63 holds the whole group's sum even in a partly filled group, where threads past the
    // end contribute zero.
    graph.beginIf(b.cmp("==", l, b.u(63)).node);
    b.store(groupTotals.handle, g, graph.expr(graph.readGroupArray(shared, b.u(63).node)));
    graph.endIf();
}

ScanAddKernel::ScanAddKernel()
{
    buildOnSharedDevice(*this);
}

void ScanAddKernel::visitParameters(GPU::ShaderVisitor& visitor)
{
    visitor.visitAtomicUIntBuffer("offsets", offsets.handle, &offsets.buffer);
    visitor.visitAtomicUIntBuffer("groupOffsets", groupOffsets.handle, &groupOffsets.buffer);
}

void ScanAddKernel::buildBody()
{
    KernelBuilder b{graph};
    const Expr i = b.global(0, 0);
    // Element 1,025 lies in group 1 and so gains the total of group 0.
    b.store(offsets.handle, i,
            b.op(Type::UInt, '+', b.atomicLoad(offsets.handle, i),
                 b.atomicLoad(groupOffsets.handle, b.op(Type::UInt, '/', i, b.u(1024)))));
}
} // namespace kesp::GPUWidgets
