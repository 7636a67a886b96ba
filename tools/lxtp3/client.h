// The simulated terminal's LXTP3 client: the terminal end of a file
// transfer session, serving a directory of the host's file system as the
// terminal's files.
//
// The terminal connects to the host's LXTP3 server and identifies itself;
// the host then drives: job start and update, change directory, list, put
// (the host sends a file), get (the terminal sends one), delete file and
// package, echo, end of communication. The terminal speaks unprompted only
// to announce an abort.
//
// The store: terminal path "/a/b" is <root>/a/b. Paths with "." or ".."
// components are refused, and nothing outside the root is touched. An
// uploaded file is written under a temporary name and renamed into place
// only when all its bytes arrived, so a cut transfer leaves nothing.
// Files under /SYSTEM cannot be deleted (status 23); packages are the
// entries of /PACKAGES. The open job outlives the connection (a job left
// open is reported "already open" to the next session).
//
// No I/O but the store's files, no threads, no clock: bytes come in
// through received(), go out through Output, time is passed in, and
// produce() makes the file data of a download as the connection drains.
// One thread calls everything.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace lxtp3sim {

// What survives from one connection to the next.
struct Terminal {
    std::string root;  // the store's directory
    std::string product = "SPM1";
    std::string manufacturing = "SIMULATE";
    std::string contract = "CONTRACT-000001";
    std::string serial = "SPMSIM-0000001";
    uint16_t identificationResult = 0;  // nonzero: the host is refused
    uint32_t chunkSize = 32768;         // file data per frame sent
    bool durable = true;                // an upload is on the disk (fsync) before it is acknowledged
    bool jobOpen = false;
};

// Faults for the next transfer, armed by tests and commands: the
// terminal aborts it, resets its connection, or stops taking (upload) or
// sending (download) file data for kStallMs, as a terminal busy elsewhere.
struct Faults {
    static constexpr uint32_t kStallMs = 5000;
    enum class Kind { None, Abort, Drop, Stall };
    Kind kind = Kind::None;
    uint64_t afterBytes = 0;
};

// "abort-after N", "drop-after N" or "stall-after N" (bytes of file data);
// false with a usage text.
bool parseFaults(const std::string &args, Faults *fault, std::string *error);

class Client {
public:
    class Output {
    public:
        virtual ~Output() = default;
        virtual void send(const std::string &bytes) = 0;
        // An event line ("FILES PUT /a/b 100", ...).
        virtual void event(const std::string &line) = 0;
    };

    // idleTimeoutMs: the host's silence after the handshake that ends the
    // session (0: never).
    Client(Terminal &terminal, Output &out, uint32_t idleTimeoutMs = 120000);
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    // The connection is up: the terminal identifies itself.
    void start(uint64_t now);
    void received(const uint8_t *data, size_t size, uint64_t now);
    // Queues file data of a download, at most about `room` bytes.
    void produce(size_t room, uint64_t now);
    void tick(uint64_t now);
    std::optional<uint64_t> nextDeadline() const;

    void arm(Faults faults) { faults_ = faults; }
    // Reading stopped (a stall): the owner stops handing in bytes.
    bool reading() const { return !stalled_; }
    // The session is over: the owner closes the connection (reset when
    // dropRequested()).
    bool finished() const { return finished_; }
    bool dropRequested() const { return drop_; }
    const std::string &reason() const { return reason_; }
    // A download is being sent (produce() has work).
    bool sending() const;

private:
    struct Upload;
    struct Download;

    void onFrame(const uint8_t *frame, size_t size, uint64_t now);
    void handle(uint16_t type, const uint8_t *payload, size_t size);
    void sendFrame(uint16_t type, const std::string &payload);
    void ack(uint16_t related, uint32_t status, const std::string &message = "");
    void finish(const std::string &reason, bool drop = false);
    bool faultDue(uint64_t bytes);
    void endUpload(bool keep);

    void onJobStart(const uint8_t *p, size_t n);
    void onJobUpdate(const uint8_t *p, size_t n);
    void onChangeDirectory(const uint8_t *p, size_t n);
    void onList(const uint8_t *p, size_t n);
    void onDelete(const uint8_t *p, size_t n);
    void onDeletePackage(const uint8_t *p, size_t n);
    void onPut(const uint8_t *p, size_t n);
    void onData(const uint8_t *p, size_t n);
    void onEndOfCommand(const uint8_t *p, size_t n);
    void onGet(const uint8_t *p, size_t n);
    void onEcho(const uint8_t *p, size_t n);

    // Terminal path of a name in the current directory; nullopt when the
    // name is not a plain one.
    std::optional<std::string> inCurrent(const std::string &name) const;

    Terminal &t_;
    Output &out_;
    uint32_t idleTimeoutMs_;
    std::string in_;  // bytes of the frame being received
    bool identified_ = false;
    bool finished_ = false;
    bool drop_ = false;
    bool stalled_ = false;
    std::string reason_;
    std::string cwd_ = "/";
    uint64_t lastFrameAt_ = 0;
    uint64_t now_ = 0;           // the latest time handed in
    uint64_t stallEnds_ = 0;     // while stalled
    Faults faults_;
    std::unique_ptr<Upload> upload_;
    std::unique_ptr<Download> download_;
    bool draining_ = false;  // after an abort: the host's remaining data is ignored
};

// Host path of a terminal path under root; nullopt for a relative path or
// a "." / ".." component. "" and "/" are the root.
std::optional<std::string> storePath(const std::string &root, const std::string &terminalPath);

}  // namespace lxtp3sim
