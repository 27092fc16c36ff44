// Writes into the process's temporary folder, lets a forked child exit first, and prints the folder, so a
// test can see what is left of it once this process has exited.
#include "kesp/core/files.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

int main()
{
    const auto folder = kesp::Files::getTemporaryDirectory().toString();
    if (folder.empty())
        return 2;
    std::ofstream(folder + "/kept-until-exit") << "bytes";
    const pid_t child = ::fork();
    if (child == 0)
        std::exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    std::ifstream survivor(folder + "/kept-until-exit");
    std::printf("%s %s\n", folder.c_str(), survivor ? "kept" : "gone");
    return 0;
}
