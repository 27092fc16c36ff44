#include "ostrel/install/signature.h"

#include "kesp/core/environment.h"
#include "kesp/core/files.h"
#include "ostrel/packager/sha256/sha256.h"
#include "quor/json.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <stdexcept>
#include <system_error>

#ifndef OSTREL_BUILD_PUBLIC_KEY
#define OSTREL_BUILD_PUBLIC_KEY ""
#endif

namespace fs = std::filesystem;

namespace ostrel::install
{

namespace
{

constexpr std::string_view untrustedPrefix = "untrusted comment: ";
constexpr std::string_view trustedPrefix = "trusted comment: ";
// The longest lines minisign reads, line feed included; longer ones make it fail, so they fail here too.
constexpr size_t untrustedLineLimit = 1023;
constexpr size_t trustedLineLimit = 8191;
// Signature files, key files and listings are small; a bigger one is not ours.
constexpr size_t signatureFileLimit = 16 * 1024;
constexpr size_t listingFileLimit = 64 * 1024 * 1024;

using Signature = std::array<std::uint8_t, 64>;

struct ParsedSignature
{
    bool prehashed = false;
    KeyId keyId{};
    Signature signature{};
    std::string trustedComment;
    Signature globalSignature{};
};

bool initSodium()
{
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::string toBase64(const void* bytes, size_t length)
{
    std::string text(sodium_base64_encoded_len(length, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), static_cast<const unsigned char*>(bytes), length,
                      sodium_base64_VARIANT_ORIGINAL);
    text.resize(std::strlen(text.c_str()));
    return text;
}

// Decodes exactly `length` bytes; false for anything else.
bool fromBase64(std::string_view text, void* bytes, size_t length)
{
    size_t decoded = 0;
    const char* end = nullptr;
    if (sodium_base642bin(static_cast<unsigned char*>(bytes), length, text.data(), text.size(), nullptr, &decoded,
                          &end, sodium_base64_VARIANT_ORIGINAL) != 0)
        return false;
    return decoded == length && end == text.data() + text.size();
}

// Trailing line feeds and carriage returns go; true when the line ended with a line feed.
bool trimLine(std::string& line)
{
    bool ended = false;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    {
        ended = ended || line.back() == '\n';
        line.pop_back();
    }
    return ended;
}

// The next line with its line feed, or what remains.
std::string nextLine(std::string_view& text)
{
    auto end = text.find('\n');
    end = end == std::string_view::npos ? text.size() : end + 1;
    std::string line(text.substr(0, end));
    text.remove_prefix(end);
    return line;
}

std::optional<ParsedSignature> parseSignature(std::string_view text)
{
    auto untrusted = nextLine(text);
    if (untrusted.size() > untrustedLineLimit || !trimLine(untrusted) || !untrusted.starts_with(untrustedPrefix))
        return std::nullopt;
    auto signatureLine = nextLine(text);
    trimLine(signatureLine);
    auto trusted = nextLine(text);
    if (trusted.size() > trustedLineLimit || !trimLine(trusted) || !trusted.starts_with(trustedPrefix))
        return std::nullopt;
    auto globalLine = nextLine(text);
    trimLine(globalLine);

    std::array<std::uint8_t, 74> packed{};
    ParsedSignature parsed;
    if (!fromBase64(signatureLine, packed.data(), packed.size()) ||
        !fromBase64(globalLine, parsed.globalSignature.data(), parsed.globalSignature.size()))
        return std::nullopt;
    if (packed[0] == 'E' && packed[1] == 'd')
        parsed.prehashed = false;
    else if (packed[0] == 'E' && packed[1] == 'D')
        parsed.prehashed = true;
    else
        return std::nullopt;
    std::memcpy(parsed.keyId.data(), packed.data() + 2, 8);
    std::memcpy(parsed.signature.data(), packed.data() + 10, 64);
    parsed.trustedComment = trusted.substr(trustedPrefix.size());
    return parsed;
}

// Closes a descriptor when it goes.
struct FileDescriptor
{
    int fd = -1;
    ~FileDescriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Opens a regular file without following a link at its end.
int openRegularFile(const fs::path& path, struct stat& status, bool followLink = false)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (followLink ? 0 : O_NOFOLLOW));
    if (fd < 0)
        return -1;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A small regular file's bytes; nullopt when it is missing, a link, not regular or above the limit.
std::optional<std::string> readSmallFile(const fs::path& path, size_t limit, struct stat* statusOut = nullptr)
{
    struct stat status{};
    FileDescriptor file{openRegularFile(path, status)};
    if (file.fd < 0 || size_t(status.st_size) > limit)
        return std::nullopt;
    std::string bytes(size_t(status.st_size), '\0');
    size_t done = 0;
    while (done < bytes.size())
    {
        auto n = ::read(file.fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::nullopt;
        done += size_t(n);
    }
    if (statusOut != nullptr)
        *statusOut = status;
    return bytes;
}

// What is left of a check's limits while it reads.
struct Budget
{
    std::uint64_t bytesLeft;
    std::chrono::steady_clock::time_point deadline;

    std::uint64_t bytesPerSecond;
    bool* outOfTime;

    explicit Budget(const CheckLimits& limits)
        : bytesLeft(limits.maximumBytes), deadline(limits.deadline), bytesPerSecond(limits.bytesPerSecond),
          outOfTime(limits.outOfTime)
    {
    }

    // Counts bytes read (none for a folder's entry); false once past the size or the deadline.
    bool spend(std::uint64_t bytes)
    {
        if (bytes > bytesLeft)
            return false;
        bytesLeft -= bytes;
        // The bytes just read earn their time before it is looked at.
        if (bytesPerSecond > 0 && deadline != std::chrono::steady_clock::time_point::max())
            deadline += std::chrono::nanoseconds(
                std::int64_t(std::min(double(bytes) / double(bytesPerSecond), 1e6) * 1e9));
        if (std::chrono::steady_clock::now() > deadline)
        {
            if (outOfTime != nullptr)
                *outOfTime = true;
            return false;
        }
        return true;
    }
};

// Feeds the descriptor's bytes to `add` in 1 MiB pieces; false on a read error or when the budget runs out,
// so a file that grows or reads slowly while it is checked still ends the check in time.
template <typename Add>
bool readDescriptor(int fd, Budget& budget, Add&& add)
{
    std::vector<std::uint8_t> buffer(1 << 20);
    for (;;)
    {
        auto n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (!budget.spend(std::uint64_t(n)))
            return false;
        add(buffer.data(), size_t(n));
    }
}

// The BLAKE2b-512 of a pre-hashed signature, streamed from the descriptor; the same bytes also go to `sha`
// when given.
bool hashDescriptor(int fd, std::array<std::uint8_t, 64>& digest, Budget& budget,
                    Ostrel::Packager::Sha256* sha = nullptr)
{
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, digest.size());
    if (!readDescriptor(fd, budget,
                        [&](const std::uint8_t* bytes, size_t n)
                        {
                            crypto_generichash_update(&state, bytes, n);
                            if (sha != nullptr)
                                sha->add(bytes, n);
                        }))
        return false;
    crypto_generichash_final(&state, digest.data(), digest.size());
    return true;
}

// The SHA-256 of a file in a bundle, as 64 lower-case hexadecimal digits; empty when it cannot be read or
// the budget runs out.
// `files` (when given) receives the device and inode of the file read.
std::string bundleFileDigest(const fs::path& file, Budget& budget,
                             std::vector<std::pair<std::uint64_t, std::uint64_t>>* files)
{
    FileDescriptor input{::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
    Ostrel::Packager::Sha256 sha;
    struct stat status{};
    if (input.fd < 0 || ::fstat(input.fd, &status) != 0 ||
        !readDescriptor(input.fd, budget, [&](const std::uint8_t* bytes, size_t n) { sha.add(bytes, n); }))
        return {};
    if (files != nullptr)
        files->emplace_back(std::uint64_t(status.st_dev), std::uint64_t(status.st_ino));
    return Ostrel::Packager::Sha256::toHex(sha.finish());
}

const PublicKey* findKey(const ParsedSignature& parsed, const std::vector<PublicKey>& trusted)
{
    for (const auto& key : trusted)
        if (key.keyId == parsed.keyId)
            return &key;
    return nullptr;
}

// The trusted comment is bound to the signature by the second, global signature.
bool verifyGlobal(const ParsedSignature& parsed, const PublicKey& key)
{
    std::string message(reinterpret_cast<const char*>(parsed.signature.data()), parsed.signature.size());
    message += parsed.trustedComment;
    return crypto_sign_verify_detached(parsed.globalSignature.data(),
                                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                       key.key.data()) == 0;
}

bool verifyMessage(const ParsedSignature& parsed, const PublicKey& key, const unsigned char* message, size_t length)
{
    if (parsed.prehashed)
    {
        std::array<std::uint8_t, 64> digest{};
        crypto_generichash(digest.data(), digest.size(), message, length, nullptr, 0);
        message = digest.data();
        length = digest.size();
        return crypto_sign_verify_detached(parsed.signature.data(), message, length, key.key.data()) == 0;
    }
    return crypto_sign_verify_detached(parsed.signature.data(), message, length, key.key.data()) == 0;
}

// Verifies over the file's bytes: streamed when pre-hashed, mapped whole for the legacy form.
// Also sets `sha256` to the SHA-256 of the very bytes that were checked.
// `status` receives the status of the file read.
bool verifyFile(const ParsedSignature& parsed, const PublicKey& key, const fs::path& file, bool followLink,
                Budget& budget, std::string& sha256, struct stat& status)
{
    FileDescriptor input{openRegularFile(file, status, followLink)};
    if (input.fd < 0 || std::uint64_t(status.st_size) > budget.bytesLeft)
        return false;
    Ostrel::Packager::Sha256 sha;
    if (parsed.prehashed)
    {
        std::array<std::uint8_t, 64> digest{};
        if (!hashDescriptor(input.fd, digest, budget, &sha) ||
            crypto_sign_verify_detached(parsed.signature.data(), digest.data(), digest.size(), key.key.data()) != 0)
            return false;
        sha256 = Ostrel::Packager::Sha256::toHex(sha.finish());
        return true;
    }
    const size_t size = size_t(status.st_size);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>("");
    void* mapped = nullptr;
    if (size > 0)
    {
        mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, input.fd, 0);
        if (mapped == MAP_FAILED)
            return false;
        bytes = static_cast<const unsigned char*>(mapped);
    }
    const bool ok = verifyMessage(parsed, key, bytes, size);
    if (ok)
    {
        sha.add(bytes, size);
        sha256 = Ostrel::Packager::Sha256::toHex(sha.finish());
    }
    if (mapped != nullptr)
        ::munmap(mapped, size);
    return ok;
}

std::string signatureFromDigest(const SigningKey& key, const std::array<std::uint8_t, 64>& digest,
                                std::string_view trustedComment)
{
    if (trustedComment.find_first_of("\r\n") != std::string_view::npos)
        throw std::runtime_error("a trusted comment must be one line");
    std::array<std::uint8_t, 74> packed{'E', 'D'};
    std::memcpy(packed.data() + 2, key.keyId.data(), 8);
    crypto_sign_detached(packed.data() + 10, nullptr, digest.data(), digest.size(), key.secret.data());
    std::string global(reinterpret_cast<const char*>(packed.data() + 10), 64);
    global += trustedComment;
    Signature globalSignature{};
    crypto_sign_detached(globalSignature.data(), nullptr, reinterpret_cast<const unsigned char*>(global.data()),
                         global.size(), key.secret.data());
    return std::string(untrustedPrefix) + "signature from ostrel secret key " + keyIdText(key.keyId) + "\n" +
           toBase64(packed.data(), packed.size()) + "\n" + std::string(trustedPrefix) + std::string(trustedComment) +
           "\n" + toBase64(globalSignature.data(), globalSignature.size()) + "\n";
}

constexpr std::string_view fileCommentPrefix = "file ";
constexpr std::string_view bundleCommentPrefix = "bundle ";

// The name a trusted comment binds its payload to, when it has the form the signer writes for that kind.
std::string signedNameIn(std::string_view comment, std::string_view prefix)
{
    return comment.starts_with(prefix) ? std::string(comment.substr(prefix.size())) : std::string();
}

// The signer's identity behind a signature text over a file, when a trusted key made it.
SignedIdentity verifiedFileIdentity(const fs::path& file, std::string_view signature,
                                    const std::vector<PublicKey>& trusted, bool followLink, const CheckLimits& limits)
{
    auto parsed = parseSignature(signature);
    if (!parsed || !initSodium())
        return {};
    const auto* key = findKey(*parsed, trusted);
    Budget budget(limits);
    std::string sha256;
    struct stat status{};
    if (key == nullptr || !verifyFile(*parsed, *key, file, followLink, budget, sha256, status) ||
        !verifyGlobal(*parsed, *key))
        return {};
    return {keyIdText(key->keyId),
            signedNameIn(parsed->trustedComment, fileCommentPrefix),
            {{"", sha256}},
            {{std::uint64_t(status.st_dev), std::uint64_t(status.st_ino)}}};
}

bool isWithinBundle(const fs::path& relativeLink, const std::string& target)
{
    if (target.empty() || target.front() == '/')
        return false;
    auto resolved = (relativeLink.parent_path() / target).lexically_normal();
    return !resolved.empty() && *resolved.begin() != "..";
}

// Every file of the bundle but its signed listing and that listing's signature, by relative path, with its
// digest or link target. Walks with an explicit stack: bundles come from outside. Throws std::runtime_error
// for an entry of another kind, a link out of the bundle, a file that cannot be read, or past the limits.
std::map<std::string, std::string> listBundle(const fs::path& bundle, const CheckLimits& limits = {},
                                              std::vector<std::pair<std::uint64_t, std::uint64_t>>* checkedFiles = nullptr)
{
    Budget budget(limits);
    const std::string listing(detail::codeResourcesPath);
    const std::string listingSignature = listing + ".minisig";
    std::map<std::string, std::string> files;
    std::vector<fs::path> pending{fs::path()};
    while (!pending.empty())
    {
        const auto folder = pending.back();
        pending.pop_back();
        std::error_code error;
        for (fs::directory_iterator it(bundle / folder, error), end; !error && it != end; it.increment(error))
        {
            // Every entry counts against the time, so a bundle of many empty files ends in time too.
            if (!budget.spend(0))
                throw std::runtime_error("the bundle could not be checked in time");
            const auto relative = folder / it->path().filename();
            const auto key = relative.generic_string();
            const auto status = it->symlink_status(error);
            if (error)
                break;
            if (fs::is_symlink(status))
            {
                const auto target = fs::read_symlink(it->path(), error).string();
                if (error || !isWithinBundle(relative, target))
                    throw std::runtime_error("link leaves the bundle: " + key);
                files[key] = "symlink:" + target;
            }
            else if (fs::is_directory(status))
                pending.push_back(relative);
            else if (fs::is_regular_file(status))
            {
                if (key != listing && key != listingSignature)
                {
                    auto digest = bundleFileDigest(it->path(), budget, checkedFiles);
                    if (digest.empty())
                        throw std::runtime_error("cannot read " + key + " to check it");
                    files[key] = std::move(digest);
                }
            }
            else
                throw std::runtime_error("neither a file, a folder nor a link: " + key);
        }
        if (error)
            throw std::runtime_error("cannot list " + (bundle / folder).string() + ": " + error.message());
    }
    return files;
}

SignedIdentity bundleIdentity(const fs::path& bundle, const std::vector<PublicKey>& trusted,
                              const CheckLimits& limits)
{
    // Links on the way to the listing would let it be read from outside the bundle.
    for (auto part : {fs::path("Contents"), fs::path("Contents/_CodeSignature")})
    {
        std::error_code error;
        if (!fs::is_directory(fs::symlink_status(bundle / part, error)))
            return {};
    }
    const auto listingPath = bundle / detail::codeResourcesPath;
    auto listing = readSmallFile(listingPath, listingFileLimit);
    auto signature = readSmallFile(fs::path(listingPath.string() + ".minisig"), signatureFileLimit);
    if (!listing || !signature)
        return {};
    auto parsed = parseSignature(*signature);
    if (!parsed || !initSodium())
        return {};
    const auto* key = findKey(*parsed, trusted);
    if (key == nullptr ||
        !verifyMessage(*parsed, *key, reinterpret_cast<const unsigned char*>(listing->data()), listing->size()) ||
        !verifyGlobal(*parsed, *key))
        return {};

    const auto json = Quor::Json::parseOrNull(*listing);
    if (!json.isObject())
        return {};
    std::map<std::string, std::string> listed;
    for (const auto& [name, value] : json.asObject())
    {
        if (!value.isString())
            return {};
        listed[std::string(name)] = value.asString();
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> files;
    try
    {
        if (listBundle(bundle, limits, &files) != listed)
            return {};
    }
    catch (const std::exception&)
    {
        return {};
    }
    // What was checked, the listing and its signature included, as the bytes that were read.
    const auto digestOf = [](const std::string& bytes)
    {
        Ostrel::Packager::Sha256 sha;
        sha.add(bytes.data(), bytes.size());
        return Ostrel::Packager::Sha256::toHex(sha.finish());
    };
    listed[std::string(detail::codeResourcesPath)] = digestOf(*listing);
    listed[std::string(detail::codeResourcesPath) + ".minisig"] = digestOf(*signature);
    return {keyIdText(key->keyId), signedNameIn(parsed->trustedComment, bundleCommentPrefix), std::move(listed),
            std::move(files)};
}

} // namespace

std::string keyIdText(const KeyId& keyId)
{
    // minisign prints the id as a little-endian 64-bit number.
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    for (int i = 7; i >= 0; --i)
    {
        text += digits[keyId[size_t(i)] >> 4];
        text += digits[keyId[size_t(i)] & 15];
    }
    return text;
}

SigningKey generateSigningKey()
{
    if (!initSodium())
        throw std::runtime_error("libsodium cannot start");
    SigningKey key;
    std::array<std::uint8_t, 32> publicKey{};
    crypto_sign_keypair(publicKey.data(), key.secret.data());
    randombytes_buf(key.keyId.data(), key.keyId.size());
    return key;
}

PublicKey publicKeyOf(const SigningKey& key)
{
    PublicKey publicKey;
    publicKey.keyId = key.keyId;
    std::memcpy(publicKey.key.data(), key.secret.data() + 32, 32);
    return publicKey;
}

std::optional<PublicKey> parsePublicKey(std::string_view text)
{
    auto first = nextLine(text);
    auto line = first;
    if (first.starts_with(untrustedPrefix))
        line = nextLine(text);
    trimLine(line);
    std::array<std::uint8_t, 42> packed{};
    if (!fromBase64(line, packed.data(), packed.size()) || packed[0] != 'E' || packed[1] != 'd')
        return std::nullopt;
    PublicKey key;
    std::memcpy(key.keyId.data(), packed.data() + 2, 8);
    std::memcpy(key.key.data(), packed.data() + 10, 32);
    return key;
}

std::string publicKeyFileText(const PublicKey& key)
{
    std::array<std::uint8_t, 42> packed{'E', 'd'};
    std::memcpy(packed.data() + 2, key.keyId.data(), 8);
    std::memcpy(packed.data() + 10, key.key.data(), 32);
    return std::string(untrustedPrefix) + "minisign public key " + keyIdText(key.keyId) + "\n" +
           toBase64(packed.data(), packed.size()) + "\n";
}

// The secret key record: algorithm, key derivation, checksum algorithm, salt, two limits, key id, key and
// a BLAKE2b-256 checksum of algorithm, key id and key.
namespace
{
constexpr size_t secretRecordSize = 2 + 2 + 2 + 32 + 8 + 8 + 8 + 64 + 32;
constexpr size_t secretKeyIdOffset = 54;

std::array<std::uint8_t, 32> secretChecksum(const KeyId& keyId, const std::array<std::uint8_t, 64>& secret)
{
    std::array<std::uint8_t, 2 + 8 + 64> input{'E', 'd'};
    std::memcpy(input.data() + 2, keyId.data(), 8);
    std::memcpy(input.data() + 10, secret.data(), 64);
    std::array<std::uint8_t, 32> checksum{};
    crypto_generichash(checksum.data(), checksum.size(), input.data(), input.size(), nullptr, 0);
    return checksum;
}
} // namespace

std::optional<SigningKey> parseSecretKey(std::string_view text)
{
    if (!initSodium())
        return std::nullopt;
    auto first = nextLine(text);
    auto line = first.starts_with(untrustedPrefix) ? nextLine(text) : first;
    trimLine(line);
    std::array<std::uint8_t, secretRecordSize> packed{};
    if (!fromBase64(line, packed.data(), packed.size()) || packed[0] != 'E' || packed[1] != 'd' || packed[2] != 0 ||
        packed[3] != 0 || packed[4] != 'B' || packed[5] != '2')
        return std::nullopt;
    SigningKey key;
    std::memcpy(key.keyId.data(), packed.data() + secretKeyIdOffset, 8);
    std::memcpy(key.secret.data(), packed.data() + secretKeyIdOffset + 8, 64);
    // A key written without a password carries no checksum (all zero).
    const std::uint8_t* stored = packed.data() + secretKeyIdOffset + 72;
    const bool noChecksum = std::all_of(stored, stored + 32, [](std::uint8_t b) { return b == 0; });
    if (!noChecksum && std::memcmp(secretChecksum(key.keyId, key.secret).data(), stored, 32) != 0)
        return std::nullopt;
    return key;
}

std::string secretKeyFileText(const SigningKey& key)
{
    std::array<std::uint8_t, secretRecordSize> packed{'E', 'd', 0, 0, 'B', '2'};
    std::memcpy(packed.data() + secretKeyIdOffset, key.keyId.data(), 8);
    std::memcpy(packed.data() + secretKeyIdOffset + 8, key.secret.data(), 64);
    const auto checksum = secretChecksum(key.keyId, key.secret);
    std::memcpy(packed.data() + secretKeyIdOffset + 72, checksum.data(), 32);
    return std::string(untrustedPrefix) + "minisign secret key\n" + toBase64(packed.data(), packed.size()) + "\n";
}

std::string signatureText(const fs::path& file, const SigningKey& key, std::string_view trustedComment)
{
    if (!initSodium())
        throw std::runtime_error("libsodium cannot start");
    struct stat status{};
    FileDescriptor input{openRegularFile(file, status)};
    std::array<std::uint8_t, 64> digest{};
    Budget unbounded{CheckLimits{}};
    if (input.fd < 0 || !hashDescriptor(input.fd, digest, unbounded))
        throw std::runtime_error("cannot read " + file.string() + " to sign it");
    return signatureFromDigest(key, digest, trustedComment);
}

void signFile(const fs::path& file, const SigningKey& key, std::string_view trustedComment)
{
    kesp::Files::replaceFileAtomically(file.string() + ".minisig", signatureText(file, key, trustedComment));
}

void signBundle(const fs::path& bundle, const SigningKey& key)
{
    Quor::Json::Object listing;
    for (auto& [name, digest] : listBundle(bundle))
        listing.insert_or_assign(name, Quor::Json::Value(digest));
    const auto listingPath = bundle / detail::codeResourcesPath;
    kesp::Files::createDirectories(listingPath.parent_path());
    kesp::Files::replaceFileAtomically(listingPath, Quor::Json::stringify(Quor::Json::Value(std::move(listing)), 1));
    signFile(listingPath, key, std::string(bundleCommentPrefix) + bundle.filename().string());
}

void signFile(const fs::path& file, const SigningKey& key)
{
    signFile(file, key, std::string(fileCommentPrefix) + file.filename().string());
}

std::string verifiedKeyId(const fs::path& file, std::string_view signature, const std::vector<PublicKey>& trusted,
                          bool followLink, const CheckLimits& limits)
{
    return verifiedFileIdentity(file, signature, trusted, followLink, limits).team;
}

SignedIdentity signedIdentityOf(const fs::path& path, const std::vector<PublicKey>& trusted, const CheckLimits& limits)
{
    std::error_code error;
    const auto status = fs::symlink_status(path, error);
    if (error)
        return {};
    if (fs::is_directory(status))
        return bundleIdentity(path, trusted, limits);
    if (!fs::is_regular_file(status))
        return {};
    auto signature = readSmallFile(fs::path(path.string() + ".minisig"), signatureFileLimit);
    return signature ? verifiedFileIdentity(path, *signature, trusted, false, limits) : SignedIdentity{};
}

SignedIdentity signedIdentityOf(const fs::path& file, std::string_view signature,
                                const std::vector<PublicKey>& trusted, bool followLink, const CheckLimits& limits)
{
    return verifiedFileIdentity(file, signature, trusted, followLink, limits);
}

std::string teamIdentifierOf(const fs::path& path, const std::vector<PublicKey>& trusted)
{
    return signedIdentityOf(path, trusted).team;
}

std::vector<PublicKey> trustedKeys()
{
    std::vector<PublicKey> keys;
    if (auto key = parsePublicKey(OSTREL_BUILD_PUBLIC_KEY))
        keys.push_back(*key);
    const auto list = kesp::getEnvironmentVariableOrEmpty("OSTREL_TRUSTED_KEYS");
    std::string_view rest = list;
    while (!rest.empty())
    {
        const auto end = std::min(rest.find(':'), rest.size());
        const std::string name(rest.substr(0, end));
        rest.remove_prefix(std::min(end + 1, rest.size()));
        struct stat status{};
        auto text = readSmallFile(name, signatureFileLimit, &status);
        // A key anyone but root could change would let them choose what the daemon installs.
        if (!text || status.st_uid != 0 || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            continue;
        if (auto key = parsePublicKey(*text))
            keys.push_back(*key);
    }
    return keys;
}

} // namespace ostrel::install
