// Text taken from a server's reply before it reaches a message, the log, the page or analytics: a reply
// may be a megabyte of HTML or carry control characters that would forge log lines.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::detail
{

// At most 300 bytes, cut at a UTF-8 character boundary, with control characters turned into spaces.
std::string cleanReplyText(std::string_view text);

} // namespace ostrel::detail
