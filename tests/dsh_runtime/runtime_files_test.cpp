/*
 * Installs small payloads with prepare_dsh_runtime and checks what ends up on disk, what is left
 * alone and which sentence a refusal gives. A Payloads object holds the manifest, the gzipped Node
 * image and the script, and must stay alive while a view of it is in use. Results are judged by
 * file contents, modes, file IDs and times, and by the number of digests a DshFileChecks has
 * counted across calls. Each test works in its own temporary folder, so their order does not
 * matter.
 */
#include "dsh_runtime/runtime_files.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "dsh_test_support.hpp"
#include "platform/file_info.hpp"
#include "platform/temp_dir_support.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;
using qel::testing::gzip;
using qel::testing::gzip_zeros;
using qel::testing::manifest_for;
using qel::testing::read_file;
using qel::testing::TempDir;
using qel::testing::write_file;

const std::string kNode = "#!/bin/sh\necho node\n";
// The digest of this text names the version folder; the Node bytes have no part in the name.
const std::string kRuntime = "console.log('runtime');\n";

struct Payloads {
  std::string manifest;
  std::string node_gzip;
  std::string runtime;
  DshPayloads view() const { return {manifest, node_gzip, runtime}; }
};

// The manifest describes the plain Node bytes, not the gzip, because size and digest are compared
// after inflation.
Payloads payloads(const std::string& node = kNode, const std::string& runtime = kRuntime) {
  return {manifest_for(node, runtime).dump(2), gzip(node), runtime};
}

// Errors are not reported, so use it only on paths that a successful preparation has created.
platform::FileStatus stat_of(const fs::path& p) {
  std::error_code ec;
  return platform::status_of_path(p, ec);
}

// Windows keeps no mode bits: the owner-only access list stands for them there.
#ifdef _WIN32
constexpr bool kModeBits = false;
#else
constexpr bool kModeBits = true;
#endif

// The mask drops the file type and keeps the permission bits. Without mode bits both this and
// mode() give 0, so the comparisons hold there too.
unsigned mode_of(const fs::path& p) { return kModeBits ? stat_of(p).permissions & 07777 : 0; }
constexpr unsigned mode(unsigned bits) { return kModeBits ? bits : 0; }

TEST(DshRuntimeFiles, CleanInstallThenReuseWritesNothing) {
  TempDir tmp;
  const auto data = tmp / "QELDownloadStation";
  auto p = payloads();
  auto first = prepare_dsh_runtime(data, p.view());
  ASSERT_TRUE(first) << first.error();
  const auto version = data / "dsh-runtime" / sha256_hex(kRuntime).substr(0, 16);
  EXPECT_EQ(first->node, version / dsh_node_name());
  EXPECT_EQ(first->runtime, version / "runtime.mjs");
  EXPECT_EQ(read_file(first->node), kNode);
  EXPECT_EQ(read_file(first->runtime), kRuntime);
  // Node has to be executable; the script is only read by it, so 0600 is enough.
  EXPECT_EQ(mode_of(first->node), mode(0700));
  EXPECT_EQ(mode_of(first->runtime), mode(0600));
  EXPECT_EQ(mode_of(version), mode(0700));
  EXPECT_EQ(mode_of(data / "dsh-runtime"), mode(0700));

  const auto node_before = stat_of(first->node);
  const auto runtime_before = stat_of(first->runtime);
  auto second = prepare_dsh_runtime(data, p.view());
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->node, first->node);
  // A replaced file would show a new inode, and one rewritten in place a new modification time;
  // checking both rules out either kind of write.
  for (auto [before, path] : {std::pair{node_before, first->node}, std::pair{runtime_before, first->runtime}}) {
    auto after = stat_of(path);
    EXPECT_EQ(after.inode, before.inode) << path;
    EXPECT_EQ(after.modified_ns, before.modified_ns) << path;
  }
}

