#pragma once
// This process's side of directory verification: the probe generation that a start compares
// before each commit, and the cancel of the process's own probe that quitting, account
// switches and path settings run.
#include <atomic>
#include <cstdint>
#include <filesystem>

#include "core/neighbours.hpp"

namespace qel::game_directory {

class DirectoryProbes final : public GameDirectoryService {
 public:
  explicit DirectoryProbes(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

  // Read once by each probe operation; a start that sees it moved stops or takes back its probe.
  std::uint64_t generation() const { return generation_.load(); }

  // Moves the generation, runs `after_generation_moved` (when given), then removes this
  // process's own pending probe and its record entry.
  // Never waits for the record's lock and never fails towards the caller.
  void cancel_own_directory_probe() override;
  void cancel_own_directory_probe_with(const std::function<void()>& after_generation_moved) override;

 private:
  std::filesystem::path data_dir_;
  std::atomic<std::uint64_t> generation_{0};
};

}  // namespace qel::game_directory
