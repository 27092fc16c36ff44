// Downloads land in the user's downloads folder under names of their own, and the view hears how each ends.
#include "kesp/webview/web_view_native_linux.h"

#include <glib.h>
#include <sys/stat.h>

namespace kesp::Graphics::webkit
{
namespace
{
std::string downloadsFolder()
{
    // The user may move the folder while the application runs.
    g_reload_user_special_dirs_cache();
    if (const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD))
        return folder;
    const std::string folder = std::string(g_get_home_dir()) + "/Downloads";
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
        return {};
    return folder;
}

gboolean decideDestination(WebKitDownload* download, gchar* suggested, gpointer)
{
    auto native = nativeOf(webkit_download_get_web_view(download));
    if (!native)
    {
        webkit_download_cancel(download);
        return TRUE;
    }
    const std::string folder = downloadsFolder();
    if (folder.empty())
    {
        native->post(&WebView::onDownloadFailed, std::string("No downloads directory available"));
        webkit_download_cancel(download);
        return TRUE;
    }
    std::string error;
    const std::string path = detail::createUniqueDownloadFile(folder, detail::safeDownloadName(textOf(suggested)), error);
    if (path.empty())
    {
        native->post(&WebView::onDownloadFailed, error);
        webkit_download_cancel(download);
        return TRUE;
    }
    native->downloadDestinations[download] = path;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    // The empty file is ours, made exclusively above; WebKit writes over it.
    webkit_download_set_allow_overwrite(download, TRUE);
    webkit_download_set_destination(download, uri);
    g_free(uri);
    return TRUE;
}

void downloadFinished(WebKitDownload* download, gpointer)
{
    auto native = nativeOf(webkit_download_get_web_view(download));
    if (!native)
        return;
    auto entry = native->downloadDestinations.find(download);
    if (entry == native->downloadDestinations.end())
        return;
    const std::string path = entry->second;
    native->downloadDestinations.erase(entry);
    native->post(&WebView::onDownloadFinished, path);
}

void downloadFailed(WebKitDownload* download, GError* error, gpointer)
{
    auto native = nativeOf(webkit_download_get_web_view(download));
    if (!native)
        return;
    auto entry = native->downloadDestinations.find(download);
    if (entry == native->downloadDestinations.end())
        return;
    native->downloadDestinations.erase(entry);
    native->post(&WebView::onDownloadFailed,
                 error && error->message && *error->message ? std::string(error->message) : std::string("Unknown error"));
}
} // namespace

void downloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer)
{
    // Every web view of the context sees this; only the one the download belongs to answers it.
    if (!nativeOf(webkit_download_get_web_view(download)))
        return;
    g_signal_connect(download, "decide-destination", G_CALLBACK(decideDestination), nullptr);
    g_signal_connect(download, "finished", G_CALLBACK(downloadFinished), nullptr);
    g_signal_connect(download, "failed", G_CALLBACK(downloadFailed), nullptr);
}
} // namespace kesp::Graphics::webkit
