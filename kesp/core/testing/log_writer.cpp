// Shares a log with its test. "write <log>": logs "writer <n>" for n = 0, 1, … (n in letters, a = 0, so
// no two lines differ by a number alone) until its standard input ends, then says "wrote <count>". "trim <log>": sets the log file (which trims it) and says "trimmed".
// The log's own copy of each line on standard output goes nowhere; the replies use a copy of the original.
#include "kesp/core/log.h"

#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    const std::string mode = argv[1];
    std::FILE* replies = ::fdopen(::dup(1), "w");
    const int nowhere = ::open("/dev/null", O_WRONLY);
    ::dup2(nowhere, 1);
    // Far more lines than a minute's share, as fast as it can, to meet the trimmer often.
    kesp::detail::setLineLimitsForTesting(false);
    kesp::setLogFile(argv[2]);
    if (mode == "trim")
    {
        std::fprintf(replies, "trimmed\n");
        return 0;
    }
    std::fprintf(replies, "started\n");
    std::fflush(replies);
    long count = 0;
    for (;; ++count)
    {
        struct pollfd input{0, POLLIN, 0};
        if (::poll(&input, 1, 0) != 0)
            break;
        std::string letters;
        for (long n = count; letters.empty() || n > 0; n /= 26)
            letters.insert(letters.begin(), char('a' + n % 26));
        kesp::log("writer ", letters);
    }
    std::fprintf(replies, "wrote %ld\n", count);
    return 0;
}
