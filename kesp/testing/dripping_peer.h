// A loopback HTTP server for tests of waits that must end: whatever it is asked, it answers slowly
// enough that only a total limit or a cancel ends the request.
#pragma once

#include "kesp/testing/child_process.h"

#include <gtest/gtest.h>

#include <string>

namespace kesp::Testing
{

// A server that starts every answer at once and then sends one byte of its body every 20 seconds: each
// byte comes well within any idle limit, so only a total limit or a cancel ends the request. Prints
// "accepted" and the request's path for each connection.
class DrippingPeer
{
public:
    DrippingPeer() : process({"python3", "-c", script})
    {
        port = process.readLine();
        EXPECT_FALSE(port.empty()) << "the dripping peer did not start";
    }
    std::string url() const { return "http://127.0.0.1:" + port + "/slow.json"; }
    std::string hostAndPort() const { return "127.0.0.1:" + port; }
    // Blocks until a request for `path` (any path when empty) is being answered; false after the time-out.
    bool waitForRequest(const std::string& path = {})
    {
        for (;;)
        {
            const auto line = process.readLine();
            if (line.rfind("accepted ", 0) != 0)
                return false;
            if (path.empty() || line.substr(9) == path)
                return true;
        }
    }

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
        head = connection.recv(65536).split(b"\r\n", 1)[0].split(b" ")
        path = head[1].split(b"?", 1)[0].decode("ascii", "replace") if len(head) > 1 else ""
        connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n")
        with said:
            print("accepted", path, flush=True)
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

} // namespace kesp::Testing
