/*
 * Pins down how the sign-in records are written to and read from JSON, which names they and the
 * statuses carry, and what makes two snapshots differ. The JSON tests go through the reflected
 * field lists, so renaming, adding or dropping a field shows up here as changed text. Reads are
 * done into records that already hold values, because what stays behind is part of the behaviour.
 * The equality tests start from one filled snapshot and change a single thing at a time.
 */
#include "ostrel/auth/records.h"

#include "quor/json.h"
#include "quor/json_reflector.h"
#include "quor/type_tree.h"

#include <cmath>
#include <gtest/gtest.h>

namespace ostrel
{
namespace
{

TEST(AuthRecords, UserWritesEveryKeyWithNullForUnsetOptionals)
{
    SessionUser user;
    user.id = "u1";
    user.handle = "ann";
    // An optional that holds false must be written as false, not as the null of an unset one.
    user.marketingEmailsOptIn = false;
    user.imageData = SessionImage{"https://img/a.png", "Ann", 256, 256, std::nullopt};
    // Keys come out sorted by name rather than in declaration order, in the nested image too, and
    // the double 256 is written without a decimal part.
    EXPECT_EQ(Quor::toJsonText(user),
              R"({"acceptedPoliciesVersion":null,"billingMode":null,"createdAt":null,"displayName":null,)"
              R"("doNotCollectAnalytics":null,"email":null,"handle":"ann","id":"u1","imageData":)"
              R"({"alt":"Ann","blurredPlaceholder":null,"height":256,"src":"https://img/a.png","width":256},)"
              R"("marketingEmailsOptIn":false,"phoneNumber":null})");
}

TEST(AuthRecords, ReadingAUserIntoAnExistingOne)
{
    struct Case
    {
        const char* name;
        const char* json;
        std::optional<std::string> email;
        bool keepsImage;
        double width;
    };
    // The starting image has width 10. An expected width of 0 therefore shows that a new default
    // image was filled in, while 10 shows that the old one stayed.
    const Case cases[] = {
        {"missing keys keep what was held", R"({"id":"u2"})", "a@b.c", true, 10},
        {"null unsets", R"({"email":null,"imageData":null})", std::nullopt, false, 0},
        {"a nested image replaces the old one whole", R"({"imageData":{"src":"n"}})", "a@b.c", true, 0},
        {"a width given as text is ignored", R"({"imageData":{"src":"n","width":"256"}})", "a@b.c", true, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        SessionUser user;
        user.id = "u1";
        user.email = "a@b.c";
        user.imageData = SessionImage{"old", "alt", 10, 20, "blur"};
        Quor::fromJsonText(c.json, user);
        EXPECT_EQ(user.email, c.email);
        // Must be an ASSERT, because the lines below dereference the image.
        ASSERT_EQ(user.imageData.has_value(), c.keepsImage);
        if (c.keepsImage)
        {
            EXPECT_EQ(user.imageData->width, c.width);
        }
        // True only for the two cases that send a new image with "n" as its src. The old alt and
        // placeholder must be gone there, since the JSON names neither.
        if (std::string(c.json).find("\"n\"") != std::string::npos)
        {
            EXPECT_EQ(user.imageData->src, "n");
            EXPECT_EQ(user.imageData->alt, "");
            EXPECT_FALSE(user.imageData->blurredPlaceholder.has_value());
        }
    }
}

TEST(AuthRecords, UnknownKeysAreReadAndDroppedOnWrite)
{
    SessionUser user;
    Quor::fromJsonText(R"({"id":"u1","plan":"gold","handle":"h"})", user);
    EXPECT_EQ(user.id, "u1");
    // The record has no member to hold "plan", so reading a user and writing it back loses that
    // key.
    EXPECT_EQ(Quor::toJsonText(user).find("plan"), std::string::npos);
}

TEST(AuthRecords, AValueOfTheWrongKindLeavesTheMember)
{
    SessionUser user;
    user.handle = "ann";
    user.marketingEmailsOptIn = true;
    user.imageData = SessionImage{"s", "a", 1, 2, std::nullopt};
    // Each value has the wrong JSON kind for its member: a number for a string, text for a bool,
    // and an array for an object.
    Quor::fromJsonText(R"({"handle":7,"marketingEmailsOptIn":"true","imageData":[1]})", user);
    EXPECT_EQ(user.handle, "ann");
    // Compares the optional with a plain true, so an unset member would fail here as well as a
    // false one.
    EXPECT_EQ(user.marketingEmailsOptIn, true);
    ASSERT_TRUE(user.imageData.has_value());
    EXPECT_EQ(user.imageData->src, "s");
}

TEST(AuthRecords, TokenAndResultWriteAllTheirKeys)
{
    EXPECT_EQ(Quor::toJsonText(AuthToken{}), R"({"expiresAtUnixSeconds":0,"token":""})");
    AuthResult timeout;
    timeout.type = "timeout";
    timeout.error = "no answer";
    EXPECT_EQ(Quor::toJsonText(timeout),
              R"({"credential":"","email":"","error":"no answer","linkHref":"","type":"timeout"})");
}

TEST(AuthRecords, TypeDescriptionsNameTheRecords)
{
    const auto token = Quor::Detail::makeTypeInfo<AuthToken>();
    // The short name drops the namespace and the raw name keeps it.
    EXPECT_EQ(token.name, "AuthToken");
    EXPECT_EQ(token.rawName, "ostrel::AuthToken");
    const auto result = Quor::Detail::makeTypeInfo<AuthResult>();
    EXPECT_EQ(result.name, "AuthResult");
    EXPECT_EQ(result.rawName, "ostrel::AuthResult");
}

TEST(AuthStatusNames, EveryStatusHasItsNameAndOthersNone)
{
    struct Case
    {
        std::int32_t value;
        const char* name;
    };
    // Besides the six named values this tries the gap at 5 and one number beyond each end, 7 and
    // -1.
    const Case cases[] = {{0, "Booting"},       {1, "Authenticating"},       {2, "SignedOut"}, {3, "Authenticated"},
                          {4, "RegistrationRequired"}, {5, ""}, {6, "Offline"},   {7, ""},
                          {-1, ""}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.value);
        // The enum has a fixed underlying type, so casting a number without an enumerator is well
        // defined.
        EXPECT_EQ(describe(AuthStatus(c.value)), c.name);
    }
}

TEST(AuthSnapshotEquality, DifferencesThatCount)
{
    AuthSnapshot base;
    base.status = AuthStatus::Authenticated;
    base.user.id = "u1";
    base.idToken = {"t", 100};
    base.availableChannels = std::vector<std::string>{"stable"};

    struct Case
    {
        const char* name;
        // A plain function pointer is enough, since the lambdas below capture nothing.
        void (*change)(AuthSnapshot&);
        bool equal;
    };
    const Case cases[] = {
        {"nothing", [](AuthSnapshot&) {}, true},
        {"expiry only", [](AuthSnapshot& s) { s.idToken.expiresAtUnixSeconds = 101; }, false},
        {"channels absent", [](AuthSnapshot& s) { s.availableChannels.reset(); }, false},
        {"channels empty", [](AuthSnapshot& s) { s.availableChannels->clear(); }, false},
        {"channel order", [](AuthSnapshot& s) { s.availableChannels->push_back("beta"); }, false},
        {"absent versus empty e-mail", [](AuthSnapshot& s) { s.user.email = ""; }, false},
        {"identity", [](AuthSnapshot& s) { s.identity.attribution.ttp = "x"; }, false},
        {"error", [](AuthSnapshot& s) { s.error = "E"; }, false},
        {"handle case", [](AuthSnapshot& s) { s.handle = " "; }, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case keeps one change from leaking into the next.
        auto other = base;
        c.change(other);
        EXPECT_EQ(base == other, c.equal);
    }
    EXPECT_TRUE(AuthSnapshot{} == AuthSnapshot{});

    AuthSnapshot emptyChannels;
    // emplace() makes the optional hold an empty list, which must not equal the absent list of a
    // default snapshot.
    emptyChannels.availableChannels.emplace();
    EXPECT_FALSE(AuthSnapshot{} == emptyChannels);
}

TEST(AuthSnapshotEquality, ANaNImageSizeIsAlwaysAChange)
{
    AuthSnapshot a;
    a.user.imageData = SessionImage{"s", "a", std::nan(""), 1, std::nullopt};
    const auto b = a;
    EXPECT_FALSE(a == b);
    // Comparing a snapshot with itself also gives false: the operators have no shortcut for equal
    // addresses, and NaN is unequal to itself.
    EXPECT_FALSE(a == a);
}

} // namespace
} // namespace ostrel
