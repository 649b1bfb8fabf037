/*
 * Tells what kind of storage a folder lies on. The folder is traced to the root of its volume,
 * whose drive type settles every case but fixed disks. For those the volume device is asked about
 * its seek penalty, and a failed step there gives Unknown.
 */
#include "platform/volume_storage.hpp"

#include <windows.h>
#include <winioctl.h>

#include <string>

#include "platform/win32/win32_util.hpp"

namespace qel::platform {

using namespace win32;

namespace {

// Whether the disk behind the volume reports a seek penalty; Unknown when it does not answer.
StorageKind fixed_disk_kind(const std::wstring& volume_root) {
  std::wstring name(MAX_PATH, L'\0');
  if (!::GetVolumeNameForVolumeMountPointW(volume_root.c_str(), name.data(), static_cast<DWORD>(name.size())))
    return StorageKind::Unknown;
  name.resize(::wcslen(name.c_str()));
  // "\\?\Volume{...}\" -> "\\.\Volume{...}": the volume device itself, without the root.
  if (name.size() < 5 || name.back() != L'\\') return StorageKind::Unknown;
  name.pop_back();
  name[2] = L'.';
  // Zero access rights are enough for this query and need no administrator.
  HANDLE volume =
      ::CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  // CreateFileW signals failure with this value, not null, so it is tested before ownership is
  // taken.
  if (volume == INVALID_HANDLE_VALUE) return StorageKind::Unknown;
  FileHandle held = owned(volume);
  STORAGE_PROPERTY_QUERY query{};
  query.PropertyId = StorageDeviceSeekPenaltyProperty;
  query.QueryType = PropertyStandardQuery;
  DEVICE_SEEK_PENALTY_DESCRIPTOR penalty{};
  DWORD got = 0;
  if (!::DeviceIoControl(volume, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, &penalty, sizeof penalty, &got,
                         nullptr) ||
      got < sizeof penalty)
    return StorageKind::Unknown;
  return penalty.IncursSeekPenalty ? StorageKind::Spinning : StorageKind::SolidState;
}

}  // namespace

VolumeStorage volume_storage(const std::filesystem::path& folder) {
  VolumeStorage out;
  // The root is the nearest mount point above the folder: "D:\" for "D:\data\x" unless a volume is
  // mounted on the way.
  std::wstring root(MAX_PATH + 1, L'\0');
  if (!::GetVolumePathNameW(folder.c_str(), root.data(), static_cast<DWORD>(root.size()))) return out;
  root.resize(::wcslen(root.c_str()));
  switch (::GetDriveTypeW(root.c_str())) {
    case DRIVE_REMOTE: out.kind = StorageKind::Network; break;
    case DRIVE_RAMDISK: out.kind = StorageKind::Memory; break;
    case DRIVE_REMOVABLE:
    case DRIVE_CDROM: out.kind = StorageKind::Removable; break;
    case DRIVE_FIXED: out.kind = fixed_disk_kind(root); break;
    // An unrecognised drive type leaves the default kind.
    default: break;
  }
  return out;
}

}  // namespace qel::platform
