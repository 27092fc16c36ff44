// The transfers of the HTTP client over libcurl: one easy handle at a time per call, driven on the calling
// thread in short slices so that cancellation and the connect time-out are seen within about 25 ms.
// Connections left open by one call, and the handle that ran it, serve the next call to the same server
// (connections_linux.h).
#include "kesp/http/client.h"

#include "kesp/core/strings.h"
#include "kesp/http/connections_linux.h"
#include "kesp/http/download.h"

#include <curl/curl.h>
#include <glib.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kesp::HTTP
{

namespace
{
using Clock = std::chrono::steady_clock;

// Short enough that a cancel is seen well within the 25 ms callers are promised.
constexpr long pollSliceMs = 10;
// The platform's shared session gives up after 60 s without data, so must we when a request sets nothing.
constexpr int64_t defaultIdleTimeoutMs = 60000;
// What the platform's own redirect handling allows when a request sets no cap of its own.
constexpr long defaultMaxRedirects = 16;
constexpr long downloadBufferBytes = 256 * 1024;
constexpr size_t writeSliceBytes = 64 * 1024;

std::mutex& certificateMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::string& certificateAuthorityFile()
{
    static std::string path;
    return path;
}

void initialiseCurlOnce()
{
    static std::once_flag once;
    std::call_once(once,
                   []
                   {
                       // The TLS library's own exit handler would free its state while a worker of ours may
                       // still be in a transfer as the process ends; the first initialisation decides, so
                       // ours comes before curl's. The state lives until the process is gone.
                       OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
                       curl_global_init(CURL_GLOBAL_DEFAULT);
                   });
}

bool isLoopbackHost(std::string host)
{
    host = Strings::toLowerCase(host);
    if (host == "localhost" || host == "[::1]" || host == "::1")
        return true;
    // 127.0.0.0/8 written as four decimal parts.
    if (host.rfind("127.", 0) != 0)
        return false;
    int parts = 2;
    for (char c : host.substr(4))
    {
        if (c == '.')
            ++parts;
        else if (c < '0' || c > '9')
            return false;
    }
    return parts == 4;
}

// Plain http reaches loopback peers only (tests and the sign-in callback); everything else must be https.
// Returns the failure text, empty when the URL may be fetched; then `origin`, when given, is the URL's.
std::string checkUrlPolicy(const std::string& url, const char* base = nullptr, std::string* origin = nullptr)
{
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
    if (base && curl_url_set(handle.get(), CURLUPART_URL, base, 0) != CURLUE_OK)
        return Failure::malformedUrl;
    CURLUcode parsed = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0);
    if (parsed == CURLUE_UNSUPPORTED_SCHEME)
        return Failure::unsupportedUrl;
    if (parsed != CURLUE_OK)
        return Failure::malformedUrl;
    char* scheme = nullptr;
    char* host = nullptr;
    curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(handle.get(), CURLUPART_HOST, &host, 0);
    std::string schemeText = scheme ? scheme : "";
    std::string hostText = host ? host : "";
    curl_free(scheme);
    curl_free(host);
    std::string failure;
    if (schemeText == "http")
        failure = isLoopbackHost(hostText) ? std::string() : std::string(Failure::insecureUrl);
    else if (schemeText != "https")
        failure = Failure::unsupportedUrl;
    if (failure.empty() && origin)
        *origin = detail::originOf(handle.get());
    return failure;
}

// checkUrlPolicy for a request's own URL. A worker that posts one message after another to one endpoint
// (analytics) asks about the same URL every time, and parsing it costs about as much as the rest of setting
// up the transfer; the answer for the last URL is kept per thread.
std::string checkRequestUrl(const std::string& url, std::string& origin)
{
    struct Checked
    {
        std::string url;
        std::string failure;
        std::string origin;
        bool valid = false;
    };
    thread_local Checked last;
    if (!last.valid || last.url != url)
    {
        last.valid = false;
        last.origin.clear();
        last.failure = checkUrlPolicy(url, nullptr, &last.origin);
        last.url = url;
        last.valid = true;
    }
    origin = last.origin;
    return last.failure;
}

// A download's bytes count as progress once this many came within an idle window (or all that is left
// of a body of known length): a server that drips a byte now and then is as stalled as a silent one.
constexpr int64_t leastProgressBytes = 4096;

int64_t effectiveIdleTimeout(const Request& request)
{
    return request.idleTimeoutMs > 0 ? request.idleTimeoutMs : request.totalTimeoutMs;
}

// The state one transfer shares between its callbacks and the thread that drives it.
struct TransferContext
{
    explicit TransferContext(const Request& request)
        : request(request), followRedirects(request.followRedirects), maxRedirects(request.maxRedirects),
          maxResponseBytes(request.maxResponseBytes), progress(request.progress)
    {
    }

    ~TransferContext()
    {
        discardTemporary();
        if (bodyFd >= 0)
            ::close(bodyFd);
    }

    void discardTemporary()
    {
        std::unique_lock<std::mutex> gate;
        if (progress)
            gate = std::unique_lock(progress->gate);
        // A canceller that removed the file cleared its name; the name is not removed again, since by now
        // another download may have made a file of it.
        const bool removedByCanceller = progress && !tempPath.empty() && progress->file != tempPath;
        if (progress && !removedByCanceller)
            progress->file.clear();
        if (!tempPath.empty() && !removedByCanceller)
            discardFile(tempPath, tempFd);
        else if (tempFd >= 0)
            ::close(tempFd);
        tempFd = -1;
        tempPath.clear();
    }

    const Request& request;
    CURL* easy = nullptr;
    bool followRedirects;
    int32_t maxRedirects;
    int32_t redirectCount = 0;
    int64_t maxResponseBytes;
    int64_t receivedBytes = 0;
    bool sizeLimitHit = false;
    std::string policyFailure;

    // The response being received; reset by every status line (interim answers, redirects).
    int32_t status = 0;
    Headers headers;
    bool anyResponse = false;
    int64_t uploadedBytes = 0;

    Clock::time_point started = Clock::now();
    Clock::time_point lastActivity = started;
    // A download's bytes since lastActivity, short of counting as progress.
    int64_t windowBytes = 0;
    int64_t idleLimitMs = 0;
    bool connectTimedOut = false;
    bool idleTimedOut = false;
    bool cancelled = false;

    int bodyFd = -1;
    int64_t bodyFileSize = 0;
    std::string body;

    // Downloads.
    bool download = false;
    DownloadProgress* progress;
    std::string destination;
    int64_t resumeOffset = 0;
    bool modeKnown = false;
    ResumeMode mode = ResumeMode::restart;
    bool stoppedOnMismatch = false;
    std::string tempPath;
    int tempFd = -1;
    std::string fileError;

    // The connection the transfer ended on when libcurl kept it open.
    curl_socket_t connection = CURL_SOCKET_BAD;
    // The connection the answer comes on: the pooled one the transfer was lent, or the one libcurl made.
    curl_socket_t socket = CURL_SOCKET_BAD;

    // A request went out and no status line has come back for it yet.
    bool awaitingAnswer = false;
    bool resendRefused = false;
};

// Many servers write an answer's head and body in two sends with Nagle's algorithm on, so the body waits
// until this end acknowledges the head; on a connection that served a request before, the kernel delays
// that acknowledgement by up to 40 ms. Acknowledging at once lets the body come.
void acknowledgeNow(curl_socket_t socket)
{
    if (socket == CURL_SOCKET_BAD)
        return;
    int on = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

int onSocketMade(void* user, curl_socket_t socket, curlsocktype)
{
    static_cast<TransferContext*>(user)->socket = socket;
    return CURL_SOCKOPT_OK;
}

void addHeaderValue(Headers& headers, const std::string& name, const std::string& value)
{
    auto found = headers.find(name);
    if (found == headers.end())
        headers.emplace(name, value);
    else
        found->second += ", " + value;
}

// Decides, before any body byte is stored, whether the redirect about to be followed may be.
void checkRedirect(TransferContext& context)
{
    bool followed = context.followRedirects && context.status >= 300 && context.status < 400 &&
                    context.status != 304 && hasHeader(context.headers, "Location");
    if (!followed)
        return;
    // At the cap the transfer fails on its own with the redirect text; the target does not matter then.
    int32_t cap = context.maxRedirects >= 0 ? context.maxRedirects : int32_t(defaultMaxRedirects);
    if (context.redirectCount++ >= cap)
        return;
    char* current = nullptr;
    curl_easy_getinfo(context.easy, CURLINFO_EFFECTIVE_URL, &current);
    context.policyFailure = checkUrlPolicy(findHeader(context.headers, "Location"), current);
}

// A download renews its idle window only with enough bytes; the expected length is read before they are
// counted, so the last bytes of a body always count.
void noteDownloaded(TransferContext& context, int64_t bytes, bool body)
{
    curl_off_t expected = -1;
    if (body)
        curl_easy_getinfo(context.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
    const int64_t left = expected < 0 ? leastProgressBytes : int64_t(expected) - context.receivedBytes;
    context.windowBytes += bytes;
    if (context.windowBytes >= std::min(leastProgressBytes, std::max<int64_t>(left, 1)))
    {
        context.lastActivity = Clock::now();
        context.windowBytes = 0;
    }
}

size_t onHeader(char* data, size_t size, size_t count, void* user)
{
    auto& context = *static_cast<TransferContext*>(user);
    size_t length = size * count;
    if (context.download)
        noteDownloaded(context, int64_t(length), false);
    else
        context.lastActivity = Clock::now();
    std::string_view line(data, length);
    if (line.rfind("HTTP/", 0) == 0)
    {
        context.anyResponse = true;
        context.awaitingAnswer = false;
        context.headers.clear();
        size_t space = line.find(' ');
        int status = 0;
        if (space != std::string_view::npos)
        {
            std::string_view digits = line.substr(space + 1, 3);
            std::from_chars(digits.data(), digits.data() + digits.size(), status);
        }
        context.status = status;
        return length;
    }
    if (Strings::trimView(line).empty())
    {
        acknowledgeNow(context.socket);
        checkRedirect(context);
        return context.policyFailure.empty() ? length : 0;
    }
    size_t colon = line.find(':');
    if (colon != std::string_view::npos)
    {
        std::string_view name = Strings::trimView(line.substr(0, colon));
        if (!name.empty())
            addHeaderValue(context.headers, std::string(name),
                           std::string(Strings::trimView(line.substr(colon + 1))));
    }
    return length;
}

bool exceedsCap(TransferContext& context, int64_t bytes)
{
    if (context.maxResponseBytes > 0 && bytes > context.maxResponseBytes)
        context.sizeLimitHit = true;
    return context.sizeLimitHit;
}

size_t onData(char* data, size_t size, size_t count, void* user)
{
    auto& context = *static_cast<TransferContext*>(user);
    size_t length = size * count;
    context.lastActivity = Clock::now();
    context.receivedBytes += int64_t(length);
    if (exceedsCap(context, context.receivedBytes))
        return 0;
    context.body.append(data, length);
    return length;
}

ResumeMode judgeResume(const TransferContext& context)
{
    if (context.resumeOffset <= 0)
        return ResumeMode::restart;
    return classifyResume(context.status, context.headers, context.resumeOffset);
}

void publishProgress(TransferContext& context)
{
    if (!context.progress || context.mode == ResumeMode::mismatch)
        return;
    int64_t base = context.mode == ResumeMode::append ? context.resumeOffset : 0;
    curl_off_t expected = -1;
    curl_easy_getinfo(context.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
    context.progress->downloaded = context.receivedBytes + base;
    context.progress->total = expected < 0 ? -1 : int64_t(expected) + base;
}

bool openTemporary(TransferContext& context)
{
    std::string pattern = context.destination + ".kesp-dl-XXXXXX";
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0)
    {
        context.fileError = Failure::openDestination;
        return false;
    }
    ::fchmod(fd, 0644);
    context.tempFd = fd;
    context.tempPath = pattern;
    // Under the gate, which every caller holds.
    if (context.progress)
        context.progress->file = pattern;
    return true;
}

std::string writeFailureText(int error)
{
    return error == ENOSPC || error == EDQUOT ? Failure::noSpace : Failure::writeDestination;
}

bool writeAll(int fd, const char* data, size_t length, int& error)
{
    while (length > 0)
    {
        ssize_t written = ::write(fd, data, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
        {
            error = written < 0 ? errno : EIO;
            return false;
        }
        data += written;
        length -= size_t(written);
    }
    return true;
}

void decideMode(TransferContext& context)
{
    if (context.modeKnown)
        return;
    context.modeKnown = true;
    context.mode = judgeResume(context);
}

size_t onDownloadData(char* data, size_t size, size_t count, void* user)
{
    auto& context = *static_cast<TransferContext*>(user);
    size_t length = size * count;
    std::unique_lock<std::mutex> gate;
    if (context.progress)
        gate = std::unique_lock(context.progress->gate);
    // On a fast link one pass of curl's loop delivers many megabytes before the progress check runs; a
    // cancel must not wait for all of them to be written.
    if (context.progress && context.progress->cancel)
    {
        context.cancelled = true;
        return 0;
    }
    noteDownloaded(context, int64_t(length), true);
    decideMode(context);
    if (context.mode == ResumeMode::mismatch)
    {
        // The body cannot be used; the caller decides from the status alone.
        context.stoppedOnMismatch = true;
        return 0;
    }
    if (exceedsCap(context, context.receivedBytes + int64_t(length)))
        return 0;
    if (context.tempFd < 0 && !openTemporary(context))
        return 0;
    // In slices, opening the gate between them: on a machine short of memory one write can take tens of
    // milliseconds, and a canceller waits for no more than the slice under way.
    for (size_t done = 0; done < length; done += writeSliceBytes)
    {
        if (done > 0 && gate)
        {
            gate.unlock();
            gate.lock();
            if (context.progress->cancel)
            {
                context.cancelled = true;
                return 0;
            }
        }
        int error = 0;
        if (!writeAll(context.tempFd, data + done, std::min(writeSliceBytes, length - done), error))
        {
            context.fileError = writeFailureText(error);
            return 0;
        }
    }
    context.receivedBytes += int64_t(length);
    publishProgress(context);
    return length;
}

size_t onBodyRead(char* buffer, size_t size, size_t count, void* user)
{
    auto& context = *static_cast<TransferContext*>(user);
    for (;;)
    {
        ssize_t got = ::read(context.bodyFd, buffer, size * count);
        if (got < 0 && errno == EINTR)
            continue;
        return got < 0 ? CURL_READFUNC_ABORT : size_t(got);
    }
}

// A redirect or an authentication round sends the body again from the start.
int onBodySeek(void* user, curl_off_t offset, int origin)
{
    auto& context = *static_cast<TransferContext*>(user);
    return ::lseek(context.bodyFd, off_t(offset), origin) < 0 ? CURL_SEEKFUNC_FAIL : CURL_SEEKFUNC_OK;
}

bool isIdempotent(const std::string& method)
{
    return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

// libcurl sends a request again on a new connection when a kept one ends before any answer, even when the
// server had read it whole. A POST, PUT or DELETE the server may have acted on must not happen twice, so
// it goes once and a lost answer is the caller's failure; an answered round (a redirect) may send again.
int onBeforeSend(void* user, char*, char*, int, int)
{
    auto& context = *static_cast<TransferContext*>(user);
    if (context.awaitingAnswer && !isIdempotent(context.request.method))
    {
        context.resendRefused = true;
        return CURL_PREREQFUNC_ABORT;
    }
    context.awaitingAnswer = true;
    return CURL_PREREQFUNC_OK;
}

bool shouldStop(TransferContext& context)
{
    if (context.progress && context.progress->cancel)
        context.cancelled = true;
    auto now = Clock::now();
    int64_t connectLimit = context.request.connectTimeoutMs;
    if (connectLimit > 0 && !context.anyResponse && context.uploadedBytes == 0 &&
        now - context.started >= std::chrono::milliseconds(connectLimit))
        context.connectTimedOut = true;
    // curl's own low-speed check averages over several seconds; the idle limit is the longest silence.
    if (now - context.lastActivity >= std::chrono::milliseconds(context.idleLimitMs))
        context.idleTimedOut = true;
    return context.cancelled || context.connectTimedOut || context.idleTimedOut;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded)
{
    auto& context = *static_cast<TransferContext*>(user);
    if (int64_t(uploaded) != context.uploadedBytes)
        context.lastActivity = Clock::now();
    context.uploadedBytes = int64_t(uploaded);
    return shouldStop(context) ? 1 : 0;
}

// The one table from curl's codes to the wording the rest of the system (and its failure classifier)
// knows from the platform's URL loading system.
std::string describeFailure(CURLcode code)
{
    switch (code)
    {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return Failure::cannotFindHost;
    case CURLE_COULDNT_CONNECT:
        return Failure::cannotConnect;
    case CURLE_OPERATION_TIMEDOUT:
        return Failure::timedOut;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
        return Failure::sslError;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
        return Failure::connectionLost;
    case CURLE_TOO_MANY_REDIRECTS:
        return Failure::tooManyRedirects;
    case CURLE_UNSUPPORTED_PROTOCOL:
        return Failure::unsupportedUrl;
    case CURLE_URL_MALFORMAT:
        return Failure::malformedUrl;
    case CURLE_WEIRD_SERVER_REPLY:
        return Failure::cannotParseResponse;
    case CURLE_BAD_CONTENT_ENCODING:
        return Failure::cannotDecode;
    case CURLE_ABORTED_BY_CALLBACK:
        return Failure::cancelled;
    default:
        return curl_easy_strerror(code);
    }
}

curl_slist* buildHeaderList(const Request& request)
{
    curl_slist* list = nullptr;
    for (const auto& [name, value] : request.headers)
    {
        // A line break would let a value smuggle in headers of its own.
        if (name.empty() || name.find_first_of(":\r\n") != std::string::npos ||
            value.find_first_of("\r\n") != std::string::npos)
            continue;
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        list = curl_slist_append(list, line.c_str());
    }
    // The platform never waits for an interim answer before sending a body.
    if (!hasHeader(request.headers, "Expect"))
        list = curl_slist_append(list, "Expect:");
    return list;
}

// Opens the body file a request names; returns a failure text when it cannot be used.
std::string openBodyFile(TransferContext& context)
{
    const Request& request = context.request;
    if (request.bodyFile.empty())
        return {};
    struct stat info
    {
    };
    int fd = ::open(request.bodyFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
    {
        if (fd >= 0)
            ::close(fd);
        return "Cannot read the body file " + request.bodyFile;
    }
    context.bodyFd = fd;
    context.bodyFileSize = int64_t(info.st_size);
    return {};
}

// Sets method and body on the handle.
void configureBody(TransferContext& context)
{
    const Request& request = context.request;
    CURL* easy = context.easy;
    bool hasBody = !request.body.empty() || !request.bodyFile.empty();
    if (context.bodyFd >= 0)
    {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(context.bodyFileSize));
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, onBodyRead);
        curl_easy_setopt(easy, CURLOPT_READDATA, &context);
        curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, onBodySeek);
        curl_easy_setopt(easy, CURLOPT_SEEKDATA, &context);
    }
    else if (hasBody || request.method == "POST")
    {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    }
    if (request.method == "HEAD" && !hasBody)
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    else if (request.method == "GET" && !hasBody)
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    else if (request.method != "POST")
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
}

void configureLimits(TransferContext& context)
{
    const Request& request = context.request;
    CURL* easy = context.easy;
    int64_t idle = effectiveIdleTimeout(request);
    if (idle <= 0)
        idle = defaultIdleTimeoutMs;
    context.idleLimitMs = idle;
    // The idle limit also bounds connecting, as the platform's request time-out does.
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(idle));
    // No curl low-speed limit: it averages over seconds, so it cuts a slow steady body and misses a stall.
    // Idle is measured by shouldStop as the time since the last byte.
    if (request.totalTimeoutMs > 0)
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long(request.totalTimeoutMs));
    if (request.maxResponseBytes > 0)
        curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(request.maxResponseBytes));
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS,
                     request.maxRedirects >= 0 ? long(request.maxRedirects) : defaultMaxRedirects);
}

