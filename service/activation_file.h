// The activated-terminal file on Linux: where it lives and how its bytes
// split into pairs. Compiled into the service library (its reader and the
// serial line opener) and into the device bridge (which writes the file and
// reads it back), so both agree on the path and the syntax. No logging and
// no shared state: callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace ryn::config {

inline constexpr char kActivationFolder[] = ".CalvorinKestova";
inline constexpr char kActivationFile[] = "KestovaLinux.txt";

// Files above this size are refused rather than read into memory.
inline constexpr size_t kMaxActivationFile = 64 * 1024;

// Home of the process's real user from the password database. The
// environment variable RYN_HOME, when set and not empty, replaces it: tools
// and tests use it so they never touch the user's real activation file.
std::string homeDirectory();

// home + "/.CalvorinKestova", of the given home or of homeDirectory()
std::string activationFolderPath(const std::string &home);
std::string activationFolderPath();

// home + "/.CalvorinKestova/KestovaLinux.txt"
std::string activationFilePath(const std::string &home);
std::string activationFilePath();

// Pairs "key=value" separated by ";", taken byte for byte (line ends belong
// to keys and values); the first occurrence of a key wins; a final value
// holding "=" is split once more. The views point into `text`.
using ActivationPairs = std::map<std::string_view, std::string_view>;
ActivationPairs activationPairs(std::string_view text);

// The standard base-10 conversion (leading blanks, a sign, digits up to the
// first non-digit), but a value without digits or outside 32 bits is refused
// instead of being silently clamped.
bool parseDecimal32(std::string_view v, int32_t &out);

// The record the file's values fill.
struct CompanionInfo {
    char addrIP[20];
    char addrMAC[20];
    char name[248];
    int32_t type;
    int32_t useSsl;
};

// Companion types; only kCompanionIp changes the service's behaviour.
enum CompanionType : int32_t { kCompanionUsb = 0, kCompanionBt = 1, kCompanionCom = 2, kCompanionIp = 3 };

// Keys whose values did not fit the record.
enum ActivationRefusal : unsigned {
    kRefusedAddrIP = 1u << 0,
    kRefusedAddrMAC = 1u << 1,
    kRefusedName = 1u << 2,
    kRefusedType = 1u << 3,
    kRefusedUseSsl = 1u << 4,
};

// Fills `info` (cleared first) from the file's bytes, walking the keys in
// ascending byte order: texts that fit are copied, "Type" and "UseSsl" are
// read with parseDecimal32. A refused value does not stop the walk. Returns
// the refused keys (ActivationRefusal bits), 0 when every value fitted.
unsigned decodeActivation(std::string_view text, CompanionInfo &info);

// The whole file when it is a regular file of at most kMaxActivationFile
// bytes; false when it cannot be opened or is refused.
bool readActivationFile(const std::string &path, std::string &text);

}  // namespace ryn::config
