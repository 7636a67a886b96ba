/*
 * Runs a simulated IP terminal. It finds the host from a given address or from UDP discovery
 * datagrams, opens the channel and services TCP connections (TLS when configured or announced),
 * and serves a terminal session on them until it ends, then pauses and tries again. One poll loop
 * at a time watches the session's descriptors, the optional file transfer link, a self-pipe
 * written by the SIGINT/SIGTERM handler, and stdin, where line commands are read. Events go as
 * lines to one stream and prefixed diagnostics to another. The device, the file store, armed file
 * faults and any owed result live in the Simulator, so they carry over reconnections.
 */
#include "tools/spmsim-ip/app.h"

#include "tools/spmsim-ip/files_link.h"
#include "tools/spmsim-ip/net.h"
#include "tools/terminal/discovery.h"
#include "tools/terminal/host_requests.h"
#include "tools/terminal/message.h"
#include "tools/terminal/protocol.h"
#include "tools/terminal/session.h"
#include "tools/terminal/signature_store.h"
#include "tools/terminal/terminal.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace spmsimip {

namespace {

// Self-pipe: onSignal writes to [1] and every poll set watches [0]; both are -1 outside
// runSimulator().
int g_signalPipe[2] = {-1, -1};

// Only writes one byte, so the blocked poll() wakes up. errno is saved and restored because the
// handler can interrupt code that is about to read it. A failed write, such as a full non-blocking
// pipe, is ignored: a byte is then already waiting.
extern "C" void onSignal(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(g_signalPipe[1], &byte, 1);
    errno = saved;
}

// First pause before reconnecting; run() doubles it after each pass, up to retryMaxMs.
constexpr uint32_t kFirstRetryMs = 500;
// Passed to connectTcp() as SO_RCVBUF for the channel only.
constexpr int kStalledReceiveBuffer = 4096;  // --stop-reading: the host's sends stall soon
// Limit on buffered stdin text without a newline; readCommands() discards the buffer beyond it.
constexpr size_t kMaxCommandLine = 4096;
// Discovery receive buffer; a longer datagram is recognised through MSG_TRUNC and rejected.
constexpr size_t kMaxDatagram = 2048;

// One simulated terminal for the whole run: run() loops over discovery, serve() and the retry
// pause, and every wait goes through wait() so control input is never starved.
class Simulator {
public:
    Simulator(const Options &o, std::FILE *events, std::FILE *diag)
        : o_(o), events_(events), diag_(diag), device_(deviceConfig(o)) {}
    ~Simulator() {
        if (discoveryFd_ >= 0) ::close(discoveryFd_);
    }

    int run();

private:
    // Flushed after every line so a process reading the events stream sees each one as it happens.
    void event(const std::string &line) {
        std::fprintf(events_, "%s\n", line.c_str());
        std::fflush(events_);
    }
    void note(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
        std::fputs("spmsim-ip: ", diag_);
        va_list ap;
        va_start(ap, fmt);
        std::vfprintf(diag_, fmt, ap);
        va_end(ap);
        std::fputc('\n', diag_);
        std::fflush(diag_);
    }

    // Control descriptors (signals, stdin) appended to a poll set.
    void addControl(std::vector<pollfd> &fds) const {
        // The signal pipe comes first, then stdin while open; handleControl() matches entries by
        // descriptor, not by position.
        fds.push_back({g_signalPipe[0], POLLIN, 0});
        if (stdinOpen_) fds.push_back({STDIN_FILENO, POLLIN, 0});
    }
    void handleControl(const std::vector<pollfd> &fds);
    void readCommands();
    // "ask KIND [ARGS]": a host request on the services connection.
    void ask(const std::string &words) {
        std::string error;
        const auto request = simterm::parseHostRequest(words, &error);
        // Parse errors go to diagnostics; with no live terminal the request is answered at once
        // with an event made of its kind's name and "not-connected".
        if (!request) {
            note("ask: %s", error.c_str());
        } else if (!terminal_) {
            event(std::string(simterm::eventName(request->kind)) + " not-connected");
        } else {
            terminal_->ask(*request, nowMs());
        }
    }
    // Waits for fd (or only for control input when fd is -1) until the
    // deadline: 1 ready, 0 timed out, -1 stopped.
    int wait(int fd, short events, uint64_t deadline);
    // True only when the whole delay passed; false once stopped by a signal, "quit" or a poll
    // error.
    bool pause(uint32_t ms) { return wait(-1, 0, nowMs() + ms) == 0; }

