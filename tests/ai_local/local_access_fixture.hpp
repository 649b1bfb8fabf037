#pragma once
// A temporary folder and the assistant's local authorization over folders in it: the common
// start of the tests of the local operations.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai_local/local_authorization.hpp"
#include "ai_local/local_executor.hpp"
#include "ai_local/local_request.hpp"
#include "platform/temp_dir_support.hpp"

namespace qel::testing {

class LocalAccessTest : public ::testing::Test {
 protected:
  // Grants `mode` over `roots` to account 10001; keeps the grant and its generation.
  void grant(const LocalRoots& roots, LocalMode mode) {
    auto status = set_local_authorization(ctx_, "10001", true, roots, mode);
    ASSERT_TRUE(status);
    grant_ = (*status)["grant"];
    generation_ = (*status)["generation"];
  }
  // One request as the page sends it, under the current grant.
  Result<nlohmann::json> run(const nlohmann::json& request) {
    auto parsed = parse_local_request(request);
    if (!parsed) return Error{"request: " + parsed.error()};
    return execute_local_operation(ctx_, grant_, *parsed);
  }

  TempDir tmp_;
  LocalOperationContext ctx_{tmp_ / "data" / "ai-repair-backups"};
  std::string grant_;
  std::uint64_t generation_ = 0;
};

}  // namespace qel::testing
