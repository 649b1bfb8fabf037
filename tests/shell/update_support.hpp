#pragma once
// Small fixtures of the update tests: fake program files of the right size and kind.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace qel::testing {

// An ELF header (64-bit, little-endian, executable, the given machine) padded to `size`.
inline std::string fake_elf(std::uint64_t size, std::uint16_t machine = 62, unsigned char elf_class = 2,
                            char fill = 'x') {
  std::string bytes(size, fill);
  const unsigned char head[20] = {0x7F,
                                  'E',
                                  'L',
                                  'F',
                                  elf_class,
                                  1,
                                  1,
                                  0,
                                  0,
                                  0,
                                  0,
                                  0,
                                  0,
                                  0,
                                  0,
                                  0,
                                  2,
                                  0,
                                  static_cast<unsigned char>(machine & 0xFF),
                                  static_cast<unsigned char>(machine >> 8)};
  for (std::size_t i = 0; i < sizeof head && i < bytes.size(); ++i) bytes[i] = static_cast<char>(head[i]);
  return bytes;
}

// A DOS stub whose PE header offset (e_lfanew) is `offset`, with the machine there.
inline std::string fake_pe(std::uint32_t offset, std::uint16_t machine) {
  std::string bytes(std::max<std::uint32_t>(offset + 6, 64), '\0');
  bytes[0] = 'M';
  bytes[1] = 'Z';
  for (int i = 0; i < 4; ++i) bytes[60 + i] = static_cast<char>((offset >> (8 * i)) & 0xFF);
  if (offset + 6 <= bytes.size()) {
    bytes[offset] = 'P';
    bytes[offset + 1] = 'E';
    bytes[offset + 4] = static_cast<char>(machine & 0xFF);
    bytes[offset + 5] = static_cast<char>(machine >> 8);
  }
  return bytes;
}

}  // namespace qel::testing
