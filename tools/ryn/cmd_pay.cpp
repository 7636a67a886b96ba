// ryn pay AMOUNT [--currency CODE] [--wait SECONDS]
#include "tools/ryn/amount.h"
#include "tools/ryn/commands.h"

#include <time.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <ostream>

namespace ryncli {

namespace {

// The receipt as the terminal prints it on this computer. The callbacks run
// on the library's service thread; the main thread reads after the payment.
class Receipt {
public:
    // One receipt per process: the callbacks are static functions and reach the shared state only
    // through this instance.
    static Receipt &get() {
        static Receipt r;
        return r;
    }
    static RynCallbacks callbacks() {
        RynCallbacks cb{};
        cb.printText = onText;
        cb.printImage = onImage;
        cb.feedPaper = onFeed;
        cb.cutPaper = onCut;
        cb.startReceipt = onStart;
        cb.endReceipt = onEnd;
        cb.addSignature = onSignature;
        return cb;
    }
    // Returns a copy made under the lock, so the caller can read it while the service thread adds
    // lines.
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> l(mu_);
        return lines_;
    }
    int started() {
        std::lock_guard<std::mutex> l(mu_);
        return started_;
    }
    bool open() {
        std::lock_guard<std::mutex> l(mu_);
        // A receipt is open while more receipts have started than ended.
        return started_ > ended_;
    }

private:
    void add(std::string line) {
        std::lock_guard<std::mutex> l(mu_);
        lines_.push_back(std::move(line));
    }
    static void onText(const char *text, unsigned char, unsigned char, int, int, int, int, unsigned char) {
        // One command may hold several lines.
        std::string_view t = text ? text : "";
        while (!t.empty()) {
            const size_t nl = t.find('\n');
            get().add(std::string(t.substr(0, nl)));
            if (nl == std::string_view::npos) break;
            t.remove_prefix(nl + 1);
        }
    }
    static void onImage(uint64_t width, uint64_t height, const unsigned char *, unsigned int, unsigned char) {
        get().add("[image " + std::to_string(width) + "x" + std::to_string(height) + "]");
    }
    static void onFeed(unsigned int lines) {
        // A paper feed adds blank lines, never more than ten however many are asked for.
        for (unsigned int i = 0; i < lines && i < 10; ++i) get().add("");
    }
    static void onCut() { get().add("----------------------------------------"); }
    static void onSignature() { get().add("x_______________________"); }
    static int onStart(unsigned char) {
        // The static callback locks the instance's mutex through get(); runPay keeps waiting while
        // a started receipt has no matching end.
        std::lock_guard<std::mutex> l(get().mu_);
        ++get().started_;
        return 0;  // the printer is ready
    }
    static int onEnd() {
        std::lock_guard<std::mutex> l(get().mu_);
        ++get().ended_;
        return 0;  // printed
    }

    std::mutex mu_;
    std::vector<std::string> lines_;
    int started_ = 0;
    int ended_ = 0;
};

void sleepMs(int ms) {
    // ms must stay below 1000, since a timespec's nanosecond field must be less than one second.
    timespec t{0, ms * 1000000L};
    nanosleep(&t, nullptr);
}

int runPay(Context &ctx) {
    std::string problem;
    // The amount is checked and converted before any service starts, and problem carries the
    // reason for the usage error.
    const auto minor = minorUnits(ctx.args.positional[0], problem);
    if (!minor) return ctx.fail(kExitUsage, problem);
    // 978 is the default named in the --currency help.
    const std::string currency = ctx.args.get("--currency").value_or("978");
    if (!validCurrency(currency)) return ctx.fail(kExitUsage, "the currency is three digits (ISO 4217), e.g. 978");

    ServiceRun run;
    if (const int failed = run.prepare(ctx, 30)) return failed;
    Session &session = run.session;
    Json &result = run.result;
    // Registered before connecting, so receipt output printed during the payment is captured.
    session.registerCallbacks(Receipt::callbacks());
    if (const int failed = run.connect(ctx)) return failed;

    std::unique_ptr<ITransactionIn> in(session.createIn());
    std::unique_ptr<ITransactionOut> out(session.createOut());
    // in and out are owned by the unique pointers and freed on every return.
    if (!in || !out) return ctx.fail(kExitFailed, "out of memory", result);
    in->setAmount(minor->c_str());
    in->setCurrencyCode(currency.c_str());
    in->setOperation("C");  // debit
    in->setTermNum("1");
    if (!ctx.json) {
        ctx.err << "Payment of " << majorUnits(*minor) << " (currency " << currency << ") on the terminal...\n";
        ctx.err.flush();
    }
    // Only a return of 1 counts as an answer; otherwise the payment's outcome is unknown and
    // reported as such.
    const bool answered = session.doTransaction(in.get(), out.get()) == 1;
    // The terminal may still be printing when it answers: give the receipt
    // a moment to end.
    for (int i = 0; i < 100 && Receipt::get().open() && !interrupted(); ++i) sleepMs(50);
    session.stop();

    Json receipt = Json::array();
    for (const auto &line : Receipt::get().lines()) receipt.push(line);
    // The receipt lines and the count of receipts started are kept even when the terminal did not
    // answer.
    result.set("receipt", receipt).set("receipts", Receipt::get().started());
    if (!answered)
        return ctx.fail(kExitFailed, "no answer from the terminal; the payment's outcome is unknown ('ryn log')",
                        result);

    const std::string kx = out->getKxError();
    // Any code other than "0000" is a decline, which ends with kExitDeclined instead of a failure.
    const bool approved = kx == "0000";
    result.set("result", approved ? "approved" : "declined")
        .set("approved", approved)
        .set("code", kx)
        .set("amount", majorUnits(out->getAmount()))
        .set("amountMinor", std::string(out->getAmount()))
        .set("currency", std::string(out->getCurrencyCode()))
        .set("terminalNumber", std::string(out->getTerminalNumber()));
    ctx.emit(result, [&](std::ostream &o) {
        o << "Payment " << (approved ? "APPROVED" : "DECLINED") << ": " << majorUnits(out->getAmount())
          << ", currency " << out->getCurrencyCode() << ", terminal " << out->getTerminalNumber() << ", code "
          << kx << '\n';
        const auto lines = Receipt::get().lines();
        // Without any printed lines the text says so, instead of showing an empty receipt.
        if (lines.empty()) {
            o << "\nNo receipt was printed on this computer.\n";
            return;
        }
        o << "\nReceipt:\n";
        for (const auto &l : lines) o << "  " << l << '\n';
    });
    return approved ? kExitOk : kExitDeclined;
}

}  // namespace

const Command kPayCommand = {
    "pay",
    "AMOUNT [--currency CODE] [--wait SECONDS] [TLS options]",
    "run a payment on the activated terminal and show its receipt",
    "Starts the service, waits for the terminal (30 s by default), asks it for\n"
    "a debit of AMOUNT (25.00: two decimals) and shows the result and the\n"
    "receipt the terminal printed on this computer.\n\n"
    "Exit code 0 when approved, 3 when declined, 1 when the terminal did not\n"
    "answer (the outcome is then unknown: check the terminal before trying\n"
    "again), 5 when it did not connect.",
    serviceOptions({{"--currency", "CODE", "ISO 4217 numeric currency code (default 978, the euro)"}}),
    1,
    1,
    runPay,
};

}  // namespace ryncli
