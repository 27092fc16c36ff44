// One of the maker's applications asking the hub's control channel for a sign-in token, timing each round
// trip itself so that starting it and speaking to it through pipes stay outside the figures. It links no
// library of ours, so that signed it maps only itself and the system's libraries.
//
// Usage: gate_client SOCKET_PATH
// Prints "connected", then reads commands from standard input, one a line:
//   rounds N   N requests one after another; prints "ok" and each round trip in nanoseconds, or "bad" and
//              the first reply that carries no token
#include "kesp/testing/socket_io.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace
{

using kesp::Testing::readExactly;
using kesp::Testing::writeAll;

// One request out and its reply back; the reply's text, or empty when the channel ended.
std::string exchange(int channel, std::uint64_t id)
{
    const std::string body = R"({"id":)" + std::to_string(id) +
                             R"(,"command":"requestAuthToken","payload":{"appId":"com.example.synth","appVersion":"1.2","component":"Synth"}})";
    std::string frame(4, '\0');
    const auto size = std::uint32_t(body.size());
    for (int i = 0; i < 4; ++i)
        frame[std::size_t(i)] = char((size >> (8 * i)) & 0xff);
    frame += body;
    if (!writeAll(channel, frame.data(), frame.size()))
        return {};
    unsigned char header[4];
    if (!readExactly(channel, reinterpret_cast<char*>(header), 4))
        return {};
    const std::uint32_t replySize = header[0] | header[1] << 8 | header[2] << 16 | std::uint32_t(header[3]) << 24;
    // The hub's replies are small; a header past this is no frame of ours.
    if (replySize > 64 * 1024)
        return {};
    std::string reply(replySize, '\0');
    return readExactly(channel, reply.data(), replySize) ? reply : std::string();
}

} // namespace

int main(int argc, char** argv)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (argc != 2 || std::strlen(argv[1]) >= sizeof address.sun_path)
    {
        std::fputs("usage: gate_client SOCKET_PATH\n", stderr);
        return 2;
    }
    std::strcpy(address.sun_path, argv[1]);
    const int channel = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (channel < 0 || ::connect(channel, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    {
        std::perror("connect");
        return 1;
    }
    std::cout << "connected" << std::endl;
    std::uint64_t id = 0;
    for (std::string line; std::getline(std::cin, line);)
    {
        if (!line.starts_with("rounds "))
            continue;
        const long rounds = std::stol(line.substr(7));
        std::vector<std::int64_t> nanoseconds;
        std::string bad;
        for (long i = 0; i < rounds && bad.empty(); ++i)
        {
            const auto started = std::chrono::steady_clock::now();
            const auto reply = exchange(channel, ++id);
            nanoseconds.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::steady_clock::now() - started)
                                      .count());
            if (reply.find(R"("token":")") == std::string::npos)
                bad = reply.empty() ? "the channel ended" : reply;
        }
        if (!bad.empty())
        {
            std::cout << "bad " << bad << std::endl;
            continue;
        }
        std::string out = "ok";
        for (const auto value : nanoseconds)
            out += " " + std::to_string(value);
        std::cout << out << std::endl;
    }
    ::close(channel);
    return 0;
}
