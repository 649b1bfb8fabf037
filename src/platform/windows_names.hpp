#pragma once
// What Windows makes of a file name and of an opened entry's attributes, as pure rules on any
// host: a name Windows would read as a device, strip, or split into a stream never reaches a
// file there, and the same refusals are tested on Linux.
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

#include "platform/host.hpp"

namespace qel::platform {

// Whether this system reads file names by the Windows rules below.
inline constexpr bool kWindowsNameRules = kOnWindows;

enum class WindowsNameFault {
  None,
  Empty,               // "", "." or ".."
  Separator,           // "\" or "/": more than one component
  Stream,              // ":": a drive or an alternate data stream ("a.zip:evil")
  ForbiddenCharacter,  // < > " | ? * and control characters
  Device,              // CON, PRN, AUX, NUL, COM1-9, LPT1-9, CONIN$, CONOUT$, also "con.txt"
  TrailingDotOrSpace,  // Windows drops them, so "a.zip." would open "a.zip"
};

// Why one path component (UTF-8) is no plain file name on Windows; None when it is one.
WindowsNameFault windows_name_fault(std::string_view name);

// The file attributes Windows reports (FILE_ATTRIBUTE_*), for the pure decision below.
inline constexpr std::uint32_t kWinAttrDirectory = 0x10;
inline constexpr std::uint32_t kWinAttrReparsePoint = 0x400;

// Whether a reparse point's tag makes it a link: the name-surrogate bit (0x20000000) marks the
// kinds that stand for another name (symbolic links, junctions); a tag of 0 (none could be
// read) counts as a link too. Every other tag is some other kind of reparse point.
constexpr bool is_link_reparse_tag(std::uint32_t tag) { return tag == 0 || (tag & 0x20000000u) != 0; }

enum class WantedEntry { File, Folder };

// What opening below a folder decides from what it learnt about the opened entry: its
// attributes, whether it is a file on a volume (not a pipe or device), and whether the
// folder's own listing calls the name a reparse point (Wine shows some links only there).
// Reparse points (links, junctions, any other tag) are refused as links (ELOOP); a folder
// where a file was wanted gives EISDIR, a file where a folder was wanted ENOTDIR, anything
// not on a volume EINVAL. Nothing when the entry is what was wanted.
std::optional<std::errc> windows_entry_refusal(std::uint32_t attributes, bool on_disk, bool listed_as_reparse,
                                               WantedEntry wanted);

}  // namespace qel::platform
