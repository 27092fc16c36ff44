// Runs one elevated install for a request given as JSON and prints the result, so a test can run it in a
// process signed like the hub, whose team the payload must carry.
//
//     elevated_install '<request JSON>'      prints the result JSON, or "error: <text>" when it threw
#include "ostrel/install/elevated_install.h"

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    ostrel::install::PrivilegedInstall request;
    Quor::fromJsonText(argv[1], request);
    try
    {
        std::printf("%s\n", Quor::toJsonText(ostrel::install::installWithAdminPrompt(request)).c_str());
    }
    catch (const std::exception& e)
    {
        std::printf("error: %s\n", e.what());
    }
    return 0;
}
