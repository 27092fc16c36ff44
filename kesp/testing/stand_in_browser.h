// A stand-in default browser for http, https and mailto URLs and local HTML pages, made this process's
// through the XDG variables: its program writes the URL it was given to opened(). GIO reads those folders
// once per process, so every instance shares one folder; each starts with nothing opened.
#pragma once

#include "kesp/testing/temporary_folder.h"

#include <filesystem>
#include <string>
#include <vector>

namespace kesp::Testing
{

class StandInBrowser
{
public:
    StandInBrowser();
    // Also runs the shell command `then` with the URL as "$1" once it is written, standing in for a browser
    // that goes on to load it (a sign-in test runs curl -sL "$1").
    explicit StandInBrowser(const std::string& then);

    // Appears, holding the URL, once the browser has been started.
    std::filesystem::path opened() const { return root.path() / "opened"; }
    // The environment the browser was started with (NAME=value lines), once opened() exists.
    std::string openedEnvironment() const;
    // Every URL the browser was started with since this instance was made, in order.
    std::vector<std::string> started() const;

private:
    const TemporaryFolder& root;
};

} // namespace kesp::Testing
