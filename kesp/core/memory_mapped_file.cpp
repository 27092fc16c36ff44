/*
 * Maps a byte range of a regular file for reading. The constructor does all the work and the
 * getters return what it stored in Native, whose defaults (not open, null, size 0) stand after an
 * early return; an empty range alone sets `open` without a mapping.
 */
#include "kesp/core/memory_mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kesp
{

struct MemoryMappedFile::Native
{
    ~Native()
    {
        if (mapping != nullptr)
            ::munmap(mapping, mappingLength);
    }

    void* mapping = nullptr;
    std::size_t mappingLength = 0;
    const void* data = nullptr;
    std::uint64_t size = 0;
    bool open = false;
};

namespace
{

std::uint64_t getPageSize()
{
    static const std::uint64_t pageSize = []
    {
        auto size = ::sysconf(_SC_PAGESIZE);
        return size < 1 ? std::uint64_t(4096) : static_cast<std::uint64_t>(size);
    }();
    return pageSize;
}

} // namespace

MemoryMappedFile::MemoryMappedFile(FilePath path, std::uint64_t offset, std::uint64_t length)
    : path(std::move(path)), native(std::make_shared<Native>())
{
    // O_NONBLOCK keeps the open from waiting for a writer when the path names a FIFO, which the
    // regular-file test then turns away.
    int fd = ::open(this->path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat status
    {
    };
    const bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    const auto fileSize = regular ? static_cast<std::uint64_t>(status.st_size) : 0;
    if (!regular || offset > fileSize)
    {
        ::close(fd);
        return;
    }
    const auto mapped = std::min(fileSize - offset, length);
    // mmap rejects a length of 0.
    if (mapped == 0)
    {
        ::close(fd);
        native->open = true;
        return;
    }
    // mmap needs a page-aligned offset: with 4096-byte pages, offset 5000 gives slack 904, so the
    // mapping starts at 4096 and `data` lies 904 bytes into it.
    const auto slack = offset % getPageSize();
    void* mapping = ::mmap(nullptr, static_cast<std::size_t>(mapped + slack), PROT_READ, MAP_PRIVATE, fd,
                           static_cast<off_t>(offset - slack));
    ::close(fd);
    if (mapping == MAP_FAILED)
        return;
    native->mapping = mapping;
    native->mappingLength = static_cast<std::size_t>(mapped + slack);
    native->data = static_cast<const char*>(mapping) + slack;
    native->size = mapped;
    native->open = true;
}

const void* MemoryMappedFile::getData() const
{
    return native->data;
}

std::uint64_t MemoryMappedFile::getSize() const
{
    return native->size;
}

bool MemoryMappedFile::isOpen() const
{
    return native->open;
}

} // namespace kesp
