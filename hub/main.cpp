// The hub's entry point. Until the application exists it only reports its version, with no
// arguments and with --version alike.
#include "ostrel/core/app_identity.h"
#include "ostrel/core/log.h"

int main()
{
    Ostrel::log(Ostrel::Apps::getVersion());
    return 0;
}
