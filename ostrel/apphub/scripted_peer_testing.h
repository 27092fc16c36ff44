// Loopback servers for the fetch loops' tests (installer index, manifest feed): one runs on the message
// thread and answers one path from a script, repeating the last answer, so a test decides what each fetch
// sees and counts the fetches; another drips its answer a byte at a time.
#pragma once

#include "kesp/http/server.h"
#include "kesp/testing/child_process.h"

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

// A server that starts every answer at once and then sends one byte of its body every 20 seconds: each
// byte comes well within any idle limit, so only a total limit or a cancel ends the request. Prints
// "accepted" for each connection.
class DrippingPeer
{
public:
    DrippingPeer() : process({"python3", "-c", script})
    {
        port = process.readLine();
        EXPECT_FALSE(port.empty()) << "the dripping peer did not start";
    }
    std::string url() const { return "http://127.0.0.1:" + port + "/slow.json"; }
    // Blocks until the next connection was accepted; false after the time-out.
    bool waitForRequest() { return process.readLine() == "accepted"; }

private:
    static constexpr const char* script = R"(
import socket, sys, threading, time
server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen(64)
print(server.getsockname()[1], flush=True)
# print() writes the text and its line end apart: two threads at once could make "acceptedaccepted".
said = threading.Lock()
def drip(connection):
    try:
        connection.recv(65536)
        connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n")
        with said:
            print("accepted", flush=True)
        while True:
            connection.sendall(b" ")
            time.sleep(20)
    except OSError:
        pass
    finally:
        connection.close()
while True:
    connection, _ = server.accept()
    threading.Thread(target=drip, args=(connection,), daemon=True).start()
)";

    kesp::Testing::ChildProcess process;
    std::string port;
};

} // namespace ostrel::Testing
