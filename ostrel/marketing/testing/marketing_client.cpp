// Another of the maker's applications on the marketing channel, for the two-process tests.
//   marketing_client CHANNEL [APP_ID]
// Prints "connected" once its connection is up, "event NAME PAYLOAD" for every "revisionChanged" and,
// when APP_ID is given, fetches that application's slice after each one and prints "slice REVISION JSON".
// Each standard-input line "call COMMAND PAYLOAD" is sent; its answer is printed as "result JSON" or
// "error TEXT". Ends when its input closes or the connection ends.
#include "kesp/core/message_loop.h"
#include "kesp/ipc/rpc_client.h"
#include "quor/json.h"

#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

namespace
{

using Quor::Json::Value;

std::unique_ptr<kesp::IPC::RpcClient> gClient;

void say(const std::string& line)
{
    std::fwrite((line + "\n").data(), 1, line.size() + 1, stdout);
    std::fflush(stdout);
}

void send(const std::string& line)
{
    const auto space = line.find(' ', 5);
    const std::string command = line.substr(5, space == std::string::npos ? std::string::npos : space - 5);
    Value payload = space == std::string::npos ? Value() : Quor::Json::parseOrNull(line.substr(space + 1));
    gClient->call(command, payload)
        .then([](Value result) { say("result " + Quor::Json::stringify(result)); },
              [](const std::string& error) { say("error " + error); });
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3)
    {
        std::fprintf(stderr, "usage: marketing_client CHANNEL [APP_ID]\n");
        return 2;
    }
    const std::string channel = argv[1];
    const std::string appId = argc == 3 ? argv[2] : "";
    kesp::Threads::runRootLoopWith(
        [&]
        {
            gClient = std::make_unique<kesp::IPC::RpcClient>(channel, kesp::Time::MS(20000));
            gClient->onConnected = [] { say("connected"); };
            gClient->onDisconnected = [] { kesp::Threads::MessageLoop::stop(); };
            gClient->setEventHandler("revisionChanged",
                                    [&](Value payload)
                                    {
                                        say("event revisionChanged " + Quor::Json::stringify(payload));
                                        if (appId.empty())
                                            return;
                                        const Value* number =
                                            payload.isObject() ? Quor::Json::find(payload.asObject(), "revision")
                                                               : nullptr;
                                        const std::string revision = number ? Quor::Json::stringify(*number) : "?";
                                        gClient->call("getMessages", Quor::Json::Object{{"appId", appId}})
                                            .then([revision](Value slice)
                                                  { say("slice " + revision + " " + Quor::Json::stringify(slice)); },
                                                  [](const std::string& error) { say("error " + error); });
                                    });
            std::thread(
                []
                {
                    try
                    {
                        std::string line;
                        while (std::getline(std::cin, line))
                            if (line.starts_with("call "))
                                kesp::Threads::callAsync([line] { send(line); });
                    }
                    catch (...)
                    {
                    }
                    kesp::Threads::callAsync([] { kesp::Threads::MessageLoop::stop(); });
                })
                .detach();
        });
    gClient.reset();
    return 0;
}