// Each file is hashed once per start while it keeps its identity (file ID, size, times); any
// change to it, even one that keeps size and modification time, has it read again.
TEST(DshRuntimeFiles, ProvenFilesAreReadAgainOnlyWhenTheirIdentityChanges) {
  TempDir tmp;
  auto p = payloads();
  DshFileChecks checks;
  auto first = prepare_dsh_runtime(tmp.path(), p.view(), checks);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(checks.digests_computed(), 2u) << "each written file read back once";
  ASSERT_TRUE(prepare_dsh_runtime(tmp.path(), p.view(), checks));
  ASSERT_TRUE(prepare_dsh_runtime(tmp.path(), p.view(), checks));
  EXPECT_EQ(checks.digests_computed(), 2u) << "intact files are not read again";

  // Same size, modification time put back: the change time still tells.
  const auto modified = fs::last_write_time(first->node);
  std::string damaged = kNode;
  // Replaces the leading '#', so the length stays the same and only the content differs.
  damaged[0] = 'X';
  write_file(first->node, damaged);
  fs::last_write_time(first->node, modified);
  ASSERT_TRUE(prepare_dsh_runtime(tmp.path(), p.view(), checks));
  EXPECT_EQ(read_file(first->node), kNode);
  EXPECT_EQ(mode_of(first->node), mode(0700));
  // Sampled rather than predicted, since a repair may hash both the damaged file and its
  // replacement.
  const std::size_t after_repair = checks.digests_computed();
  ASSERT_TRUE(prepare_dsh_runtime(tmp.path(), p.view(), checks));
  EXPECT_EQ(checks.digests_computed(), after_repair) << "the repaired file is proven once";

  // The mode put back by the user: the file is read again and made runnable.
  std::size_t reads = after_repair;
  if (kModeBits) {
    fs::permissions(first->node, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(prepare_dsh_runtime(tmp.path(), p.view(), checks));
    // The content is still right, so one read proves it and only the mode needs mending.
    EXPECT_EQ(checks.digests_computed(), ++reads);
    EXPECT_EQ(mode_of(first->node), 0700u);
  }

  // Another file moved in under the same name (a new file ID).
  write_file(tmp / "other", kRuntime);
  // The bytes are identical, so only the identity differs, and one more digest settles it. Where
  // the mode step was skipped, reads still equals after_repair.
  fs::rename(tmp / "other", first->runtime);
  ASSERT_TRUE(prepare_dsh_runtime(tmp.path(), p.view(), checks));
  EXPECT_EQ(checks.digests_computed(), reads + 1);

  // A new start knows nothing yet.
  DshFileChecks next_start;
  // The proofs live in the DshFileChecks object, not on disk, so a fresh one hashes both files
  // again.
  ASSERT_TRUE(prepare_dsh_runtime(tmp.path(), p.view(), next_start));
  EXPECT_EQ(next_start.digests_computed(), 2u);
}

TEST(DshRuntimeFiles, ChangedFilesAreWrittenAgain) {
  TempDir tmp;
  auto p = payloads();
  auto first = prepare_dsh_runtime(tmp.path(), p.view());
  ASSERT_TRUE(first);
  // The second pass damages the script after Node has been repaired, so the reads after the loop
  // show that each repair lasted.
  for (const auto& path : {first->node, first->runtime}) {
    write_file(path, "damaged");
    auto again = prepare_dsh_runtime(tmp.path(), p.view());
    ASSERT_TRUE(again) << again.error();
  }
  EXPECT_EQ(read_file(first->node), kNode);
  EXPECT_EQ(read_file(first->runtime), kRuntime);
}

TEST(DshRuntimeFiles, LinksAreRefusedAndLeftAlone) {
#ifdef _WIN32
  GTEST_SKIP() << "Wine cannot create symbolic links or junctions";
#endif
  struct Case {
    const char* name;
    std::string link;  // relative to the version folder's parent ("" = the version folder)
    bool dangling;
    const char* sentence;
  };
  const std::string version = sha256_hex(kRuntime).substr(0, 16);
  // A link that resolves gets the sentence about linked folders; one whose target is missing gets
  // the refusal to overwrite a link.
  for (const Case& c : {Case{"runtime file", "runtime.mjs", false, "运行时不能放在链接目录中"},
                        Case{"node file", dsh_node_name(), false, "运行时不能放在链接目录中"},
                        Case{"version folder", "", false, "运行时不能放在链接目录中"},
                        Case{"dangling node", dsh_node_name(), true, "拒绝覆盖链接文件"}}) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const auto elsewhere = tmp / "elsewhere";
    fs::create_directories(elsewhere);
    write_file(elsewhere / "target", "keep");
    const auto root = tmp / "dsh-runtime";
    fs::create_directories(root);
    fs::path link;
    if (c.link.empty()) {
      link = root / version;
      fs::create_directory_symlink(elsewhere, link);
    } else {
      fs::create_directories(root / version);
      link = root / version / c.link;
      fs::create_symlink(c.dangling ? elsewhere / "missing" : elsewhere / "target", link);
    }
    auto p = payloads();
    auto result = prepare_dsh_runtime(tmp.path(), p.view());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.sentence);
    // is_symlink does not follow the link, so this holds for the dangling one as well.
    EXPECT_TRUE(fs::is_symlink(link));
    // Would differ if a write had gone through the link to its target.
    EXPECT_EQ(read_file(elsewhere / "target"), "keep");
  }
}

