// Test fixtures for code that reads the environment: a variable set or unset for one scope, and a
// private home whose Desktop, Music and configuration folders are the test's own.
#pragma once

#include "kesp/core/environment.h"
#include "kesp/testing/temporary_folder.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace Ostrel::Testing
{

// Sets (or, with no value, unsets) the variable until the end of the scope, then puts back what was there.
class ScopedVariable
{
public:
    ScopedVariable(std::string name, std::optional<std::string> value)
        : name(std::move(name)), previous(kesp::getEnvironmentVariable(this->name))
    {
        assign(value);
    }
    ~ScopedVariable() { assign(previous); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    void assign(const std::optional<std::string>& value)
    {
        if (value)
            kesp::setEnvironmentVariable(name, *value);
        else
            ::unsetenv(name.c_str());
    }

    std::string name;
    std::optional<std::string> previous;
};

// HOME and XDG_CONFIG_HOME inside a fresh folder, so the Desktop is home/"Desktop" and the Music
// folder home/"Music"; neither is created.
class PrivateHome
{
public:
    PrivateHome() = default;

    std::filesystem::path home() const { return folder.path() / "home"; }
    std::filesystem::path desktop() const { return home() / "Desktop"; }
    std::filesystem::path music() const { return home() / "Music"; }

    kesp::Testing::TemporaryFolder folder;

private:
    ScopedVariable homeVariable{"HOME", (folder.path() / "home").string()};
    ScopedVariable configVariable{"XDG_CONFIG_HOME", (folder.path() / "config").string()};
};

} // namespace Ostrel::Testing
