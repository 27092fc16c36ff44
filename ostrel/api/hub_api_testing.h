// A whole page API aggregate for tests: its storage file and install layout in a folder of the test's own,
// bound into a real bridge, with a call that runs one command the way a transport does.
#pragma once

#include "kesp/testing/temporary_folder.h"
#include "ostrel/api/hub_api.h"
#include "quor/bridge.h"
#include "quor/json.h"

#include <gtest/gtest.h>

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
