// ryn_pay_example AMOUNT_IN_MINOR_UNITS [CURRENCY]
//
// The smallest complete point-of-sale program: registers the receipt
// callbacks, starts the service for the activated terminal, waits for the
// terminal, runs one payment and prints the result and the receipt.
// Exit status: 0 approved, 3 declined, 1 no terminal or no answer.
#include "RYNService.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Receipt lines arrive on the library's service thread.
std::mutex g_lock;
std::vector<std::string> g_receipt;

void onText(const char *text, unsigned char, unsigned char, int, int, int, int, unsigned char) {
    std::lock_guard<std::mutex> l(g_lock);
    g_receipt.emplace_back(text ? text : "");
}
void onCut() {
    std::lock_guard<std::mutex> l(g_lock);
    g_receipt.emplace_back("--------");
}
int onStart(unsigned char) { return 0; }  // printer ready
int onEnd() { return 0; }                 // printed

bool terminalConnected() {
    char status = 0;
    return serverStatus(&status) == 1 && status != 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: ryn_pay_example AMOUNT_IN_MINOR_UNITS [CURRENCY]\n");
        return 2;
    }
    RynCallbacks callbacks{};
    callbacks.printText = onText;
    callbacks.cutPaper = onCut;
    callbacks.startReceipt = onStart;
    callbacks.endReceipt = onEnd;
    registerCallback(callbacks);

    if (startRynService() != 1) {
        std::fprintf(stderr, "the service did not start (see /tmp/RYNLog.txt)\n");
        return 1;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!terminalConnected() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!terminalConnected()) {
        std::fprintf(stderr, "no terminal connected\n");
        stopRynService();
        return 1;
    }

    std::unique_ptr<ITransactionIn> in(create_itransactionin());
    std::unique_ptr<ITransactionOut> out(create_itransactionout());
    if (!in || !out || !in->setAmount(argv[1]) || !in->setCurrencyCode(argc > 2 ? argv[2] : "978") ||
        !in->setOperation("C")) {
        std::fprintf(stderr, "bad amount or currency\n");
        stopRynService();
        return 2;
    }
    int status = 1;
    if (doTransaction(in.get(), out.get()) == 1) {
        const bool approved = std::string(out->getKxError()) == "0000";
        std::printf("%s %s %s code %s\n", approved ? "APPROVED" : "DECLINED", out->getAmount(),
                    out->getCurrencyCode(), out->getKxError());
        status = approved ? 0 : 3;
    } else {
        std::printf("NO ANSWER from the terminal\n");
    }
    stopRynService();
    std::lock_guard<std::mutex> l(g_lock);
    for (const auto &line : g_receipt) std::printf("| %s\n", line.c_str());
    return status;
}
