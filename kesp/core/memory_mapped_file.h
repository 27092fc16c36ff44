// A read-only mapping of a byte range of a file, so large files (executables and libraries read by the
// crash reporter) are paged in on demand instead of read into memory. Copies share one mapping, released
// with the last of them; the bytes may be read from any thread while an object lives.
#pragma once

#include "kesp/core/file_path.h"

#include <cstdint>
#include <memory>

namespace kesp
{

class MemoryMappedFile
{
public:
    // A length past the end of the file (callers pass the all-ones value) maps up to the end. Nothing is
    // thrown: a file that cannot be opened, is not a regular file, starts before `offset` or cannot be
    // mapped leaves the object not open.
    MemoryMappedFile(FilePath path, std::uint64_t offset = 0, std::uint64_t length = UINT64_MAX);

    // The first requested byte; null when nothing is mapped (also for an empty range that opened).
    const void* getData() const;
    std::uint64_t getSize() const;
    bool isOpen() const;
    const FilePath& getPath() const { return path; }

    struct Native;

private:
    FilePath path;
    std::shared_ptr<Native> native;
};

} // namespace kesp
