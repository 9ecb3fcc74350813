// NickelDBus, a mod that exports Nickel's actions on the system bus: the
// library rescan without the USB dialog, and toasts for the owner.
//
// The client is dbus-send (and dbus-monitor for the one signal), run as a
// child process with a deadline: both are on every reader and in Debian's
// dbus package, so the tests talk to the real programs on a real bus; the
// daemon's own memory and binary stay as they were (no libdbus linked in),
// and a hung bus costs the cycle at most the deadline. The bus address is
// libdbus's own rule: $DBUS_SYSTEM_BUS_ADDRESS, else the system socket.
#pragma once

#include <optional>
#include <string>

#include "child.h"

// ---- replies ----

// The first value of a "dbus-send --print-reply" output ("method return ...",
// then e.g. `   string "ReadingView"` or `   boolean true`): its type word
// and its text, quotes removed. False for anything else (an error, a reply
// without a value).
bool parseReply(const std::string &output, std::string &type, std::string &value);

// ---- the service ----

inline constexpr const char *ndbService = "com.github.shermp.nickeldbus";
inline constexpr int ndbDoneSeconds = 60;

// device: Nickel names the view of an open book so (ndbCurrentView).
inline constexpr const char *ndbReadingView = "ReadingView";

// True when the service has an owner on the bus.
bool ndbPresent();

// ndbCurrentView()'s answer; nothing when it does not answer.
std::optional<std::string> ndbCurrentView();

// How an accepted rescan ended: its signal came, did not come in time, or
// could not be listened for (no dbus-monitor).
enum class RescanEnd { signalled, late, unheard };

// pfmRescanBooks, then waits up to `doneSeconds` for pfmDoneProcessing.
// True once the call was accepted, with *end; false with the reason in
// `failure` when the call failed.
bool ndbRescanBooks(std::string &failure, RescanEnd *end, int doneSeconds = ndbDoneSeconds);

// How NickelDBus took ndbWifiKeepalive: done; a service without the method
// (org.freedesktop.DBus.Error.UnknownMethod); no service on the bus
// (ServiceUnknown, NameHasNoOwner); another error; or no answer in time (the
// call may have reached it).
enum class KeepaliveAnswer { accepted, unknownMethod, absent, refused, unanswered };

// The answer in dbus-send's exit status and output (status -1: killed at
// its deadline, or it could not run).
KeepaliveAnswer keepaliveAnswer(int status, bool timedOut, const std::string &output);

// ndbWifiKeepalive(keep), within the dbus-send deadline.
KeepaliveAnswer ndbWifiKeepalive(bool keep);

// ndbWifiKeepalive(false) from a signal handler: only async-signal-safe
// calls, within the same deadline, its output dropped.
void ndbWifiReleaseFromSignal();

// True when the system bus's address is a single "unix:path=" socket that
// does not exist: no child is worth starting.
bool systemBusAbsent();

// mwcToast, best effort: nothing happens when the service is not there or
// refuses (during a USB session). `durationMs` is held to 1..5000.
void ndbToast(int durationMs, const std::string &main, const std::string &sub);
