// The names and bounds of the kesto.BrindleVault.FinderSync1 interface, as
// the interface file states them: one definition for the service and for
// every client (the Dolphin plugins, bv-finder's Dolphin window, the tests).
// Plain constants, so that a client includes this without linking anything.
//
// Threading: constants; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bv::finderd {

inline constexpr char kServiceName[] = "kesto.BrindleVault.FinderSync";
inline constexpr char kObjectPath[] = "/kesto/BrindleVault/FinderSync";
inline constexpr char kInterfaceName[] = "kesto.BrindleVault.FinderSync1";

// Paths one call may carry.
inline constexpr size_t kMaxPathsPerCall = 65536;
// The longest path accepted, in bytes (the kernel's PATH_MAX less its NUL).
inline constexpr size_t kMaxPathBytes = 4095;

// Badge requests of one client that may wait to be answered; beyond it a
// RequestBadges call of that client is refused with LimitsExceeded (as is
// any call while the service's own total bound is reached).
inline constexpr int64_t kMaxWaitingBadgeRequestsPerClient = 131072;
// Directories one client may observe at once, and all clients together
// (each client's directories counted once however often it began them);
// beyond either, BeginObserving is refused with LimitsExceeded.
inline constexpr size_t kMaxObservationsPerClient = 1024;
inline constexpr size_t kMaxObservations = 8192;

// GetMenu's kind for the menu of selected items (every kind gets the same
// menu).
inline constexpr uint32_t kMenuKindItems = 0;

}  // namespace bv::finderd
