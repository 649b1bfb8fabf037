#pragma once
// What kind of storage holds a folder, as far as the system tells: enough to judge whether
// reading two files at once costs seeks.
#include <filesystem>

namespace qel::platform {

enum class StorageKind {
  Unknown,      // the system does not say
  BlockDevice,  // a local disk to look up by its device number (Linux: under /sys/dev/block)
  SolidState,   // a fixed disk without seek penalty
  Spinning,     // a fixed disk with seek penalty
  Removable,    // removable media
  Network,      // a network or FUSE file system
  Memory,       // a memory file system (tmpfs, ramfs, a RAM disk)
};

struct VolumeStorage {
  StorageKind kind = StorageKind::Unknown;
  unsigned device_major = 0;  // BlockDevice: the device number
  unsigned device_minor = 0;
};

// Links in the path are followed; a folder that cannot be reached is Unknown.
VolumeStorage volume_storage(const std::filesystem::path& folder);

}  // namespace qel::platform
