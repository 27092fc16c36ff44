// Where the client's transfers keep what outlives one of them: a share of name lookups and TLS sessions for
// the whole process, and idle multi handles that hold the connections their last transfer left open, so the
// next request to the same server rides the same connection. Used by client_linux.cpp only.
//
//     detail::ConnectionLease lease(origin);
//     curl_multi_add_handle(lease.multi(), easy);  ...  curl_multi_remove_handle(lease.multi(), easy);
//     if (finishedCleanly)
//         lease.keepConnection(socketOfTheTransfer);
#pragma once

#include <curl/curl.h>

#include <string>

namespace kesp::HTTP::detail
{

// Any thread. Attaches the process's shared name and TLS-session caches to `easy`. libcurl cannot share a
// connection cache between threads safely, so connections live in the leased multi handles instead.
void shareCaches(CURL* easy);

// The scheme, host and port of `url` in lower case; empty when it cannot be parsed.
std::string originOf(const std::string& url);

// One multi handle lent to one transfer, on the thread that drives it. It holds the connections an earlier
// transfer to `origin` left idle when there are any. Unless keepConnection was called, the destructor closes
// every connection of the handle, so a transfer that stopped part-way never hands on a half-read connection.
// A kept connection on which anything arrived while it was idle (bytes a server sent past its answer, or its
// close) is not lent again either.
class ConnectionLease
{
public:
    explicit ConnectionLease(std::string origin);
    ~ConnectionLease();
    ConnectionLease(const ConnectionLease&) = delete;
    ConnectionLease& operator=(const ConnectionLease&) = delete;

    // Null only when libcurl could not make a handle.
    CURLM* multi() const { return handle; }
    // The transfer ended with a whole answer on `socket`, which may serve the next request to the origin.
    void keepConnection(curl_socket_t socket)
    {
        keep = true;
        kept = socket;
    }

private:
    std::string origin;
    CURLM* handle = nullptr;
    bool keep = false;
    curl_socket_t kept = CURL_SOCKET_BAD;
};

} // namespace kesp::HTTP::detail
