/*
 * Serves positioned reads from a lazily opened stdio stream while tracking where that stream
 * stands. A read whose position equals the tracked one goes straight to fread; any other seeks
 * first. The size, time and existence queries use stat on the path and never touch the stream.
 */
#include "kesp/core/file.h"

#include <cstdio>
#include <sys/stat.h>

namespace kesp
{

struct File::Impl
{
    explicit Impl(FilePath path) : path(std::move(path)) {}
    ~Impl()
    {
        if (stream != nullptr)
            std::fclose(stream);
    }

    bool seek(std::uint64_t target)
    {
        std::clearerr(stream);
        if (::fseeko(stream, static_cast<off_t>(target), SEEK_SET) != 0)
            return false;
        // Updated only after a successful seek, so a failed one leaves the old position in place.
        position = target;
        return true;
    }

    FilePath path;
    std::FILE* stream = nullptr;
    std::uint64_t position = 0;
};

// The copy into the member must come before the move, since moving a FilePath empties it. Members
// initialise in declaration order, so path has to stay declared before impl.
File::File(FilePath path) : path(path), impl(std::make_shared<Impl>(std::move(path))) {}

bool File::exists() const
{
    struct stat status
    {
    };
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

std::uint64_t File::getSize() const
{
    struct stat status
    {
    };
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return 0;
    return static_cast<std::uint64_t>(status.st_size);
}

std::int64_t File::getLastModificationTime() const
{
    struct stat status
    {
    };
    if (::stat(path.c_str(), &status) != 0)
        return 0;
    return std::int64_t(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
}

std::size_t File::read(std::uint64_t position, void* destination, std::size_t count)
{
    auto& state = *impl;
    if (state.stream != nullptr)
    {
        if (count == 0)
            return 0;
        if (position != state.position && !state.seek(position))
            return 0;
    }
    else
    {
        // The "e" sets close-on-exec, so child programs do not inherit the descriptor.
        state.stream = std::fopen(state.path.c_str(), "rbe");
        state.position = 0;
        if (state.stream == nullptr || count == 0)
            return 0;
        if (position != 0 && !state.seek(position))
            return 0;
    }
    auto got = std::fread(destination, 1, count, state.stream);
    // Advances by the bytes received, not requested: 300 asked at 9900 of a 10000-byte file gives
    // 100 and leaves position 10000.
    state.position += got;
    return got;
}

} // namespace kesp
