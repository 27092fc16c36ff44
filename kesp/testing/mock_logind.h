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

    // logind announces that the system goes to sleep (true) or has woken (false).
    void announceSleep(bool sleeping);

    // The bus dies under every connection to it, as when the system's message bus stops; inhibitors()
    // is empty from then on.
    void killBus();

private:
    GVariant* call(const char* interface, const char* method, GVariant* parameters);
    // Has logind send one of its manager's signals with a boolean argument.
    void emit(const char* signal, bool argument);

    std::unique_ptr<ChildProcess> bus;
    std::unique_ptr<ChildProcess> logind;
    GDBusConnection* connection = nullptr;
};

} // namespace kesp::Testing
