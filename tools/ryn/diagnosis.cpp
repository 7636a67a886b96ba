/*
 * Turns the trace lines of one service run, together with what can be seen of the device and the
 * network, into one sentence a technician can act on. parseAll feeds both linkAddresses and
 * diagnose. diagnose tries its checks in a fixed order, and the first match is the answer. The
 * other functions probe the system directly: a route lookup through an unconnected UDP socket, a
 * scan of /proc for processes holding the serial device, and a trial bind on the loopback service
 * port.
 */
#include "tools/ryn/diagnosis.h"

#include "tools/ryn/trace.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ryncli {

namespace {

// A substring match anywhere in the message, not only at its start.
bool anyMessage(const std::vector<TraceRecord> &records, const char *text) {
    for (const auto &r : records)
        if (r.message.find(text) != std::string::npos) return true;
    return false;
}

std::vector<TraceRecord> parseAll(const std::vector<std::string> &lines) {
    std::vector<TraceRecord> out;
    out.reserve(lines.size());
    for (const auto &l : lines) out.push_back(parseTraceLine(l));
    return out;
}

// Only trailing spaces and carriage returns are dropped; leading blanks stay.
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\r')) s.pop_back();
    return s;
}

// The checks run in this order: existence, character device, then read and write access for this
// user. "" means every check passed, and diagnose then reads the trace.
std::string serialDeviceProblem(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return path + " does not exist: is the terminal plugged in and switched on, and is this its device "
                      "(ls /dev/ttyACM* /dev/ttyUSB*)? 'ryn activate serial DEVICE' changes it.";
    if (!S_ISCHR(st.st_mode)) return path + " is not a serial port: 'ryn activate serial DEVICE' names the right one.";
    if (access(path.c_str(), R_OK | W_OK) != 0)
        return "this user may not open " + path + ": add it to the group that owns the device (usually dialout) "
               "and log in again.";
    return "";
}

// The service could open or set up the device as a serial line; say why.
// Opening it here cannot disturb a line the service does not hold.
std::string unusableLine(const std::string &path) {
    // O_NONBLOCK keeps open() from waiting on the line; O_NOCTTY keeps the port from becoming this
    // process's controlling terminal.
    const int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return "the service cannot open " + path + ": " + strerror(errno) + ".";
    const bool tty = isatty(fd);
    close(fd);
    if (!tty) return path + " is not a serial port: 'ryn activate serial DEVICE' names the right one.";
    // Reached when the device opens and is a tty, so the service's failure lies beyond opening it.
    return "the service could not use " + path + " as a serial line: another program may hold it "
           "(is a point-of-sale application running?).";
}

}  // namespace

LinkAddresses linkAddresses(const std::vector<std::string> &traceLines) {
    LinkAddresses a;
    for (const auto &r : parseAll(traceLines)) {
        auto take = [&](const char *prefix, std::string &field) {
            // rfind(prefix, 0) == 0 is a starts-with test; the rest of the message, trimmed,
            // becomes the field.
            if (r.message.rfind(prefix, 0) == 0) field = trimmed(r.message.substr(std::string(prefix).size()));
        };
        take("Mainfsm: IP ADDR: ", a.host);
        take("Mainfsm: NETWORK MASK: ", a.netmask);
        take("Mainfsm: REMOTE ADDR: ", a.terminal);
    }
    return a;
}

// The first check that matches returns, so the order of the checks decides which cause is named
// when the trace shows several.
std::string diagnose(const std::vector<std::string> &traceLines, const Activation &a, bool linkUp) {
    const auto records = parseAll(traceLines);
    auto seen = [&](const char *text) { return anyMessage(records, text); };
    if (seen("Unable to read file KestovaLinux"))
        return "the service found no activation file: 'ryn activate' names the terminal.";
    // For IP the serial checks never run: the first ERROR or FATAL record is quoted, otherwise a
    // generic network hint is given.
    if (a.ip()) {
        // TLS set-up and handshake failures are errors in the trace; quote the first.
        for (const auto &r : records)
            if (r.level == "ERROR" || r.level == "FATAL")
                return "the trace reports \"" + trimmed(r.message) + "\"" +
                       (a.tls ? ": check the TLS files and that the terminal uses TLS 1.2" : "") +
                       " ('ryn log' shows the rest).";
        return "no terminal connected to this computer's ports 5188 and 5186: check that the terminal at " +
               a.address + " is switched on, that its host address setting names this computer, and that no "
               "firewall blocks these ports" + (a.tls ? " (TLS is on: the terminal must use it too)." : ".");
    }
    // Device problems come before any trace check, since a missing or inaccessible device explains
    // everything after it.
    if (const std::string device = serialDeviceProblem(a.name); !device.empty()) return device;
    if (seen("InitDTESock terminal=-1")) return unusableLine(a.name);
    if (seen("refused our credentials") || seen("refused to authenticate") || seen("failed to authenticate"))
        return "the terminal refused the PPP authentication (PAP): check the terminal's PPP settings.";
    if (seen("looped back"))
        return "what the service sends comes back to it: the line is looped back, so " + a.name +
               " is not the terminal (a modem or a loopback plug?).";
    // Reached only after the authentication and loopback checks have failed to match, so a link
    // that is up means PPP itself worked.
    if (linkUp)
        return "the link is up but the terminal's payment services did not connect: is the terminal's payment "
               "application running and idle?";
    if (seen("LCP up"))
        return "PPP started but did not finish (no IP addresses negotiated): 'ryn log' shows where it stopped.";
    // Bytes came back during the handshake, but never the terminal's answer.
    for (const auto &r : records)
        if (r.message.rfind("WaitStrFromDte ", 0) == 0 && r.message.find("> 0") != std::string::npos)
            return "something on " + a.name + " answers, but not as a payment terminal: a modem, a looped-back "
                   "cable, another device, or a terminal not waiting for a host ('ryn log' shows what came).";
    if (seen("Mainfsm: MAINFCT_DETECT"))
        return "the terminal does not answer on " + a.name + ": is it switched on and waiting for the host, "
               "is this its device, is the cable a data cable?";
    // No trace check matched.
    return "the link did not start in time: run again with a longer --wait, and read 'ryn log'.";
}

