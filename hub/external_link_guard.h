// Keeps the hub's web view on the hub's own page: web links the page opens, in a new window or in
// place, go to the user's browser, and a view navigated to another site is sent back home. Installed
// once, right after the web view is made. Message thread.
//
//   ostrel::installExternalLinkGuard(webView);
//   // page: window.open("https://example.com") -> the browser opens it, no second view
#pragma once

#include "kesp/webview/web_view.h"

#include <string>
#include <string_view>

namespace ostrel
{

// Sets the view's onNewWindowRequested and onNavigationStarted. The first navigation that is neither
// empty nor "about:..." fixes the home address.
void installExternalLinkGuard(kesp::Graphics::WebView& view);

namespace detail
{
// Everything before the first '/', '?' or '#' after "://", in lower case; empty without "://".
//   originOf("HTTP://Example.com:8080/a?b")   // "http://example.com:8080"
std::string originOf(std::string_view url);
// Begins with "http://" or "https://", in exactly these lower-case bytes.
bool isWebLink(std::string_view url);
} // namespace detail

} // namespace ostrel
