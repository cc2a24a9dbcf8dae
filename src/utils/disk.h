// Free space of the file system that holds the process's working folder,
// as an unprivileged user may use it. The disk clean-up and the
// reachability heartbeat read it.
// Plain functions without state; safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>

#include "apperrors/status.h"

namespace utils {

// Available blocks times the block size. Fails when the working folder
// cannot be resolved (logged at error level as "_getFreeBytes Error:" and
// the error's text) or its file system cannot be asked.
apperrors::Result<uint64_t> GetFreeBytes();

// The same for the file system that holds `path`; fails when it cannot be
// asked (a path that does not exist included).
apperrors::Result<uint64_t> GetFreeBytesAt(const std::string& path);

// GetFreeBytes divided by 1,000,000,000.
apperrors::Result<double> GetFreeGigabytes();

}  // namespace utils
