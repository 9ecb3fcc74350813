#include "wifi.h"

#include <csignal>

#include "nickeldbus.h"
#include "refresh.h"

namespace {

// Read by the SIGTERM handler.
volatile sig_atomic_t held = 0;
bool askedThisCycle = false;
// The service answered that it has no such method: never asked again.
bool unsupported = false;

void onTerm(int signalNumber)
{
    if (held != 0) {
        held = 0;
        ndbWifiReleaseFromSignal();
    }
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
}

}  // namespace

void keepWifiUp()
{
    if (askedThisCycle || unsupported)
        return;
    askedThisCycle = true;
    if (updateMethod() == UpdateMethod::usb || systemBusAbsent())
        return;
    // Marked before the call: a SIGTERM during it gives back what it may
    // have taken.
    held = 1;
    KeepaliveAnswer answer = ndbWifiKeepalive(true);
    if (answer == KeepaliveAnswer::unknownMethod)
        unsupported = true;
    // Without an answer the call may have reached the service.
    if (answer != KeepaliveAnswer::accepted && answer != KeepaliveAnswer::unanswered)
        held = 0;
}

void releaseWifi()
{
    askedThisCycle = false;
    if (held == 0)
        return;
    // Cleared first: a SIGTERM meanwhile leaves this call to end on its own.
    held = 0;
    (void)ndbWifiKeepalive(false);
}

bool wifiKept() { return held != 0; }

void releaseWifiOnTerm()
{
    struct sigaction action = {};
    action.sa_handler = onTerm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
}
