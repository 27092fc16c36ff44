// A stand-in default browser for http and https URLs, made this process's through the XDG variables:
// its program writes the URL it was given to opened().
#pragma once

#include "kesp/testing/temporary_folder.h"

#include <filesystem>

namespace kesp::Testing
{

class StandInBrowser
{
public:
    StandInBrowser();

    // Appears, holding the URL, once the browser has been started.
    std::filesystem::path opened() const { return root.path() / "opened"; }

private:
    TemporaryFolder root;
};

} // namespace kesp::Testing
