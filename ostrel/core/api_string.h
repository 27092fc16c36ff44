// The base URL of the maker's API ("https://host", no trailing slash), read afresh on every call:
// the OSTREL_API environment variable, else the "api" key of "Ostrel/config.json" in the user's Music
// folder, else the built-in development base in developer mode and the production base otherwise.
// The two built-in bases are build settings (OSTREL_API_DEVELOPMENT_BASE, OSTREL_API_PRODUCTION_BASE).
//
//     client = OstrelSessionClient(ostrel::getApiString());
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace ostrel
{

// Any thread; reads the environment and the file on the calling thread. Never throws: a missing,
// unreadable or malformed file, or an "api" that is not a non-empty string, falls through to the
// built-in base. An override made only of slashes yields the empty string.
std::string getApiString();

namespace detail
{
struct ApiBases
{
    std::string development;
    std::string production;
};

// The built-in bases of this build.
ApiBases builtInApiBases();

// The choice on explicit inputs. `environment` is the variable's value (empty optional: unset); the
// file is read only when the variable gives nothing.
std::string chooseApiBase(const std::optional<std::string>& environment, const std::filesystem::path& configFile,
                          bool developerMode, const ApiBases& bases);
} // namespace detail

} // namespace ostrel