    bool waitDiscovery(uint32_t &host, bool &useSsl);
    // True when both connections came up.
    bool serve(uint32_t host, bool useTls);
    std::unique_ptr<simterm::ByteStream> open(const char *name, uint32_t host, uint16_t port, bool useTls,
                                              int receiveBuffer = 0);
    simterm::Session::ChannelFault channelFault();

    static simterm::Device::Config deviceConfig(const Options &o) {
        simterm::Device::Config c;
        c.scanCode = o.scanCode;
        c.scanSymbology = o.scanSymbology;
        c.scanDelayMs = o.scanDelayMs;
        return c;
    }

    const Options &o_;
    std::FILE *events_;
    std::FILE *diag_;
    simterm::Device device_;  // what the terminal stores survives reconnections
    std::unique_ptr<TlsClient> tls_;
    int discoveryFd_ = -1;
    bool stop_ = false;
    bool stdinOpen_ = true;
    std::string commandBuffer_;
    // Rejected discovery datagrams so far; only every twentieth is reported.
    unsigned badDatagrams_ = 0;
    bool warnedUnverified_ = false;
    lxtp3sim::Terminal files_;               // --files: the store, across connections
    lxtp3sim::Faults filesFaults_;           // --files: armed for the next transfer, across connections
    std::unique_ptr<FilesLink> filesLink_;   // while connected
    simterm::Terminal *terminal_ = nullptr;  // while serving
    bool cutDone_ = false;  // --cut-answer acts once per run
    unsigned secondReleases_ = 0;  // --hold-second: "connect" lines not used yet
    // Taken from the terminal when a connection ends and given to the next terminal before its
    // session starts.
    std::optional<simterm::Terminal::Children> owedResult_;
};

// Builds the session's fault settings from the options. With cutAnswer set, the predicate picks
// the first outgoing message that decodes and carries the answer tag of the echo request (for
// "echo") or of the transaction request (for any other value). It returns true once; cutDone_ then
// keeps it false for the rest of the run, across reconnections.
simterm::Session::ChannelFault Simulator::channelFault() {
    simterm::Session::ChannelFault fault;
    fault.stopReading = o_.stopReading;
    if (!o_.cutAnswer.empty()) {
        const uint32_t tag = simterm::answerTag(o_.cutAnswer == "echo" ? simterm::channel::kEchoReq
                                                                        : simterm::channel::kTransactionReq);
        fault.cutAnswer = [this, tag](const std::string &message) {
            simterm::Tree tree;
            if (cutDone_ || simterm::decodeMessage(message, tree) != simterm::DecodeError::None || tree.tag() != tag)
                return false;
            cutDone_ = true;
            return true;
        };
    }
    return fault;
}

// Reads up to 512 bytes per call and handles every complete line now buffered; a trailing partial
// line waits for more input. End of input or a hard read error only stops reading stdin, EINTR and
// EAGAIN return without change.
void Simulator::readCommands() {
    char buf[512];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
        stdinOpen_ = false;  // no more commands; keep running
        return;
    }
    if (n < 0) return;
    commandBuffer_.append(buf, size_t(n));
    size_t eol;
    while ((eol = commandBuffer_.find('\n')) != std::string::npos) {
        std::string line = commandBuffer_.substr(0, eol);
        commandBuffer_.erase(0, eol + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        std::string error;
        if (line == "quit") {
            stop_ = true;
        } else if (line == "connect") {
            // Each "connect" lets one held second connection in; serve() uses it up.
            ++secondReleases_;
        } else if (line.rfind("files ", 0) == 0 && !o_.filesRoot.empty()) {
            const bool armed = filesLink_ ? filesLink_->command(line.substr(6), &error)
                                          : lxtp3sim::armFault(line.substr(6), nullptr, filesFaults_, &error);
            if (!armed) note("%s", error.c_str());
        } else if (line.rfind("ask ", 0) == 0) {
            ask(line.substr(4));
        } else if (!line.empty()) {
            // Any other non-empty line is a device command; an error echoes at most 64 characters
            // of the line.
            if (auto done = device_.command(line, nowMs(), &error))
                event(*done);
            else
                note("'%.64s': %s (commands: quit, connect, ask, scan, scan-closed, fault, files)", line.c_str(), error.c_str());
        }
    }
    // A partial line longer than the limit is dropped; the bytes that follow up to the next
    // newline are then read as a line of their own.
    if (commandBuffer_.size() > kMaxCommandLine) commandBuffer_.clear();
}

// The signal pipe is non-blocking, so it is read until empty and then a stop is set. Entries
// without revents are skipped, so the caller may pass a whole poll set.
void Simulator::handleControl(const std::vector<pollfd> &fds) {
    for (const pollfd &p : fds) {
        if (!p.revents) continue;
        if (p.fd == g_signalPipe[0]) {
            char buf[16];
            while (::read(g_signalPipe[0], buf, sizeof buf) > 0) {
            }
            stop_ = true;
        } else if (p.fd == STDIN_FILENO && stdinOpen_) {
            readCommands();
        }
    }
}

// Polls again until the deadline, each poll limited to 60 s so the timeout fits in an int; with
// UINT64_MAX it waits in 60 s slices until stopped. EINTR restarts with a fresh timeout. Control
// input is handled before fd is checked, so a stop wins over a ready descriptor, and fd when given
// is always fds[0].
int Simulator::wait(int fd, short events, uint64_t deadline) {
    while (!stop_) {
        const uint64_t now = nowMs();
        if (now >= deadline) return 0;
        std::vector<pollfd> fds;
        if (fd >= 0) fds.push_back({fd, events, 0});
        addControl(fds);
        const uint64_t left = deadline - now;
        const int r = ::poll(fds.data(), fds.size(), left > 60000 ? 60000 : int(left));
        if (r < 0) {
            if (errno == EINTR) continue;
            note("poll: %s", std::strerror(errno));
            return -1;
        }
        handleControl(fds);
        if (stop_) break;
        if (fd >= 0 && fds[0].revents) return 1;
    }
    return -1;
}

// Blocks until a valid announcement arrives, returning its host address (network order) and TLS
// flag; false only when stopped.
bool Simulator::waitDiscovery(uint32_t &host, bool &useSsl) {
    unsigned char buf[kMaxDatagram];
    // Announcements that queued up while we were connected are stale.
    while (::recv(discoveryFd_, buf, sizeof buf, MSG_DONTWAIT) >= 0) {
    }
    for (;;) {
        const int r = wait(discoveryFd_, POLLIN, UINT64_MAX);
        if (r < 0) return false;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        // MSG_TRUNC makes recvfrom() return the datagram's full length, so a value above the
        // buffer size marks a truncated one.
        const ssize_t n = ::recvfrom(discoveryFd_, buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC,
                                     reinterpret_cast<sockaddr *>(&from), &len);
        // Nothing to read after all (for example a spurious wakeup): wait again.
        if (n < 0) continue;
        std::string why;
        std::optional<simterm::Discovery> d;
        if (size_t(n) > sizeof buf)
            why = "datagram too large";
        else
            d = simterm::parseDiscovery(buf, size_t(n), &why);
        if (!d) {
            // Post-increment: the 1st, 21st, 41st... rejected datagram is reported.
            if (badDatagrams_++ % 20 == 0)
                note("ignored a datagram from %s: %s", simterm::addressText(from.sin_addr.s_addr).c_str(),
                     why.c_str());
            continue;
        }
        host = d->hostAddress;
        useSsl = d->useSsl;
        event("DISCOVERED " + simterm::addressText(host));
        return true;
    }
}

// One deadline, connectTimeoutMs from now, covers both the TCP connect and the TLS handshake, and
// waiting goes through wait() so signals and stdin commands keep working meanwhile. Returns null
// on failure, noted unless caused by a stop. On the TLS path the descriptor is handed over:
// handshake() closes it on its own failures and the stream closes it later.
std::unique_ptr<simterm::ByteStream> Simulator::open(const char *name, uint32_t host, uint16_t port,
                                                     bool useTls, int receiveBuffer) {
    const uint64_t deadline = nowMs() + o_.connectTimeoutMs;
    const Waiter waiter = [this](int fd, short events, uint64_t until) { return wait(fd, events, until); };
    std::string error;
    const int fd = connectTcp(host, port, deadline, waiter, &error, receiveBuffer);
    if (fd < 0) {
        if (!stop_)
            note("cannot connect the %s to %s:%u: %s", name, simterm::addressText(host).c_str(), unsigned(port),
                 error.c_str());
        return nullptr;
    }
    if (!useTls) {
        event(std::string("CONNECTED ") + name);
        return std::make_unique<TcpStream>(fd);
    }
    auto stream = TlsStream::handshake(*tls_, fd, deadline, waiter, &error);
    if (!stream) {
        if (!stop_) note("%s: %s", name, error.c_str());
        return nullptr;
    }
    event("TLS " + stream->cipher());
    event(std::string("CONNECTED ") + name);
    return stream;
}

// Makes the TLS client when a discovery first asks for TLS, opens both connections in the
// configured order and runs one session until it ends or a stop. Returns false when a connection
// could not be made, so run() keeps growing its pause; true once the session ran, whatever ended
// it.
bool Simulator::serve(uint32_t host, bool useTls) {
    if (useTls && !tls_) {
        std::string error;
        tls_ = TlsClient::create({o_.tls13Only, o_.caFile, o_.certFile, o_.keyFile}, &error);
        if (!tls_) {
            note("%s", error.c_str());
            return false;
        }
    }
    if (useTls && !tls_->verifiesHost() && !warnedUnverified_) {
        note("TLS without --ca: the host's certificate is not verified");
        warnedUnverified_ = true;
    }
    std::unique_ptr<simterm::ByteStream> channel, services;
    auto openChannel = [&] {
        // With stopReading the channel gets a small receive buffer, so the host's sends stall
        // soon.
        channel = open("channel", host, o_.channelPort, useTls, o_.stopReading ? kStalledReceiveBuffer : 0);
        return channel != nullptr;
    };
    auto openServices = [&] {
        services = open("services", host, o_.servicesPort, useTls);
        return services != nullptr;
    };
    // A real terminal may come back on either port first, and not at once
    // on the other (--services-first, --hold-second).
    const bool first = o_.servicesFirst ? openServices() : openChannel();
    if (!first) return false;
    bool released = true;
    // Checks every 100 ms for a "connect" line; a stop makes pause() false and leaves released
    // false.
    if (o_.holdSecond) {
        while (secondReleases_ == 0 && pause(100)) {
        }
        released = secondReleases_ > 0;
    }
    const bool second = released && (o_.servicesFirst ? openChannel() : openServices());
    // A "connect" is used by the second connection it lets in: one the host
    // refused (not listening yet) leaves it for the next attempt.
    if (second && o_.holdSecond) --secondReleases_;
    // Also reached when the hold ended without a release: the one open connection is closed and
    // DISCONNECTED is still reported.
    if (!second) {
        services.reset();
        channel.reset();
        event("DISCONNECTED");
        return false;
    }

    simterm::Terminal::Config config;
    config.rule.declineAbove = o_.declineAbove;
    config.delayMs = o_.delayMs;
    config.receipt = o_.receipt;
    config.pushResult = o_.pushResult;
    config.answerTimeoutMs = o_.answerTimeoutMs;
    config.echoIntervalMs = o_.echoIntervalMs;
    config.merchant = o_.merchant;
    config.terminalNumber = o_.terminalNumber;
    config.signatureWidth = o_.signatureWidth;
    config.signatureHeight = o_.signatureHeight;
    if (!o_.signatureOut.empty())
        config.storeSignature = [this](const std::string &bitmap) {
            return simterm::storeSignatureFile(o_.signatureOut, bitmap);
        };
    config.device = &device_;

    simterm::Session session(
        *channel, *services,
        [this](const std::string &line) {
            event(line);
            // The update goes to the server the management parameters name.
            if (line == "UPDATE done" && filesLink_)
                filesLink_->updateTo(htonl(device_.tmsAddress()), uint16_t(device_.tmsPort()));
        },
        [this](const std::string &line) { note("%s", line.c_str()); });
    // Order matters: the fault and any owed result are in place before start(), and the owed
    // result is cleared so it is handed over once.
    simterm::Terminal terminal(config, session);
    session.setChannelFault(channelFault());
    if (owedResult_) terminal.oweResult(std::move(*owedResult_));
    owedResult_.reset();
    session.start(terminal, nowMs());
    // The link is made per connection, but the store and armed faults it uses live in the
    // Simulator.
    if (!o_.filesRoot.empty()) {
        files_.root = o_.filesRoot;
        filesLink_ = std::make_unique<FilesLink>(
            files_, filesFaults_, host, o_.filesPort, [this](const std::string &line) { event(line); },
            [this](const std::string &line) { note("%s", line.c_str()); });
        if (o_.filesOnUpdate) filesLink_->dialOnUpdateOnly();
    }
    // Points at this stack object only for the loop; ask() tests it, and it is cleared before the
    // terminal goes out of scope.
    terminal_ = &terminal;
    // Each turn pumps the session and the link, then builds one poll set: session entries, link
    // entries, control entries last. The timeout is the smaller of the two where -1 means none:
    // session -1 with link 200 gives 200, session 50 with link 200 keeps 50.
    while (!stop_ && session.pump(nowMs())) {
        if (filesLink_) filesLink_->pump(nowMs());
        std::vector<pollfd> fds = session.pollSet();
        if (filesLink_) filesLink_->addPoll(fds);
        const size_t sessionFds = fds.size();
        addControl(fds);
        int wait = session.pollTimeout(nowMs());
        if (filesLink_) {
            const int t = filesLink_->timeout(nowMs());
            if (t >= 0 && (wait < 0 || t < wait)) wait = t;
        }
        const int r = ::poll(fds.data(), fds.size(), wait);
        if (r < 0 && errno != EINTR) {
            note("poll: %s", std::strerror(errno));
            stop_ = true;
            break;
        }
        // Only the control entries are passed; session and link descriptors are served by their
        // pump() on the next turn.
        if (r > 0) handleControl(std::vector<pollfd>(fds.begin() + long(sessionFds), fds.end()));
    }
    // Teardown order: the terminal pointer and file link go first, the terminal hears of the
    // disconnect before its owed result is taken, and the streams close last.
    terminal_ = nullptr;
    if (session.ended()) note("connection lost: %s", session.reason().c_str());
    filesLink_.reset();
    terminal.disconnected();
    owedResult_ = terminal.takeOwedResult();
    services.reset();
    channel.reset();
    event("DISCONNECTED");
    return true;
}

// Opens the discovery socket and loads TLS files first, so a bad setting exits with 1 before any
// attempt. Each pass finds the host, serves and pauses; a pass where both connections came up
// resets the pause to 500 ms first. With retryMaxMs 4000 and every connect failing the pauses are
// 500, 1000, 2000, 4000, 4000. Any stop ends with BYE and 0.
int Simulator::run() {
    if (o_.listenDiscovery) {
        std::string error;
        discoveryFd_ = openDiscoverySocket(o_.bindAddress, o_.discoveryPort, &error);
        if (discoveryFd_ < 0) {
            note("%s", error.c_str());
            return 1;
        }
    }
    if (o_.tls || !o_.caFile.empty() || !o_.certFile.empty()) {
        // Load the files now so that a wrong path is reported at once.
        std::string error;
        tls_ = TlsClient::create({o_.tls13Only, o_.caFile, o_.certFile, o_.keyFile}, &error);
        if (!tls_) {
            note("%s", error.c_str());
            return 1;
        }
    }
    in_addr given{};
    // With no host given, the address stays zero.
    if (!o_.host.empty()) inet_pton(AF_INET, o_.host.c_str(), &given);

    uint32_t retry = kFirstRetryMs;
    while (!stop_) {
        uint32_t host = given.s_addr;
        bool useTls = o_.tls;
        if (o_.listenDiscovery) {
            bool announced = false;
            if (!waitDiscovery(host, announced)) break;
            // TLS is used when configured or when the announcement asks for it.
            useTls = useTls || announced;
        }
        const bool wasUp = serve(host, useTls);
        if (stop_) break;
        if (wasUp) retry = kFirstRetryMs;
        note("reconnecting in %u ms", retry);
        if (!pause(retry)) break;
        retry = retry * 2 > o_.retryMaxMs ? o_.retryMaxMs : retry * 2;
        // Keeps a retryMaxMs below 500, such as 0, from shortening the pause under the first one.
        if (retry < kFirstRetryMs) retry = kFirstRetryMs;
    }
    event("BYE");
    return 0;
}

}  // namespace

// Makes the self-pipe non-blocking, so the handler never blocks and handleControl() can drain it,
// installs the SIGINT/SIGTERM handler and ignores SIGPIPE. The Simulator lives in an inner scope
// so its destructor runs before the old handlers come back and the pipe is closed.
int runSimulator(const Options &options, std::FILE *events, std::FILE *diag) {
    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::fprintf(diag, "spmsim-ip: pipe: %s\n", std::strerror(errno));
        return 1;
    }
    struct sigaction sa{};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    struct sigaction oldInt{}, oldTerm{}, oldPipe{};
    sigaction(SIGINT, &sa, &oldInt);
    sigaction(SIGTERM, &sa, &oldTerm);
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // A write to a connection the host has closed then fails with EPIPE instead of ending the
    // process.
    sigaction(SIGPIPE, &ignore, &oldPipe);

    int status;
    {
        Simulator sim(options, events, diag);
        status = sim.run();
    }

    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGTERM, &oldTerm, nullptr);
    sigaction(SIGPIPE, &oldPipe, nullptr);
    ::close(g_signalPipe[0]);
    ::close(g_signalPipe[1]);
    g_signalPipe[0] = g_signalPipe[1] = -1;
    return status;
}

}  // namespace spmsimip
