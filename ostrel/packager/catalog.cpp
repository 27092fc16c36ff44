#include "ostrel/packager/catalog.h"

#include "quor/json.h"
#include "quor/json_reflector.h"

namespace Ostrel::Packager
{

Manifest parseManifest(const std::string& text)
{
    Manifest manifest;
    // An empty body (a server's empty answer) is an empty catalogue; anything else must be JSON, so
    // that a broken manifest is reported instead of silently listing nothing.
    if (text.find_first_not_of(" \t\r\n") == std::string::npos)
        return manifest;
    try
    {
        Quor::fromJson(Quor::Json::parse(text), manifest);
    }
    catch (const std::exception& e)
    {
        throw CatalogError(std::string("Manifest JSON parse failed: ") + e.what());
    }
    return manifest;
}

} // namespace Ostrel::Packager
