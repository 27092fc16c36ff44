/*
 * Checks a manifest's text against a fixed set of rules and moves its archive URLs from one base
 * to another. embeddedManifestProblems parses the text, gathers the application names in a first
 * pass, then walks the entries in order with one EntryCheck each, all of them appending to one
 * shared list. Entries with neither a kind nor "installsWith" go on to checkSupportComponent,
 * which compares each archive URL with the one supportArchiveUrl builds. Rebasing is a separate
 * path: embeddedManifestForThisRun decides whether it is needed, rebasedArchiveUrls edits the
 * parsed tree, and neither runs the checks.
 */
#include "ostrel/packager/embedded_manifest.h"

#include "kesp/core/log.h"
#include "ostrel/core/developer_mode.h"
#include "ostrel/packager/channel.h"
#include "ostrel/packager/install_checks.h"
#include "quor/json.h"

#include <set>

#ifndef OSTREL_ARTIFACTS_BASE_URL
#define OSTREL_ARTIFACTS_BASE_URL ""
#endif

namespace Ostrel::Packager
{
namespace
{

using Quor::Json::Object;
using Quor::Json::Value;

// The checks of one entry; every problem names the entry by its place and name.
class EntryCheck
{
public:
    EntryCheck(const Object& entry, size_t index, std::vector<std::string>& problems)
        : entry(entry), problems(problems)
    {
        label = "components[" + std::to_string(index) + "]";
        // The label is built before the name is checked, so an entry without a string name is
        // known by its place alone, as in "components[2]".
        if (const auto* name = Quor::Json::find(entry, "name"); name && name->isString())
            label += " \"" + kesp::textForLog(name->asString()) + "\"";
    }

    void problem(const std::string& what) { problems.push_back(label + ": " + what); }

    // The string under the key, or empty when the key is absent; a value of another kind is a problem.
    std::string text(std::string_view key)
    {
        const auto* value = Quor::Json::find(entry, key);
        if (!value)
            return {};
        if (!value->isString())
        {
            // Appended rather than "..." + std::string(key): g++ 12 at -O3 warns falsely (restrict) on that.
            std::string what = "\"";
            what.append(key).append("\" is not a string");
            problem(what);
            return {};
        }
        return value->asString();
    }

    // True for a key with an empty value too, which text() cannot tell from an absent one.
    bool has(std::string_view key) const { return Quor::Json::find(entry, key) != nullptr; }

    void needsText(std::string_view key)
    {
        // A value of another kind gives two problems here: text() reports the kind and returns
        // empty, which then counts as missing.
        if (text(key).empty())
            problem("needs a \"" + std::string(key) + "\"");
    }

    void needsNoBuilds()
    {
        // The array must be there and be empty; leaving the key out is a problem as well.
        const auto* variants = Quor::Json::find(entry, "variants");
        if (!variants || !variants->isArray() || !variants->asArray().empty())
            problem("needs an empty \"variants\" array");
    }

    void needsNoChannel()
    {
        if (!text("channel").empty())
            problem("is pinned to a channel");
    }

    void needsApplication(const std::set<std::string>& applications)
    {
        const std::string app = text("installsWith");
        if (!applications.count(app))
            problem("\"installsWith\" names no application of the manifest");
    }

