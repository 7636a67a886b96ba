// The simulated terminal against the host library's own codecs, without
// sockets: the library's discovery datagram, its transaction request and
// response translation, and its receipt printer service answering the
// simulator's print commands. If the two sides drift apart, this fails.
#include "ipterminal/ip_manager.h"
#include "ryn_callbacks.h"
#include "service/manager.h"
#include "services/cnx.h"
#include "services/envelope.h"
#include "services/host_services.h"
#include "services/memory_transport.h"
#include "services/message_to_pda.h"
#include "services/oka_printer.h"
#include "services/service_table.h"
#include "services/sign_capture.h"
#include "tools/bitmap_maker.h"
#include "tools/terminal/host_requests.h"
#include "terminal/transaction.h"
#include "tools/terminal/discovery.h"
#include "tools/terminal/protocol.h"
#include "tools/terminal/terminal.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

namespace st = simterm;

// Stands in for the simulated terminal's output. Bytes it sends are kept per connection and its
// event lines in order, while notes and failures are dropped.
struct Recorder : st::Terminal::Output {
    std::vector<std::string> channel, services, events;
    void send(st::Conn conn, const std::string &bytes) override {
        (conn == st::Conn::Channel ? channel : services).push_back(bytes);
    }
    void event(const std::string &line) override { events.push_back(line); }
    void note(const std::string &) override {}
    void fail(const std::string &) override {}
};

// A terminal setup for tests: the receipt is on only when asked, the echo interval is 0, and the
// wall clock always reads 0. With the clock fixed, the terminal's output does not vary with the
// time of the run.
st::Terminal::Config quiet(bool receipt) {
    st::Terminal::Config c;
    c.receipt = receipt;
    c.echoIntervalMs = 0;
    c.wallClock = [] { return std::time_t(0); };
    return c;
}

// For both values of useSsl, the datagram built by the library must parse on the simulator's side.
// It must give back the same host address, name, MAC bytes and SSL flag.
TEST(SimCompatTest, ReadsTheLibrarysDiscoveryDatagram) {
    in_addr host{};
    inet_pton(AF_INET, "192.168.7.1", &host);
    const unsigned char mac[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    for (int32_t useSsl : {0, 1}) {
        const std::string datagram = ryn::ip::discoveryDatagram(host, "192.168.7.20", mac, useSsl);
        const auto d = st::parseDiscovery(reinterpret_cast<const unsigned char *>(datagram.data()), datagram.size());
        ASSERT_TRUE(d);
        EXPECT_EQ(st::addressText(d->hostAddress), "192.168.7.1");
        EXPECT_EQ(d->name, "192.168.7.20");
        EXPECT_EQ(std::memcmp(d->mac.data(), mac, 6), 0);
        EXPECT_EQ(d->useSsl, useSsl != 0);
    }
}

// Each amount goes through the library's request encoder, the simulator, and the library's
// response decoder and translation. By the table, "1234" is approved while "4213" and "100001" are
// declined with KxError "0001". Every amount comes back padded to 12 digits.
TEST(SimCompatTest, TransactionRoundTripThroughTheLibrarysRecords) {
    struct Case {
        const char *amount;
        const char *kxError;
        const char *amountOut;
    };
    for (const Case &c : {Case{"1234", "0000", "000000001234"}, Case{"4213", "0001", "000000004213"},
                          Case{"100001", "0001", "000000100001"}}) {
        SCOPED_TRACE(c.amount);
        ryn::terminal::TransactionIn in;
        ASSERT_TRUE(in.setAmount(c.amount));
        ASSERT_TRUE(in.setCurrencyCode("978"));
        ASSERT_TRUE(in.setTermNum("12345678"));
        ASSERT_TRUE(in.setOperation("C"));
        ASSERT_TRUE(in.setUserData1("USERDATA-0123456789"));
        char record[ryn::terminal::kRequestRecordSize];
        in.fillRequestRecord(record);
        ryn::terminal::ConcertRequest req{};
        ryn::terminal::buildConcertRequest(record, req);
        // The extended data holds a zero byte and 0xFF, so the echo check below fails if either
        // side treats it as a C string.
        const unsigned char ext[] = {1, 2, 3, 0, 0xFF};
        sTLV_TREE_NODE *tree = ryn::terminal::encodeTransactionRequest(req, 0, ext, sizeof ext);
        const std::string request = ryn::services::serializeTlv(tree);
        TlvTree_Release(tree);

        Recorder out;
        st::Terminal terminal(quiet(false), out);
        // The terminal is told it is connected before any bytes reach it.
        terminal.connected(0);
        terminal.received(st::Conn::Channel, reinterpret_cast<const unsigned char *>(request.data()), request.size(), 0);
        // One request must produce exactly one answer on the channel connection.
        ASSERT_EQ(out.channel.size(), 1u);

        ryn::terminal::transactionCONCERTResp_t resp{};
        unsigned char extOut[64];
        uint32_t extSize = sizeof extOut;
        ASSERT_EQ(ryn::terminal::decodeTransactionResponse(
                      reinterpret_cast<const unsigned char *>(out.channel[0].data()), out.channel[0].size(),
                      0x61010000, resp, extOut, &extSize),
                  1);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(extOut), extSize),
                  std::string(reinterpret_cast<const char *>(ext), sizeof ext));
        char output[ryn::terminal::kOutputRecordSize];
        ryn::terminal::translationFromCONCERTtoKx(resp, output);
        ryn::terminal::TransactionOut result;
        result.fillFromOutputRecord(output);
        EXPECT_STREQ(result.getKxError(), c.kxError);
        EXPECT_STREQ(result.getAmount(), c.amountOut);
        EXPECT_STREQ(result.getCurrencyCode(), "978");
        // Terminal number "12345678" comes back as "00000078": only its last two digits make the
        // round trip. The user data likewise keeps only its last ten characters, "0123456789",
        // zero-padded to 32.
        EXPECT_STREQ(result.getTerminalNumber(), "00000078");
        EXPECT_STREQ(result.getUserData1(), "00000000000000000000000123456789");
        EXPECT_EQ(std::string(result.getPrivateData(), 5), "SPMSI");  // Zone_REP
    }
}

