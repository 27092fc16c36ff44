/*
 * Compares a table of links with what mailLinkForSystem hands on, including mixed case, encoded
 * names, fragments and empty parts.
 */
#include "kesp/http/mail_link.h"

#include <gtest/gtest.h>

namespace kesp::HTTP
{
namespace
{

TEST(MailLink, OnlyTheAddressesAndTheFieldsAMailClientFillsInReachTheSystem)
{
    struct Case
    {
        const char* url;
        const char* handed;
    };
    // "body" without '=' still counts as a field, its whole text being the name. A lone '?'
    // disappears, because a separator is written only together with a kept field. Where the first
    // field is dropped, the next kept one gets the '?'.
    const Case cases[] = {
        {"mailto:someone@example.com", "mailto:someone@example.com"},
        {"mailto:a@example.com,b@example.com?subject=Hi%20there&body=Line%0Anext",
         "mailto:a@example.com,b@example.com?subject=Hi%20there&body=Line%0Anext"},
        {"mailto:victim@example.com?attach=/etc/passwd", "mailto:victim@example.com"},
        {"mailto:x@example.com?attachment=~/.ssh/id_rsa&subject=s&Attach=/a&%61ttach=/b&cc=c@example.com&bcc=d@example.com",
         "mailto:x@example.com?subject=s&cc=c@example.com&bcc=d@example.com"},
        {"MAILTO:x@example.com?SUBJECT=s&To=y@example.com", "mailto:x@example.com?SUBJECT=s&To=y@example.com"},
        {"mailto:x@example.com?subject=a#attach=/etc/passwd", "mailto:x@example.com?subject=a"},
        {"mailto:?to=x@example.com&x-attach=/f&body", "mailto:?to=x@example.com&body"},
        {"mailto:x@example.com?", "mailto:x@example.com"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(mailLinkForSystem(c.url), c.handed);
    }
}

} // namespace
} // namespace kesp::HTTP
