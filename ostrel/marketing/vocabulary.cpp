/*
 * Answers the vocabulary's questions from small tables fixed in the constructors and scanned from
 * front to back, so the first entry with a matching name wins. A click runs from followCta through
 * a planner, which finds the template by the message's templateName, parses the content and hands
 * it to that template's plan function. Validation is a separate path: a template's validate
 * function judges parsed content, and planning does not call it. parseIso8601 stands apart and
 * shares nothing with the tables.
 */
#include "ostrel/marketing/vocabulary.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <exception>

namespace ostrel::marketing
{
namespace
{

using Quor::Json::Value;

constexpr std::size_t maxTextBytes = 512;

// A member that exists, is a string and holds at most 512 bytes (an empty one passes).
const std::string* shortString(const Value& object, std::string_view key)
{
    // The caller must have established that `object` is a JSON object, since asObject() is called
    // without a test.
    const Value* member = Quor::Json::find(object.asObject(), key);
    if (member == nullptr || !member->isString() || member->asString().size() > maxTextBytes)
        return nullptr;
    // Points into the parsed value, so the result is good only while that value lives.
    return &member->asString();
}

// The match is exact and case-sensitive: "OpenUrl" yields none, which makes both the check and the
// plan fail.
std::optional<CtaAction> actionOf(const Value& cta)
{
    const Value* action = Quor::Json::find(cta.asObject(), "action");
    if (action == nullptr || !action->isString())
        return std::nullopt;
    if (action->asString() == "dismiss")
        return CtaAction::dismiss;
    if (action->asString() == "openUrl")
        return CtaAction::openUrl;
    return std::nullopt;
}

// Demands an object with a label and a known action. A dismissing button returns before the url is
// looked at, so its url may be absent or of any type.
bool ctaPasses(const Value& content)
{
    const Value* cta = Quor::Json::find(content.asObject(), "cta");
    if (cta == nullptr || !cta->isObject() || shortString(*cta, "label") == nullptr)
        return false;
    const auto action = actionOf(*cta);
    if (!action)
        return false;
    if (*action == CtaAction::dismiss)
        return true;
    const std::string* url = shortString(*cta, "url");
    if (url == nullptr)
        return false;
    // The scheme must be followed by something.
    return (url->starts_with("https://") && url->size() >= 9) || (url->starts_with("ostrel://") && url->size() >= 10);
}

bool overlayPasses(const Value& content)
{
    // isObject() has to come first: the short circuit keeps shortString and ctaPasses from taking
    // a non-object apart.
    return content.isObject() && shortString(content, "title") && shortString(content, "copy") && ctaPasses(content);
}

bool bannerPasses(const Value& content)
{
    return content.isObject() && shortString(content, "message");
}

bool toastPasses(const Value& content)
{
    return content.isObject() && shortString(content, "message") && ctaPasses(content);
}

// Shared by the three templates. It looks only at the "cta" member, so a banner, whose check does
// not ask for one, still gets a plan when its content carries one.
std::optional<CtaPlan> testPlan(const Value& content, const std::string& buttonId)
{
    if (buttonId != "cta" || !content.isObject())
        return std::nullopt;
    const Value* cta = Quor::Json::find(content.asObject(), "cta");
    if (cta == nullptr || !cta->isObject())
        return std::nullopt;
    const auto action = actionOf(*cta);
    if (!action)
        return std::nullopt;
    // A url beside a dismissing action is dropped, which keeps CtaPlan's url empty unless a link
    // is opened.
    if (*action == CtaAction::dismiss)
        return CtaPlan{CtaAction::dismiss, {}};
    const std::string* url = shortString(*cta, "url");
    if (url == nullptr || url->empty())
        return std::nullopt;
    return CtaPlan{CtaAction::openUrl, *url};
}

} // namespace

// The order of the entries shows outside: appContexts lists names in it, and contextForAppId
// returns the first match.
ContextTable::ContextTable()
    : entries{
          {"any-app", {"*"}},
          {"hub", {"local.ostrel.hub"}},
          {"velnik", {"local.ostrel.velnik"}},
          {"harnet", {"local.ostrel.harnet"}},
          {"fendra", {"local.ostrel.fendra"}},
          {"quell-farrow", {"local.ostrel.quell-farrow"}},
          {"jorvi", {"local.ostrel.jorvi"}},
          {"zeltra", {"local.ostrel.zeltra"}},
          {"all-pro-apps",
           {"local.ostrel.fendra", "local.ostrel.velnik", "local.ostrel.quell-farrow", "local.ostrel.jorvi"}},
      }
{
}

// The pointer leads into `entries`, which no method changes after construction, so it holds as
// long as the table does.
const ContextEntry* ContextTable::findEntry(std::string_view name) const
{
    for (const auto& entry : entries)
        if (entry.name == name)
            return &entry;
    return nullptr;
}

bool ContextTable::contains(std::string_view name) const
{
    return findEntry(name) != nullptr;
}

bool ContextTable::covers(std::string_view context, const std::string& appId) const
{
    const ContextEntry* entry = findEntry(context);
    if (entry == nullptr)
        return false;
    // The wildcard is tested before the id, so "any-app" covers even an empty appId.
    if (Zu::indexOf(entry->appIds, "*") != Zu::notFound)
        return true;
    return Zu::indexOf(entry->appIds, appId) != Zu::notFound;
}

std::int32_t ContextTable::breadthOf(std::string_view context) const
{
    const ContextEntry* entry = findEntry(context);
    if (entry == nullptr)
        return 0;
    // The wildcard list has one element, so its size would rank "any-app" level with "hub";
    // INT_MAX puts it above the finite lists, such as the 4 of "all-pro-apps".
    if (Zu::indexOf(entry->appIds, "*") != Zu::notFound)
        return INT_MAX;
    return static_cast<std::int32_t>(entry->appIds.size());
}

Zu::Vector<std::string> ContextTable::appContexts() const
{
    Zu::Vector<std::string> names;
    // "any-app" also holds exactly one element, so the size test alone would let it in.
    for (const auto& entry : entries)
        if (entry.appIds.size() == 1 && entry.appIds[0] != "*")
            names.push_back(entry.name);
    return names;
}

std::string ContextTable::contextForAppId(std::string_view appId) const
{
    // Leaving out the wildcard entry means that looking up "*" itself gives "".
    for (const auto& entry : entries)
        if (entry.appIds.size() == 1 && entry.appIds[0] != "*" && entry.appIds[0] == appId)
            return entry.name;
    return {};
}

TemplateRegistry::TemplateRegistry()
    : templates{
          {"test-overlay", MessageType::Overlay, overlayPasses, testPlan},
          {"test-banner", MessageType::PermaBanner, bannerPasses, testPlan},
          {"test-toast-banner", MessageType::ToastBanner, toastPasses, testPlan},
      }
{
}

const MessageTemplate* TemplateRegistry::find(std::string_view name) const
{
    for (const auto& entry : templates)
        if (entry.name == name)
            return &entry;
    return nullptr;
}

CtaPlanner registryPlanner(const TemplateRegistry& registry)
{
    return [registry = &registry](const MarketingMessage& message,
                                  const std::string& buttonId) -> std::optional<CtaPlan>
    {
        const MessageTemplate* found = registry->find(message.meta.templateName);
        if (found == nullptr || !found->plan)
            return std::nullopt;
        // Content that is no JSON reaches the plan as null, which testPlan answers with none. An
        // exception derived from std::exception also ends as no plan and does not reach the
        // caller.
        try
        {
            return found->plan(Quor::Json::parseOrNull(message.content), buttonId);
        }
        catch (const std::exception&)
        {
            return std::nullopt;
        }
    };
}

void followCta(const CtaPlanner& planner, const MarketingMessage& message, const std::string& buttonId,
               const std::function<void(const std::string& url)>& openUrl, const std::function<void()>& dismiss)
{
    // The planner must hold a function, as calling an empty std::function throws. The chosen
    // callback runs before followCta returns.
    const auto plan = planner(message, buttonId);
    if (!plan)
        return;
    if (plan->action == CtaAction::openUrl)
        openUrl(plan->url);
    else if (plan->action == CtaAction::dismiss)
        dismiss();
}

CtaPlanner defaultCtaPlanner()
{
    // Built once even when threads race to the first call, and alive until the process exits, as
    // the pointer inside the planner requires.
    static const TemplateRegistry registry;
    return registryPlanner(registry);
}

bool FetchTriggerSet::allows(FetchTrigger trigger) const
{
    const auto value = static_cast<std::int32_t>(trigger);
    // The range is tested before indexing, because an enum with a fixed underlying type can carry
    // a value such as -1 or 1000.
    return value >= 0 && value < 7 && flags[value];
}

FetchTriggerSet fetchTriggersFor(const std::string&)
{
    return FetchTriggerSet{};
}

std::optional<ExpiryInstant> parseIso8601(const std::string& text)
{
    // `%n` stores how far the scan got but is not counted in the result, so 6 means that the six
    // numbers were read. For "2024-05-01T10:00:00" consumed becomes 19.
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, consumed = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute, &second,
                    &consumed) < 6)
        return std::nullopt;
    // `%2d` also accepts a sign, so the lower bounds are needed. Days are held to 31 whatever the
    // month; timegm carries the excess over.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
        second < 0 || second > 60)
        return std::nullopt;

    std::string_view rest = std::string_view(text).substr(static_cast<std::size_t>(consumed));
    if (!rest.empty() && rest[0] == '.')
    {
        // Counting starts after the dot, so 1 means a dot without digits. ".123+02:00" stops at 4
        // and leaves "+02:00" for the zone.
        std::size_t digits = 1;
        while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits])))
            ++digits;
        if (digits == 1)
            return std::nullopt;
        rest.remove_prefix(digits);
    }

    long offset = 0;
    // The whole remainder is compared, so "z" and "Zmore" are refused.
    if (rest.empty() || rest == "Z")
    {
    }
    else if (rest[0] == '+' || rest[0] == '-')
    {
        const std::string zone(rest.substr(1));
        // For "0530" the scan takes "05" and sets hoursEnd to 2, leaving "30" as `after`.
        int hours = 0, minutes = 0, hoursEnd = 0;
        if (std::sscanf(zone.c_str(), "%2d%n", &hours, &hoursEnd) < 1)
            return std::nullopt;
        const std::string_view after = std::string_view(zone).substr(static_cast<std::size_t>(hoursEnd));
        if (!after.empty() && after[0] == ':')
        {
            // Only the number after the colon is read: "05:30trailing" gives 30, and a colon
            // without a number counts as zero minutes.
            if (std::sscanf(zone.c_str() + hoursEnd + 1, "%2d", &minutes) < 1)
                minutes = 0;
        }
        else if (after.size() >= 2 && std::isdigit(static_cast<unsigned char>(after[0])) &&
                 std::isdigit(static_cast<unsigned char>(after[1])))
        {
            // "+0530" is hours and minutes, as in ISO-8601's basic form.
            minutes = (after[0] - '0') * 10 + (after[1] - '0');
        }
        if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59)
            return std::nullopt;
        // "+0530" gives 5 * 3600 + 30 * 60 = 19800. It is subtracted at the end, as local time
        // runs ahead of UTC by the offset: 10:00 becomes 04:30.
        offset = (rest[0] == '-' ? -1 : 1) * (hours * 3600L + minutes * 60L);
    }
    else
        return std::nullopt;

    std::tm calendar{};
    calendar.tm_year = year - 1900;
    calendar.tm_mon = month - 1;
    calendar.tm_mday = day;
    calendar.tm_hour = hour;
    calendar.tm_min = minute;
    calendar.tm_sec = second;
    // -1 is also the true answer for 1969-12-31T23:59:59Z, so only errno tells a failure apart,
    // and it must be cleared beforehand.
    errno = 0;
    // timegm reads the fields as UTC, where mktime would apply the machine's time zone. It also
    // normalises them: 30 February 2023 becomes 2 March.
    const time_t seconds = ::timegm(&calendar);
    if (seconds == time_t(-1) && errno != 0)
        return std::nullopt;
    return ExpiryInstant(std::chrono::seconds(seconds - offset));
}

} // namespace ostrel::marketing
