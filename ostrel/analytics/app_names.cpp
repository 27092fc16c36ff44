/*
 * Supplies the fixed application names and builds the path of a named JSON file inside a folder.
 */
#include "ostrel/analytics/app_names.h"

namespace ostrel
{

namespace analytics
{

std::string appId()
{
    return "local.ostrel.hub";
}

std::string bundleName()
{
    return "Ostrel";
}

} // namespace analytics

kesp::FilePath jsonFileIn(const kesp::FilePath& folder, std::string_view name)
{
    return folder.getChild(std::string(name) + ".json");
}

} // namespace ostrel
