// A private session bus with gnome-keyring's Secret Service on it, unlocked, for the stored session's tests
// and benchmarks. One per program: the process keeps one bus connection once it has talked to a bus.
//
//     Keyring::Use keyring;   // this scope talks to the private bus
//     store.save(session);
//     EXPECT_EQ(Keyring::lookup(file), "refresh-1");
#pragma once

#include "kesp/testing/child_process.h"
#include "kesp/testing/temporary_folder.h"
#include "ostrel/core/environment_testing.h"

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::Testing
{

// The first line a shell command prints.
inline std::string runAndRead(const std::string& command)
{
    kesp::Testing::ChildProcess child({"sh", "-c", command});
    child.closeInput();
    auto line = child.readLine();
    child.wait();
    return line;
}

class Keyring
{
public:
    static Keyring& instance()
    {
        static Keyring keyring;
        return keyring;
    }

    const std::string& address() const { return busAddress; }

    // Points the process at the private bus for one scope.
    struct Use
    {
        Use()
            : bus("DBUS_SESSION_BUS_ADDRESS", instance().address()), runtime("XDG_RUNTIME_DIR", std::nullopt)
        {
        }
        Ostrel::Testing::ScopedVariable bus;
        Ostrel::Testing::ScopedVariable runtime;
    };

    // What `secret-tool lookup` finds for the file, or "" when nothing.
    static std::string lookup(const std::string& file)
    {
        return runAndRead("DBUS_SESSION_BUS_ADDRESS='" + instance().address() +
                          "' secret-tool lookup file '" + file + "'");
    }

private:
    Keyring()
    {
        bus = std::make_unique<kesp::Testing::ChildProcess>(
            std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1"},
            kesp::Testing::ChildProcess::Output::piped, kesp::Testing::ChildProcess::Output::discarded);
        busAddress = bus->readLine();
        if (busAddress.empty())
            throw std::runtime_error("dbus-daemon gave no address");
        const auto home = folder.path().string();
        daemon = std::make_unique<kesp::Testing::ChildProcess>(
            // Its own data folder too: test programs share one private home, and two keyrings in one folder
            // race.
            std::vector<std::string>{"env", "HOME=" + home, "XDG_RUNTIME_DIR=" + home,
                                     "XDG_DATA_HOME=" + home + "/data", "XDG_CONFIG_HOME=" + home + "/config",
                                     "XDG_CACHE_HOME=" + home + "/cache",
                                     "DBUS_SESSION_BUS_ADDRESS=" + busAddress, "gnome-keyring-daemon",
                                     "--unlock", "--components=secrets", "--foreground"},
            kesp::Testing::ChildProcess::Output::discarded, kesp::Testing::ChildProcess::Output::discarded);
        daemon->writeLine("pw");
        daemon->closeInput();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (runAndRead("dbus-send --bus='" + busAddress +
                          "' --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                          "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets")
                   .find("true") == std::string::npos)
        {
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("gnome-keyring-daemon did not come up");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    kesp::Testing::TemporaryFolder folder;
    std::unique_ptr<kesp::Testing::ChildProcess> bus;
    std::unique_ptr<kesp::Testing::ChildProcess> daemon;
    std::string busAddress;
};

} // namespace ostrel::Testing
