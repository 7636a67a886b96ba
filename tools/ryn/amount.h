// Amounts as people type them ("25.00", "25", "0,5") and as the terminal
// takes them: minor units, at most 12 digits. Two decimals are assumed,
// as for the euro (978) and most currencies.
#pragma once

#include <optional>
#include <string>

namespace ryncli {

// "25.00" -> "2500"; nullopt (with `problem`) for anything else: signs,
// exponents, more than two decimals, zero, or more than 12 digits.
std::optional<std::string> minorUnits(const std::string &amount, std::string &problem);

// "000000002500" -> "25.00" (leading zeros dropped); the text itself when
// it is not digits.
std::string majorUnits(const std::string &minor);

// A currency is three digits (ISO 4217 numeric, e.g. "978").
bool validCurrency(const std::string &code);

}  // namespace ryncli
