// The libraries an ELF program or plugin needs (its DT_NEEDED entries), and
// the KDE Frameworks generation they tell: bv-finder doctor compares the
// installed Dolphin's with its plugins', since a Dolphin of one generation
// loads no plugin of the other.
//
// Plain functions, no state; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace bv::host {

// The DT_NEEDED names of the 64-bit little-endian ELF file at `path`, in
// order; nullopt when it is no such file (or cannot be read), with `why`
// saying why. Reads only a regular file, and only its headers, dynamic
// section and string table (opening never waits: O_NONBLOCK).
std::optional<std::vector<std::string>> neededLibraries(const std::string& path, std::string* why);

// 5 or 6 when `libraries` need KDE Frameworks or Qt of that generation
// (libKF5*, libQt5*; libKF6*, libQt6*) and none of the other; nullopt when
// they tell none, or both.
std::optional<int> kdeGenerationOf(const std::vector<std::string>& libraries);

}  // namespace bv::host
