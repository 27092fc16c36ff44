// One of the maker's applications speaking raw frames on a channel, for the tests that ask a signed hub for
// what it gives only to its own programs. A build with a signing key signs it as it signs the hub.
//
// Usage: gate_frame_peer SOCKET_PATH
// Prints "connected", then reads commands from standard input, one a line:
//   send TEXT   one frame holding TEXT
//   recv        prints "frame TEXT", "eof" (clean end) or "partial" (end inside a frame)
#include "kesp/testing/socket_io.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

namespace
{

using kesp::Testing::writeAll;

// Fills `out` with `size` bytes, growing with what arrived rather than with the length announced; false when
// the peer ended first.
bool readExactly(int socket, std::string& out, std::size_t size)
{
    out.clear();
    char buffer[4096];
    while (out.size() < size)
    {
        const auto got = ::recv(socket, buffer, std::min(sizeof buffer, size - out.size()), 0);
        if (got <= 0)
            return false;
        out.append(buffer, std::size_t(got));
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fputs("usage: gate_frame_peer SOCKET_PATH\n", stderr);
        return 2;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(argv[1]) >= sizeof address.sun_path)
        return 2;
    std::strcpy(address.sun_path, argv[1]);
    const int channel = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (channel < 0 || ::connect(channel, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    {
        std::perror("connect");
        return 1;
    }
    std::cout << "connected" << std::endl;
    for (std::string line; std::getline(std::cin, line);)
    {
        if (line.starts_with("send "))
        {
            const auto body = line.substr(5);
            // Little-endian length, then the body.
            const std::uint32_t size = std::uint32_t(body.size());
            const unsigned char header[4] = {static_cast<unsigned char>(size), static_cast<unsigned char>(size >> 8),
                                             static_cast<unsigned char>(size >> 16),
                                             static_cast<unsigned char>(size >> 24)};
            if (!writeAll(channel, reinterpret_cast<const char*>(header), 4) ||
                !writeAll(channel, body.data(), body.size()))
                std::cout << "broken" << std::endl;
        }
        else if (line == "recv")
        {
            std::string header;
            if (!readExactly(channel, header, 4))
            {
                std::cout << (header.empty() ? "eof" : "partial") << std::endl;
                continue;
            }
            const std::uint32_t size = std::uint32_t(static_cast<unsigned char>(header[0])) |
                                       std::uint32_t(static_cast<unsigned char>(header[1])) << 8 |
                                       std::uint32_t(static_cast<unsigned char>(header[2])) << 16 |
                                       std::uint32_t(static_cast<unsigned char>(header[3])) << 24;
            // The hub's frames are small; a header past this is no frame of ours.
            if (size > 16 * 1024 * 1024)
            {
                std::cout << "partial" << std::endl;
                continue;
            }
            std::string body;
            std::cout << (readExactly(channel, body, size) ? "frame " + body : std::string("partial")) << std::endl;
        }
    }
    ::close(channel);
    return 0;
}
