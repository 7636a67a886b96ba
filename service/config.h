// The activated terminal: the per-user file that names it, and the record
// filled from it at every start.
//
// getActivatedDevice runs on the thread that starts the service, before any
// service thread of that start exists; service threads read g_CompanionInfo
// afterwards without a lock, and it is never re-read while running.
#pragma once

#include "service/activation_file.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

using ryn::config::CompanionInfo;
using ryn::config::CompanionType;
using ryn::config::kCompanionUsb;
using ryn::config::kCompanionBt;
using ryn::config::kCompanionCom;
using ryn::config::kCompanionIp;

extern CompanionInfo g_CompanionInfo;
extern std::atomic<bool> g_isIpCompanion;

// 1: read, every recognised value fitted; 0: no file or a value was refused.
int getActivatedDevice();

namespace ryn::config {

// The reader's parsing step on a file's bytes: fills `info` (cleared first)
// and `isIp`; logs like getActivatedDevice; 1 on success.
int parseActivation(std::string_view text, CompanionInfo &info, bool &isIp);

}  // namespace ryn::config
