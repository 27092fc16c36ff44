// What this process holds, for tests that bound the memory a hostile input may cost: read from
// /proc/self/status, so it counts every thread and allocator of the process.
#pragma once

#include <cstddef>

namespace kesp::Testing
{

// The resident size now, in bytes.
std::size_t residentBytes();
// The address space the process holds now (its virtual size), in bytes: what it may yet touch counts,
// so a buffer reserved for an announced size shows here before any byte of it is used.
std::size_t virtualBytes();
// The largest resident size since the last resetPeakMemory (or the start), in bytes.
std::size_t peakResidentBytes();
// Gives the heap's free pages back to the system, then sets the peak back to the present resident size.
void resetPeakMemory();

} // namespace kesp::Testing