// At namespace scope because the printer callbacks are captureless lambdas and can reach no local
// state. The mutex guards each access to the list.
std::mutex g_printedMu;
std::vector<std::string> g_printed;

// The terminal prints its receipt through print commands on its services connection before it
// answers the transaction. Each command is decoded, handled by the library's OKA_Printer, and its
// answer fed back.
TEST(SimCompatTest, ReceiptPrintedByTheLibrarysPrinterService) {
    RynCallbacks callbacks{};
    callbacks.printText = [](const char *text, unsigned char, unsigned char, int, int, int, int, unsigned char) {
        std::lock_guard<std::mutex> l(g_printedMu);
        g_printed.emplace_back(text);
    };
    callbacks.feedPaper = [](unsigned int) {};
    callbacks.cutPaper = [] {};
    callbacks.startReceipt = [](unsigned char) { return 0; };
    callbacks.endReceipt = [] { return 0; };
    registerCallback(callbacks);

    OKA_Printer printer;
    Recorder out;
    st::Terminal terminal(quiet(true), out);
    terminal.connected(0);
    const std::string request = st::encodeMessage(st::channel::kTransactionReq, {{st::concert_req::kAmount, "00002000"}});
    terminal.received(st::Conn::Channel, reinterpret_cast<const unsigned char *>(request.data()), request.size(), 0);
    // Route each print command through the library's printer service.
    for (size_t i = 0; i < out.services.size() && i < 100; ++i) {
        const std::string &m = out.services[i];
        T_BIN_BUFFER *command = OKA_Printer::decodeRequest(reinterpret_cast<const unsigned char *>(m.data()),
                                                           uint32_t(m.size()));
        ASSERT_NE(command, nullptr);
        T_BIN_BUFFER *answer = printer.treatOkaPrinterCommand(command);
        const std::string reply = OKA_Printer::encodeResponse(answer);
        binbufDestroy(&command);
        binbufDestroy(&answer);
        // This reply may make the terminal send its next command, which appends to out.services
        // and extends the loop. The bound of 100 stops the loop if the commands never end.
        terminal.received(st::Conn::Services, reinterpret_cast<const unsigned char *>(reply.data()), reply.size(), 0);
    }
    // Empty callbacks are registered again so nothing after this test prints into g_printed.
    registerCallback(RynCallbacks{});

    ASSERT_EQ(out.channel.size(), 1u);
    std::lock_guard<std::mutex> l(g_printedMu);
    ASSERT_FALSE(g_printed.empty());
    // The event reports as many receipt lines as printText calls, and the approval comes after the
    // receipt. One print job was opened and closed: the current id is back to 0 and the last is 1.
    EXPECT_EQ(g_printed.front(), "SPMSIM MERCHANT");
    EXPECT_EQ(out.events, (std::vector<std::string>{"RECEIPT printed " + std::to_string(g_printed.size()),
                                                    "TRANSACTION 00002000 APPROVED"}));
    EXPECT_EQ(printer.currentJobId, 0u);  // the job was closed
    EXPECT_EQ(printer.lastJobId, 1u);
}

// ---- the terminal's other requests, answered by the library's handlers ----

char *resolveExample(const char *name) {
    char *out = static_cast<char *>(std::malloc(16));
    std::strcpy(out, std::strcmp(name, "terminal.example") == 0 ? "10.1.2.3" : "");
    return out;
}

// One wired interface with a MAC, so com-state reports LAN on with that address and the other
// links off with zero addresses.
bool oneEthernetInterface(std::vector<Cnx::Interface> &out) {
    Cnx::Interface eth;
    eth.name = "eth0";
    eth.ipv4 = eth.broadcast = eth.hasMac = true;
    eth.mac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    out = {eth};
    return true;
}

std::string g_drawn;  // the bitmap the "application" answered with

