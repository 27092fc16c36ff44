/*
 * Finds the API base URL by collecting the live inputs in getApiString and passing them to
 * chooseApiBase, which holds the order of precedence and can also be called with explicit values.
 * An empty string from the config file means that it offers no override. Nothing is cached, so a
 * changed variable or file counts from the next call.
 */
#include "ostrel/core/api_string.h"

#include "cinderstore/cinderstore.h"
#include "kesp/core/environment.h"
#include "ostrel/core/developer_mode.h"
#include "ostrel/core/files.h"
#include "quor/json.h"
#include "quor/json_reflector.h"
#include "quor/reflector.h"

namespace ostrel
{
namespace
{

// The user's own settings file; only its "api" key is read.
struct OstrelUserConfig
{
    std::string api;
};
QUOR_RECORD(OstrelUserConfig, api)

std::string withoutTrailingSlashes(std::string text)
{
    // The empty check comes first because "///" is trimmed down to nothing, and back() on an empty
    // string is undefined.
    while (!text.empty() && text.back() == '/')
        text.pop_back();
    return text;
}

std::string apiFromConfigFile(const std::filesystem::path& file)
{
    OstrelUserConfig config;
    const auto text = cinderstore::readTextFile(kesp::FilePath(Ostrel::Files::toUtf8(file)));
    if (text)
        Quor::fromJson(Quor::Json::parseOrNull(*text), config);
    // Still empty if the file could not be read or parsed, or if "api" was not a string.
    return config.api;
}

} // namespace

std::string getApiString()
{
    const auto configFile = Ostrel::Files::getMusic() / "Ostrel" / "config.json";
    return detail::chooseApiBase(kesp::getEnvironmentVariable("OSTREL_API"), configFile, developerModeEnabled(),
                                 detail::builtInApiBases());
}

namespace detail
{

ApiBases builtInApiBases()
{
    return {OSTREL_API_DEVELOPMENT_BASE, OSTREL_API_PRODUCTION_BASE};
}

std::string chooseApiBase(const std::optional<std::string>& environment, const std::filesystem::path& configFile,
                          bool developerMode, const ApiBases& bases)
{
    // Emptiness is tested before trimming, so an override of only slashes is taken and becomes "".
    if (environment && !environment->empty())
        return withoutTrailingSlashes(*environment);
    if (auto api = apiFromConfigFile(configFile); !api.empty())
        return withoutTrailingSlashes(std::move(api));
    // Returned untrimmed, so the build settings themselves must not end in a slash.
    return developerMode ? bases.development : bases.production;
}

} // namespace detail

} // namespace ostrel
