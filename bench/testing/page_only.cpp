// The least a program needs to show the hub's page: a GTK window with one WebKitGTK view that serves the
// built page from a folder under the "app" scheme and gives it the command bridge's page half, with no
// native side behind it. It prints "auth.getState" and exits once the page asks for the sign-in state,
// which the page does as soon as its script runs. What a user would write to show the same page.
//
//     page_only PAGE_DIR BRIDGE_SHIM_JS
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace
{

std::string pageDir;

const char* mimeTypeOf(const std::string& path)
{
    struct Type
    {
        const char* suffix;
        const char* type;
    };
    static const Type types[] = {{".html", "text/html"},       {".js", "text/javascript"}, {".css", "text/css"},
                                 {".png", "image/png"},        {".svg", "image/svg+xml"},  {".woff2", "font/woff2"},
                                 {".json", "application/json"}, {".mp4", "video/mp4"}};
    for (const auto& t : types)
        if (path.size() >= std::strlen(t.suffix) && path.ends_with(t.suffix))
            return t.type;
    return "application/octet-stream";
}

void serveFile(WebKitURISchemeRequest* request, gpointer)
{
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/")
        path = "/index.html";
    gchar* data = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    if (path.find("..") != std::string::npos || !g_file_get_contents((pageDir + path).c_str(), &data, &size, &error))
    {
        if (!error)
            error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GInputStream* stream = g_memory_input_stream_new_from_data(data, gssize(size), g_free);
    webkit_uri_scheme_request_finish(request, stream, gint64(size), mimeTypeOf(path));
    g_object_unref(stream);
}

void pageMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer)
{
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    gchar* text = jsc_value_to_string(value);
    const bool signInState = text && std::strstr(text, "\"command\":\"auth.getState\"");
    g_free(text);
    if (signInState)
    {
        std::printf("auth.getState\n");
        std::fflush(stdout);
        gtk_main_quit();
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
    {
        std::fprintf(stderr, "usage: page_only PAGE_DIR BRIDGE_SHIM_JS\n");
        return 2;
    }
    pageDir = argv[1];
    gchar* shim = nullptr;
    if (!g_file_get_contents(argv[2], &shim, nullptr, nullptr))
    {
        std::fprintf(stderr, "page_only: cannot read %s\n", argv[2]);
        return 2;
    }
    gtk_init(&argc, &argv);

    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "app", serveFile, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "app");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* script = webkit_user_script_new(shim, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    g_free(shim);
    g_signal_connect(content, "script-message-received::__kespBridge", G_CALLBACK(pageMessage), nullptr);
    webkit_user_content_manager_register_script_message_handler(content, "__kespBridge");

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1088, 688);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "app://local/index.html");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
