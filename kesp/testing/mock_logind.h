// A private message bus made this process's system bus, with logind stood in by python3-dbusmock, for
// tests of what the application does when the system powers off.
#pragma once

#include "kesp/testing/child_process.h"

#include <memory>
#include <string>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;

namespace kesp::Testing
{

class MockLogind
{
public:
    // Sets DBUS_SYSTEM_BUS_ADDRESS to the private bus; throws when the bus or logind does not come up.
    MockLogind();
    ~MockLogind();
    MockLogind(const MockLogind&) = delete;
    MockLogind& operator=(const MockLogind&) = delete;

    // "<what> <mode>" of every inhibitor that logind holds.
    std::vector<std::string> inhibitors();

    // logind announces that the system is about to power off.
    void announcePowerOff();

    // The bus dies under every connection to it, as when the system's message bus stops; inhibitors()
    // is empty from then on.
    void killBus();

private:
    GVariant* call(const char* interface, const char* method, GVariant* parameters);

    std::unique_ptr<ChildProcess> bus;
    std::unique_ptr<ChildProcess> logind;
    GDBusConnection* connection = nullptr;
};

} // namespace kesp::Testing
