// The analytics identity of a signed-in user, read from the maker's API session response. The session
// client calls it on its worker; the result is checked with `analytics::isCoherent` by the caller.
//
//     analyticsIdentityFromSessionResponse(R"({"user":{"id":"u1"}})").tier;   // UserTier::nonMember
#pragma once

#include "ostrel/analytics/identity.h"

#include <string_view>

namespace ostrel
{

// Never throws on content: a body that is not JSON, or holds members of the wrong kind, gives the signed-in
// defaults with an empty user id (so an incoherent identity).
analytics::Identity analyticsIdentityFromSessionResponse(std::string_view body);

} // namespace ostrel