// The port only completes the address. A UDP connect sends nothing, so no traffic reaches
// `address`.
std::string localAddressToward(const std::string &address) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5188);
    // Only dotted IPv4 text is accepted; a host name or IPv6 text returns "" without a lookup.
    if (inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) return "";
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // A failed socket reads the same as no route: "".
    if (fd < 0) return "";
    std::string out;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    // Connecting a datagram socket only picks the route.
    if (connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len) == 0) {
        char text[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) out = text;
    }
    close(fd);
    return out;
}

// Scans every /proc/PID/fd entry. stat follows each link to the opened file, which is compared
// with `path` by device, inode and rdev.
std::string processHolding(const std::string &path, pid_t self) {
    struct stat target {};
    if (stat(path.c_str(), &target) != 0) return "";
    DIR *proc = opendir("/proc");
    if (!proc) return "";
    std::string found;
    while (dirent *p = readdir(proc)) {
        char *end = nullptr;
        const long pid = strtol(p->d_name, &end, 10);
        // Non-numeric entries such as "self" fail the *end test; this process is skipped so that
        // its own open descriptors do not count.
        if (*end != '\0' || pid <= 0 || pid == self) continue;
        const std::string fdDir = std::string("/proc/") + p->d_name + "/fd";
        DIR *fds = opendir(fdDir.c_str());
        if (!fds) continue;
        while (dirent *f = readdir(fds)) {
            struct stat st {};
            if (f->d_name[0] == '.' || stat((fdDir + "/" + f->d_name).c_str(), &st) != 0) continue;
            if (st.st_dev == target.st_dev && st.st_ino == target.st_ino && st.st_rdev == target.st_rdev) {
                std::string name;
                if (FILE *comm = fopen((std::string("/proc/") + p->d_name + "/comm").c_str(), "r")) {
                    char buf[64] = {};
                    // comm ends with a newline; it is cut there before trimming.
                    if (fgets(buf, sizeof buf, comm)) name = trimmed(std::string(buf, strcspn(buf, "\n")));
                    fclose(comm);
                }
                found = std::string(p->d_name) + " (" + name + ")";
                // Only the first match in a process is kept; the outer loop then stops too.
                break;
            }
        }
        closedir(fds);
        if (!found.empty()) break;
    }
    closedir(proc);
    return found;
}

std::string serviceInUse(const Activation &a) {
    struct stat st {};
    // The program on the other side of a pseudo-terminal (a simulated
    // terminal) keeps its slave open too: only real serial ports are checked.
    const bool pseudoTerminal = stat(a.name.c_str(), &st) == 0 && S_ISCHR(st.st_mode) &&
                                major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143;
    // The holder scan is for serial activations only; the port check below runs for both modes.
    if (!a.ip() && !pseudoTerminal) {
        const std::string holder = processHolding(a.name, getpid());
        if (!holder.empty())
            return a.name + " is open in process " + holder +
                   ": a terminal serves one program at a time; stop that program first.";
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // If no socket can be made, the port is reported as free.
    if (fd < 0) return "";
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);  // a closed connection's TIME_WAIT is no user
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(5186);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Only EADDRINUSE counts as busy. A bind that fails for another reason, such as EACCES, also
    // gives "".
    const bool busy = bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 && errno == EADDRINUSE;
    close(fd);
    if (busy)
        return "another program on this computer runs the service already (port 5186 is in use): a terminal "
               "serves one program at a time; stop it first.";
    return "";
}

}  // namespace ryncli
