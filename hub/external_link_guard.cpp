/*
 * Keeps a web view on one origin through two callbacks that share the URL helpers in detail. A
 * new-window request goes straight to the browser, while a started navigation is compared with the
 * first real address the view loaded. A leave is answered in a posted task, which opens the
 * browser and then reloads home if the view still exists.
 */
#include "hub/external_link_guard.h"

#include "kesp/core/apps.h"
#include "kesp/core/message_loop.h"
#include "kesp/core/weak_pointer.h"

#include <memory>

namespace ostrel
{

namespace detail
{
std::string originOf(std::string_view url)
{
    const auto scheme = url.find("://");
    if (scheme == std::string_view::npos)
        return {};
    const auto end = url.find_first_of("/?#", scheme + 3);
    // Without a path, query or fragment `end` is npos, and substr takes the whole URL.
    std::string origin(url.substr(0, end));
    for (char& c : origin)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return origin;
}

bool isWebLink(std::string_view url)
{
    return url.starts_with("http://") || url.starts_with("https://");
}
} // namespace detail

void installExternalLinkGuard(kesp::Graphics::WebView& view)
{
    view.onNewWindowRequested = [](Zu::OwningPointer<kesp::Graphics::WebView>, const std::string& url) {
        if (detail::isWebLink(url))
            kesp::Apps::openURL(url);
        // Refuses the second view for every link, also for one that is not opened in the browser.
        return false;
    };

    // The posted task may run after the view is gone: it holds a weak pointer whose factory the view's
    // handler (and so the view) owns.
    auto weakView = std::make_shared<kesp::WeakPointerFactory<kesp::Graphics::WebView>>(&view);
    // `home` lives in the handler itself, hence mutable: it is empty until the first real
    // navigation and fixed from then on.
    view.onNavigationStarted = [weakView, home = std::string()](const std::string& url) mutable {
        if (home.empty())
        {
            if (!url.empty() && !url.starts_with("about:"))
                home = url;
            return;
        }
        // The reload of home passes this test as well, so sending the view back does not trigger
        // the guard again.
        if (!detail::isWebLink(url) || detail::originOf(url) == detail::originOf(home))
            return;
        kesp::Threads::MessageLoop::post([view = weakView->getWeakPointer(), url, home] {
            kesp::Apps::openURL(url);
            if (auto* live = view.get())
                live->loadUrl(home);
        });
    };
}

} // namespace ostrel
