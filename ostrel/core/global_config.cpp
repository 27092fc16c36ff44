/*
 * Maps the settings record to JSON text and back, with loading built to end in a usable record
 * whatever the file holds.
 */
#include "ostrel/core/global_config.h"

#include "cinderstore/cinderstore.h"
#include "ostrel/core/files.h"
#include "quor/json.h"
#include "quor/json_reflector.h"
#include "quor/reflector.h"

namespace ostrel
{

QUOR_RECORD(GlobalConfig, channel)

std::filesystem::path globalConfigPath()
{
    return Ostrel::Files::getInstallRootDir() / "global-config.json";
}

GlobalConfig loadGlobalConfig(const std::filesystem::path& path)
{
    GlobalConfig config;
    try
    {
        // A failed write is ignored on purpose: the read below then finds no text and the default
        // record is returned.
        if (!Ostrel::Files::existsAsFile(path))
            (void)saveGlobalConfig(config, path);
        const auto text = cinderstore::readTextFile(kesp::FilePath(Ostrel::Files::toUtf8(path)));
        if (!text)
            return config;
        Quor::fromJson(Quor::Json::parseOrNull(*text), config);
    }
    catch (const std::exception&)
    {
        // A new record is returned because the conversion may have filled part of config before it
        // threw.
        return GlobalConfig{};
    }
    return config;
}

bool saveGlobalConfig(const GlobalConfig& config, const std::filesystem::path& path)
{
    const std::string text = Quor::Json::stringify(Quor::toJson(config), 2) + "\n";
    return cinderstore::writeFileAtomically(kesp::FilePath(Ostrel::Files::toUtf8(path)), text,
                                     cinderstore::Durability::Synced);
}

} // namespace ostrel
