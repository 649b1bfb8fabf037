#include "downloads/file_move.hpp"

#include <gtest/gtest.h>

#include "downloads/download_test_support.hpp"
#include "platform/os_error.hpp"

namespace qel {
namespace {

using test::TempDir;

// A move that fails with a given error for the first `failures` attempts.
struct ScriptedMove {
  std::error_code error;
  int failures;
  int attempts = 0;
  std::error_code operator()(const std::filesystem::path& from, const std::filesystem::path& to) {
    ++attempts;
    if (attempts <= failures) return error;
    return system_move(from, to);
  }
};

TEST(RenameWithRetry, RetriesTransientKindsOnTheSchedule) {
  TempDir dir;
  const auto busy = std::make_error_code(std::errc::device_or_resource_busy);
  const auto denied = std::make_error_code(std::errc::permission_denied);
  const auto missing = std::make_error_code(std::errc::no_such_file_or_directory);
  struct Case {
    std::error_code error;
    int failures;
    bool moved;
    int attempts;
    std::vector<long> waits;
  };
  const std::vector<Case> cases = {
      {busy, 2, true, 3, {80, 160}},               // clears after about 200 ms
      {denied, 4, true, 5, {80, 160, 320, 640}},   // the fifth attempt succeeds
      {busy, 100, false, 5, {80, 160, 320, 640}},  // never clears: five attempts
      {missing, 100, false, 1, {}},                // not retried at all
      // An I/O error is not retried although its number is Windows' "access denied".
      {std::error_code(EIO, std::generic_category()), 100, false, 1, {}},
  };
  for (const auto& c : cases) {
    test::write_file(dir / "a.part", "new");
    test::write_file(dir / "a", "old");
    ScriptedMove move{c.error, c.failures};
    std::vector<long> waits;
    auto sleep = [&](std::chrono::milliseconds ms) { waits.push_back(static_cast<long>(ms.count())); };
    const auto result = replace_file_blocking(dir / "a.part", dir / "a", std::ref(move), sleep);
    EXPECT_EQ(result.ok(), c.moved) << c.error.message();
    EXPECT_EQ(move.attempts, c.attempts);
    EXPECT_EQ(waits, c.waits);
    EXPECT_EQ(test::read_file(dir / "a"), c.moved ? "new" : "old");
    EXPECT_EQ(std::filesystem::exists(dir / "a.part"), !c.moved);
    if (!c.moved) {
      EXPECT_EQ(result.error(), platform::os_error_text(c.error));
    }
  }
}

TEST(RenameWithRetry, RealMoveReplacesAndReportsMissingSource) {
  TempDir dir;
  test::write_file(dir / "p", "fresh");
  test::write_file(dir / "t", "stale");
  EXPECT_TRUE(replace_file_blocking(dir / "p", dir / "t").ok());
  EXPECT_EQ(test::read_file(dir / "t"), "fresh");
  auto again = replace_file_blocking(dir / "p", dir / "t");  // gone now: no waiting
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().find("(os error 2)"), std::string::npos);
}

}  // namespace
}  // namespace qel
