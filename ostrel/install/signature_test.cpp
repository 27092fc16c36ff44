/*
 * Tests signing and verification against the installed minisign program as the reference:
 * signatures it makes must verify here, and signatures and keys made here must satisfy it. Each
 * test starts in a temporary folder of its own with two fresh key pairs and a small payload, and
 * the trusted list holds the first key alone, so the second stands for a valid signer nobody
 * trusts. The bundle tests build on the same fixture, sign a folder and then disturb it. A refused
 * check shows as an empty team or key id, so most expectations compare against the first key's id
 * or an empty string.
 */
#include "ostrel/install/signature.h"

#include "kesp/core/files.h"
#include "kesp/testing/temporary_folder.h"
#include "ostrel/install/process_utilities.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>

#ifndef OSTREL_BUILD_PUBLIC_KEY
#define OSTREL_BUILD_PUBLIC_KEY ""
#endif

namespace fs = std::filesystem;

namespace ostrel::install
{
namespace
{

std::string read(const fs::path& path)
{
    return kesp::Files::readFile(path.string());
}

void write(const fs::path& path, std::string_view text)
{
    kesp::Files::writeFile(path.string(), text);
}

// A final line feed adds no empty element, and a carriage return would stay in its line:
// "a\n\nb\n" gives "a", "", "b".
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size())
    {
        auto end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end;
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The separator follows the last part too, so joining the result of lines() gives back a text that
// ended in a line feed.
std::string joined(const std::vector<std::string>& parts, const char* separator = "\n")
{
    std::string out;
    for (const auto& part : parts)
        out += part + separator;
    return out;
}

// Rewrites bytes inside a base64 line.
std::string patchBase64(const std::string& line, size_t offset, std::string_view bytes)
{
    // Decoded bytes are fewer than their base64 digits, so the line's length is room enough: a
    // signature line of 100 digits holds 74 bytes.
    std::vector<unsigned char> raw(line.size());
    size_t length = 0;
    // With no end pointer given, libsodium fails unless the whole line is consumed, so stray
    // characters raise the error below.
    if (sodium_base642bin(raw.data(), raw.size(), line.data(), line.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        throw std::runtime_error("bad base64 in test");
    // Overwrites in place and leaves the length alone; the caller keeps offset plus patch within
    // the decoded bytes.
    std::copy(bytes.begin(), bytes.end(), raw.begin() + long(offset));
    std::string out(sodium_base64_encoded_len(length, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), raw.data(), length, sodium_base64_VARIANT_ORIGINAL);
    // The encoded length counts a terminating NUL (101 for 74 bytes), and going through c_str()
    // drops it from the returned string.
    return out.c_str();
}

// Inverts one byte inside a base64 line, so the result always differs from the original.
std::string flipBase64Byte(const std::string& line, size_t offset)
{
    std::vector<unsigned char> raw(line.size());
    size_t length = 0;
    if (sodium_base642bin(raw.data(), raw.size(), line.data(), line.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        throw std::runtime_error("bad base64 in test");
    // A fixed replacement byte would equal the random one about once in 256 runs and leave the
    // signature valid; inverting cannot, since 0x41 becomes 0xbe.
    return patchBase64(line, offset, std::string(1, char(raw.at(offset) ^ 0xff)));
}

class Signatures : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // -W makes keys without a password, so minisign never waits for input. A fatal failure in
        // SetUp also keeps the test body from running without its keys.
        ASSERT_TRUE(runTool("/usr/bin/minisign", {"-G", "-W", "-p", pub().string(), "-s", sec().string()}).ok);
        ASSERT_TRUE(runTool("/usr/bin/minisign",
                            {"-G", "-W", "-p", (dir() / "other.pub").string(), "-s", (dir() / "other.key").string()})
                        .ok);
        write(file(), "the payload\n");
        trusted = {*parsePublicKey(read(pub()))};
    }

    fs::path dir() const { return folder.path(); }
    fs::path pub() const { return dir() / "team.pub"; }
    fs::path sec() const { return dir() / "team.key"; }
    fs::path file() const { return dir() / "payload.bin"; }

    // Signs the payload as it is at the time of the call and returns the text, because the next
    // call overwrites the same output file. The extra arguments go last, such as -l for the legacy
    // form.
    std::string minisignSign(const fs::path& key, std::vector<std::string> extra = {})
    {
        const auto sig = dir() / "made.minisig";
        std::vector<std::string> arguments = {"-S", "-s", key.string(), "-m", file().string(), "-x", sig.string(),
                                              "-t", "release 1.0"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        auto result = runTool("/usr/bin/minisign", arguments);
        // Not an ASSERT, which returns without a value and so cannot stand in a function that
        // returns one.
        EXPECT_TRUE(result.ok) << result.output;
        return read(sig);
    }

    // Judges any signature text against the payload's present contents, by way of a scratch file
    // passed with -x.
    bool minisignAccepts(const std::string& signature)
    {
        const auto sig = dir() / "check.minisig";
        write(sig, signature);
        return runTool("/usr/bin/minisign", {"-V", "-q", "-p", pub().string(), "-m", file().string(), "-x", sig.string()})
            .ok;
    }

    kesp::Testing::TemporaryFolder folder;
    std::vector<PublicKey> trusted;
};

// Puts each signature text to minisign and to verifiedKeyId and expects the same verdict from
// both, so a parser that is laxer or stricter than minisign fails here.
TEST_F(Signatures, AcceptExactlyWhatMinisignAccepts)
{
    const auto keyId = keyIdText(trusted[0].keyId);
    const auto prehashed = minisignSign(sec());
    const auto legacy = minisignSign(sec(), {"-l"});
    const auto other = minisignSign(dir() / "other.key");
    const auto pre = lines(prehashed);
    // A fresh key pair wearing the trusted key's id: looking the signer up by id finds a trusted
    // key, and only the signature's mathematics can refuse it.
    auto ours = generateSigningKey();
    ours.keyId = trusted[0].keyId;

    struct Case
    {
        const char* name;
        // A function rather than a text, so that a case can sign the payload when its turn comes.
        std::function<std::string()> signature;
        std::function<void()> alterFile;
        bool valid;
    };
    // The patch offsets follow the decoded signature line: bytes 0 and 1 are the algorithm, 2 to 9
    // the key id, and 64 bytes of signature follow. Cutting the line to 40 digits still decodes,
    // to 30 bytes, so its length must be what is refused. The untrusted comment is outside both
    // signatures and may change freely; the trusted one is covered by the global signature on the
    // fourth line.
    const Case cases[] = {
        {"pre-hashed", [&] { return prehashed; }, {}, true},
        {"legacy", [&] { return legacy; }, {}, true},
        {"crlf lines", [&] { return joined(pre, "\r\n"); }, {}, true},
        {"no final line feed", [&] { return prehashed.substr(0, prehashed.size() - 1); }, {}, true},
        {"altered file", [&] { return prehashed; }, [&] { write(file(), "the payload!\n"); }, false},
        {"altered file, legacy", [&] { return legacy; }, [&] { write(file(), "tampered\n"); }, false},
        {"altered trusted comment",
         [&] { return joined({pre[0], pre[1], "trusted comment: release 2.0", pre[3]}); }, {}, false},
        {"altered untrusted comment",
         [&] { return joined({"untrusted comment: anything at all", pre[1], pre[2], pre[3]}); }, {}, true},
        {"untrusted key", [&] { return other; }, {}, false},
        {"same key id, other key",
         [&] { return signatureText(file(), ours, "release 1.0"); }, {}, false},
        {"wrong key id",
         [&] { return joined({pre[0], patchBase64(pre[1], 2, "\1\2\3\4\5\6\7\10"), pre[2], pre[3]}); }, {}, false},
        {"unknown algorithm", [&] { return joined({pre[0], patchBase64(pre[1], 0, "Xd"), pre[2], pre[3]}); }, {},
         false},
        {"legacy marker on a pre-hashed signature",
         [&] { return joined({pre[0], patchBase64(pre[1], 0, "Ed"), pre[2], pre[3]}); }, {}, false},
        {"missing untrusted prefix", [&] { return joined({"comment: x", pre[1], pre[2], pre[3]}); }, {}, false},
        {"missing trusted prefix", [&] { return joined({pre[0], pre[1], "release 1.0", pre[3]}); }, {}, false},
        {"truncated signature line",
         [&] { return joined({pre[0], pre[1].substr(0, 40), pre[2], pre[3]}); }, {}, false},
        {"garbage signature line", [&] { return joined({pre[0], std::string(100, '!'), pre[2], pre[3]}); }, {},
         false},
        {"missing global signature", [&] { return joined({pre[0], pre[1], pre[2]}); }, {}, false},
        {"altered global signature",
         [&] { return joined({pre[0], pre[1], pre[2], flipBase64Byte(pre[3], 5)}); }, {}, false},
        {"empty", [&] { return std::string(); }, {}, false},
        {"only two lines", [&] { return joined({pre[0], pre[1]}); }, {}, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // An earlier case may have altered the payload, so it is restored before each one.
        write(file(), "the payload\n");
        if (c.alterFile)
            c.alterFile();
        const auto signature = c.signature();
        EXPECT_EQ(minisignAccepts(signature), c.valid);
        EXPECT_EQ(verifiedKeyId(file(), signature, trusted), c.valid ? keyId : "");
    }
}

TEST_F(Signatures, OursArePreHashedAndPassMinisign)
{
    const auto key = parseSecretKey(read(sec()));
    ASSERT_TRUE(key);
    EXPECT_EQ(keyIdText(key->keyId), keyIdText(trusted[0].keyId));

    const fs::path big = dir() / "big.bin";
    // 3 MiB, against the 12 bytes of the ordinary payload, so that reading a file of some size is
    // covered too.
    write(big, std::string(3 << 20, 'x'));
    for (const auto& target : {file(), big})
    {
        SCOPED_TRACE(target.string());
        signFile(target, *key, "timestamp:1\tfile:payload");
        const auto signature = read(target.string() + ".minisig");
        EXPECT_EQ(lines(signature).at(2), "trusted comment: timestamp:1\tfile:payload");
        // -H refuses anything but the pre-hashed form. Without -x, minisign looks for the
        // signature beside the file, which also checks the name it was written under.
        auto result = runTool("/usr/bin/minisign", {"-V", "-H", "-p", pub().string(), "-m", target.string()});
        EXPECT_TRUE(result.ok) << result.output;
        EXPECT_EQ(teamIdentifierOf(target, trusted), keyIdText(key->keyId));
    }
    EXPECT_EQ(teamIdentifierOf(file(), {*parsePublicKey(read(dir() / "other.pub"))}), "");
    // A line feed would split the trusted comment and break the four-line layout, so signing
    // refuses it.
    EXPECT_THROW(signFile(file(), *key, "two\nlines"), std::runtime_error);

    // Keys we write are keys minisign reads.
    const auto generated = generateSigningKey();
    write(dir() / "gen.key", secretKeyFileText(generated));
    write(dir() / "gen.pub", publicKeyFileText(publicKeyOf(generated)));
    // Writes payload.bin.minisig over our own signature, so the next check is of one that minisign
    // made with the generated key.
    ASSERT_TRUE(runTool("/usr/bin/minisign", {"-S", "-W", "-s", (dir() / "gen.key").string(), "-m", file().string()}).ok);
    EXPECT_TRUE(runTool("/usr/bin/minisign", {"-V", "-p", (dir() / "gen.pub").string(), "-m", file().string()}).ok);
    EXPECT_FALSE(parseSecretKey(read(pub())));
    // A checksum that no longer matches the key marks a damaged key file.
    const auto keyLines = lines(secretKeyFileText(generated));
    // In the decoded key line the secret key starts at byte 62, after 54 bytes of header and the 8
    // of the key id, so byte 70 damages the key itself. The unflipped lines are parsed next, to
    // show that splitting and joining is not what fails.
    EXPECT_FALSE(parseSecretKey(joined({keyLines[0], flipBase64Byte(keyLines[1], 70)})));
    EXPECT_TRUE(parseSecretKey(joined(keyLines)));
}

TEST_F(Signatures, ALinkIsNeverTheSignedFile)
{
    const auto key = *parseSecretKey(read(sec()));
    signFile(file(), key, "c");
    fs::create_symlink(file(), dir() / "link.bin");
    // With a good signature beside the link, the link itself is the one thing left to refuse.
    fs::copy_file(file().string() + ".minisig", dir() / "link.bin.minisig");
    EXPECT_EQ(teamIdentifierOf(dir() / "link.bin", trusted), "");
    EXPECT_EQ(teamIdentifierOf(dir() / "missing.bin", trusted), "");
}

class Bundles : public Signatures
{
protected:
    // Signs last, because the listing covers what is in the folder at that moment. The folder must
    // not be there already: creating the link throws when its name is taken. Callers that loop
    // remove the old bundle first.
    fs::path makeBundle()
    {
        const auto bundle = dir() / "Echo.app";
        write(bundle / "Contents/Linux/Echo", "binary");
        write(bundle / "Contents/Resources/a b.txt", "text");
        write(bundle / "Contents/_CodeSignature/extra-notes", "listed too");
        // Relative to the link's own folder, so it leads to Contents/Resources/a b.txt and stays
        // inside the bundle.
        fs::create_symlink("../Resources/a b.txt", bundle / "Contents/Linux/alias");
        signBundle(bundle, *parseSecretKey(read(sec())));
        return bundle;
    }
};

TEST_F(Bundles, ASignedListingCoversEveryFile)
{
    const auto bundle = makeBundle();
    EXPECT_EQ(teamIdentifierOf(bundle, trusted), keyIdText(trusted[0].keyId));
    const auto listing = read(bundle / detail::codeResourcesPath);
    EXPECT_NE(listing.find("\"Contents/Linux/alias\": \"symlink:../Resources/a b.txt\""), std::string::npos)
        << listing;
    EXPECT_TRUE(runTool("/usr/bin/minisign",
                        {"-V", "-p", pub().string(), "-m", (bundle / detail::codeResourcesPath).string()})
                    .ok);
}

TEST_F(Bundles, AnyChangeOrForeignSignerBreaksTheBundle)
{
    struct Case
    {
        const char* name;
        std::function<void(const fs::path&)> change;
    };
    // Each change is made after signing. "binarY" keeps the length of "binary", so a comparison of
    // sizes would miss it, and the retargeted link still leads to a listed file, so its target
    // must be compared as text. The last case leaves a bundle that is consistent in itself but
    // signed by the untrusted key.
    const Case cases[] = {
        {"extra file", [](const fs::path& b) { write(b / "Contents/Resources/new", "x"); }},
        {"missing file", [](const fs::path& b) { fs::remove(b / "Contents/Resources/a b.txt"); }},
        {"changed file", [](const fs::path& b) { write(b / "Contents/Linux/Echo", "binarY"); }},
        {"retargeted link",
         [](const fs::path& b)
         {
             fs::remove(b / "Contents/Linux/alias");
             fs::create_symlink("Echo", b / "Contents/Linux/alias");
         }},
        {"fifo", [](const fs::path& b) { ::mkfifo((b / "Contents/pipe").c_str(), 0600); }},
        {"listing replaced by a link",
         [](const fs::path& b)
         {
             const auto listing = b / detail::codeResourcesPath;
             fs::rename(listing, b / "listing");
             fs::create_symlink(b / "listing", listing);
         }},
        {"other team",
         [&](const fs::path& b) { signBundle(b, *parseSecretKey(read(dir() / "other.key"))); }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir() / "Echo.app");
        fs::remove_all(dir() / "listing");
        const auto bundle = makeBundle();
        c.change(bundle);
        EXPECT_EQ(teamIdentifierOf(bundle, trusted), "");
    }
}

TEST_F(Bundles, TheDeadlineCountsEveryEntryAndGrowsWithTheBytesRead)
{
    const auto key = *parseSecretKey(read(sec()));
    // Nothing but empty files: no byte to read, only entries.
    const auto empty = dir() / "Empty.app";
    for (int i = 0; i < 200; ++i)
        write(empty / "Contents/Resources" / std::to_string(i), "");
    signBundle(empty, key);
    const auto full = makeBundle();
    const auto team = keyIdText(trusted[0].keyId);
    // (The time bytes earn is the peer check's to show: a bundle past its deadline stops at its first entry.)
    struct Case
    {
        const char* what;
        fs::path bundle;
        // A deadline already reached, or none; what each byte read adds to it.
        bool reached;
        std::uint64_t bytesPerSecond;
        std::string team;
    };
    const Case cases[] = {
        {"empty files, no deadline", empty, false, 0, team},
        {"empty files past the deadline", empty, true, 0, ""},
        {"empty files past the deadline, however fast they read", empty, true, 1, ""},
        {"files past a fixed deadline", full, true, 0, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        bool outOfTime = false;
        // A deadline of now has been reached by the time the check looks at the clock. Empty files
        // earn no time at any rate, since the extension is counted per byte read.
        const CheckLimits limits{UINT64_MAX,
                                 c.reached ? std::chrono::steady_clock::now()
                                           : std::chrono::steady_clock::time_point::max(),
                                 c.bytesPerSecond, &outOfTime};
        EXPECT_EQ(signedIdentityOf(c.bundle, trusted, limits).team, c.team);
        // Tells the reason for a refusal: an empty team with the flag unset would mean that the
        // signature failed for some other cause.
        EXPECT_EQ(outOfTime, c.team.empty());
    }
}

TEST_F(Bundles, TheCheckNamesTheFilesItRead)
{
    const auto bundle = makeBundle();
    const auto signer = signedIdentityOf(bundle, trusted);
    ASSERT_EQ(signer.team, keyIdText(trusted[0].keyId));
    struct stat program{};
    ASSERT_EQ(::stat((bundle / "Contents/Linux/Echo").c_str(), &program), 0);
    // Device and inode together identify a file whatever its path, and both are widened to the
    // types the check reports.
    const std::pair<std::uint64_t, std::uint64_t> identity{program.st_dev, program.st_ino};
    EXPECT_NE(std::find(signer.files.begin(), signer.files.end(), identity), signer.files.end());
}

TEST_F(Bundles, LinksMayNotLeaveTheBundle)
{
    // From Contents/Linux, three steps up lead past Contents and Echo.app to the folder that holds
    // the bundle. The second target does not exist there, so the refusal cannot depend on finding
    // something at the other end.
    for (const char* target : {"/etc/passwd", "../../../outside", "../../.."})
    {
        SCOPED_TRACE(target);
        fs::remove_all(dir() / "Echo.app");
        write(dir() / "Echo.app/Contents/Linux/Echo", "binary");
        fs::create_symlink(target, dir() / "Echo.app/Contents/Linux/escape");
        EXPECT_THROW(signBundle(dir() / "Echo.app", *parseSecretKey(read(sec()))), std::runtime_error);
    }
}

TEST_F(Signatures, TrustedKeyFilesMustBeRootsAlone)
{
    // Files the test creates then belong to root, which leaves the mode and the link as the
    // grounds for refusal.
    ASSERT_EQ(::geteuid(), 0u) << "the install tests run as root";
    const auto writable = dir() / "writable.pub";
    fs::copy_file(dir() / "other.pub", writable);
    fs::permissions(writable, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_write);
    fs::create_symlink(pub(), dir() / "link.pub");
    // Reading by the group is allowed, so this key is the one of the four listed paths that should
    // be taken.
    fs::permissions(pub(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    ::setenv("OSTREL_TRUSTED_KEYS", (writable.string() + ":" + (dir() / "link.pub").string() + ":/nonexistent:" +
                                     pub().string()).c_str(),
             1);
    const auto keys = trustedKeys();
    ::unsetenv("OSTREL_TRUSTED_KEYS");
    // A build made with a signing key trusts its public half first; the test is compiled with the same line.
    std::vector<KeyId> expected;
    if (auto built = parsePublicKey(OSTREL_BUILD_PUBLIC_KEY))
        expected.push_back(built->keyId);
    expected.push_back(trusted[0].keyId);
    std::vector<KeyId> found;
    for (const auto& key : keys)
        found.push_back(key.keyId);
    // Compares order as well as contents, so a compiled-in key has to come before those from
    // files.
    EXPECT_EQ(found, expected);
}

TEST_F(Signatures, TheBuildSignerAndItsCompiledInKeyMatchMinisign)
{
    const auto copy = dir() / "daemon";
    write(copy, "a built program");
    auto signing = runTool(OSTREL_SIGN_PATH, {sec().string(), copy.string()});
    ASSERT_TRUE(signing.ok) << signing.output;
    auto check = runTool("/usr/bin/minisign", {"-V", "-H", "-p", pub().string(), "-m", copy.string()});
    EXPECT_TRUE(check.ok) << check.output;
    // A public key in the secret key's place must make the signer fail instead of leaving a
    // program unsigned unnoticed.
    EXPECT_FALSE(runTool(OSTREL_SIGN_PATH, {pub().string(), copy.string()}).ok);

    // The line the build compiles in is the key minisign wrote.
    auto line = runTool("/usr/bin/python3", {MINISIGN_PUBLIC_KEY_SCRIPT, sec().string()});
    ASSERT_TRUE(line.ok) << line.output;
    // lines() has dropped the line feed from the expected key, so the output must match without
    // one.
    EXPECT_EQ(line.output, lines(read(pub())).at(1));
}

} // namespace
} // namespace ostrel::install
