/*
 * Judges a name in two stages that share no state: windows_name_fault looks at the text alone,
 * windows_entry_refusal at what opening the name found. In both the first matching test decides,
 * so the order of the tests settles which reason the caller sees.
 */
#include "platform/windows_names.hpp"

#include <string>

namespace qel::platform {

namespace {

// Changes ASCII letters only, whatever the locale; the UTF-8 bytes of the superscript digits pass
// through unchanged for is_device_name to compare.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Windows reads the part before the first dot, trailing spaces dropped, as the device name.
bool is_device_name(std::string_view name) {
  // "con .txt" is cut to "con ", then to "con", and matches as CON. Without a dot, find gives npos
  // and the whole name is kept.
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  const std::string up = ascii_upper(base);
  if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL" || up == "CONIN$" || up == "CONOUT$") return true;
  if (up.size() < 4 || (up.compare(0, 3, "COM") != 0 && up.compare(0, 3, "LPT") != 0)) return false;
  const std::string_view digit = std::string_view(up).substr(3);
  // A digit, or the superscripts one, two and three (UTF-8), which Windows also takes as ports.
  return (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') || digit == "\xc2\xb9" || digit == "\xc2\xb2" ||
         digit == "\xc2\xb3";
}

}  // namespace

WindowsNameFault windows_name_fault(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return WindowsNameFault::Empty;
  for (char c : name) {
    if (c == '/' || c == '\\') return WindowsNameFault::Separator;
  }
  for (char c : name) {
    if (c == ':') return WindowsNameFault::Stream;
  }
  for (char c : name) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would count as control
    // characters without this cast.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*')
      return WindowsNameFault::ForbiddenCharacter;
  }
  if (is_device_name(name)) return WindowsNameFault::Device;
  if (name.back() == '.' || name.back() == ' ') return WindowsNameFault::TrailingDotOrSpace;
  return WindowsNameFault::None;
}

std::optional<std::errc> windows_entry_refusal(std::uint32_t attributes, bool on_disk, bool listed_as_reparse,
                                               WantedEntry wanted) {
  if (!on_disk) return std::errc::invalid_argument;
  // Comes before the directory tests because a junction carries the directory bit too and would
  // otherwise pass as a wanted folder.
  if ((attributes & kWinAttrReparsePoint) != 0 || listed_as_reparse) return std::errc::too_many_symbolic_link_levels;
  const bool directory = (attributes & kWinAttrDirectory) != 0;
  if (wanted == WantedEntry::File && directory) return std::errc::is_a_directory;
  if (wanted == WantedEntry::Folder && !directory) return std::errc::not_a_directory;
  return std::nullopt;
}

}  // namespace qel::platform