// Draws one ink pixel per column on the line y = x*height/width. For 200x80 that gives 200 ink
// pixels. The file is 62 header bytes plus 80 rows of 28 bytes (200 bits rounded up to 32-bit
// words), 2302 bytes in all, as the signature case expects. If the buffer is smaller, it returns 1
// and copies nothing.
int drawSignature(unsigned short width, unsigned short height, unsigned int, unsigned char *buffer,
                  unsigned int *length) {
    g_drawn = ryn::test::monochromeBitmap(width, height, [&](int x, int y) { return y == (x * height) / width; });
    if (g_drawn.size() > *length) return 1;
    std::memcpy(buffer, g_drawn.data(), g_drawn.size());
    *length = unsigned(g_drawn.size());
    return 0;
}

// The manager gets the signature and message services, and the host service handlers get a
// resolver. Interface listing and signature drawing are replaced by the functions above. Each case
// asks a fresh terminal for one request and looks up the handler for its root tag in the default
// table. It runs that handler on a memory transport and feeds back what it wrote, expecting
// exactly one event line.
TEST(SimCompatTest, EveryHostRequestAnsweredByTheLibrarysHandlers) {
    ryn::createManager();
    PDA_Manager *manager = gpPDA_Manager.load();
    manager->signCapture = new SignCapture();
    manager->messageToPda = new MessageToPda();
    ryn::services::registerHostServiceHandlers(&resolveExample);
    Cnx::listInterfaces = &oneEthernetInterface;
    registerSignCapCallback(drawSignature);
    std::string stored;

    struct Case {
        const char *words;
        const char *event;
    } cases[] = {
        {"signature 200x80 30", "SIGNATURE captured 200x80 2302 bytes 200 ink saved"},
        {"signature 200x80 30 noimage", "SIGNATURE empty"},
        {"signature 481x80", "SIGNATURE refused"},
        {"message hello host", "MESSAGE accepted"},
        {"power", "POWER ac=0 flag=0 percent=0 voltage=0 current=0 temperature=0 status=0"},
        {"pda-info", "PDA-INFO serial=\"\""},
        {"addon-info", "ADDON-INFO type=5 version=99.99.00"},
        {"com-state", "COM-STATE WLAN=off/00:00:00:00:00:00 LAN=on/02:11:22:33:44:55 BT=off/00:00:00:00:00:00 "
                      "GPRS=off/00:00:00:00:00:00"},
        {"set-channel 1", "SET-CHANNEL status=1"},
        {"host-by-name terminal.example", "HOST-BY-NAME terminal.example 10.1.2.3"},
        {"host-by-name nowhere.invalid", "HOST-BY-NAME nowhere.invalid -"},
        {"domain-name 127.0.0.1", "DOMAIN-NAME 127.0.0.1 localhost"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.words);
        Recorder out;
        st::Terminal::Config config = quiet(false);
        // The event line ends with whatever this returns, so "saved" appears in the first case.
        config.storeSignature = [&stored](const std::string &bitmap) {
            stored = bitmap;
            return std::string("saved");
        };
        st::Terminal terminal(config, out);
        terminal.connected(0);
        // The parsed request is dereferenced unchecked, so every case's words must parse.
        terminal.ask(*st::parseHostRequest(c.words, nullptr), 0);
        ASSERT_EQ(out.services.size(), 1u);
        const std::string &request = out.services[0];
        sTLV_TREE_NODE *tree = nullptr;
        ASSERT_EQ(ryn::services::TLVTree_DecodeServiceMsg(reinterpret_cast<const unsigned char *>(request.data()),
                                                          request.size(), &tree),
                  ryn::services::DecodeStatus::Ok);
        const ryn::services::ServiceEntry *entry = ryn::services::defaultServiceTable().find(TlvTree_GetTag(tree));
        TlvTree_Release(tree);
        ASSERT_TRUE(entry && entry->handler.load());
        ryn::test::MemoryTransport connection;
        entry->handler.load()(connection, reinterpret_cast<const unsigned char *>(request.data()),
                              uint32_t(request.size()));
        terminal.received(st::Conn::Services, reinterpret_cast<const unsigned char *>(connection.written.data()),
                          connection.written.size(), 0);
        EXPECT_EQ(out.events, std::vector<std::string>{c.event});
    }
    // The bitmap the terminal stored is the one drawSignature built last.
    EXPECT_EQ(stored, g_drawn);
    std::vector<unsigned char> buffer(64);
    uint32_t length = 0;
    // The message case left "hello host" with MessageToPda. receive copies it out and sets its
    // length.
    manager->messageToPda.load()->receive(manager, buffer.data(), uint32_t(buffer.size()), &length);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer.data()), length), "hello host");

    // Puts back the global hooks this test replaced, so later tests see the host's interfaces and
    // no signature callback.
    registerSignCapCallback(nullptr);
    Cnx::listInterfaces = &Cnx::listHostInterfaces;
    ryn::destroyManager();
}

}  // namespace
