// Extraction of component archives (zip) into a staging folder. Used by the stage runner and the
// start-up pass's job runners; hostile archives must never write outside the destination.
#pragma once

#include <filesystem>
#include <stdexcept>

namespace Ostrel::Packager
{

class UnzipError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Extracts the whole archive into `destination` (created when missing). Skips empty names, "__MACOSX/"
// and "._" resource entries, absolute names and names with a ".." component; restores symbolic links
// and Unix permission bits. Refuses links that point outside the destination and never writes through
// an existing link. An archive without a zip directory, or with nothing to extract, is an error.
// Throws UnzipError.
void unzip(const std::filesystem::path& archive, const std::filesystem::path& destination);

} // namespace Ostrel::Packager
