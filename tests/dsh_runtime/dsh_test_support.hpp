#pragma once
// Tiny runtime payloads for the tests: a gzip member and a manifest that describes it.
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "core/file_helpers.hpp"

namespace qel::testing {

inline std::string gzip(const std::string& bytes) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, bytes.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A gzip member of `count` zero bytes, deflated piece by piece (cheap for large counts).
inline std::string gzip_zeros(std::size_t count) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  const std::string zeros(1 << 20, '\0');
  std::string out;
  char buf[1 << 16];
  std::size_t left = count;
  int flush = Z_NO_FLUSH;
  do {
    const std::size_t take = std::min(left, zeros.size());
    left -= take;
    flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(take);
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&z);
  return out;
}

// The manifest the build would write for these two files.
inline nlohmann::json manifest_for(const std::string& node, const std::string& runtime) {
  return {{"engine", "DeepSeek Harness"},
          {"version", "test"},
          {"nodeVersion", "24.19.0"},
          {"nodeBytes", node.size()},
          {"nodeSha256", sha256_hex(node)},
          {"runtimeBytes", runtime.size()},
          {"runtimeSha256", sha256_hex(runtime)},
          {"source", ""},
          {"officialPackages", nlohmann::json::array()}};
}

}  // namespace qel::testing
