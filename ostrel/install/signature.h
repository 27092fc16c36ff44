// Code signatures of payloads and of our own executables: detached Ed25519 signatures in the minisign
// format. A signer's key id plays the part of a signing team: the daemon serves only peers, and installs
// only payloads, signed by a trusted key with its own key id.
//
//     auto key = generateSigningKey();
//     signFile("/tmp/Echo.clap", key);                    // writes /tmp/Echo.clap.minisig
//     signedIdentityOf("/tmp/Echo.clap", {publicKeyOf(key)}) // {keyIdText(key.keyId), "Echo.clap"}
//
// A single file carries "<file>.minisig" beside it. A bundle carries Contents/_CodeSignature/
// CodeResources.json, each of its other files by relative path with its SHA-256 (a link as "symlink:" and its
// target), and that file's signature beside it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::install
{

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey
{
    KeyId keyId{};
    std::array<std::uint8_t, 32> key{};
};

struct SigningKey
{
    KeyId keyId{};
    // libsodium's form: the seed followed by the public key.
    std::array<std::uint8_t, 64> secret{};
};

// 16 upper-case hexadecimal digits, as minisign prints key ids.
std::string keyIdText(const KeyId& keyId);

SigningKey generateSigningKey();
PublicKey publicKeyOf(const SigningKey& key);

// A public key file's text (a comment line, then the key line) or the key line alone; nullopt when malformed.
std::optional<PublicKey> parsePublicKey(std::string_view text);
std::string publicKeyFileText(const PublicKey& key);
// An unencrypted secret key file (minisign -G -W); nullopt when malformed, encrypted or its checksum fails.
std::optional<SigningKey> parseSecretKey(std::string_view text);
std::string secretKeyFileText(const SigningKey& key);

// The signature file's text for the file's bytes, pre-hashed. Throws std::runtime_error naming the file
// when it cannot be read.
std::string signatureText(const std::filesystem::path& file, const SigningKey& key, std::string_view trustedComment);
// Writes "<file>.minisig". Throws std::runtime_error naming the file on failure.
void signFile(const std::filesystem::path& file, const SigningKey& key, std::string_view trustedComment);
// As above, for a payload: the trusted comment "file <its file name>" binds it to the name it installs under.
void signFile(const std::filesystem::path& file, const SigningKey& key);
// Lists a bundle folder's files into its CodeResources.json and signs that, with the trusted comment
// "bundle <the folder's name>". Throws std::runtime_error when a file cannot be read or the bundle holds
// something other than files, folders and links inside it.
void signBundle(const std::filesystem::path& bundle, const SigningKey& key);

// A bound on checking bytes that someone else chose: a check that would read more than maximumBytes (a
// bundle's files together) or run past the deadline fails, as an invalid signature does. The deadline is
// looked at for every entry of a bundle's folders and every piece of a file read, and each byte read moves it
// on by 1/bytesPerSecond seconds (0: it stays), so a large program gets the time to read it and a slow or
// empty one none.
struct CheckLimits
{
    std::uint64_t maximumBytes = UINT64_MAX;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    std::uint64_t bytesPerSecond = 0;
    // Set to true when the check stopped at the deadline.
    bool* outOfTime = nullptr;
};

// The key id of the trusted key that verifies the signature text over the file, else empty. Accepts the
// legacy and the pre-hashed form. A link at the file's path is refused unless `followLink` (for
// /proc/<pid>/exe, which names the running program).
std::string verifiedKeyId(const std::filesystem::path& file, std::string_view signature,
                          const std::vector<PublicKey>& trusted, bool followLink = false,
                          const CheckLimits& limits = {});

// What a valid signature by a trusted key vouches for: the signer's key id (its team) and the name the payload
// was signed under (the rest of a trusted comment "file <name>" for a file, "bundle <name>" for a bundle;
// empty for any other comment). Both empty without a valid signature.
struct SignedIdentity
{
    std::string team;
    std::string name;
    // What the check read, so that a later copy can be held to it: for a file its SHA-256 under the empty
    // name; for a bundle every entry by relative path with its SHA-256 or "symlink:<target>", its listing
    // and the listing's signature included.
    std::map<std::string, std::string> contents;
    // The files whose bytes were checked, as (device, inode) of the descriptors read: a bundle's files, or
    // the single file. What a process maps is held to these, never to the path.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> files;
};

// The identity of a file (its ".minisig") or a bundle folder (every file as listed in its signed
// CodeResources.json). Follows no link at the path's end.
SignedIdentity signedIdentityOf(const std::filesystem::path& path, const std::vector<PublicKey>& trusted,
                                const CheckLimits& limits = {});
// The identity that a signature text vouches for over a file's bytes, for a signature that does not lie beside
// the file (a copy held in memory). A link at the file's path is refused unless `followLink`.
SignedIdentity signedIdentityOf(const std::filesystem::path& file, std::string_view signature,
                                const std::vector<PublicKey>& trusted, bool followLink, const CheckLimits& limits = {});
// Its team alone.
std::string teamIdentifierOf(const std::filesystem::path& path, const std::vector<PublicKey>& trusted);

// The build key's public half, when the build has one, and each file named in OSTREL_TRUSTED_KEYS
// (colon-separated) that is a regular file owned by root and writable by nobody else.
std::vector<PublicKey> trustedKeys();

namespace detail
{
// The signed listing of a bundle: relative path -> digest or "symlink:<target>".
inline constexpr std::string_view codeResourcesPath = "Contents/_CodeSignature/CodeResources.json";
} // namespace detail

} // namespace ostrel::install
