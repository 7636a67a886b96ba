// ryn info [--wait SECONDS]
#include "tools/ryn/commands.h"

#include <cstdio>
#include <ostream>

namespace ryncli {

namespace {

int runInfo(Context &ctx) {
    ServiceRun run;
    if (const int failed = run.prepare(ctx, 30)) return failed;
    Session &session = run.session;
    Json &result = run.result;
    std::string error;
    const ServiceLibrary &lib = session.library();
    // All five functions are looked up before connecting, so a library lacking any of them fails
    // at once with kExitFailed and the lookup's error, without waiting for the terminal.
    const auto terminalInfo = RYN_SYMBOL(lib, getTerminalInfo, error);
    const auto fullSerial = RYN_SYMBOL(lib, getFullSerialNumber, error);
    const auto battery = RYN_SYMBOL(lib, getBatteryLevel, error);
    const auto spmciVersion = RYN_SYMBOL(lib, getSpmciVersion, error);
    const auto terminalTime = RYN_SYMBOL(lib, getTerminalTime, error);
    if (!terminalInfo || !fullSerial || !battery || !spmciVersion || !terminalTime)
        return ctx.fail(kExitFailed, error, result);

    if (const int failed = run.connect(ctx)) return failed;

    // One request each; a question the terminal leaves unanswered is null.
    RynTerminalInfo info{};
    // A call counts as answered only when it returns 1; each output starts zeroed, so an
    // unanswered one stays zero or empty.
    const bool haveInfo = terminalInfo(&info) == 1;
    char serial[64] = {};
    const bool haveSerial = fullSerial(serial, sizeof serial) == 1;
    unsigned char level = 0;
    const bool haveBattery = battery(&level) == 1;
    char version[8] = {};
    // An empty version string counts as no answer, even when the call returned 1.
    const bool haveVersion = spmciVersion(version, sizeof version) == 1 && version[0] != '\0';
    _SYSTEMTIME clock{};
    char clockText[48] = {};
    // The clock becomes text only when it was read, in the form YYYY-MM-DDTHH:MM:SS; an empty
    // clockText then stands for no answer.
    if (terminalTime(&clock) == 1)
        snprintf(clockText, sizeof clockText, "%04u-%02u-%02uT%02u:%02u:%02u", clock.wYear, clock.wMonth, clock.wDay,
                 clock.wHour, clock.wMinute, clock.wSecond);
    // The service stops once every question has been asked; what follows only formats what was
    // gathered.
    session.stop();

    // An unanswered value becomes JSON null, so every key is present in the result.
    auto orNull = [](bool have, Json value) { return have ? value : Json(); };
    result.set("serialNumber", orNull(haveInfo, info.serialNumber))
        .set("productNumber", orNull(haveInfo, info.productNumber))
        .set("fullSerialNumber", orNull(haveSerial, std::string(serial)))
        .set("batteryPercent", orNull(haveBattery, level))
        .set("spmciVersion", orNull(haveVersion, std::string(version)))
        .set("clock", orNull(clockText[0] != '\0', std::string(clockText)));
    // It fails only when all five went unanswered; the failure still carries the result with its
    // null fields.
    if (!haveInfo && !haveSerial && !haveBattery && !haveVersion && clockText[0] == '\0')
        return ctx.fail(kExitFailed, "the terminal did not answer ('ryn log' tells more)", result);

    ctx.emit(result, [&](std::ostream &o) {
        auto line = [&](const char *label, bool have, const std::string &text) {
            o << label << (have ? text : "(no answer)") << '\n';
        };
        char product[16];
        // A product number of 300 prints as "0x012C"; without an answer the line shows "(no
        // answer)" instead.
        snprintf(product, sizeof product, "0x%04X", static_cast<unsigned>(info.productNumber));
        // The serial number comes first, with the full serial in parentheses when both answered;
        // with only the full serial, that alone; with neither, "(no answer)".
        line("Serial number:   ", haveInfo || haveSerial,
             haveInfo ? std::to_string(info.serialNumber) + (haveSerial ? " (" + std::string(serial) + ")" : "")
                      : std::string(serial));
        line("Product:         ", haveInfo, product);
        line("Battery:         ", haveBattery, std::to_string(level) + " %");
        line("Service version: ", haveVersion, version);
        line("Clock:           ", clockText[0] != '\0', clockText);
    });
    return kExitOk;
}

}  // namespace

const Command kInfoCommand = {
    "info",
    "[--wait SECONDS] [TLS options]",
    "show the terminal's serial number, model, battery, version and clock",
    "Starts the service, waits for the terminal (30 s by default) and asks it\n"
    "for its identity (serial and product numbers, full serial number), its\n"
    "battery level, the version of its service component and its clock. An\n"
    "answer the terminal does not give is shown as such (null in JSON).\n\n"
    "Exit code 0 when the terminal answered, 1 when it did not, 5 when it did\n"
    "not connect.",
    serviceOptions({}),
    0,
    0,
    runInfo,
};

}  // namespace ryncli
