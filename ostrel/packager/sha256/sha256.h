// SHA-256 of files: the form in which the catalogue and the installed markers carry checksums.
// Every downloaded archive is checked with it; the privileged install checks payloads with it too.
#pragma once

#include "ostrel/packager/catalog_error/catalog_error.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace Ostrel::Packager
{

// One running SHA-256 computation: start, add bytes, finish.
class Sha256
{
public:
    Sha256();

    void add(const void* data, size_t size);

    // Pads, compresses the last block and returns the 32 digest bytes. The object is spent afterwards.
    std::array<uint8_t, 32> finish();

    static std::string toHex(const std::array<uint8_t, 32>& digest);

private:
    void compress(const uint8_t* blocks, size_t count);

    std::array<uint32_t, 8> hash;
    std::array<uint8_t, 64> block{};
    uint64_t blockLength = 0;
    uint64_t bitLength = 0;
};

// The digest of the file's bytes as 64 lower-case hexadecimal digits. Streams the file through one
// 64 KiB buffer. Throws CatalogError "Cannot open file for hashing: <path>", or for a folder
// "Cannot hash a folder: <path>".
std::string sha256File(const std::filesystem::path& file);

namespace detail
{
// Tests use it to check the portable rounds on machines whose processor has SHA instructions.
void forcePortableSha256(bool portable);
} // namespace detail

} // namespace Ostrel::Packager
