#include "kesp/http/connections_linux.h"

#include "kesp/core/strings.h"

#include <chrono>
#include <deque>
#include <mutex>
#include <poll.h>
#include <utility>
#include <vector>

namespace kesp::HTTP::detail
{

namespace
{
using Clock = std::chrono::steady_clock;

// Enough for the few servers the hub talks to at once; beyond it the handle idle longest is closed.
constexpr size_t maxIdleHandles = 8;
// Servers close idle connections after about a minute (nginx after 75 s); older ones are not worth keeping.
constexpr auto idleLifetime = std::chrono::seconds(60);

// libcurl asks for one lock per kind of data; kinds never nest, so plain mutexes do.
std::mutex shareLocks[CURL_LOCK_DATA_LAST];

void lockShare(CURL*, curl_lock_data data, curl_lock_access, void*)
{
    shareLocks[data].lock();
}

void unlockShare(CURL*, curl_lock_data data, void*)
{
    shareLocks[data].unlock();
}

// Never cleaned up: transfers on worker threads may still use it while the process exits.
CURLSH* share()
{
    static CURLSH* const instance = []
    {
        CURLSH* made = curl_share_init();
        curl_share_setopt(made, CURLSHOPT_LOCKFUNC, lockShare);
        curl_share_setopt(made, CURLSHOPT_UNLOCKFUNC, unlockShare);
        curl_share_setopt(made, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(made, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        return made;
    }();
    return instance;
}

struct IdleHandle
{
    std::string origin;
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    curl_socket_t socket = CURL_SOCKET_BAD;
    Clock::time_point since;
};

// Idle handles, the one given back longest ago first.
struct Pool
{
    std::mutex mutex;
    std::deque<IdleHandle> idle;

    // Under `mutex`: moves the handles idle too long into `expired`.
    void takeExpired(std::vector<IdleHandle>& expired)
    {
        auto now = Clock::now();
        while (!idle.empty() && now - idle.front().since >= idleLifetime)
        {
            expired.push_back(std::move(idle.front()));
            idle.pop_front();
        }
    }
};

// Never destroyed, as the share.
Pool& pool()
{
    static auto* instance = new Pool();
    return *instance;
}

// Nothing may arrive on an idle connection. libcurl takes a readable one for alive and would read bytes a
// server sent past its last answer (a body with a 204, say) as the start of the next answer.
bool isQuiet(curl_socket_t socket)
{
    if (socket == CURL_SOCKET_BAD)
        return false;
    pollfd watched{socket, POLLIN, 0};
    return ::poll(&watched, 1, 0) == 0;
}

// Closing connections may write to their sockets, so it happens outside the pool's lock. The easy handle
// has left its multi already; either may go first.
void closeAll(const std::vector<IdleHandle>& handles)
{
    for (const auto& handle : handles)
    {
        curl_multi_cleanup(handle.multi);
        curl_easy_cleanup(handle.easy);
    }
}
} // namespace

void shareCaches(CURL* easy)
{
    curl_easy_setopt(easy, CURLOPT_SHARE, share());
}

std::string originOf(CURLU* url)
{
    std::string origin;
    for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT})
    {
        char* text = nullptr;
        if (curl_url_get(url, part, &text, CURLU_DEFAULT_PORT) != CURLUE_OK)
            return {};
        origin += Strings::toLowerCase(text);
        origin += part == CURLUPART_SCHEME ? "://" : part == CURLUPART_HOST ? ":" : "";
        curl_free(text);
    }
    return origin;
}

ConnectionLease::ConnectionLease(std::string origin) : origin(std::move(origin))
{
    std::vector<IdleHandle> expired;
    {
        std::lock_guard lock(pool().mutex);
        pool().takeExpired(expired);
        auto& idle = pool().idle;
        // The handle given back last has the connection most likely still open.
        for (auto it = idle.rbegin(); it != idle.rend(); ++it)
        {
            if (it->origin != this->origin)
                continue;
            if (isQuiet(it->socket))
            {
                handle = it->multi;
                transfer = it->easy;
                lent = it->socket;
            }
            else
            {
                expired.push_back(std::move(*it));
            }
            idle.erase(std::next(it).base());
            break;
        }
    }
    closeAll(expired);
    if (transfer)
    {
        // Keeps the handle's buffers; every option of the transfer before goes.
        curl_easy_reset(transfer);
        return;
    }
    handle = curl_multi_init();
    transfer = curl_easy_init();
    if (!handle || !transfer)
    {
        curl_multi_cleanup(handle);
        curl_easy_cleanup(transfer);
        handle = nullptr;
        transfer = nullptr;
    }
}

void ConnectionLease::giveBack()
{
    if (!handle)
        return;
    CURLM* multi = std::exchange(handle, nullptr);
    CURL* easy = std::exchange(transfer, nullptr);
    if (!keep || origin.empty())
    {
        closeAll({{std::move(origin), multi, easy, kept, {}}});
        return;
    }
    std::vector<IdleHandle> expired;
    {
        std::lock_guard lock(pool().mutex);
        auto& idle = pool().idle;
        idle.push_back({std::move(origin), multi, easy, kept, Clock::now()});
        pool().takeExpired(expired);
        while (idle.size() > maxIdleHandles)
        {
            expired.push_back(std::move(idle.front()));
            idle.pop_front();
        }
    }
    closeAll(expired);
}

} // namespace kesp::HTTP::detail