// An answer to HEAD, a 204 and a 304 have no body whatever their head says, so libcurl reads none; a server
// that sends one anyway leaves those bytes on the connection to be read as the next answer. A HEAD's head
// need not declare the body its server may still be sending, so its connection is never kept.
bool mayHaveSentAnUnreadBody(const TransferContext& context)
{
    if (context.request.method == "HEAD")
        return true;
    if (context.status != 204 && context.status != 304)
        return false;
    std::string length = findHeader(context.headers, "Content-Length");
    return (!length.empty() && length != "0") || hasHeader(context.headers, "Transfer-Encoding");
}

// Drives the handle in slices so that cancellation and the connect time-out need no data to arrive. The
// handle leaves `multi` before this returns, whatever the outcome.
CURLcode drive(TransferContext& context, CURLM* multi)
{
    if (!multi)
        return CURLE_OUT_OF_MEMORY;
    curl_multi_add_handle(multi, context.easy);
    CURLcode result = CURLE_OK;
    for (;;)
    {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK)
        {
            result = CURLE_FAILED_INIT;
            break;
        }
        if (running == 0)
        {
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &left))
                if (message->msg == CURLMSG_DONE)
                    result = message->data.result;
            break;
        }
        if (shouldStop(context))
        {
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        curl_multi_poll(multi, nullptr, 0, pollSliceMs, nullptr);
    }
    // The connection a finished transfer left open is known only while the handle is still in the multi.
    if (result == CURLE_OK)
        curl_easy_getinfo(context.easy, CURLINFO_ACTIVESOCKET, &context.connection);
    curl_multi_remove_handle(multi, context.easy);
    return result;
}

