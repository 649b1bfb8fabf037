#pragma once
// EXPECT_MODE(path, mode): the permission bits of a path, links not followed. Windows keeps an
// access list instead of a mode, and Wine stores none: there the owner-only list itself is
// checked in the platform's windows_facilities_test, and this check is left out.
#include <gtest/gtest.h>

#ifdef _WIN32
#define EXPECT_MODE(path, mode) EXPECT_TRUE(((void)(path), true))
#else
#include <sys/stat.h>

#include <filesystem>

namespace qel::testing {
inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}
}  // namespace qel::testing
#define EXPECT_MODE(path, mode) EXPECT_EQ(::qel::testing::mode_of(path), mode) << (path)
#endif
