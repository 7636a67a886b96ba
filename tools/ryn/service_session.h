// The service library as `ryn` uses it: loaded with dlopen only by the
// commands that run the service (status, pay), so `ryn log` and
// `ryn activate` neither need the library nor write to the trace they
// read (loading it opens the trace). Only names of the public headers are
// used; each symbol is checked against its declaration (RYN_SYMBOL).
//
// A Session runs the service in this process for the duration of one
// command and stops it when it ends. Main thread only.
#pragma once

#include "RYNService.h"

#include <string>

namespace ryncli {

// The loaded libRYNService: $RYN_LIBRARY when set, otherwise
// "libRYNService.so.1" through the tool's run path (beside an installed tool,
// or the build tree). Loaded once per process and never unloaded.
class ServiceLibrary {
public:
    static const ServiceLibrary *load(std::string &error);
    // The named export, or null with `error` set.
    void *symbol(const char *name, std::string &error) const;
    const std::string &path() const { return path_; }

private:
    explicit ServiceLibrary(void *handle, std::string path) : handle_(handle), path_(std::move(path)) {}
    void *handle_;
    std::string path_;
};

// The export `name` with the type of its declaration in the public headers.
#define RYN_SYMBOL(library, name, error) reinterpret_cast<decltype(&::name)>((library).symbol(#name, (error)))

// TLS files for a terminal on the LAN whose activation asks for TLS.
struct TlsFiles {
    std::string certificate, key, keyPassword, dhParameters, ca;
    bool complete() const { return !certificate.empty() && !key.empty() && !dhParameters.empty(); }
};

// Ctrl-C and SIGTERM set a flag the waits below watch (a second Ctrl-C ends
// the process as usual). Installed once by main.
void installInterruptHandlers();
bool interrupted();

class Session {
public:
    Session() = default;
    ~Session() { stop(); }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Loads the library and resolves what a session needs.
    bool open(std::string &error);
    const ServiceLibrary &library() const { return *library_; }

    // The callbacks go in before the start (the terminal may print at once).
    void registerCallbacks(const RynCallbacks &callbacks) { registerCallback_(callbacks); }
    // Sets the TLS files (when given) and starts the service.
    bool start(const TlsFiles &tls, std::string &error);
    // Waits until the terminal is connected, at most `seconds`; false on
    // time-out or interruption. With `overLink` (a serial terminal) the
    // link must be up too: the service port on 127.0.0.1 takes any local
    // program's connection, not only the terminal's through the link.
    bool waitConnected(int seconds, bool overLink);
    bool connected(bool overLink) const;
    // Serial link: PPP is up with the terminal.
    bool linkUp() const { return isPppConnected_ && isPppConnected_() == 1; }
    void stop();

    decltype(&::create_itransactionin) createIn = nullptr;
    decltype(&::create_itransactionout) createOut = nullptr;
    decltype(&::doTransaction) doTransaction = nullptr;

private:
    const ServiceLibrary *library_ = nullptr;
    bool running_ = false;
    decltype(&::startRynService) start_ = nullptr;
    decltype(&::stopRynService) stop_ = nullptr;
    decltype(&::serverStatus) serverStatus_ = nullptr;
    decltype(&::registerCallback) registerCallback_ = nullptr;
    decltype(&::setRootCA) setRootCA_ = nullptr;
    decltype(&::setClientCertificate) setClientCertificate_ = nullptr;
    decltype(&::setClientKey) setClientKey_ = nullptr;
    decltype(&::setDHFile) setDHFile_ = nullptr;
    decltype(&::is_ppp_connected) isPppConnected_ = nullptr;
};

}  // namespace ryncli
