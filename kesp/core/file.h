// A random-access read-only file that opens on its first read and seeks only when the position jumps, so a
// front-to-back read is one open and no seeks. The HTTP client streams request bodies from it and the HTTP
// server sends files with it. Copies share one stream and position: read from one thread at a time.
#pragma once

#include "kesp/core/file_path.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kesp
{

class File
{
public:
    explicit File(FilePath path);
    explicit File(const std::string& path) : File(FilePath(path)) {}
    explicit File(const char* path) : File(FilePath(path)) {}

    const FilePath& getPath() const { return path; }

    // The path (links followed) is a regular file.
    bool exists() const;
    // 0 when the size cannot be read.
    std::uint64_t getSize() const;
    // The last-write time in nanoseconds since the Unix epoch (folders too); 0 when it cannot be read.
    std::int64_t getLastModificationTime() const;

    // Reads up to `count` bytes at `position`; returns how many were read. A file that cannot be opened
    // reads 0 bytes, and the next read tries again.
    std::size_t read(std::uint64_t position, void* destination, std::size_t count);

private:
    struct Impl;
    FilePath path;
    std::shared_ptr<Impl> impl;
};

} // namespace kesp
