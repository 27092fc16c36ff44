/*
 * Builds a web view and picks the source of its first page: a development server that accepts a
 * connection, or a provider made from the options' own files. The constructor makes that choice
 * while it still holds the options, passes them to attachNative, then adds page scripts and
 * message handlers, and only then loads, since an added script reaches only pages loaded
 * afterwards. Download names pass through three steps: safeDownloadName strips the suggestion,
 * fitDownloadName shortens it, and createUniqueDownloadFile claims a free name on disk.
 */
#include "kesp/webview/web_view.h"

#include "kesp/core/apps.h"
#include "kesp/core/log.h"
#include "kesp/core/message_loop.h"
#include "kesp/ipc/tcp.h"
#include "kesp/resources/resources.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <climits>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace kesp::Graphics
{

namespace
{
std::function<bool()>& developerModePredicate()
{
    // Built on the first call, so it is ready even for a caller that runs during static
    // initialization.
    static std::function<bool()> predicate = [] { return !Apps::isDistributionSigned(); };
    return predicate;
}

std::vector<WebView*>& liveWebViews()
{
    static std::vector<WebView*> views;
    return views;
}

// Only opens a TCP connection and closes it, with no HTTP request, so any listener on that port
// counts as an answer. The caller waits meanwhile, and every exception means no.
bool devServerAnswers(const std::string& url, int timeoutMs)
{
    const auto endpoint = detail::devServerEndpoint(url);
    if (!endpoint)
        return false;
    try
    {
        TCP::Connection connection;
        connection.host = endpoint->host;
        connection.port = uint16_t(endpoint->port);
        // Zero and negative timeouts become 1 ms.
        const Time::MS limit{std::max(timeoutMs, 1)};
        const int socket = TCP::connect(connection, limit, limit);
        ::close(socket);
        return true;
    }
    catch (...)
    {
        return false;
    }
}

std::string embeddedScript(const std::string& name)
{
    const auto bytes = res_embed::getResource(name, "KespWebView");
    if (bytes.isEmpty())
        throw std::runtime_error("kesp-webview: embedded " + name + " resource not found");
    return std::string(bytes.asStringView());
}
} // namespace

void setDeveloperModePredicate(std::function<bool()> predicate)
{
    developerModePredicate() = std::move(predicate);
}

bool isDeveloperMode()
{
    const auto& predicate = developerModePredicate();
    // An empty predicate means false; calling it would throw std::bad_function_call.
    return predicate && predicate();
}

namespace detail
{
std::optional<Endpoint> devServerEndpoint(const std::string& url)
{
    const auto separator = url.find("://");
    if (url.size() < 3 || separator == std::string::npos)
        return std::nullopt;
    const auto authorityStart = separator + 3;
    const auto authorityEnd = url.find('/', authorityStart);
    const std::string authority = url.substr(authorityStart, authorityEnd == std::string::npos
                                                                 ? std::string::npos
                                                                 : authorityEnd - authorityStart);
    Endpoint endpoint;
    if (const auto colon = authority.find(':'); colon != std::string::npos)
    {
        endpoint.host = authority.substr(0, colon);
        try
        {
            endpoint.port = std::stoi(authority.substr(colon + 1));
        }
        catch (const std::exception&)
        {
            // std::stoi throws for an empty or non-numeric port and for one too large for an int.
            return std::nullopt;
        }
    }
    else
    {
        endpoint.host = authority;
        endpoint.port = url.size() >= 8 && url.starts_with("https://") ? 443 : 80;
    }
    // Checked for both branches; it also ensures that devServerAnswers loses nothing when it
    // narrows the port to uint16_t.
    if (endpoint.port < 1 || endpoint.port > 65535)
        return std::nullopt;
    return endpoint;
}

// "../a/report.pdf" gives "report.pdf", and "docs/" leaves nothing after its slash and so gives
// "download".
std::string safeDownloadName(std::string_view suggested)
{
    if (const auto slash = suggested.rfind('/'); slash != std::string_view::npos)
        suggested = suggested.substr(slash + 1);
    std::string name;
    // Where char is signed, UTF-8 bytes from 0x80 up are negative; without the cast they would be
    // dropped as control characters.
    for (char c : suggested)
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f)
            name += c;
    // Tested after the filtering, which can itself leave an empty name or join two dots that a
    // control character kept apart.
    if (name.empty() || name == "." || name == "..")
        return "download";
    return name;
}

namespace
{
// name-2.pdf: the number goes before the extension.
std::string suffixedName(const std::string& name, const std::string& suffix)
{
    // A name that starts with its only dot has no extension here: ".profile" with "-2" becomes
    // ".profile-2".
    const auto dot = name.rfind('.');
    if (suffix.empty() || dot == std::string::npos || dot == 0)
        return name + suffix;
    return name.substr(0, dot) + suffix + name.substr(dot);
}
} // namespace

std::string fitDownloadName(const std::string& name, size_t maximumBytes, const std::string& suffix)
{
    if (name.size() + suffix.size() <= maximumBytes)
        return suffixedName(name, suffix);
    // A leading dot names a hidden file, not an extension; an "extension" that would take over half the
    // room is part of the name.
    const auto dot = name.rfind('.');
    // The extension's size includes its dot: with 244 bytes allowed, up to 122 are kept.
    const bool keepExtension = dot != std::string::npos && dot > 0 && (name.size() - dot) * 2 <= maximumBytes;
    const std::string extension = keepExtension ? name.substr(dot) : std::string();
    std::string base = keepExtension ? name.substr(0, dot) : name;
    // The sizes are unsigned, so without the comparison a small maximum would wrap round to a huge
    // room. For 300 letters plus ".pdf", suffix "-2" and a maximum of 244, the room is 244 - 4 - 2
    // = 238.
    const size_t room = maximumBytes > extension.size() + suffix.size() ? maximumBytes - extension.size() - suffix.size() : 0;
    // base[cut] is the first byte left out. For "aé" with room for 2 bytes it is the second byte
    // of "é", so the cut moves back to 1 and "a" remains.
    size_t cut = std::min(base.size(), room);
    // Back to the start of a character, so no sequence is split.
    while (cut > 0 && cut < base.size() && (static_cast<unsigned char>(base[cut]) & 0xc0) == 0x80)
        --cut;
    base.resize(cut);
    return base + suffix + extension;
}

std::string createUniqueDownloadFile(const std::string& folder, const std::string& name, std::string& errorText)
{
    const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    // pathconf gives -1 both on failure and when there is no limit; NAME_MAX then applies. A limit
    // of 255 leaves 244 bytes for the name.
    const size_t longest = limit > 0 ? size_t(limit) : size_t(NAME_MAX);
    const size_t maximumBytes = longest > partialFileSuffixBytes ? longest - partialFileSuffixBytes : longest;
    for (uint64_t n = 1;; ++n)
    {
        // Fitted anew each round, because the suffix grows: "-10" takes one byte more from a long
        // name than "-9".
        const std::string candidate = fitDownloadName(name, maximumBytes, n == 1 ? std::string() : "-" + std::to_string(n));
        const std::string path = folder + "/" + candidate;
        // O_EXCL makes the test and the creation one step, so two downloads cannot claim the same
        // name.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0)
        {
            ::close(fd);
            // The empty file stays behind to hold the name.
            return path;
        }
        // Only a taken name is worth another number; a missing folder or a full disk would fail
        // for each one and the loop would not end.
        if (errno != EEXIST)
        {
            errorText = "cannot create " + path + ": " + std::strerror(errno);
            return {};
        }
    }
}
} // namespace detail

