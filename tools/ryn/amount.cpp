/*
 * Converts amounts as people type them into the terminal's minor-unit digit strings and back, and
 * checks currency codes. minorUnits pads the amount to exactly two decimals and strips leading
 * zeros; majorUnits reverses this for display.
 */
#include "tools/ryn/amount.h"

#include <algorithm>

namespace ryncli {

namespace {

constexpr size_t kMaxMinorDigits = 12;

bool allDigits(const std::string &s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

std::optional<std::string> minorUnits(const std::string &amount, std::string &problem) {
    // Either '.' or ',' may separate the decimals. Only the first one counts, so a second
    // separator ends up in fraction and fails allDigits.
    const size_t sep = amount.find_first_of(".,");
    std::string whole = amount.substr(0, sep);
    std::string fraction = sep == std::string::npos ? "" : amount.substr(sep + 1);
    if (whole.empty() || !allDigits(whole) || !allDigits(fraction) || (sep != std::string::npos && fraction.empty())) {
        problem = "'" + amount + "' is not an amount (write it like 25.00)";
        return std::nullopt;
    }
    if (fraction.size() > 2) {
        problem = "'" + amount + "' has more than two decimals";
        return std::nullopt;
    }
    // For example, "0,5" gives whole "0" and fraction "50", so minor is "050", which the erase
    // below turns into "50".
    fraction.resize(2, '0');
    std::string minor = whole + fraction;
    const size_t first = minor.find_first_not_of('0');
    if (first == std::string::npos) {
        problem = "the amount must be above zero";
        return std::nullopt;
    }
    minor.erase(0, first);
    if (minor.size() > kMaxMinorDigits) {
        problem = "'" + amount + "' is too large (12 digits in minor units at most)";
        return std::nullopt;
    }
    return minor;
}

std::string majorUnits(const std::string &minor) {
    if (minor.empty() || !allDigits(minor)) return minor;
    // An all-zero input maps to an empty string here, which the padding below turns into "0.00".
    // "000000002500" becomes "2500" and then "25.00"; "5" is padded to "005" and becomes "0.05".
    std::string digits = minor.substr(std::min(minor.find_first_not_of('0'), minor.size()));
    if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
    return digits.substr(0, digits.size() - 2) + "." + digits.substr(digits.size() - 2);
}

bool validCurrency(const std::string &code) { return code.size() == 3 && allDigits(code); }

}  // namespace ryncli
