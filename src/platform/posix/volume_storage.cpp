/*
 * Classifies a folder's storage by its file system's magic number first, and falls back to the
 * device number from stat.
 */
#include "platform/volume_storage.hpp"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

namespace qel::platform {

namespace {

bool is_remote_or_fuse(unsigned long type) {
  switch (type) {
    case 0x6969UL:      // NFS
    case 0x517BUL:      // SMB
    case 0xFF534D42UL:  // CIFS
    case 0xFE534D42UL:  // SMB2
    case 0x65735546UL:  // FUSE
    case 0x01021997UL:  // 9P
    case 0x00C36400UL:  // Ceph
    case 0x5346414FUL:  // AFS
    case 0x6B414653UL:  // kAFS
      return true;
    default: return false;
  }
}

bool is_memory_fs(unsigned long type) { return type == 0x01021994UL /* tmpfs */ || type == 0x858458F6UL /* ramfs */; }

}  // namespace

VolumeStorage volume_storage(const std::filesystem::path& folder) {
  VolumeStorage out;
  struct statfs sfs {};
  if (::statfs(folder.c_str(), &sfs) == 0) {
    // The type of f_type differs between architectures; as unsigned long, values with the top bit
    // set, such as 0xFF534D42, match the case labels.
    const auto type = static_cast<unsigned long>(sfs.f_type);
    if (is_remote_or_fuse(type)) {
      out.kind = StorageKind::Network;
      return out;
    }
    if (is_memory_fs(type)) {
      out.kind = StorageKind::Memory;
      return out;
    }
  }
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return out;
  // Whatever was not matched above lands here, so the number may be an anonymous one with no disk
  // behind it, as on btrfs.
  out.kind = StorageKind::BlockDevice;
  out.device_major = major(st.st_dev);
  out.device_minor = minor(st.st_dev);
  return out;
}

}  // namespace qel::platform
