// Wi-Fi kept up while books arrive: Nickel switches it off a minute or two
// after it connected unless a program asks it not to (NickelDBus's
// ndbWifiKeepalive, which older NickelDBus releases lack).
#pragma once

// Before a book's transfer: the first call of a cycle asks NickelDBus to keep
// Wi-Fi up, later ones until releaseWifi() do nothing. Nothing at all (no
// child) with method usb, without a system bus, or once the service answered
// that it has no such method (asked once in a run). Bounded by dbus-send's
// deadline; a refusal or no answer never stops the cycle.
void keepWifiUp();

// Every way out of a cycle: gives back what keepWifiUp asked for (nothing when
// nothing is held), and lets the next cycle ask again.
void releaseWifi();

// True while the keepalive is held.
bool wifiKept();

// Installs the SIGTERM handler: while the keepalive is held it is given back
// (within dbus-send's deadline), then the process ends by SIGTERM as before.
void releaseWifiOnTerm();