TEST(DshRuntimeFiles, BadPayloadsFailBeforeAnythingIsWritten) {
  auto with_manifest = [](nlohmann::json m) {
    Payloads p = payloads();
    // A JSON string is stored as its raw text, which lets the broken manifest "{" through; dump()
    // would quote it into valid JSON.
    p.manifest = m.is_string() ? m.get<std::string>() : m.dump();
    return p;
  };
  auto base = manifest_for(kNode, kRuntime);
  auto other_size = base;
  // One more than the real 20 bytes, while the digest still matches, so only the size check can
  // fail.
  other_size["nodeBytes"] = kNode.size() + 1;
  auto other_digest = base;
  other_digest["nodeSha256"] = sha256_hex("other");
  auto no_runtime_digest = base;
  no_runtime_digest.erase("runtimeSha256");
  auto numeric_node_digest = base;
  // A digest of the wrong type has to be reported as missing, just like an absent one.
  numeric_node_digest["nodeSha256"] = 5;
  Payloads bad_gzip = payloads();
  bad_gzip.node_gzip = "not gzip at all";
  Payloads short_gzip = payloads();
  // The first half keeps the gzip header, so inflation starts properly and then runs out of input.
  short_gzip.node_gzip.resize(short_gzip.node_gzip.size() / 2);
  struct Case {
    const char* name;
    Payloads p;
    const char* sentence;
  };
  for (const Case& c :
       {Case{"size", with_manifest(other_size), "内置 Node 完整性校验失败"},
        Case{"digest", with_manifest(other_digest), "内置 Node 完整性校验失败"},
        Case{"manifest", with_manifest(std::string("{")), "内置 DSH 清单无效"},
        Case{"runtime digest", with_manifest(no_runtime_digest), "运行时摘要缺失"},
        Case{"node digest", with_manifest(numeric_node_digest), "Node 摘要缺失"},
        Case{"bad gzip", bad_gzip, "内置 Node 解压失败"}, Case{"cut gzip", short_gzip, "内置 Node 解压失败"}}) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto result = prepare_dsh_runtime(tmp.path(), c.p.view());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.sentence);
    // Only the two files must be absent; the version folder itself may exist.
    const auto version = tmp / "dsh-runtime" / sha256_hex(kRuntime).substr(0, 16);
    EXPECT_FALSE(fs::exists(version / dsh_node_name()));
    EXPECT_FALSE(fs::exists(version / "runtime.mjs"));
  }
}

// The carried image is inflated up to one byte past its manifest size: an image above the
// Windows-sized 100 MB installs whole, and a member that inflates far past its size stops at
// the bound and fails the size check.
TEST(DshRuntimeFiles, NodeImageIsInflatedUpToItsManifestSize) {
  const std::size_t kLinuxSized = 100'000'002;
  const std::string big_gzip = gzip_zeros(kLinuxSized);
  {
    SCOPED_TRACE("image above 100 MB");
    TempDir tmp;
    Payloads p{manifest_for(std::string(kLinuxSized, '\0'), kRuntime).dump(), big_gzip, kRuntime};
    auto result = prepare_dsh_runtime(tmp.path(), p.view());
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(fs::file_size(result->node), kLinuxSized);
  }
  {
    SCOPED_TRACE("member longer than its manifest says");
    TempDir tmp;
    // The manifest says 16 bytes, so inflation stops at 17, and 17 against 16 fails the size check
    // without the other 100 million bytes being produced.
    Payloads p{manifest_for(std::string(16, '\0'), kRuntime).dump(), big_gzip, kRuntime};
    auto result = prepare_dsh_runtime(tmp.path(), p.view());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "内置 Node 完整性校验失败");
    EXPECT_FALSE(fs::exists(tmp / "dsh-runtime" / sha256_hex(kRuntime).substr(0, 16) / dsh_node_name()));
  }
  // 17 is the bound of the case above, 16 + 1. Reaching the cap counts as success, and the pieces
  // must add up to exactly the cap, with nothing beyond it handed over.
  for (std::size_t cap : {std::size_t{1}, std::size_t{17}, std::size_t{40'000}}) {
    std::size_t inflated = 0;
    ASSERT_TRUE(inflate_gzip_member(big_gzip, cap, [&](std::string_view piece) {
      inflated += piece.size();
      return true;
    }));
    EXPECT_EQ(inflated, cap);
  }
}

TEST(DshRuntimeFiles, NewBundleGetsNewFolderAndConcurrentPreparationsEndIntact) {
  TempDir tmp;
  auto old_payloads = payloads();
  auto old_paths = prepare_dsh_runtime(tmp.path(), old_payloads.view());
  ASSERT_TRUE(old_paths);
  auto next = payloads(kNode, "console.log('next');\n");
  // Sized up front, so the elements never move while threads write to them; the initial failure
  // shows up if a result is never assigned.
  std::vector<Result<DshRuntimePaths>> results(4, fail("not run"));
  std::vector<std::thread> threads;
  // r is a reference, so the capture reaches the vector element and stays valid after the loop
  // step ends. Each thread writes only its own element, and the results are read after the joins.
  for (auto& r : results) threads.emplace_back([&] { r = prepare_dsh_runtime(tmp.path(), next.view()); });
  for (auto& t : threads) t.join();
  for (auto& r : results) {
    ASSERT_TRUE(r) << r.error();
    // Same Node but another script, so the digest and with it the folder differ.
    EXPECT_NE(r->runtime.parent_path(), old_paths->runtime.parent_path());
    EXPECT_EQ(read_file(r->runtime), next.runtime);
    EXPECT_EQ(read_file(r->node), kNode);
  }
  // Preparing the new bundle must leave the old folder's script as it was.
  EXPECT_EQ(read_file(old_paths->runtime), kRuntime);
}

}  // namespace
}  // namespace qel
