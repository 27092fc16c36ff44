// A whole page API aggregate for tests: its storage file and install layout in a folder of the test's own,
// bound into a real bridge, with a call that runs one command the way a transport does.
#pragma once

#include "kesp/testing/stand_in_browser.h"
#include "kesp/testing/temporary_folder.h"
#include "ostrel/api/hub_api.h"
#include "quor/bridge.h"
#include "quor/json.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

namespace ostrel::Testing
{

struct Reply
{
    std::string result; // compact JSON
    std::optional<std::string> error;
};

inline Ostrel::Packager::Paths layoutIn(const std::filesystem::path& root)
{
    return Ostrel::Packager::Paths{root / "install", root / "apps", root / "vst3", "", root / "clap"};
}

// The process's desktop handlers, set up before GIO first reads them: the stand-in browser takes http, https
// and mailto; every other scheme a test uses, and plain files, go to a recorder that appends each link it is
// given to recorded(), so a link that should never have been opened leaves a trace.
class DesktopHandlers
{
public:
    static DesktopHandlers& shared()
    {
        static DesktopHandlers handlers;
        return handlers;
    }

    std::filesystem::path opened() const { return browser.opened(); }
    std::filesystem::path recorded() const { return folder() / "recorded"; }

private:
    DesktopHandlers()
    {
        const auto script = folder() / "record-url";
        std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << recorded().string() << "'\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        std::ofstream(folder() / "data/applications/ostrel-api-recorder.desktop")
            << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << script.string()
            << " %u\nMimeType=x-scheme-handler/javascript;x-scheme-handler/ostrel-test;text/plain;"
               "application/octet-stream;\n";
        std::ofstream(folder() / "config/mimeapps.list", std::ios::app)
            << "x-scheme-handler/javascript=ostrel-api-recorder.desktop\n"
               "x-scheme-handler/ostrel-test=ostrel-api-recorder.desktop\n"
               "text/plain=ostrel-api-recorder.desktop\napplication/octet-stream=ostrel-api-recorder.desktop\n";
    }

    std::filesystem::path folder() const { return browser.opened().parent_path(); }

    kesp::Testing::StandInBrowser browser;
};

class BoundHub
{
public:
    BoundHub() { bridge->bind(hub); }

    // Runs the command through the bridge's transport entry; synchronous commands answer at once.
    Reply call(const std::string& name, const std::string& payload = "{}")
    {
        std::optional<Reply> reply;
        bridge->dispatchAsync(name, Quor::Json::parse(payload),
                              [&](const Quor::Json::Value& result, const std::string* error)
                              {
                                  reply = Reply{Quor::Json::stringify(result),
                                                error ? std::optional<std::string>(*error) : std::nullopt};
                              });
        EXPECT_TRUE(reply) << name << " answered later";
        return reply.value_or(Reply{});
    }

    kesp::Testing::TemporaryFolder folder;
    HubApi hub{kesp::FilePath((folder.path() / "storage.json").string()), layoutIn(folder.path())};
    std::unique_ptr<Quor::Bridge> bridge = std::make_unique<Quor::Bridge>();
};

} // namespace ostrel::Testing
