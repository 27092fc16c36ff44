// Shared fixtures of the packager's tests: a private home, running command-line tools,
// and a loopback HTTP server (python3's http.server) serving a folder of archives and manifests.
#pragma once

#include "kesp/core/files.h"
#include "kesp/testing/temporary_folder.h"

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Ostrel::Packager::Testing
{

// Points HOME and the XDG folders at a fresh folder for the test's lifetime, so that the install root,
// the settings file and the named locks are the test's own; clears the packager's environment switches.
class IsolatedHome
{
public:
    IsolatedHome();
    ~IsolatedHome();

    kesp::Testing::TemporaryFolder dir;
    std::filesystem::path installRoot() const { return dir.path() / "data/Ostrel"; }
};

struct CommandResult
{
    int exitCode = -1;
    std::string output;
};

// Runs a program (searched on PATH) with the arguments, in the folder when given; standard output
// and standard error are captured together.
CommandResult run(const std::vector<std::string>& args, const std::filesystem::path& folder = {});

using kesp::Files::readFile;
using kesp::Files::writeFile;

// An archive with exactly the given entries (see testing/make_zip.py for the JSON form).
void makeZip(const std::filesystem::path& output, const std::string& entriesJson);
// Several at once: (output, entries JSON) pairs.
void makeZips(const std::vector<std::pair<std::filesystem::path, std::string>>& archives);

// `zip -r -y` of the folder's contents (links stored as links).
void zipFolder(const std::filesystem::path& folder, const std::filesystem::path& output);

// python3 -m http.server on 127.0.0.1, port chosen by the system, serving `root`.
class HttpServer
{
public:
    explicit HttpServer(std::filesystem::path root);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    std::string url(const std::string& path) const;
    int port() const { return portNumber; }

private:
    pid_t pid = -1;
    int portNumber = 0;
};

} // namespace Ostrel::Packager::Testing
