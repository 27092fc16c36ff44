/*
 * Compares account records and whole sign-in snapshots by value and turns a status into its name.
 * Comparing snapshots compares their users, and comparing users compares their optional images, so
 * a difference at any of these depths makes two snapshots unequal.
 */
#include "ostrel/auth/records.h"

namespace ostrel
{

bool operator==(const SessionImage& a, const SessionImage& b)
{
    return a.src == b.src && a.alt == b.alt && a.width == b.width && a.height == b.height &&
           a.blurredPlaceholder == b.blurredPlaceholder;
}

bool operator==(const SessionUser& a, const SessionUser& b)
{
    // An unset optional equals only another unset one, so a user without an e-mail differs from
    // one whose e-mail is "".
    return a.id == b.id && a.handle == b.handle && a.email == b.email && a.displayName == b.displayName &&
           a.phoneNumber == b.phoneNumber && a.createdAt == b.createdAt && a.billingMode == b.billingMode &&
           a.acceptedPoliciesVersion == b.acceptedPoliciesVersion &&
           a.marketingEmailsOptIn == b.marketingEmailsOptIn &&
           a.doNotCollectAnalytics == b.doNotCollectAnalytics && a.imageData == b.imageData;
}

std::string describe(AuthStatus status)
{
    switch (status)
    {
    case AuthStatus::Booting:
        return "Booting";
    case AuthStatus::Authenticating:
        return "Authenticating";
    case AuthStatus::SignedOut:
        return "SignedOut";
    case AuthStatus::Authenticated:
        return "Authenticated";
    case AuthStatus::RegistrationRequired:
        return "RegistrationRequired";
    case AuthStatus::Offline:
        return "Offline";
    }
    // Reached for a number that has no enumerator, such as 5, which lies in the gap before Offline
    // = 6.
    return {};
}

bool operator==(const AuthSnapshot& a, const AuthSnapshot& b)
{
    return a.status == b.status && a.user == b.user && a.identity == b.identity &&
           a.availableChannels == b.availableChannels && a.handle == b.handle && a.idToken == b.idToken &&
           a.error == b.error;
}

} // namespace ostrel
