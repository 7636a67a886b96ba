// The activated-terminal file as `ryn` reads and writes it, following its
// documented format: "~/.CalvorinKestova/KestovaLinux.txt" holding
// "Key=value" pairs separated by ";" (README, "Using the library"). The
// home directory is the password database's, or RYN_HOME when set, as for
// the library itself.
//
// A serial terminal is written "Name=DEVICE;Type=0" (the line opener
// takes the first pair's value as the device), a terminal on the LAN
// "Type=3;AddrIP=ADDRESS;Name=NAME;UseSsl=0|1".
#pragma once

#include <optional>
#include <string>

namespace ryncli {

struct Activation {
    std::string name;     // serial: the device path
    std::string address;  // AddrIP
    int type = 0;         // 3: on the LAN; anything else: serial
    bool tls = false;     // UseSsl
    bool ip() const { return type == 3; }
};

// Limits of what the library can use: a device path must fit the first 100
// bytes the line opener reads; the other values their record's fields.
inline constexpr size_t kMaxDevicePath = 94;
inline constexpr size_t kMaxName = 247;

std::string homeDirectory();
std::string activationFile();  // homeDirectory() + "/.CalvorinKestova/KestovaLinux.txt"

// The activation, or nullopt with `problem` saying why there is none.
std::optional<Activation> readActivation(std::string &problem);

// What is wrong with a value for the file, or "" when it is usable.
std::string checkDevicePath(const std::string &path);
std::string checkIpv4(const std::string &address);
std::string checkName(const std::string &name);

// The file's text for an activation.
std::string activationText(const Activation &a);

// Replaces the file (a new file renamed over the old one, never through a
// link); creates the folder (mode 0700) when missing. False with `error`.
bool writeActivation(const Activation &a, std::string &error);

}  // namespace ryncli
