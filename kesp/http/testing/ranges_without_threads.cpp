// Downloads a file in parallel ranges in a process that may not start another thread, and prints the
// outcome: "error <text>" or "status <code>". Run as root, it first becomes "nobody", since the thread limit
// does not bind root.
//
//     ranges_without_threads <url> <destination> <parallelism>
#include "kesp/http/download.h"

#include <cstdlib>
#include <iostream>
#include <sys/resource.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 4)
    {
        std::cerr << "usage: ranges_without_threads <url> <destination> <parallelism>\n";
        return 2;
    }
    if (::geteuid() == 0 && (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0))
    {
        std::cerr << "cannot become nobody\n";
        return 2;
    }
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0)
    {
        std::cerr << "cannot limit threads\n";
        return 2;
    }
    kesp::HTTP::Request request(argv[1]);
    request.parallelism = std::atoi(argv[3]);
    const kesp::HTTP::Response response = kesp::HTTP::downloadToFile(request, argv[2]);
    if (!response.error.empty())
        std::cout << "error " << response.error << std::endl;
    else
        std::cout << "status " << response.status << std::endl;
    return 0;
}
