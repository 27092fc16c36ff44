// The demo environment as a test fixture: the demo server on a free loopback port over the catalogue the
// build made, its state and logs in a temporary folder, and optionally the identity-provider emulator, a
// display of its own and the install helper daemon for a scratch root. `environment()` is what a hub under
// test gets: every base moved to this stage through the developer-mode variables, its own home, channels and
// system prefix, so stages and the hubs pointed at them run side by side. `make run` uses the same server.
//
//     ostrel::Demo::Testing::Stage stage;
//     kesp::HTTP::request(kesp::HTTP::Request(stage.url("/manifests/hub/stable.json")));
//     ChildProcess hub(stage.command({OSTREL_HUB_PATH}));
//     stage.logLines("collector");   // what the collection service received
#pragma once

#include "kesp/http/testing/peers.h"
#include "kesp/testing/child_process.h"
#include "kesp/testing/temporary_folder.h"
#include "kesp/testing/xvfb_display.h"
#include "quor/json.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#ifdef OSTREL_AUTH_EMULATOR_DIR
#include "ostrel/auth/auth_emulator_testing.h"
#endif

namespace ostrel::Demo::Testing
{

struct StageOptions
{
    // Start the identity-provider emulator (shared by the test program) and point the stage at it.
    bool emulator = false;
    // The installer index announces a required manual update.
    bool manualUpdate = false;
    // Bytes a second per archive download; 0: as fast as the machine goes.
    int throttle = 0;
    // Seconds the server waits before it answers a handle check.
    double checkDelay = 0;
    // A display of the stage's own (Xvfb), named in the environment.
    bool display = false;
    // The build's install helper daemon, serving a socket and a system prefix of the stage's own. Needs root.
    std::string helperPath;
};

class Stage
{
public:
    explicit Stage(StageOptions options = {}) : options(std::move(options))
    {
        for (const char* sub : {"state", "log", "home/Desktop", "home/.config", "root", "run"})
            std::filesystem::create_directories(folder.path() / sub);
        // The desktop folder of the stage's home, as the XDG folders file names it.
        std::ofstream(folder.path() / "home/.config/user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n";
        std::vector<std::string> argv = {"python3",       std::string(DEMO_SOURCE_DIR) + "/server.py",
                                         "--content",     DEMO_CONTENT_DIR,
                                         "--state",       (folder.path() / "state").string(),
                                         "--log",         (folder.path() / "log").string(),
                                         "--write-key",   DEMO_WRITE_KEY,
                                         "--throttle",    std::to_string(this->options.throttle),
                                         "--check-delay", std::to_string(this->options.checkDelay),
                                         "--exit-with-stdin"};
        if (this->options.manualUpdate)
            argv.push_back("--manual-update");
#ifdef OSTREL_AUTH_EMULATOR_DIR
        if (this->options.emulator)
        {
            std::string why;
            emulator = ostrel::Testing::AuthEmulator::shared(why);
            if (!emulator)
                throw std::runtime_error(why);
            argv.insert(argv.end(), {"--emulator", emulator->hostAndPort(), "--api-key", apiKey()});
        }
#endif
        server = std::make_unique<kesp::Testing::ChildProcess>(std::move(argv));
        serverPort = kesp::HTTP::Testing::readPortLine(*server);
        if (this->options.display)
        {
            xvfb = std::make_unique<kesp::Testing::XvfbDisplay>();
            if (xvfb->display().empty())
                throw std::runtime_error("Xvfb did not start");
        }
        if (!this->options.helperPath.empty())
            helper = std::make_unique<kesp::Testing::ChildProcess>(
                command({this->options.helperPath}), kesp::Testing::ChildProcess::Output::discarded);
    }

    int port() const { return serverPort; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(serverPort); }
    std::string url(const std::string& path) const { return base() + path; }
    const std::filesystem::path& path() const { return folder.path(); }
    static std::string apiKey() { return "demo-api-key"; }

    // The variables a hub (or any program of the product) runs with against this stage.
    std::vector<std::pair<std::string, std::string>> environment() const
    {
        const auto home = folder.path() / "home";
        const auto id = folder.path().filename().string();
        std::vector<std::pair<std::string, std::string>> variables = {
            {"OSTREL_MANIFESTS_BASE_URL", url("/manifests/")},
            {"OSTREL_ARTIFACTS_BASE_URL", url("/artifacts")},
            {"OSTREL_INSTALLER_INDEX_BASE_URL", url("/installer/")},
            {"OSTREL_ANALYTICS_DATA_PLANE_URL", url("/collector")},
            {"OSTREL_API", base()},
            {"OSTREL_FIREBASE_API_KEY", apiKey()},
            {"OSTREL_SYSTEM_PREFIX", (folder.path() / "root").string()},
            {"OSTREL_INSTALLHELPER_SOCKET", (folder.path() / "run/installhelper.sock").string()},
            {"OSTREL_HUB_GATE_CHANNEL", "local.ostrel.hub.gate." + id},
            {"OSTREL_HUB_MARKETING_CHANNEL", "local.ostrel.hub.marketing." + id},
            {"HOME", home.string()},
            {"XDG_DATA_HOME", (home / ".local/share").string()},
            {"XDG_CACHE_HOME", (home / ".cache").string()},
            {"XDG_CONFIG_HOME", (home / ".config").string()},
        };
#ifdef OSTREL_AUTH_EMULATOR_DIR
        if (emulator)
            variables.emplace_back("FIREBASE_AUTH_EMULATOR_HOST", emulator->hostAndPort());
#endif
        if (xvfb)
            variables.emplace_back("DISPLAY", xvfb->display());
        return variables;
    }

    // argv run through env with the stage's environment, for kesp::Testing::ChildProcess.
    std::vector<std::string> command(std::vector<std::string> argv) const
    {
        std::vector<std::string> full = {"env"};
        for (const auto& [name, value] : environment())
            full.push_back(name + "=" + value);
        full.insert(full.end(), argv.begin(), argv.end());
        return full;
    }

    // The JSON lines the server logged for one area ("api", "collector", "crash-reports", "downloads",
    // "sign-in"), in order; empty before the first. A last line without its line break is still being
    // written and is left for the next read.
    std::vector<Quor::Json::Value> logLines(const std::string& area) const
    {
        std::vector<Quor::Json::Value> lines;
        std::ifstream in(folder.path() / "log" / (area + ".jsonl"));
        for (std::string line; std::getline(in, line) && !in.eof();)
            lines.push_back(Quor::Json::parseOrNull(line));
        return lines;
    }

private:
    StageOptions options;
    kesp::Testing::TemporaryFolder folder;
    int serverPort = 0;
#ifdef OSTREL_AUTH_EMULATOR_DIR
    ostrel::Testing::AuthEmulator* emulator = nullptr;
#endif
    std::unique_ptr<kesp::Testing::ChildProcess> server;
    std::unique_ptr<kesp::Testing::XvfbDisplay> xvfb;
    std::unique_ptr<kesp::Testing::ChildProcess> helper;
};

} // namespace ostrel::Demo::Testing
