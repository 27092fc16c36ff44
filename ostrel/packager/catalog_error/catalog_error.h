// The packager's catalogue exception: manifest parsing and fetching, channel resolution, marker writing
// and file hashing raise it. It lives on its own so that the file digests, which the helper daemon
// links without the rest of the packager, raise the same type.
#pragma once

#include <stdexcept>

namespace Ostrel::Packager
{

// Carries only its message; callers that know only the standard runtime error catch it as that.
class CatalogError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

} // namespace Ostrel::Packager
