// What the desktop is handed of a mail link: the addresses and the fields a mail client fills in, never a
// field that makes it pick up a file. Used by the web view's navigation policy and the page's command that
// opens outside links.
//
//   mailLinkForSystem("mailto:a@example.com?subject=Hi&attach=/etc/passwd");   // "mailto:a@example.com?subject=Hi"
#pragma once

#include <string>
#include <string_view>

namespace kesp::HTTP
{

// "mailto:", the addresses as written, then only the subject, body, to, cc and bcc fields (names compared
// after percent-decoding, in any letter case) in their order; every other field and any fragment dropped.
std::string mailLinkForSystem(std::string_view url);

} // namespace kesp::HTTP
