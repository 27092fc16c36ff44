// Where the client's transfers keep what outlives one of them: a share of name lookups and TLS sessions for
// the whole process, and idle pairs of a multi handle, which holds the connections its last transfer left
// open, and the easy handle that ran it, so the next request to the same server rides the same connection
// and skips making a handle. Used by client_linux.cpp only.
//
//     detail::ConnectionLease lease(origin);
//     set options on lease.easy();
//     curl_multi_add_handle(lease.multi(), lease.easy());  ...  curl_multi_remove_handle(...);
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

// The scheme, host and port of a parsed URL in lower case; empty when one of them is missing.
std::string originOf(CURLU* url);

// One multi handle and one easy handle lent to one transfer, on the thread that drives it. The multi holds the
// connections an earlier transfer to `origin` left idle when there are any; the easy handle comes with no
// option of an earlier transfer set. Unless keepConnection was called, the destructor closes every
// connection of the multi and both handles, so a transfer that stopped part-way never hands on a half-read
// connection.
// A kept connection on which anything arrived while it was idle (bytes a server sent past its answer, or its
// close) is not lent again either.
class ConnectionLease
{
public:
    explicit ConnectionLease(std::string origin);
    ~ConnectionLease() { giveBack(); }
    ConnectionLease(const ConnectionLease&) = delete;
    ConnectionLease& operator=(const ConnectionLease&) = delete;

    // Null only when libcurl could not make a handle.
    CURLM* multi() const { return handle; }
    CURL* easy() const { return transfer; }
    // The idle connection lent with the handles; CURL_SOCKET_BAD when there was none.
    curl_socket_t lentSocket() const { return lent; }
    // The transfer ended with a whole answer on `socket`, which may serve the next request to the origin.
    void keepConnection(curl_socket_t socket)
    {
        keep = true;
        kept = socket;
    }
    // Ends the lease early: the handles go back to the pool, or are closed, as the destructor would.
    void giveBack();

private:
    std::string origin;
    CURLM* handle = nullptr;
    CURL* transfer = nullptr;
    bool keep = false;
    curl_socket_t kept = CURL_SOCKET_BAD;
    curl_socket_t lent = CURL_SOCKET_BAD;
};

} // namespace kesp::HTTP::detail