std::string appendFile(const std::string& from, const std::string& to)
{
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    int out = ::open(to.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    std::string failure;
    if (in < 0 || out < 0)
        failure = Failure::openDestination;
    char buffer[65536];
    while (failure.empty())
    {
        ssize_t got = ::read(in, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            failure = Failure::writeDestination;
        if (got <= 0)
            break;
        int error = 0;
        if (!writeAll(out, buffer, size_t(got), error))
            failure = writeFailureText(error);
    }
    if (in >= 0)
        ::close(in);
    if (out >= 0 && ::close(out) != 0 && failure.empty())
        failure = Failure::writeDestination;
    return failure;
}

// Moves the finished body into place: a whole 2xx body replaces the destination, a continuation is appended.
std::string finishDownload(TransferContext& context)
{
    std::unique_lock<std::mutex> gate;
    if (context.progress)
        gate = std::unique_lock(context.progress->gate);
    // A canceller holding the gate before this point has been promised that nothing more is written.
    if (context.progress && context.progress->cancel)
        return Failure::cancelled;
    decideMode(context);
    if (context.mode == ResumeMode::mismatch)
        return {};
    // An error page never replaces what the destination held; the caller judges the status.
    if (context.status < 200 || context.status > 299)
        return {};
    if (context.tempFd < 0 && !openTemporary(context))
        return context.fileError;
    if (::close(context.tempFd) != 0)
    {
        context.tempFd = -1;
        return Failure::writeDestination;
    }
    context.tempFd = -1;
    if (context.mode == ResumeMode::append)
        return appendFile(context.tempPath, context.destination);
    struct stat info
    {
    };
    if (::lstat(context.destination.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        ::rmdir(context.destination.c_str());
    if (::rename(context.tempPath.c_str(), context.destination.c_str()) != 0)
        return std::strerror(errno);
    context.tempPath.clear();
    if (context.progress)
        context.progress->file.clear();
    return {};
}

Response transfer(TransferContext& context)
{
    const Request& request = context.request;
    Response response;
    if (request.url.empty())
    {
        response.error = Failure::emptyUrl;
        return response;
    }
    if (!g_utf8_validate(request.url.data(), gssize(request.url.size()), nullptr))
    {
        response.error = Failure::invalidUtf8;
        return response;
    }
    std::string origin;
    if (std::string failure = checkRequestUrl(request.url, origin); !failure.empty())
    {
        response.error = failure;
        return response;
    }

    initialiseCurlOnce();
    if (std::string failure = openBodyFile(context); !failure.empty())
    {
        response.error = failure;
        return response;
    }
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(buildHeaderList(request),
                                                                           curl_slist_free_all);
    detail::ConnectionLease lease(std::move(origin));
    CURL* handle = lease.easy();
    if (!handle)
    {
        response.error = describeFailure(CURLE_OUT_OF_MEMORY);
        return response;
    }
    context.easy = handle;
    context.socket = lease.lentSocket();
    configureBody(context);
    detail::shareCaches(handle);
    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headerList.get());
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &context);
    curl_easy_setopt(handle, CURLOPT_SOCKOPTFUNCTION, onSocketMade);
    curl_easy_setopt(handle, CURLOPT_SOCKOPTDATA, &context);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &context);
    curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, onBeforeSend);
    curl_easy_setopt(handle, CURLOPT_PREREQDATA, &context);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, context.download ? onDownloadData : onData);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &context);
    if (context.download)
        curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, downloadBufferBytes);
    {
        std::lock_guard lock(certificateMutex());
        if (!certificateAuthorityFile().empty())
            curl_easy_setopt(handle, CURLOPT_CAINFO, certificateAuthorityFile().c_str());
    }
    configureLimits(context);

    CURLcode code = drive(context, lease.multi());
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    // Any failure, a cap, a time-out or a cancel may leave unread bytes on the connection: it is closed.
    if (code == CURLE_OK && context.connection != CURL_SOCKET_BAD && !mayHaveSentAnUnreadBody(context))
        lease.keepConnection(context.connection);
    // The connection serves the next request while this one's file, if any, is moved into place.
    lease.giveBack();
    context.easy = nullptr;

    if (context.connectTimedOut)
        response.error = Failure::connectTimedOut;
    else if (context.idleTimedOut)
        response.error = Failure::timedOut;
    else if (context.sizeLimitHit || code == CURLE_FILESIZE_EXCEEDED)
        response.error = "The response exceeded " + std::to_string(request.maxResponseBytes) + " bytes";
    else if (code == CURLE_TOO_MANY_REDIRECTS && request.maxRedirects >= 0)
        response.error =
            "The request was redirected more than " + std::to_string(request.maxRedirects) + " times";
    else if (!context.policyFailure.empty())
        response.error = context.policyFailure;
    else if (context.cancelled)
        response.error = Failure::cancelled;
    else if (context.resendRefused)
        response.error = Failure::connectionLost;
    else if (!context.fileError.empty())
        response.error = context.fileError;
    else if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && context.stoppedOnMismatch))
        response.error = describeFailure(code);
    else if (context.download)
        response.error = finishDownload(context);

    if (!response.error.empty())
        return response;
    response.status = int32_t(status);
    response.headers = std::move(context.headers);
    response.body = std::move(context.body);
    return response;
}
} // namespace

void setCertificateAuthorityFile(const std::string& pemPath)
{
    std::lock_guard lock(certificateMutex());
    certificateAuthorityFile() = pemPath;
}

Response performRequest(const Request& request)
{
    try
    {
        TransferContext context(request);
        return transfer(context);
    }
    catch (const std::exception& e)
    {
        Response response;
        response.error = e.what();
        return response;
    }
}

Response performDownload(const Request& request, const std::string& destination, int64_t resumeOffset)
{
    try
    {
        TransferContext context(request);
        context.download = true;
        context.destination = destination;
        context.resumeOffset = resumeOffset;
        return transfer(context);
    }
    catch (const std::exception& e)
    {
        Response response;
        response.error = e.what();
        return response;
    }
}

} // namespace kesp::HTTP
