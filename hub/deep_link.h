// Links of the hub's URL scheme, taken in from the moment the process starts: the links the hub was
// launched with wait until the application installs its one handler, then each link reaches that handler
// on the message thread. Registering the hub as the scheme's owner is here too; what a link means is the
// handler's business.
//
//     ostrel::deeplink::primeUrlHandling("ostrel", argc, argv);          // early in main
//     ...
//     ostrel::deeplink::registerUrlScheme("ostrel");
//     ostrel::deeplink::installUrlHandler([&](std::string url) { app.openLink(url); });  // queued links now
//
// Message thread throughout.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace ostrel::deeplink
{

// Delivers each argument after the program's name that begins with the scheme and ':', in order.
void primeUrlHandling(const std::string& scheme, int argc, char** argv);

// Makes the program users start (Ostrel::Files::getCurrentExecutable) the desktop's handler of the scheme:
// writes the desktop entry "local.ostrel.hub.desktop" among the user's entries, then runs
// update-desktop-database and xdg-mime (no shell). True when the entry was written and both tools succeeded. Blocks while the tools run.
[[nodiscard]] bool registerUrlScheme(const std::string& scheme);

// Replaces the handler (an empty one uninstalls) and hands it, before returning, every link queued while
// there was none, oldest first. Without a handler the queued links are dropped.
void installUrlHandler(std::function<void(std::string)> handler);

namespace detail
{
// The single entry of received links. Empty links are ignored. Without a handler the link is queued (at
// most 64; later ones are dropped); with one, it is handled on a later turn of the message loop by the
// handler installed then, or dropped when there is none by then.
void deliverUrl(std::string url);

// registerUrlScheme for a given executable.
[[nodiscard]] bool registerUrlScheme(const std::string& scheme, const std::filesystem::path& executable);
} // namespace detail

} // namespace ostrel::deeplink
