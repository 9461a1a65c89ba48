// GoogleTest glue for VaultMount.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "vaultfs/mount/vault_mount.h"

// Skips the current test when no mount can be made on this machine, or fails
// it where mounts are required (CI=true). Use in a test body or SetUp().
#define BV_REQUIRE_VAULTFS()                                                         \
  do {                                                                               \
    const std::string bvVaultfsWhy = ::bv::vaultfs::VaultMount::unavailableReason(); \
    if (!bvVaultfsWhy.empty()) {                                                     \
      if (::bv::vaultfs::VaultMount::fuseRequired()) {                               \
        FAIL() << "FUSE is required here (CI=true): " << bvVaultfsWhy;               \
      }                                                                              \
      GTEST_SKIP() << bvVaultfsWhy;                                                  \
    }                                                                                \
  } while (0)
