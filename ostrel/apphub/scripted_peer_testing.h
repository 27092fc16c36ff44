// Loopback servers for the fetch loops' tests (installer index, manifest feed): one runs on the message
// thread and answers one path from a script, repeating the last answer, so a test decides what each fetch
// sees and counts the fetches; the dripping one lives beside the other test peers.
#pragma once

#include "kesp/http/server.h"
#include "kesp/testing/dripping_peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace ostrel::Testing
{

inline kesp::HTTP::Response answer(int32_t status, std::string body)
{
    kesp::HTTP::Response response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

class ScriptedPeer
{
public:
    explicit ScriptedPeer(std::vector<kesp::HTTP::Response> script) : answers(std::move(script))
    {
        server.addGetRoute("/served.json",
                           [this](const kesp::HTTP::Request&)
                           {
                               const auto& answer = answers[std::min(requests, answers.size() - 1)];
                               ++requests;
                               if (onRequest)
                                   onRequest(requests);
                               return answer;
                           });
        EXPECT_TRUE(server.start(0));
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(server.port()) + "/served.json"; }

    std::vector<kesp::HTTP::Response> answers;
    // Message thread, like the handler.
    size_t requests = 0;
    // Called with the request's number (from 1) before it is answered.
    std::function<void(size_t)> onRequest;
    kesp::HTTP::Server server;
};

using kesp::Testing::DrippingPeer;

} // namespace ostrel::Testing
