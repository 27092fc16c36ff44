// A path value: UTF-8 text kept exactly as supplied, joined with "/". Every subsystem passes paths around
// as this type; the file layer (files.h), the store, IPC and the log take it.
#pragma once

#include <compare>
#include <filesystem>
#include <string>
#include <string_view>

namespace kesp
{

class FilePath
{
public:
    FilePath() = default;
    FilePath(std::string text) : text(std::move(text)) {}
    FilePath(const char* text) : text(text ? text : "") {}
    FilePath(std::string_view text) : text(text) {}
    FilePath(const std::filesystem::path& path) : text(path.string()) {}

    FilePath(const FilePath&) = default;
    FilePath& operator=(const FilePath&) = default;
    // Moving leaves the source empty, so a moved-from path never aliases a live file name.
    FilePath(FilePath&& other) noexcept : text(std::move(other.text)) { other.text.clear(); }
    FilePath& operator=(FilePath&& other) noexcept;

    const char* c_str() const { return text.c_str(); }
    const std::string& toString() const { return text; }
    bool isEmpty() const { return text.empty(); }

    // The text after the last '/' or '\'; empty when the text ends in a separator.
    std::string getFileName() const;
    // getFileName cut before its last '.', unless that dot leads the name (".profile" stays whole).
    std::string getFileNameWithoutExtension() const;
    // This path, a '/' unless it is empty or already ends in one, then `name` unchanged.
    FilePath getChild(std::string_view name) const;
    // This path relative to `base`, both made weakly canonical first; empty when that fails.
    FilePath getRelativePathFrom(const FilePath& base) const;

    std::filesystem::path toStdPath() const { return std::filesystem::path(text); }
    operator std::filesystem::path() const { return toStdPath(); }

    friend bool operator==(const FilePath&, const FilePath&) = default;
    friend std::strong_ordering operator<=>(const FilePath&, const FilePath&) = default;

private:
    std::string text;
};

} // namespace kesp
