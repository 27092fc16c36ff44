/*
 * Offers two independent ways to replace a component on this machine: entries parsed from a JSON
 * file, and a folder named by an environment variable.
 */
#include "ostrel/packager/overrides.h"

#include "cinderstore/cinderstore.h"
#include "kesp/core/environment.h"
#include "ostrel/packager/catalog.h"
#include "quor/json.h"
#include "quor/json_reflector.h"

#include <algorithm>

namespace Ostrel::Packager
{

const ComponentOverride* Overrides::find(const std::string& name) const
{
    const auto it =
        std::find_if(components.begin(), components.end(), [&](const auto& c) { return c.name == name; });
    // Points into the vector, so the result is valid only until `components` changes or the record
    // is destroyed.
    return it == components.end() ? nullptr : &*it;
}

Overrides loadOverrides(const std::filesystem::path& path)
{
    Overrides overrides;
    const auto text = cinderstore::readTextFile(kesp::FilePath(path.string()));
    if (!text)
        return overrides;
    Quor::fromJson(Quor::Json::parseOrNull(*text), overrides);
    return overrides;
}

std::string envLocalDirOverride(const std::string& name)
{
    std::string variable = "OSTREL_COMPONENT_";
    // Compares bytes with plain ASCII ranges, so the locale plays no part: "eq-2.b" reads
    // OSTREL_COMPONENT_EQ_2_B_DIR, and "eq_2_b" reads the same variable.
    for (unsigned char c : name)
    {
        if (c >= 'a' && c <= 'z')
            variable += char(c - 'a' + 'A');
        else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
            variable += char(c);
        else
            variable += '_';
    }
    variable += "_DIR";
    return kesp::getEnvironmentVariableOrEmpty(variable);
}

} // namespace Ostrel::Packager
