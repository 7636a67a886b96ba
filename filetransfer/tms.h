// What the update session needs of the terminal's management (TMS)
// parameters, and the file that keeps the parameters it replaced.
//
// The update session reads the terminal's parameters, points them at this
// host and restores them when it stops. The parameters it replaced are also
// written to a file next to the activation file (mode 0600) until they are
// restored, so a session cut short by a crash is restored at the next file
// sharing start.
//
// Threads: called from file sharing workers, one at a time (their turn).
#pragma once

#include <optional>
#include <string>

namespace ryn::filesharing {

struct TmsParameters {
    std::string address;     // host name, or the IPv4 address when there is no name
    std::string port;        // decimal text
    std::string identifier;
    std::string profile;     // the TLS profile in use
};

// The terminal operations; each true when the terminal answered with
// status 0. Tests replace them.
struct TmsAccess {
    bool (*read)(TmsParameters &out) = nullptr;
    bool (*write)(const TmsParameters &parameters) = nullptr;
    // Launches the terminal's software update and returns when the
    // terminal has answered (it connects to the update server meanwhile).
    void (*update)() = nullptr;
    // The service runs and the terminal is connected.
    bool (*terminalConnected)() = nullptr;
};

// The service's operations (terminal/update.cpp through the exported
// wrappers), or null members when this build has none.
TmsAccess terminalTmsAccess();
// null restores terminalTmsAccess().
void setTmsAccessForTesting(const TmsAccess *access);
TmsAccess tmsAccess();

// $HOME/.CalvorinKestova/KestovaFileSharingTMS.txt
std::string tmsRestorePath();
// Writes the file (temporary file, then rename; 0600, no link followed).
bool saveTmsRestore(const TmsParameters &parameters);
// The parameters to restore, when the file is there and sound.
std::optional<TmsParameters> loadTmsRestore();
void clearTmsRestore();

}  // namespace ryn::filesharing
