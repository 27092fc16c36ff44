// What the tests of the repair, the elevated install and the publisher share: a temporary system prefix, a
// temporary folder of their own for scripts, a trusted team key, and a stand-in for the password dialog
// that writes down each prompt and then runs the script, declines, fails or never answers. Tests run as root.
#pragma once

#include "kesp/core/files.h"
#include "kesp/testing/pump.h"
#include "kesp/testing/temporary_folder.h"
#include "ostrel/install/records.h"
#include "ostrel/install/signature.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::install::Testing
{

// How the stand-in dialog answers.
enum class Dialog
{
    // Runs the script as pkexec would once the password was given.
    accept,
    // The user closed it.
    decline,
    // No agent to ask: pkexec's own status and message.
    unauthorised,
    // Never answers.
    silent,
};

class ElevatedFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(::geteuid(), 0u) << "these tests install as root";
        // Another user must be able to reach the prefix and the copies inside it.
        std::filesystem::permissions(dir(), std::filesystem::perms(0755));
        team = generateSigningKey();
        other = generateSigningKey();
        write(dir() / "team.pub", publicKeyFileText(publicKeyOf(team)));
        write(dir() / "other.pub", publicKeyFileText(publicKeyOf(other)));
        std::filesystem::create_directories(temporary());
        std::filesystem::permissions(temporary(), std::filesystem::perms(0700));
        std::filesystem::create_directories(stage());
        ::setenv("OSTREL_SYSTEM_PREFIX", prefix().c_str(), 1);
        ::setenv("OSTREL_INSTALLHELPER_SOCKET", socket().c_str(), 1);
        ::setenv("OSTREL_TRUSTED_KEYS", ((dir() / "team.pub").string() + ":" + (dir() / "other.pub").string()).c_str(),
                 1);
        ::setenv("XDG_RUNTIME_DIR", temporary().c_str(), 1);
        setDialog(Dialog::accept);
    }

    void TearDown() override
    {
        for (const char* name : {"OSTREL_SYSTEM_PREFIX", "OSTREL_INSTALLHELPER_SOCKET", "OSTREL_TRUSTED_KEYS",
                                 "XDG_RUNTIME_DIR", "OSTREL_ELEVATED_RUNNER"})
            ::unsetenv(name);
    }

    static void write(const std::filesystem::path& path, std::string_view text)
    {
        kesp::Files::writeFile(path.string(), text);
    }
    static std::string read(const std::filesystem::path& path) { return kesp::Files::readFile(path.string()); }

    std::filesystem::path dir() const { return folder.path(); }
    std::filesystem::path prefix() const { return dir() / "prefix"; }
    std::filesystem::path temporary() const { return dir() / "run"; }
    std::filesystem::path stage() const { return dir() / "stage"; }
    std::filesystem::path socket() const { return dir() / "helper.sock"; }
    std::filesystem::path promptLog() const { return dir() / "prompts"; }
    // Where the installed hub's bundle carries the daemon.
    std::filesystem::path bundledHelper() const
    {
        return privilegedRootFolder(PrivilegedRoot::applications) / "Ostrel.app/Contents/Library/LaunchServices" /
               std::string(helperLabel);
    }

    // The daemon (INSTALL_HELPER_PATH, defined by each test target) inside that bundle, signed for its name
    // with the team key as the build signs it.
    void bundleTheHelper()
    {
        std::filesystem::create_directories(bundledHelper().parent_path());
        std::filesystem::remove(bundledHelper());
        std::filesystem::copy_file(INSTALL_HELPER_PATH, bundledHelper());
        signFile(bundledHelper(), team);
    }

    // The script file name of each prompt so far, in order.
    std::vector<std::string> prompts() const
    {
        std::vector<std::string> names;
        std::error_code error;
        if (!std::filesystem::exists(promptLog(), error))
            return names;
        std::string text = read(promptLog());
        for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            names.push_back(text.substr(start, end - start));
        return names;
    }

    // Each dialog writes down the script it was asked to run before it answers.
    void setDialog(Dialog dialog)
    {
        const auto runner = dir() / ("dialog-" + std::to_string(int(dialog)));
        // The script comes as /proc/<pid>/fd/<n> of a sealed memory file named after it.
        std::string text = "#!/bin/sh\nname=$(readlink \"$1\")\nname=${name#/memfd:}\necho \"${name% (deleted)}\" >>'" +
                           promptLog().string() + "'\n";
        switch (dialog)
        {
        case Dialog::accept:
            text += "exec /bin/sh \"$@\"\n";
            break;
        case Dialog::decline:
            text += "exit 126\n";
            break;
        case Dialog::unauthorised:
            text += "echo 'Error executing command as another user: Not authorized' >&2\nexit 127\n";
            break;
        case Dialog::silent:
            text += "sleep 600\nexit 0\n";
            break;
        }
        write(runner, text);
        std::filesystem::permissions(runner, std::filesystem::perms(0755));
        ::setenv("OSTREL_ELEVATED_RUNNER", runner.c_str(), 1);
    }

    // A dialog that accepts after running `meddling` as the user could while it is open.
    void setMeddlingDialog(std::string_view meddling)
    {
        const auto runner = dir() / "meddling-dialog";
        write(runner, "#!/bin/sh\nset -e\necho asked >>'" + promptLog().string() + "'\n" + std::string(meddling) +
                          "\nexec /bin/sh \"$@\"\n");
        std::filesystem::permissions(runner, std::filesystem::perms(0755));
        ::setenv("OSTREL_ELEVATED_RUNNER", runner.c_str(), 1);
    }

    // A bundle with one file saying `version`, signed by `key`.
    std::filesystem::path signedBundle(const std::filesystem::path& bundle, const SigningKey& key,
                                       std::string_view version = "v1")
    {
        write(bundle / "Contents/version", version);
        signBundle(bundle, key);
        return bundle;
    }

    // A copy of a program that its checks take for the hub's own: signed with the team key.
    std::filesystem::path signedCopy(const std::filesystem::path& program, const std::string& name)
    {
        const auto copy = dir() / "bin" / name;
        std::filesystem::create_directories(copy.parent_path());
        std::filesystem::permissions(copy.parent_path(), std::filesystem::perms(0755));
        std::filesystem::copy_file(program, copy);
        signFile(copy, team, name);
        return copy;
    }

    kesp::Testing::TemporaryFolder folder;
    SigningKey team;
    SigningKey other;
};

} // namespace ostrel::install::Testing
