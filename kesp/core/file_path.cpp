/*
 * Implements path operations, nearly all of them plain text edits; getRelativePathFrom alone
 * consults the file system.
 */
#include "kesp/core/file_path.h"

#include <system_error>

namespace kesp
{

FilePath& FilePath::operator=(FilePath&& other) noexcept
{
    // Without this check a self-move would clear its own text.
    if (this != &other)
    {
        text = std::move(other.text);
        // A moved-from std::string has unspecified contents, so it is emptied explicitly.
        other.text.clear();
    }
    return *this;
}

std::string FilePath::getFileName() const
{
    auto separator = text.find_last_of("/\\");
    return separator == std::string::npos ? text : text.substr(separator + 1);
}

std::string FilePath::getFileNameWithoutExtension() const
{
    auto name = getFileName();
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return name;
    return name.substr(0, dot);
}

FilePath FilePath::getChild(std::string_view name) const
{
    std::string joined = text;
    if (!joined.empty() && joined.back() != '/')
        joined += '/';
    joined += name;
    return FilePath(std::move(joined));
}

FilePath FilePath::getRelativePathFrom(const FilePath& base) const
{
    std::error_code error;
    // The weak form accepts paths whose tail does not exist yet, resolving links in the part that
    // does. The error code overload reports failure without throwing a filesystem_error.
    auto canonicalPath = std::filesystem::weakly_canonical(toStdPath(), error);
    if (error)
        return {};
    auto canonicalBase = std::filesystem::weakly_canonical(base.toStdPath(), error);
    if (error)
        return {};
    return FilePath(canonicalPath.lexically_relative(canonicalBase));
}

} // namespace kesp
