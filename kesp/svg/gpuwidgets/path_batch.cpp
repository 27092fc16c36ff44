/*
 * Turns a batch of encoded polygon paths into antialiased coverage in one target texture, using
 * compute kernels. After a reset, paths are added one by one, which appends their segments and
 * gives each path its own range of cells, tiles, pixel rows and 8 by 8 blocks. Encoding then
 * uploads the arrays and runs clear, count, backdrop sum, prefix scan, list writing and coverage,
 * in that order. Edges wholly left of a 16-pixel tile reach it as a summed winding per pixel row,
 * while edges crossing the tile are listed and integrated exactly per pixel. The kernels are
 * shared, so bindings and uniforms are set before each dispatch.
 */
#include "kesp/svg/gpuwidgets/path_batch.h"

#include "kesp/core/log.h"
#include "kesp/svg/gpuwidgets/kernel_support.h"

#include <cmath>

namespace kesp::GPUWidgets
{
using namespace detail;

namespace
{
bool forceRGBA8 = false;

// The kernels are built on first use, in the order the frame first needs them; the device, made during
// the first construction, outlives them.
ClearKernel& clearKernel()
{
    static ClearKernel kernel;
    return kernel;
}

BinKernel& binKernel()
{
    static BinKernel kernel;
    return kernel;
}

BackdropScanKernel& backdropScanKernel()
{
    static BackdropScanKernel kernel;
    return kernel;
}

CoverageKernel& coverageKernel()
{
    static CoverageKernel kernel;
    return kernel;
}
} // namespace

// Prefers one byte per pixel and falls back to four where compute shaders cannot write R8Unorm.
// Both work with the coverage kernel because it writes the same value to all four channels.
GPU::PixelFormat layerTextureFormat()
{
    if (!forceRGBA8 && GPU::Device::shared().supportsComputeWrite(GPU::PixelFormat::R8Unorm))
        return GPU::PixelFormat::R8Unorm;
    return GPU::PixelFormat::RGBA8Unorm;
}

// Affects later calls of layerTextureFormat; a texture that already exists keeps its format.
void forceRGBA8LayerFormatForTesting(bool force)
{
    forceRGBA8 = force;
}

// Adds one to the caller's counter for each array sent. The size passed to the ring is in bytes,
// so 10 floats ask for 40.
GPU::BufferSlice uploadArray(GPU::UploadRing& ring, const std::vector<float>& array, int32_t& uploadCount)
{
    ++uploadCount;
    return ring.upload(array.data(), int64_t(array.size() * sizeof(float)));
}

// ---- Batch ----

PathBatch::PathBatch()
{
    // A tile entry is one segment of four floats, 16 bytes. A binding range of 134217728 bytes
    // therefore allows 8388608 entries.
    limits.entries = int64_t(GPU::Device::shared().maxStorageBufferRange()) / 16;
}

// Starts a new batch. The target is kept as a plain pointer, so it must stay alive until the
// coverage is encoded; a null target makes encodeCoverage do nothing. Clearing `uploaded` is what
// lets the next encode send the new arrays.
void PathBatch::reset(GPU::Texture* target)
{
    pathCount = blockCount = cellCount = tileCount = entryCapacity = rowCount = 0;
    refusedCount = 0;
    segments.clear();
    records.clear();
    pathBlockStarts.clear();
    pathSegmentStarts.clear();
    pathRowStarts.clear();
    coverageTarget = target;
    uploaded = false;
}

// Returns false when the batch is full. All limits are checked before anything is appended, so a
// refused path leaves the earlier ones intact and the batch can still be encoded. A path with no
// pixels or no segments returns true, since there is nothing to draw, and takes no slot.
bool PathBatch::add(const EncodedPath& path)
{
    if (path.pixelWidth <= 0 || path.pixelHeight <= 0 || path.segments.empty())
        return true;
    const int64_t w = path.pixelWidth, h = path.pixelHeight;
    // A path of 20 by 10 pixels with 2 columns and 1 row takes 3 * 2 = 6 blocks, 10 * 2 = 20 cells
    // and 2 tiles. The kernels work out columns again as (w + 15) / 16, so path.columns and
    // path.rows must agree with that rounding or the ranges of neighbouring paths would overlap.
    const int64_t blocks = ((w + 7) / 8) * ((h + 7) / 8), cells = h * path.columns,
                  tiles = int64_t(path.columns) * path.rows;
    const int64_t segmentTotal = int64_t(segments.size() + path.segments.size()) / 4;
    // Every count reaches the kernels as a float, and past 2^24 floats skip integers: offsets would land
    // on the wrong cells. The entries must also fit one binding of the segment-list buffer.
    if (segmentTotal > limits.counts || blockCount + blocks > limits.counts ||
        cellCount + cells > limits.counts || tileCount + tiles + 1 > limits.counts ||
        rowCount + h > limits.counts || entryCapacity + path.entryEstimate > limits.entries)
    {
        ++refusedCount;
        return false;
    }
    // The starts are the totals before this path is counted, so they must be pushed before the
    // counters and the segment list grow.
    pathBlockStarts.push_back(float(blockCount));
    pathSegmentStarts.push_back(float(segments.size() / 4));
    pathRowStarts.push_back(float(rowCount));
    // Eight floats per path, read by the kernels as two groups of four: cell offset, width, height
    // and tile offset, then the even-odd flag, the atlas position and padding. Changing this order
    // or length means changing each kernel that multiplies the path index by 8.
    records.insert(records.end(),
                   {float(cellCount), float(w), float(h), float(tileCount), float(path.evenOdd),
                    float(path.atlasOrigin[0]), float(path.atlasOrigin[1]), 0.0f});
    segments.insert(segments.end(), path.segments.begin(), path.segments.end());
    // Must be no less than the number of tiles the path's segments get listed in. Entries beyond
    // the batch's total are dropped during binning, and their edges would then be absent from the
    // coverage.
    entryCapacity += path.entryEstimate;
    rowCount += h;
    ++pathCount;
    blockCount += blocks;
    cellCount += cells;
    tileCount += tiles;
    return true;
}

// Appends a closing total to each start array, so it may run just once per reset; a second run
// would append the totals again. The `uploaded` flag in encodeCoverage sees to that.
void PathBatch::upload()
{
    uploadCount = 0;
    pathBlockStarts.push_back(float(blockCount));
    pathSegmentStarts.push_back(float(segments.size() / 4));
    pathRowStarts.push_back(float(rowCount));
    if (segments.empty())
        segments.push_back(0); // no binding may be empty
    segmentBuffer = uploadArray(ring, segments, uploadCount);
    pathSegmentStartBuffer = uploadArray(ring, pathSegmentStarts, uploadCount);
    pathRowStartBuffer = uploadArray(ring, pathRowStarts, uploadCount);
    recordBuffer = uploadArray(ring, records, uploadCount);
    pathBlockStartBuffer = uploadArray(ring, pathBlockStarts, uploadCount);
    ensureWords(cellBuffer, cellCount);
    // One more than the number of tiles, so that the last tile also has a following offset to mark
    // the end of its list.
    ensureWords(tileCountBuffer, tileCount + 1);
    ensureWords(tileOffsetBuffer, tileCount + 1);
    // Four words per entry, as a listed segment is stored whole with both end points.
    ensureWords(tileSegmentBuffer, 4 * entryCapacity);
}

// Encodes the whole batch into the pass. Paths must all be added before the first call, because a
// later call reuses the uploaded arrays until the next reset. Both counters restart here, so a
// repeated call reports no uploads, and an empty batch or null target leaves both at zero.
void PathBatch::encodeCoverage(GPU::ComputePass& pass)
{
    dispatchCount = 0;
    uploadCount = 0;
    if (pathCount == 0 || !coverageTarget)
        return;
    if (!uploaded)
    {
        upload();
        uploaded = true;
    }
    encodeBinning(pass);

    // Lays the blocks out as a nearly square grid of groups instead of one long row. With 10
    // blocks this gives 4 columns and 3 rows, so 2 groups have no block; they map past the bottom
    // of the last path and fail the kernel's bounds test.
    gridColumns = int32_t(std::ceil(std::sqrt(double(blockCount))));
    const int32_t gridRows = int32_t((blockCount + gridColumns - 1) / gridColumns);
    CoverageKernel& coverage = coverageKernel();
    coverage.tileSegments.buffer = *tileSegmentBuffer;
    coverage.tileOffsets.buffer = *tileOffsetBuffer;
    coverage.cells.buffer = *cellBuffer;
    coverage.coverage.texture = coverageTarget;
    setUniform(coverage.gridColumns, gridColumns);
    setUniform(coverage.entryCapacity, int32_t(entryCapacity));
    setUniform(coverage.pathCount, int32_t(pathCount));
    dispatchKernel(
        pass, coverage, {gridColumns * 8, gridRows * 8},
        {{&coverage.records.handle, recordBuffer}, {&coverage.pathStarts.handle, pathBlockStartBuffer}});
    ++dispatchCount;
}

// The order matters: counting needs cleared buffers, the scan needs the finished counts, and the
// writing pass needs the offsets from the scan. The backdrop sum needs the cells from the counting
// pass and must be done before coverage reads them.
void PathBatch::encodeBinning(GPU::ComputePass& pass)
{
    ClearKernel& clear = clearKernel();
    clear.cells.buffer = *cellBuffer;
    clear.tileCounts.buffer = *tileCountBuffer;
    setUniform(clear.cellCount, int32_t(cellCount));
    setUniform(clear.tileCount, int32_t(tileCount + 1));
    // One dispatch clears both buffers, so it is as long as the longer of them and the kernel
    // checks each index against both lengths.
    dispatchKernel(pass, clear, {int32_t(std::max(tileCount + 1, cellCount))});
    ++dispatchCount;

    BinKernel& bin = binKernel();
    bin.cells.buffer = *cellBuffer;
    bin.tileCounts.buffer = *tileCountBuffer;
    bin.tileOffsets.buffer = *tileOffsetBuffer;
    bin.tileSegments.buffer = *tileSegmentBuffer;
    setUniform(bin.entryCapacity, int32_t(entryCapacity));
    setUniform(bin.pathCount, int32_t(pathCount));
    // The array behind this initializer list lives as long as the variable, so both bin dispatches
    // can use it.
    const auto binSlices = {SliceBinding{&bin.segments.handle, segmentBuffer},
                            SliceBinding{&bin.records.handle, recordBuffer},
                            SliceBinding{&bin.pathStarts.handle, pathSegmentStartBuffer}};
    const int32_t segmentCount = int32_t(segments.size() / 4);
    setUniform(bin.mode, 0);
    dispatchKernel(pass, bin, {segmentCount}, binSlices);
    ++dispatchCount;

    BackdropScanKernel& backdrop = backdropScanKernel();
    backdrop.cells.buffer = *cellBuffer;
    setUniform(backdrop.pathCount, int32_t(pathCount));
    // One invocation per pixel row of each path, numbered through the whole batch.
    dispatchKernel(
        pass, backdrop, {int32_t(rowCount)},
        {{&backdrop.records.handle, recordBuffer}, {&backdrop.pathStarts.handle, pathRowStartBuffer}});
    ++dispatchCount;

    // The extra last count belongs to no tile and stays zero; it is scanned so that the offset
    // after the last tile exists.
    scan.run(pass, *tileCountBuffer, *tileOffsetBuffer, int32_t(tileCount + 1));
    dispatchCount += scan.dispatchCount;

    // The second run walks the same segments with the same arithmetic but now stores them. It
    // numbers the entries of a tile by adding to the same counts again, so it relies on these
    // being zero after the scan.
    setUniform(bin.mode, 1);
    dispatchKernel(pass, bin, {segmentCount}, binSlices);
    ++dispatchCount;
}

// ---- Kernels ----

Expr PathIndexedKernel::pathOf(Expr x)
{
    // Finds the path whose range holds item x by binary search for the first start greater than x,
    // then steps back one. With starts 0, 6, 10 and x = 7, mid = 1 moves lo to 2, mid = 2 moves hi
    // to 2, and the result is path 1. The starts must ascend. An x beyond the last range gives the
    // last path, so callers must do their own bounds test.
    KernelBuilder b{graph};
    const int32_t lo = b.local(Type::Int, b.i(0));
    const int32_t hi = b.local(Type::Int, pathCount.expr());
    graph.beginLoop(b.cmp("<", b.var(lo), b.var(hi)).node);
    const int32_t mid =
        b.local(Type::UInt, b.toUInt(b.g.expr(graph.binary(Type::Int, std::string(">>"),
                                                           (b.var(lo) + b.var(hi)).node, b.i(1).node))));
    graph.beginIf(b.cmp("<=", b.read(pathStarts.handle, b.var(mid)), b.toFloat(x)).node);
    b.set(lo, b.op(Type::Int, '+', b.toInt(b.var(mid)), b.i(1)));
    graph.beginElse();
    b.set(hi, b.toInt(b.var(mid)));
    graph.endIf();
    graph.endLoop();
    // The max keeps the subtraction from going below zero, which would wrap to a huge index once
    // converted to unsigned.
    const int32_t p = b.local(
        Type::UInt, b.toUInt(b.op(Type::Int, '-', b.call(Type::Int, "max", {b.var(lo), b.i(1)}), b.i(1))));
    return b.var(p);
}

ClearKernel::ClearKernel()
{
    buildOnSharedDevice(*this);
}

void ClearKernel::visitParameters(GPU::ShaderVisitor& visitor)
{
    visitor.visitAtomicUIntBuffer("cells", cells.handle, &cells.buffer);
    visitor.visitAtomicUIntBuffer("tileCounts", tileCounts.handle, &tileCounts.buffer);
    visitor.visitUniform("cellCount", cellCount);
    visitor.visitUniform("tileCount", tileCount);
}

void ClearKernel::buildBody()
{
    KernelBuilder b{graph};
    const Expr i = b.global(0, 0);
    graph.beginIf(b.cmp("<", i, cellCount.expr()).node);
    b.store(cells.handle, i, b.u(0));
    graph.endIf();
    graph.beginIf(b.cmp("<", i, tileCount.expr()).node);
    b.store(tileCounts.handle, i, b.u(0));
    graph.endIf();
}

BinKernel::BinKernel()
{
    buildOnSharedDevice(*this);
}

// Cells and tile counts are bound as atomics because several segments may add to the same one
// during a dispatch.
void BinKernel::visitParameters(GPU::ShaderVisitor& visitor)
{
    visitor.visitInputBuffer("segments", segments.handle, &segments.buffer);
    visitor.visitInputBuffer("records", records.handle, &records.buffer);
    visitor.visitInputBuffer("pathStarts", pathStarts.handle, &pathStarts.buffer);
    visitor.visitAtomicUIntBuffer("cells", cells.handle, &cells.buffer);
    visitor.visitAtomicUIntBuffer("tileCounts", tileCounts.handle, &tileCounts.buffer);
    visitor.visitAtomicUIntBuffer("tileOffsets", tileOffsets.handle, &tileOffsets.buffer);
    visitor.visitFloatBufferRW("tileSegments", tileSegments.handle, &tileSegments.buffer);
    visitor.visitUniform("mode", mode);
    visitor.visitUniform("entryCapacity", entryCapacity);
    visitor.visitUniform("pathCount", pathCount);
}

// Handles one segment per invocation, cutting it into pieces at the 16-pixel tile rows. Within a
// row, tiles from the piece's leftmost to its rightmost column are counted or filled, and the
// first column to its right receives the winding. Tiles further left need nothing, as an edge adds
// no coverage to pixels on its left. Both modes must visit identical tiles, or entries would spill
// into a neighbour's list.
void BinKernel::buildBody()
{
    KernelBuilder b{graph};
    const Expr i = b.global(0, 0);
    const Expr p = pathOf(i);
    const Expr r0 = b.readFloat4(records.handle, b.op(Type::UInt, '*', p, b.u(8)));
    const int32_t cellOffset = b.local(Type::UInt, b.toUInt(r0.x()));
    const int32_t h = b.local(Type::UInt, b.toUInt(r0.z()));
    const int32_t columns =
        b.local(Type::UInt, b.op(Type::UInt, '/', b.op(Type::UInt, '+', b.toUInt(r0.y()), b.u(15)), b.u(16)));
    const int32_t rows =
        b.local(Type::UInt, b.op(Type::UInt, '/', b.op(Type::UInt, '+', b.var(h), b.u(15)), b.u(16)));
    const int32_t tileOffset = b.local(Type::UInt, b.toUInt(r0.w()));
    const int32_t s = b.local(Type::Float4, b.readFloat4(segments.handle, b.op(Type::UInt, '*', i, b.u(4))));
    const Expr x0 = b.var(s).x(), y0 = b.var(s).y(), x1 = b.var(s).z(), y1 = b.var(s).w();
    const int32_t yMin = b.local(Type::Float, b.call(Type::Float, "min", {y0, y1}));
    const int32_t yMax = b.local(Type::Float, b.call(Type::Float, "max", {y0, y1}));
    // A horizontal segment has no usable slope, but none is needed: its pieces have no height and
    // fail the yb > ya test below.
    const int32_t slope = b.local(Type::Float, b.op(Type::Float, '/', x1 - x0, y1 - y0));
    // Windings are kept as integers in steps of 1/1048576, so atomic adds give the same sum in
    // whatever order they arrive. The sign follows the direction of y, and the coverage kernel
    // must use the same sign. As signed 32-bit values the final sums must stay within about 2048
    // full windings either way.
    const int32_t dir =
        b.local(Type::Float, b.select(Type::Float, b.cmp(">", y1, y0), b.f(1048576.0f), b.f(-1048576.0f)));
    // At y1 the stored x1 is returned, since the slope formula may round to a slightly different
    // value and put the end in another column.
    auto xAt = [&](Expr y)
    {
        return b.select(
            Type::Float, b.cmp("==", y, y1), x1,
            b.op(Type::Float, '+', x0, b.op(Type::Float, '*', b.op(Type::Float, '-', y, y0), b.var(slope))));
    };

    const int32_t ty = b.local(
        Type::Int,
        b.call(Type::Int, "max",
               {b.toInt(b.call(Type::Float, "floor", {b.op(Type::Float, '*', b.var(yMin), b.f(0.0625f))})),
                b.i(0)}));
    // The end row is excluded when the segment just touches its top. For y from 10 to 32, ty
    // starts at 0 and tyEnd is 2 - 1 = 1, so row 2 is not visited.
    const int32_t tyEnd =
        b.local(Type::Int, b.call(Type::Int, "min",
                                  {b.op(Type::Int, '-',
                                        b.toInt(b.call(Type::Float, "ceil",
                                                       {b.op(Type::Float, '*', b.var(yMax), b.f(0.0625f))})),
                                        b.i(1)),
                                   b.op(Type::Int, '-', b.toInt(b.var(rows)), b.i(1))}));
    graph.beginLoop(b.cmp("<=", b.var(ty), b.var(tyEnd)).node);
    {
        const Expr top = b.op(Type::Float, '*', b.toFloat(b.var(ty)), b.f(16.0f));
        const int32_t ya = b.local(Type::Float, b.call(Type::Float, "max", {b.var(yMin), top}));
        const int32_t yb = b.local(
            Type::Float, b.call(Type::Float, "min", {b.var(yMax), b.op(Type::Float, '+', top, b.f(16.0f))}));
        graph.beginIf(b.cmp(">", b.var(yb), b.var(ya)).node);
        {
            const int32_t xa = b.local(Type::Float, xAt(b.var(ya)));
            const int32_t xb = b.local(Type::Float, xAt(b.var(yb)));
            // The first tile column wholly right of this piece of the segment.
            const int32_t right = b.local(
                Type::Int, b.call(Type::Int, "max",
                                  {b.toInt(b.call(Type::Float, "ceil",
                                                  {b.op(Type::Float, '*',
                                                        b.call(Type::Float, "max", {b.var(xa), b.var(xb)}),
                                                        b.f(0.0625f))})),
                                   b.i(0)}));
            // Done in the counting mode alone, otherwise the windings would be added twice. A
            // piece reaching the last column has no tile to its right and adds none. One wholly
            // left of the path has right = 0 and so affects the full row.
            graph.beginIf(
                b.both(b.cmp("==", mode.expr(), b.u(0)), b.cmp("<", b.toUInt(b.var(right)), b.var(columns)))
                    .node);
            {
                // Cells are stored column by column, h pixel rows each, so the row is added last.
                const int32_t base =
                    b.local(Type::UInt, b.op(Type::UInt, '+', b.var(cellOffset),
                                             b.op(Type::UInt, '*', b.toUInt(b.var(right)), b.var(h))));
                const int32_t py =
                    b.local(Type::Int, b.call(Type::Int, "max",
                                              {b.toInt(b.call(Type::Float, "floor", {b.var(ya)})), b.i(0)}));
                const int32_t pyEnd =
                    b.local(Type::Int,
                            b.call(Type::Int, "min",
                                   {b.toInt(b.call(Type::Float, "ceil", {b.var(yb)})), b.toInt(b.var(h))}));
                graph.beginLoop(b.cmp("<", b.var(py), b.var(pyEnd)).node);
                {
                    const Expr row = b.toFloat(b.var(py));
                    // The height of the piece inside this pixel row. A piece from y = 2.25 to 4
                    // covers 0.75 of row 2 and all of row 3, adding 786432 and 1048576 if it runs
                    // towards larger y.
                    const int32_t cover = b.local(
                        Type::Float,
                        b.op(Type::Float, '-',
                             b.call(Type::Float, "min", {b.var(yb), b.op(Type::Float, '+', row, b.f(1.0f))}),
                             b.call(Type::Float, "max", {b.var(ya), row})));
                    graph.beginIf(b.cmp(">", b.var(cover), b.f(0.0f)).node);
                    // Adding 0.5 before floor rounds to the nearest step. Going through a signed
                    // integer lets a negative winding wrap to its two's-complement form, which the
                    // unsigned atomic can add.
                    b.atomicAdd(cells.handle, b.op(Type::UInt, '+', b.var(base), b.toUInt(b.var(py))),
                                b.toUInt(b.toInt(b.call(
                                    Type::Float, "floor",
                                    {b.op(Type::Float, '+', b.op(Type::Float, '*', b.var(cover), b.var(dir)),
                                          b.f(0.5f))}))));
                    graph.endIf();
                    b.set(py, b.op(Type::Int, '+', b.var(py), b.i(1)));
                }
                graph.endLoop();
            }
            graph.endIf();
            const int32_t tx = b.local(
                Type::Int, b.call(Type::Int, "max",
                                  {b.toInt(b.call(Type::Float, "floor",
                                                  {b.op(Type::Float, '*',
                                                        b.call(Type::Float, "min", {b.var(xa), b.var(xb)}),
                                                        b.f(0.0625f))})),
                                   b.i(0)}));
            // Stops just before the column that got the winding, so no tile counts the same piece
            // twice. For x from 5 to 20, right is 2: tiles 0 and 1 list the segment and the
            // winding starts at column 2.
            const int32_t txEnd =
                b.local(Type::Int, b.call(Type::Int, "min",
                                          {b.op(Type::Int, '-', b.var(right), b.i(1)),
                                           b.op(Type::Int, '-', b.toInt(b.var(columns)), b.i(1))}));
            graph.beginLoop(b.cmp("<=", b.var(tx), b.var(txEnd)).node);
            {
                const int32_t tile =
                    b.local(Type::UInt, b.op(Type::UInt, '+', b.var(tileOffset),
                                             b.op(Type::UInt, '+',
                                                  b.op(Type::UInt, '*', b.toUInt(b.var(ty)), b.var(columns)),
                                                  b.toUInt(b.var(tx)))));
                graph.beginIf(b.cmp("==", mode.expr(), b.u(0)).node);
                b.atomicAdd(tileCounts.handle, b.var(tile), b.u(1));
                graph.beginElse();
                {
                    // The value before the add is this segment's place in the tile's list, so
                    // parallel invocations get different slots. The order in a list may vary,
                    // which is harmless as coverage is a sum.
                    const Expr previous = b.atomicAdd(tileCounts.handle, b.var(tile), b.u(1));
                    const int32_t slot =
                        b.local(Type::UInt, b.op(Type::UInt, '+',
                                                 b.atomicLoad(tileOffsets.handle, b.var(tile)), previous));
                    // Keeps writes inside the buffer if the entry estimates were too low; the
                    // surplus segments are dropped.
                    graph.beginIf(b.cmp("<", b.var(slot), entryCapacity.expr()).node);
                    GPU::storeFloat4(graph, tileSegments.handle.number, b.var(slot), b.var(s));
                    graph.endIf();
                }
                graph.endIf();
                b.set(tx, b.op(Type::Int, '+', b.var(tx), b.i(1)));
            }
            graph.endLoop();
        }
        graph.endIf();
        b.set(ty, b.op(Type::Int, '+', b.var(ty), b.i(1)));
    }
    graph.endLoop();
}

BackdropScanKernel::BackdropScanKernel()
{
    buildOnSharedDevice(*this);
}

void BackdropScanKernel::visitParameters(GPU::ShaderVisitor& visitor)
{
    visitor.visitInputBuffer("records", records.handle, &records.buffer);
    visitor.visitAtomicUIntBuffer("cells", cells.handle, &cells.buffer);
    visitor.visitInputBuffer("pathStarts", pathStarts.handle, &pathStarts.buffer);
    visitor.visitUniform("pathCount", pathCount);
}

// Turns the winding changes left by the counting pass into running sums, from left to right along
// one pixel row. Afterwards a cell holds the winding that all pieces ending left of its tile
// column give to that row. Each invocation touches just its own row's cells, so updating them in
// place does not disturb the others.
void BackdropScanKernel::buildBody()
{
    KernelBuilder b{graph};
    const Expr r = b.global(0, 0);
    const Expr p = pathOf(r);
    const Expr r0 = b.readFloat4(records.handle, b.op(Type::UInt, '*', p, b.u(8)));
    const int32_t cellOffset = b.local(Type::UInt, b.toUInt(r0.x()));
    const int32_t h = b.local(Type::UInt, b.toUInt(r0.z()));
    const int32_t columns =
        b.local(Type::UInt, b.op(Type::UInt, '/', b.op(Type::UInt, '+', b.toUInt(r0.y()), b.u(15)), b.u(16)));
    // The row within the path, from the row number in the batch. With a path starting at row 30, r
    // = 33 gives y = 3, and for h = 10 its cell in column 1 is cellOffset + 13.
    const int32_t y = b.local(Type::UInt, b.op(Type::UInt, '-', r, b.toUInt(b.read(pathStarts.handle, p))));
    const int32_t sum = b.local(Type::UInt, b.u(0));
    const int32_t k = b.local(Type::UInt, b.u(0));
    graph.beginLoop(b.cmp("<", b.var(k), b.var(columns)).node);
    const int32_t i =
        b.local(Type::UInt, b.op(Type::UInt, '+', b.var(cellOffset),
                                 b.op(Type::UInt, '+', b.op(Type::UInt, '*', b.var(k), b.var(h)), b.var(y))));
    // Unsigned wrapping addition equals the signed sum of the two's-complement windings.
    b.set(sum, b.op(Type::UInt, '+', b.var(sum), b.atomicLoad(cells.handle, b.var(i))));
    b.store(cells.handle, b.var(i), b.var(sum));
    b.set(k, b.op(Type::UInt, '+', b.var(k), b.u(1)));
    graph.endLoop();
}

CoverageKernel::CoverageKernel()
{
    buildOnSharedDevice(*this);
}

void CoverageKernel::visitParameters(GPU::ShaderVisitor& visitor)
{
    visitor.visitInputBuffer("tileSegments", tileSegments.handle, &tileSegments.buffer);
    visitor.visitAtomicUIntBuffer("tileOffsets", tileOffsets.handle, &tileOffsets.buffer);
    visitor.visitAtomicUIntBuffer("cells", cells.handle, &cells.buffer);
    visitor.visitInputBuffer("records", records.handle, &records.buffer);
    visitor.visitInputBuffer("pathStarts", pathStarts.handle, &pathStarts.buffer);
    visitor.visitStorageTexture("coverage", coverage.handle, coverage.texture);
    visitor.visitUniform("gridColumns", gridColumns);
    visitor.visitUniform("pathCount", pathCount);
    visitor.visitUniform("entryCapacity", entryCapacity);
}

// Each group shades one 8 by 8 block of one path, each invocation one pixel. The pixel starts from
// its cell's winding and adds the exact area contribution of each segment in its tile's list; the
// fill rule then turns the sum into coverage.
void CoverageKernel::buildBody()
{
    KernelBuilder b{graph};
    const Expr group = b.group(1, 0);
    const Expr groupY = b.group(1, 1);
    const Expr lx = b.localId(1, 0), ly = b.localId(1, 1);
    const int32_t block =
        b.local(Type::UInt, b.op(Type::UInt, '+', b.op(Type::UInt, '*', groupY, gridColumns.expr()), group));
    const Expr p = pathOf(b.var(block));
    const Expr r0 = b.readFloat4(records.handle, b.op(Type::UInt, '*', p, b.u(8)));
    const Expr r1 =
        b.readFloat4(records.handle, b.op(Type::UInt, '+', b.op(Type::UInt, '*', p, b.u(8)), b.u(4)));
    const int32_t cellOffset = b.local(Type::UInt, b.toUInt(r0.x()));
    const int32_t w = b.local(Type::UInt, b.toUInt(r0.y()));
    const int32_t h = b.local(Type::UInt, b.toUInt(r0.z()));
    const int32_t tileOffset = b.local(Type::UInt, b.toUInt(r0.w()));
    const int32_t evenOdd = b.local(Type::Float, r1.x());
    const int32_t atlasX = b.local(Type::UInt, b.toUInt(r1.y()));
    const int32_t atlasY = b.local(Type::UInt, b.toUInt(r1.z()));
    const int32_t blocksAcross =
        b.local(Type::UInt, b.op(Type::UInt, '/', b.op(Type::UInt, '+', b.var(w), b.u(7)), b.u(8)));
    const int32_t local =
        b.local(Type::UInt, b.op(Type::UInt, '-', b.var(block), b.toUInt(b.read(pathStarts.handle, p))));
    // Blocks run row by row inside a path. At width 20 there are 3 across, so local block 4 is
    // column 1 of row 1 and covers x and y from 8 to 15.
    const int32_t px = b.local(
        Type::UInt,
        b.op(Type::UInt, '+',
             b.op(Type::UInt, '*', b.op(Type::UInt, '%', b.var(local), b.var(blocksAcross)), b.u(8)), lx));
    const int32_t py = b.local(
        Type::UInt,
        b.op(Type::UInt, '+',
             b.op(Type::UInt, '*', b.op(Type::UInt, '/', b.var(local), b.var(blocksAcross)), b.u(8)), ly));
    // Skips the parts of edge blocks that stick out of the path's rectangle, which would overwrite
    // neighbours in the atlas, and also the spare groups at the end of the grid.
    graph.beginIf(b.both(b.cmp("<", b.var(px), b.var(w)), b.cmp("<", b.var(py), b.var(h))).node);
    {
        const Expr columns = b.op(Type::UInt, '/', b.op(Type::UInt, '+', b.var(w), b.u(15)), b.u(16));
        const Expr c = b.op(Type::UInt, '/', b.var(px), b.u(16));
        const int32_t tile =
            b.local(Type::UInt,
                    b.op(Type::UInt, '+', b.var(tileOffset),
                         b.op(Type::UInt, '+',
                              b.op(Type::UInt, '*', b.op(Type::UInt, '/', b.var(py), b.u(16)), columns), c)));
        const Expr cell = b.op(Type::UInt, '+', b.var(cellOffset),
                               b.op(Type::UInt, '+', b.op(Type::UInt, '*', c, b.var(h)), b.var(py)));
        // Read back as signed, then scaled by 1/1048576 to undo the fixed-point steps of the
        // binning kernel.
        const int32_t acc =
            b.local(Type::Float, b.op(Type::Float, '*', b.toFloat(b.toInt(b.atomicLoad(cells.handle, cell))),
                                      b.f(9.536743e-7f)));
        const int32_t e = b.local(Type::UInt, b.atomicLoad(tileOffsets.handle, b.var(tile)));
        // Never past the slots the binning could write, whatever the offsets say.
        const int32_t end = b.local(
            Type::UInt, b.call(Type::UInt, "min",
                               {b.atomicLoad(tileOffsets.handle, b.op(Type::UInt, '+', b.var(tile), b.u(1))),
                                entryCapacity.expr()}));
        const Expr fx = b.toFloat(b.var(px)), fy = b.toFloat(b.var(py));
        graph.beginLoop(b.cmp("<", b.var(e), b.var(end)).node);
        {
            const int32_t seg = b.local(
                Type::Float4, b.readFloat4(tileSegments.handle, b.op(Type::UInt, '*', b.var(e), b.u(4))));
            // Moves the segment so that the pixel becomes the unit square, which lets the clamps
            // below use 0 and 1.
            const int32_t x0 = b.local(Type::Float, b.var(seg).x() - fx);
            const int32_t y0 = b.local(Type::Float, b.var(seg).y() - fy);
            const int32_t x1 = b.local(Type::Float, b.var(seg).z() - fx);
            const int32_t y1 = b.local(Type::Float, b.var(seg).w() - fy);
            auto unit = [&](Expr v) { return b.call(Type::Float, "clamp", {v, b.f(0.0f), b.f(1.0f)}); };
            const int32_t ya = b.local(Type::Float, unit(b.call(Type::Float, "min", {b.var(y0), b.var(y1)})));
            const int32_t yb = b.local(Type::Float, unit(b.call(Type::Float, "max", {b.var(y0), b.var(y1)})));
            const int32_t dy = b.local(Type::Float, b.var(yb) - b.var(ya));
            // Leaves out segments above or below the pixel and horizontal ones, so the division by
            // y1 - y0 never meets a zero.
            graph.beginIf(b.cmp(">", b.var(dy), b.f(0.0f)).node);
            {
                const int32_t t =
                    b.local(Type::Float, b.op(Type::Float, '/', b.f(1.0f), b.var(y1) - b.var(y0)));
                const Expr run = b.var(x1) - b.var(x0);
                const int32_t xa = b.local(Type::Float, b.var(x0) + (b.var(ya) - b.var(y0)) * b.var(t) * run);
                const int32_t xb = b.local(Type::Float, b.var(x0) + (b.var(yb) - b.var(y0)) * b.var(t) * run);
                const Expr signedDy =
                    b.select(Type::Float, b.cmp(">", b.var(y1), b.var(y0)), b.var(dy), -b.var(dy));
                // F is the integral of the clamped x, so (F(xb) − F(xa)) / (xb − xa) is its mean over the
                // band.
                auto integral = [&](Expr v)
                {
                    const Expr c01 = unit(v);
                    return c01 * c01 * b.f(0.5f) + b.call(Type::Float, "max", {v - b.f(1.0f), b.f(0.0f)});
                };
                const Expr width = b.var(xb) - b.var(xa);
                // A nearly vertical edge would divide by almost nothing, so its clamped x is used
                // directly. Otherwise, xa = 0.5 and xb = 1.5 give F = 0.125 and 1, and an average
                // of 0.875.
                const Expr average =
                    b.select(Type::Float, b.cmp("<", b.call(Type::Float, "abs", {width}), b.f(0.000001f)),
                             unit(b.var(xa)),
                             b.op(Type::Float, '/', integral(b.var(xb)) - integral(b.var(xa)), width));
                // One minus the average is the share of the band to the right of the edge. An edge
                // left of the pixel adds its full height, matching what the cells hold, and one to
                // the right adds nothing.
                b.set(acc, b.var(acc) + signedDy * (b.f(1.0f) - average));
            }
            graph.endIf();
            b.set(e, b.op(Type::UInt, '+', b.var(e), b.u(1)));
        }
        graph.endLoop();
        const Expr magnitude = b.call(Type::Float, "abs", {b.var(acc)});
        // The winding modulo 2, folded so that odd values give full coverage and even ones none. A
        // magnitude of 1.25 gives f = 1.25 and coverage 0.75; 2 gives 0 and 3 gives 1.
        const int32_t f =
            b.local(Type::Float, b.call(Type::Float, "fract", {magnitude * b.f(0.5f)}) * b.f(2.0f));
        const Expr evenOddCoverage = b.call(Type::Float, "min", {b.var(f), b.f(2.0f) - b.var(f)});
        // Overlapping pieces wound the same way add up past 1, so the sum is capped. The magnitude
        // makes the direction of winding irrelevant.
        const Expr nonZeroCoverage = b.call(Type::Float, "min", {magnitude, b.f(1.0f)});
        const int32_t value =
            b.local(Type::Float, b.select(Type::Float, b.cmp("!=", b.var(evenOdd), b.f(0.0f)),
                                          evenOddCoverage, nonZeroCoverage));
        const Expr v = b.var(value);
        // Pixels with zero coverage are written too, which replaces old contents inside the path's
        // rectangle; the rest of the texture is left as it was. In an R8Unorm target just the
        // first of the four equal channels is kept.
        graph.writeTexture(coverage.handle.number, b.op(Type::UInt, '+', b.var(px), b.var(atlasX)).node,
                           b.op(Type::UInt, '+', b.var(py), b.var(atlasY)).node,
                           GPU::construct(Type::Float4, v, v, v, v).node);
    }
    graph.endIf();
}
} // namespace kesp::GPUWidgets
