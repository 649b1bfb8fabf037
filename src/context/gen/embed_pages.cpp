// Build step: packs every file under the pages folder into one brotli-compressed blob and
// writes the C++ table that finds each file by its exact key, the script hash list and the
// pages' content security policy. The page shell's site origin is set to the configured host.
// Run by CMake whenever a page file changes.
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "context/page_hashes.hpp"

namespace fs = std::filesystem;
using namespace qel::context;

namespace {

struct Row {
  std::string key;
  size_t offset = 0;
  size_t size = 0;
  size_t decoded_size = 0;
};

bool read_file(const fs::path& p, std::string& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return static_cast<bool>(in) || in.eof();
}

bool write_if_changed(const fs::path& p, const std::string& text) {
  std::string old;
  if (fs::exists(p) && read_file(p, old) && old == text) return true;
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

std::string compress(const std::string& in, bool already_packed) {
  // Pictures and sounds are compressed already; a fast setting keeps the build quick for them.
  const int quality = already_packed ? 5 : BROTLI_MAX_QUALITY;
  size_t out_size = BrotliEncoderMaxCompressedSize(in.size());
  if (out_size == 0) out_size = in.size() + 1024;
  std::string out(out_size, '\0');
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                             reinterpret_cast<const uint8_t*>(in.data()), &out_size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    return {};
  }
  out.resize(out_size);
  return out;
}

bool packed_media(const std::string& key) {
  for (const char* ext : {".png", ".webp", ".jpg", ".jpeg", ".mp3", ".ogg", ".woff2", ".gif"}) {
    const std::string e(ext);
    if (key.size() >= e.size() && key.compare(key.size() - e.size(), e.size(), e) == 0) return true;
  }
  return false;
}

// A C++ string literal for arbitrary text.
std::string literal(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

int usage() {
  std::cerr << "usage: qel-embed-pages PAGES_DIR OUT_CPP OUT_BLOB SITE_HOST\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return usage();
  const fs::path pages_dir = argv[1];
  const fs::path out_cpp = argv[2];
  const fs::path out_blob = argv[3];
  const std::string site_host = argv[4];
  if (!is_policy_host(site_host)) {
    std::cerr << "qel-embed-pages: site host '" << site_host << "' is not a plain host name\n";
    return 1;
  }

  std::vector<std::pair<std::string, fs::path>> files;
  std::error_code ec;
  if (fs::is_directory(pages_dir, ec)) {
    for (auto it = fs::recursive_directory_iterator(pages_dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
      std::string key = "/" + fs::relative(it->path(), pages_dir).generic_string();
      files.emplace_back(std::move(key), it->path());
    }
  }
  if (ec) {
    std::cerr << "qel-embed-pages: cannot list " << pages_dir << ": " << ec.message() << "\n";
    return 1;
  }
  std::sort(files.begin(), files.end());

  std::string blob;
  std::vector<Row> rows;
  std::vector<std::pair<std::string, std::string>> script_hashes;
  std::vector<std::pair<std::string, std::vector<std::string>>> inline_hashes;
  for (const auto& [key, path] : files) {
    std::string bytes;
    if (!read_file(path, bytes)) {
      std::cerr << "qel-embed-pages: cannot read " << path << "\n";
      return 1;
    }
    if (key == "/index.html") {
      // The pages take the site's origin from the shell, so it follows the configured host.
      auto named = with_site_origin(bytes, site_host);
      if (!named) {
        std::cerr << "qel-embed-pages: " << path << " has no <meta name=\"qel-site-origin\" content=\"...\">\n";
        return 1;
      }
      bytes = std::move(*named);
    }
    std::string packed = compress(bytes, packed_media(key));
    if (packed.empty() && !bytes.empty()) {
      std::cerr << "qel-embed-pages: cannot compress " << path << "\n";
      return 1;
    }
    rows.push_back(Row{key, blob.size(), packed.size(), bytes.size()});
    blob += packed;
    if (is_script_key(key)) script_hashes.emplace_back(key, script_hash_source(bytes));
    if (is_html_key(key)) {
      std::vector<std::string> hashes;
      for (const auto& body : inline_scripts(bytes)) hashes.push_back(script_hash_source(body));
      inline_hashes.emplace_back(key, std::move(hashes));
    }
  }

  const std::string base = base_policy(site_host);
  std::vector<std::string> all_script_hashes;
  for (const auto& [key, h] : script_hashes) all_script_hashes.push_back(h);

  std::string incbin_path = fs::absolute(out_blob).generic_string();
  std::string asm_path;
  for (char c : incbin_path) {
    if (c == '"' || c == '\\') asm_path += '\\';
    asm_path += c;
  }

  std::ostringstream cpp;
  cpp << "// Generated by qel-embed-pages from the pages folder; do not edit.\n"
      << "#include \"context/assets.hpp\"\n\n"
      << "// The compressed pages, linked in as one read-only block, then back to the code section\n"
      << "// the compiler expects (COFF has no .previous).\n"
      << "#if defined(_WIN32)\n"
      << "#define QEL_PAGES_SECTION \".section .rdata,\\\"dr\\\"\\n\"\n"
      << "#define QEL_PAGES_BACK \".text\\n\"\n"
      << "#else\n"
      << "#define QEL_PAGES_SECTION \".section .rodata\\n\"\n"
      << "#define QEL_PAGES_BACK \".previous\\n\"\n"
      << "#endif\n"
      << "asm(QEL_PAGES_SECTION "
      << literal(".balign 16\n.global qel_embedded_pages_blob\nqel_embedded_pages_blob:\n.incbin \"" + asm_path +
                 "\"\n.byte 0\n")
      << " QEL_PAGES_BACK);\n"
      << "extern \"C\" const unsigned char qel_embedded_pages_blob[];\n\n"
      << "namespace qel::context {\nnamespace {\n\n";
  cpp << "constexpr std::size_t kRowCount = " << rows.size() << ";\n";
  cpp << "const AssetEntry kRows[kRowCount + 1] = {\n";
  for (const auto& r : rows) {
    cpp << "    {" << literal(r.key) << ", qel_embedded_pages_blob + " << r.offset << ", " << r.size << ", "
        << r.decoded_size << "},\n";
  }
  cpp << "    {\"\", nullptr, 0, 0}};\n\n";
  cpp << "const ScriptHash kScriptHashes[" << script_hashes.size() + 1 << "] = {\n";
  for (const auto& [key, h] : script_hashes) cpp << "    {" << literal(key) << ", " << literal(h) << "},\n";
  cpp << "    {\"\", \"\"}};\n\n";
  cpp << "const PagePolicy kPagePolicies[" << inline_hashes.size() + 1 << "] = {\n";
  for (const auto& [key, hashes] : inline_hashes) {
    std::vector<std::string> sources = all_script_hashes;
    std::string inline_list;
    for (const auto& h : hashes) {
      sources.push_back(h);
      inline_list += (inline_list.empty() ? "" : " ") + h;
    }
    cpp << "    {" << literal(key) << ", " << literal(inline_list) << ", " << literal(page_policy(base, sources))
        << "},\n";
  }
  cpp << "    {\"\", \"\", \"\"}};\n\n";
  cpp << "const PageTable kTable{\n"
      << "    {kRows, kRowCount},\n"
      << "    {kScriptHashes, " << script_hashes.size() << "},\n"
      << "    {kPagePolicies, " << inline_hashes.size() << "},\n"
      << "    " << literal(base) << "};\n\n"
      << "}  // namespace\n\n"
      << "const PageTable& embedded_pages() { return kTable; }\n\n"
      << "}  // namespace qel::context\n";

  fs::create_directories(out_blob.parent_path(), ec);
  if (!write_if_changed(out_blob, blob) || !write_if_changed(out_cpp, cpp.str())) {
    std::cerr << "qel-embed-pages: cannot write the outputs\n";
    return 1;
  }
  return 0;
}
