#pragma once

// Whole-buffer socket reads and writes for the small peer programs, header-only so that a program that must
// link none of our libraries can use them.
#include <sys/socket.h>

#include <cstddef>

namespace kesp::Testing
{

// False when the peer is gone before all of it went out.
inline bool writeAll(int socket, const char* data, std::size_t size)
{
    while (size > 0)
    {
        const auto written = ::send(socket, data, size, MSG_NOSIGNAL);
        if (written <= 0)
            return false;
        data += written;
        size -= std::size_t(written);
    }
    return true;
}

// Fills `out` with `size` bytes; false when the peer ended first.
inline bool readExactly(int socket, char* out, std::size_t size)
{
    while (size > 0)
    {
        const auto got = ::recv(socket, out, size, 0);
        if (got <= 0)
            return false;
        out += got;
        size -= std::size_t(got);
    }
    return true;
}

} // namespace kesp::Testing