WebView::Options fromResEmbed(std::string group)
{
    WebView::Options options;
    options.serveFiles = true;
    options.files = [group = std::move(group)](std::string_view path) -> std::optional<Zu::Span<const uint8_t>>
    {
        const auto bytes = res_embed::getResource(path, group);
        if (bytes.isEmpty())
            return std::nullopt;
        return Zu::Span<const uint8_t>(bytes.data(), bytes.size());
    };
    return options;
}

WebView::WebView(Options options)
{
    bool useDevServer = false;
    // The probe comes last because it can wait on the network; outside developer mode it is never
    // reached.
    if (options.serveFiles && options.probeDevServer && !options.devServerUrl.empty() && isDeveloperMode())
        useDevServer = devServerAnswers(options.devServerUrl, options.devServerProbeTimeoutMs);
    if (useDevServer)
        options.trustedOrigins.push_back(options.devServerUrl);
    else if (options.serveFiles)
        options.resourceProviders[options.scheme] = makeResourceProviderFromFiles(options.files, options.entry);

    // These copies must come before the options are moved into attachNative.
    serveFiles = options.serveFiles;
    scheme = options.scheme;
    host = options.host;
    entry = options.entry;
    devServerUrl = options.devServerUrl;
    navigateOnCreate = options.navigateOnCreate;
    const bool keyEvents = options.keyEventForwarding;
    const bool animationFrames = options.timerAnimationFrames;

    attachNative(std::move(options));
    liveWebViews().push_back(this);

    installWindowDragSupport();
    installWindowControlSupport();
    if (keyEvents)
        installKeyEventSupport();
    if (animationFrames)
        installAnimationFrameShim();

    if (serveFiles && navigateOnCreate)
    {
        initialUrl = useDevServer ? devServerUrl : scheme + "://" + host + "/" + entry;
        if (Apps::getLaunchEnvironment().headless)
        {
            // The queued call may run after the view is gone, so it touches this only if native is
            // still alive.
            std::weak_ptr<Native> weak = native;
            Threads::callAsync(
                [this, weak, url = initialUrl]
                {
                    if (weak.lock())
                        loadUrl(url);
                });
        }
        else
            loadUrl(initialUrl);
    }
}

void WebView::installWindowDragSupport()
{
    addUserScript(embeddedScript("window-drag.js"), true);
    // The message text is ignored: its arrival alone arms the drag.
    addScriptMessageHandler("__kespWindowDrag", [this](const std::string&) { setWindowDragArmed(); });
}

void WebView::installWindowControlSupport()
{
    const std::string platformWord = "linux";
    // The platform word goes ahead of the controls in one script, so it is set before they run.
    addUserScript("window.__kespPlatform = '" + platformWord + "';\n" + embeddedScript("window-controls.js"), true);
    addScriptMessageHandler("__kespWindowControl", [this](const std::string& action) { handleWindowControl(action); });
}

void WebView::installKeyEventSupport()
{
    addUserScript(embeddedScript("key-events.js"), true);
    addScriptMessageHandler("__kespKeyEvent", [this](const std::string& message) { handleKeyVerdict(message); });
    installKeyHook();
}

void WebView::installAnimationFrameShim()
{
    // Frames come from 16 ms timers, about 62 a second. The timer's id serves as the frame handle,
    // which is why clearTimeout can cancel it. Added at document start, so page code finds the
    // replacements from its first line.
    addUserScript("(function(){var frameMs=16;"
                  "window.requestAnimationFrame=function(cb){return setTimeout(function(){cb(performance.now());},frameMs);};"
                  "window.cancelAnimationFrame=function(id){clearTimeout(id);};})();",
                  true);
}

WebView::~WebView()
{
    auto& views = liveWebViews();
    // The view leaves the list before its native side is detached, so the list never holds a
    // half-detached view.
    views.erase(std::remove(views.begin(), views.end(), this), views.end());
    detachNative();
}

} // namespace kesp::Graphics