    // Both references point at the caller's data, so the parsed tree and the list of problems must
    // outlive the check.
    const Object& entry;

private:
    std::vector<std::string>& problems;
    std::string label;
};

bool isLowerHex64(const std::string& text)
{
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

bool endsWith(std::string_view text, std::string_view suffix)
{
    // The size test must come first: with a shorter text the subtraction would wrap round and
    // substr would throw.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

void checkSupportComponent(EntryCheck& check, const std::string& name, const std::string& artifactsBase)
{
    const auto* variants = Quor::Json::find(check.entry, "variants");
    if (!variants || !variants->isArray() || variants->asArray().empty())
    {
        check.problem("a support component needs its builds in \"variants\"");
        return;
    }
    for (const auto& variant : variants->asArray())
    {
        if (!variant.isObject())
        {
            check.problem("a variant is not an object");
            continue;
        }
        // Unlike EntryCheck::text, this reads an absent value and one of another kind alike as
        // empty, without a problem of its own; the checks below then report the empty field.
        const auto field = [&](std::string_view key)
        {
            const auto* value = Quor::Json::find(variant.asObject(), key);
            return value && value->isString() ? value->asString() : std::string();
        };
        const std::string platform = field("platform");
        const std::string arch = field("arch");
        const std::string version = field("version");
        const std::string url = field("archiveUrl");
        // Windows builds need tool components; this platform's own support components come the same way.
        if (platform != "win" && platform != currentTarget().platform)
            check.problem("a support component's variant needs \"platform\" \"win\" or \"" +
                          currentTarget().platform + "\"");
        if (arch != "x64" && arch != "arm64")
            check.problem("a support component's variant needs \"arch\" \"x64\" or \"arm64\"");
        // The empty version is tested apart because whyNotInstallable takes an empty version
        // without complaint, as embeddedManifestProblems relies on when it checks a name alone.
        if (version.empty() || !detail::whyNotInstallable(name, "", version).empty())
            check.problem("a support component's variant needs a version usable in file names");
        if (!isLowerHex64(field("sha256")))
            check.problem("a support component's variant needs a \"sha256\" of 64 lower-case hex digits");
        // With an empty base this is only the path, such as "/Dxc/1.8/win-x64.zip". The URL must
        // then end with it and be longer, so the bare path fails. With a base set, the whole URL
        // must be equal.
        const std::string expected = supportArchiveUrl(artifactsBase, name, version, platform, arch);
        if (artifactsBase.empty() ? !endsWith(url, expected) || url.size() == expected.size()
                                  : url != expected)
            check.problem("archive URL \"" + kesp::textForLog(url) + "\" is not " +
                          (artifactsBase.empty() ? "<artifacts base>" : "") + expected);
    }
}

} // namespace

std::string artifactsBaseUrl()
{
    return ostrel::developerSetting("OSTREL_ARTIFACTS_BASE_URL", OSTREL_ARTIFACTS_BASE_URL);
}

std::string embeddedManifestForThisRun(const std::string& text)
{
    const std::string_view built = OSTREL_ARTIFACTS_BASE_URL;
    const std::string base = artifactsBaseUrl();
    // Without a built base there is no prefix to look for, without a current one there is nowhere
    // to move to, and equal bases would change nothing.
    if (built.empty() || base.empty() || base == built)
        return text;
    return rebasedArchiveUrls(text, built, base);
}

// Both bases are expected without a trailing slash: the character after `from` must itself be a
// slash, and that slash is kept after `to`.
std::string rebasedArchiveUrls(const std::string& text, std::string_view from, std::string_view to)
{
    Value root = Quor::Json::parseOrNull(text);
    Value* components = root.isObject() ? Quor::Json::find(root.asObject(), "components") : nullptr;
    // Text that does not parse ends here too, since its root is no object. An empty `from` is
    // refused because every string starts with it.
    if (from.empty() || !components || !components->isArray())
        return text;
    bool moved = false;
    for (auto& entry : components->asArray())
    {
        Value* variants = entry.isObject() ? Quor::Json::find(entry.asObject(), "variants") : nullptr;
        if (!variants || !variants->isArray())
            continue;
        for (auto& variant : variants->asArray())
        {
            Value* url = variant.isObject() ? Quor::Json::find(variant.asObject(), "archiveUrl") : nullptr;
            // Only a whole path step of the base matches: ".../artifacts" does not own ".../artifacts-old".
            if (url && url->isString() && url->asString().starts_with(from) &&
                (url->asString().size() == from.size() || url->asString()[from.size()] == '/'))
            {
                // Edits the string inside the parsed tree, so stringify below sees it. Only the
                // base is replaced: "/Dxc/1.8/win-x64.zip" after it stays as it was.
                url->asString().replace(0, from.size(), to);
                moved = true;
            }
        }
    }
    // When no URL matched, the caller gets the original text back, not a copy written anew that
    // could differ in spacing.
    return moved ? Quor::Json::stringify(root) : text;
}

std::string supportArchiveUrl(std::string_view base, std::string_view name, std::string_view version,
                              std::string_view platform, std::string_view arch)
{
    // The slash goes before each part, so an empty base still gives a leading "/". The suffix
    // match in checkSupportComponent needs it: without it, a folder "MyDxc" would pass for "Dxc".
    std::string url(base);
    for (const auto part : {name, version})
        (url += "/") += part;
    return (((url += "/") += platform) += "-") += std::string(arch) + ".zip";
}

std::vector<std::string> embeddedManifestProblems(const std::string& text, const std::string& artifactsBase)
{
    std::vector<std::string> problems;
    Value root;
    try
    {
        // The throwing parse is used here because the parser's message becomes part of the
        // problem.
        root = Quor::Json::parse(text);
    }
    catch (const std::exception& e)
    {
        return {std::string("not JSON: ") + e.what()};
    }
    const Value* components = root.isObject() ? Quor::Json::find(root.asObject(), "components") : nullptr;
    // The shape must hold before any entry is read, so this problem is returned alone. As
    // "components" was found, a size of 1 means there is no other key.
    if (!components || !components->isArray() || root.asObject().size() != 1)
        return {"the text must be an object whose only key, \"components\", holds an array"};

    // Gathered before the main loop so that "installsWith" may name an application further down.
    // An application counts even if its entry breaks other rules, which spares its plug-ins a
    // second problem.
    std::set<std::string> applications;
    for (const auto& entry : components->asArray())
        if (const auto* kind = entry.isObject() ? Quor::Json::find(entry.asObject(), "kind") : nullptr;
            kind && kind->isString() && kind->asString() == "app")
            if (const auto* name = Quor::Json::find(entry.asObject(), "name"); name && name->isString())
                applications.insert(name->asString());

    std::set<std::string> names;
    std::set<std::string> hubs;
    // Set by the first entry of another kind and never cleared, so each hub entry after that is
    // reported.
    bool pastTheHubs = false;
    const auto& entries = components->asArray();
    for (size_t index = 0; index < entries.size(); ++index)
    {
        if (!entries[index].isObject())
        {
            problems.push_back("components[" + std::to_string(index) + "]: not an object");
            continue;
        }
        EntryCheck check(entries[index].asObject(), index, problems);
        const std::string name = check.text("name");
        const std::string kind = check.text("kind");
        const std::string executable = check.text("executableName");
        // A reason that concerns the executable name is reported in these words too.
        if (const std::string why = detail::whyNotInstallable(name, executable, "");
            name.empty() || !why.empty())
            check.problem("needs a name usable in file names");
        // The name is recorded whatever its state, so a second entry without a name also counts as
        // a repeat.
        if (!names.insert(name).second)
            check.problem("names a component that an earlier entry names");

        if (kind == "hub")
        {
            if (pastTheHubs)
                check.problem("the hub's entries must come first");
            // A misplaced hub is still recorded; otherwise the comparison after the loop would
            // report it as missing as well.
            hubs.insert(name);
            check.needsText("displayName");
            if (check.text("channel") != "stable")
                check.problem("the hub's entries take their builds from the \"stable\" channel");
            if (check.has("variants"))
                check.problem("the hub's entries carry no \"variants\"");
            continue;
        }
        pastTheHubs = true;
        if (kind == "app")
        {
            check.needsText("displayName");
            // The key's presence is tested first because an absent name also reads as empty, and
            // that is allowed. "Tool" with "Tool Pro" passes; "S" with "S" does not.
            if (check.has("executableName") && (executable.empty() || executable == name))
                check.problem(
                    "\"executableName\" is given only where the bundle's name differs from the name");
            check.needsNoBuilds();
            check.needsNoChannel();
        }
        else if (kind == "plugin")
        {
            // The match is case-sensitive, and an absent name fails it too.
            if (!endsWith(executable, ".vst3") && !endsWith(executable, ".component") && !endsWith(executable, ".clap"))
                check.problem("a plug-in's \"executableName\" ends with \".vst3\", \".clap\" or \".component\"");
            check.needsApplication(applications);
            check.needsNoBuilds();
        }
        else if (!kind.empty())
            check.problem("has the unknown kind \"" + kesp::textForLog(kind) + "\"");
        else if (check.has("installsWith"))
        {
            // A companion has no kind; the mere presence of "installsWith" sets it apart from a
            // support component, so an empty value lands here and fails the lookup.
            check.needsApplication(applications);
            check.needsNoBuilds();
        }
        else
            checkSupportComponent(check, name, artifactsBase);
    }
    // The sets must be equal, so a missing hub and an additional one both fail, while a repeated
    // one was reported in the loop. The problem goes to the front because it concerns the whole
    // manifest.
    if (hubs != std::set<std::string>{"Ostrel", "OstrelHub"})
        problems.insert(problems.begin(), "the hub's entries must be exactly \"Ostrel\" and \"OstrelHub\"");
    return problems;
}

} // namespace Ostrel::Packager
