// The other process of the two-process IPC tests.
//   rpc_peer serve CHANNEL        serves the test API; prints "serving" or "failed: <reason>", and
//                                 raises "announced" with each line read; ends when its input closes
//   rpc_peer call CHANNEL TIMEOUT_MS COMMAND PAYLOAD
//                                 prints "result <json>" or "error <text>" and exits
//   rpc_peer flood CHANNEL COUNT MIB
//                                 connects a messenger that sends COUNT messages of MIB MiB from the message
//                                 thread at once, the first and last byte of message i being 'a' + i; prints
//                                 "received COUNT intact" once as many such messages came (or "ended after
//                                 N"), then stays until its input closes
//   rpc_peer lock NAME TIMEOUT_MS    takes the named lock; prints "held" or "not held", keeps it until its
//                                 input closes, then releases it and exits
#include "kesp/core/message_loop.h"
#include "kesp/ipc/messenger.h"
#include "kesp/ipc/named_lock.h"
#include "kesp/ipc/rpc_client.h"
#include "kesp/ipc/rpc_server.h"
#include "kesp/ipc/testing/test_api.h"

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

using namespace kesp::IPC;

namespace
{

void say(const std::string& line)
{
    std::fwrite((line + "\n").data(), 1, line.size() + 1, stdout);
    std::fflush(stdout);
}

int serve(const std::string& channel)
{
    Testing::TestApi api;
    Quor::Bridge bridge;
    bridge.bind(api);
    Zu::OwningPointer<RpcServer> server;
    kesp::Threads::runRootLoopWith(
        [&]
        {
            try
            {
                server.create(channel, bridge, kMaxMessageLength);
            }
            catch (const std::exception& error)
            {
                say(std::string("failed: ") + error.what());
                kesp::Threads::MessageLoop::stop();
                return;
            }
            say("serving");
            std::thread(
                [&api]
                {
                    std::string line;
                    while (std::getline(std::cin, line))
                        kesp::Threads::callAsync([&api, line] { api.announced.raise({line}); });
                    kesp::Threads::callAsync([] { kesp::Threads::MessageLoop::stop(); });
                })
                .detach();
        });
    server.reset();
    return 0;
}

int call(const std::string& channel, int timeoutMs, const std::string& command, const std::string& payload)
{
    int status = 1;
    kesp::Threads::runRootLoopWith(
        [&]
        {
            auto client = std::make_shared<RpcClient>(channel, kesp::Time::MS(timeoutMs));
            client->call(command, Quor::Json::parse(payload))
                .then(
                    [&, client](Quor::Json::Value result)
                    {
                        say("result " + Quor::Json::stringify(result));
                        status = 0;
                        kesp::Threads::MessageLoop::stop();
                    },
                    [client](const std::string& error)
                    {
                        say("error " + error);
                        kesp::Threads::MessageLoop::stop();
                    });
        });
    return status;
}

int flood(const std::string& channel, size_t count, size_t size)
{
    std::unique_ptr<Messenger> client;
    size_t intact = 0;
    bool reported = false;
    auto report = [&](const std::string& line)
    {
        if (!std::exchange(reported, true))
            say(line);
    };
    // Made beforehand, so that the sends themselves are all the message thread does.
    std::vector<std::string> messages;
    for (size_t i = 0; i < count; ++i)
    {
        messages.emplace_back(size, '.');
        messages.back().front() = messages.back().back() = char('a' + i);
    }
    kesp::Threads::runRootLoopWith(
        [&]
        {
            client = std::make_unique<Messenger>(channel, kesp::Time::MS(2000));
            client->onConnected = [&]
            {
                for (std::string& message : messages)
                    client->send(std::move(message));
            };
            client->onMessage = [&](std::string text)
            {
                char mark = char('a' + intact);
                if (text.size() == size && text.front() == mark && text.back() == mark)
                    ++intact;
                if (intact == count)
                    report("received " + std::to_string(count) + " intact");
            };
            client->onDisconnected = [&] { report("ended after " + std::to_string(intact)); };
            std::thread(
                []
                {
                    std::string line;
                    while (std::getline(std::cin, line))
                    {
                    }
                    kesp::Threads::callAsync([] { kesp::Threads::MessageLoop::stop(); });
                })
                .detach();
        });
    client.reset();
    return intact == count ? 0 : 1;
}

int holdLock(const std::string& name, int timeoutMs)
{
    try
    {
        NamedLock lock(name);
        NamedLock::Guard guard(lock, kesp::Time::MS(timeoutMs));
        say(guard.isHeld() ? "held" : "not held");
        std::string line;
        while (std::getline(std::cin, line))
        {
        }
        return 0;
    }
    catch (const std::exception& error)
    {
        say(std::string("failed: ") + error.what());
        return 1;
    }
}

} // namespace

int main(int argc, char** argv)
{
    std::string mode = argc > 2 ? argv[1] : "";
    if (mode == "serve")
        return serve(argv[2]);
    if (mode == "call" && argc == 6)
        return call(argv[2], std::stoi(argv[3]), argv[4], argv[5]);
    if (mode == "flood" && argc == 5)
        return flood(argv[2], std::stoul(argv[3]), std::stoul(argv[4]) << 20);
    if (mode == "lock" && argc == 4)
        return holdLock(argv[2], std::stoi(argv[3]));
    std::fprintf(stderr,
                 "usage: rpc_peer serve CHANNEL | call CHANNEL TIMEOUT_MS COMMAND PAYLOAD | flood CHANNEL COUNT MIB | "
                 "lock NAME TIMEOUT_MS\n");
    return 2;
}
