/*
 * Keeps refresh tokens in the Secret Service through libsecret, with the session file's path as
 * the one attribute that tells them apart. Storing, looking up and clearing first ask
 * keyringAvailable and give up when it sees no bus. The calls block until the service answers, and
 * their errors are freed without a log line, so a caller learns only false or nothing.
 */
#include "ostrel/auth/token_store.h"

#include <cstdlib>
#include <filesystem>
#include <libsecret/secret.h>

namespace ostrel::detail
{

namespace
{

const SecretSchema* sessionSchema()
{
    // With SECRET_SCHEMA_NONE the schema's name takes part in matching, so renaming it would hide
    // tokens already stored. The entry with the null name ends the attribute list.
    static const SecretSchema schema = {"local.ostrel.hub.session",
                                        SECRET_SCHEMA_NONE,
                                        {{"file", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SecretSchemaAttributeType(0)}},
                                        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &schema;
}

} // namespace

bool keyringAvailable()
{
    // Without a session bus GLib would try to launch one for us; a hub without a bus keeps the file.
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr && *address != '\0')
        return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code error;
    // The error_code overload makes a failed check count as no bus instead of throwing.
    return runtime != nullptr && *runtime != '\0' &&
           std::filesystem::exists(std::filesystem::path(runtime) / "bus", error);
}

bool storeInKeyring(const std::string& file, const std::string& token)
{
    if (!keyringAvailable())
        return false;
    GError* error = nullptr;
    const gboolean stored = secret_password_store_sync(sessionSchema(), SECRET_COLLECTION_DEFAULT,
                                                       "Ostrel hub session", token.c_str(), nullptr, &error,
                                                       "file", file.c_str(), nullptr);
    if (error != nullptr)
        g_error_free(error);
    return stored;
}

std::optional<std::string> lookupInKeyring(const std::string& file)
{
    if (!keyringAvailable())
        return std::nullopt;
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(sessionSchema(), nullptr, &error, "file", file.c_str(), nullptr);
    if (error != nullptr)
        g_error_free(error);
    if (secret == nullptr)
        return std::nullopt;
    // Copied first, because secret_password_free wipes and releases libsecret's buffer.
    std::string token(secret);
    secret_password_free(secret);
    return token;
}

void removeFromKeyring(const std::string& file)
{
    if (!keyringAvailable())
        return;
    GError* error = nullptr;
    secret_password_clear_sync(sessionSchema(), nullptr, &error, "file", file.c_str(), nullptr);
    if (error != nullptr)
        g_error_free(error);
}

} // namespace ostrel::detail
