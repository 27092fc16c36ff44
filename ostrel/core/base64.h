// Standard Base64 encoding (RFC 4648 alphabet, '=' padding), for the analytics service's credentials.
#pragma once

#include <string>
#include <string_view>

namespace ostrel
{

std::string toBase64(std::string_view bytes);

} // namespace ostrel
