/*
 * Checks the listing, hashing and deleting of mod archives against real files in a TempDir. The
 * three operations are joined by path text: the paths that list_local_mods answers can be passed
 * to hash_files and delete_files, and the last test follows two files through that whole chain.
 * Hashing answers for a whole batch or fails it, while deleting passes over what it refuses and
 * returns how many files went. Cases that could block a reader, such as pipes, run through
 * hash_answer, which puts a time limit on the call. Symbolic links and device names need
 * platform-specific setups, so some cases are compiled for one system only.
 */
#include "downloads/local_mods.hpp"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include <future>
#include <thread>

#include "core/file_helpers.hpp"
#include "downloads/file_digest.hpp"
#include "downloads/download_test_support.hpp"
#include "platform/utf8_path.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// Four entries are expected from this tree: "a", the empty name, "pack" and "c". Left out are the
// partial download, the text file, the dot files with a name before the extension, the archive two
// levels down, and the links, whether they lead to a file or a folder. The extension matches in
// any letter case, and names come back in lower case without it.
TEST(ListLocalMods, FolderAndDirectSubfoldersOnly) {
  TempDir dir;
  const fs::path mods = dir / "Mods";
  fs::create_directories(mods / "Pack" / "Deep");
  write_file(mods / "A.ZIP", "aaaa");
  write_file(mods / "b.zip.part", "b");
  write_file(mods / ".hidden.zip", "h");
  write_file(mods / "notes.txt", "n");
  write_file(mods / ".Zip", "z");
  write_file(dir / "outside.zip", "o");
  write_file(mods / "Pack" / "C.Zip", "cc");
  write_file(mods / "Pack" / ".x.zip", "x");
  write_file(mods / "Pack" / "Deep" / "d.zip", "d");
#ifndef _WIN32  // Wine makes no symbolic links
  fs::create_symlink(dir / "outside.zip", mods / "e.zip");
  fs::create_directory_symlink(mods / "Pack", mods / "linkdir");
  fs::create_symlink(dir / "outside.zip", mods / "Pack" / "f.zip");
#endif

  const std::string base = mods.string() + "/";  // a trailing separator adds none
  const nlohmann::json list = list_local_mods(base);
  std::map<std::string, nlohmann::json> by_name;
  for (const auto& e : list) by_name[e["name"].get<std::string>()] = e;
  // The count is taken from the list, not from by_name, because the map would fold two entries of
  // the same name into one and hide a duplicate.
  ASSERT_EQ(list.size(), 4u) << list.dump();
  ASSERT_TRUE(by_name.count("a"));
  EXPECT_EQ(by_name["a"]["size"], 4);
  EXPECT_EQ(by_name["a"]["path"], base + "A.ZIP");
  // A freshly written file passes this bound only if its time is counted in milliseconds since
  // 1970; a count in seconds, about 1.7 billion, would fail.
  EXPECT_GT(by_name["a"]["mtime"].get<std::uint64_t>(), 1600000000000u);
  ASSERT_TRUE(by_name.count(""));  // ".Zip" is listed with the empty name
  ASSERT_TRUE(by_name.count("pack"));
  // Comparing the dumped text pins the exact set of keys: a folder entry has no mtime, its path is
  // empty and its size is the integer 0.
  EXPECT_EQ(by_name["pack"].dump(), "{\"name\":\"pack\",\"path\":\"\",\"size\":0}");
  // The folder entry is directly followed by its archives.
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i]["name"] == "pack") {
      // Guards the index below: operator[] past the end of a const json array is undefined
      // behaviour.
      ASSERT_LT(i + 1, list.size());
      EXPECT_EQ(list[i + 1]["name"], "c");
      // Joining through fs::path gives the platform's own separator between the subfolder and the
      // file, while base keeps the slash it was given.
      EXPECT_EQ(list[i + 1]["path"], base + (fs::path("Pack") / "C.Zip").string());
      EXPECT_EQ(list[i + 1]["size"], 2);
    }
  }
}

TEST(ListLocalMods, NothingWithoutAFolder) {
  TempDir dir;
  // No folder and a missing folder both answer an empty array, not null and not an error, so a
  // caller can iterate over the result unconditionally.
  EXPECT_EQ(list_local_mods(""), nlohmann::json::array());
  EXPECT_EQ(list_local_mods((dir / "missing").string()), nlohmann::json::array());
}

// At most 64 paths are hashed, in the order given. Files m0 to m63 exist and m64 does not, so the
// first call succeeds only if the 65th path is never opened.
TEST(HashFiles, OrderLimitAndAllOrNothing) {
  TempDir dir;
  std::vector<std::string> paths;
  for (int i = 0; i < 65; ++i) {
    const fs::path p = dir / ("m" + std::to_string(i) + ".zip");
    if (i < 64) write_file(p, "content " + std::to_string(i));
    paths.push_back(p.string());  // the 65th does not exist and is ignored
  }
  auto r = hash_files(paths);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 64u);
  EXPECT_EQ((*r)[3]["path"], paths[3]);
  EXPECT_EQ((*r)[3]["sha256"], sha256_hex("content 3"));

  // Index 10 lies within the first 64, so this missing file counts and fails the whole batch,
  // although the other 63 could be hashed.
  paths[10] = (dir / "gone.zip").string();
  auto bad = hash_files(paths);
  ASSERT_FALSE(bad.ok());
  // Code 2 means "file not found" on both Linux and Windows, so one check serves both.
  EXPECT_NE(bad.error().find("(os error 2)"), std::string::npos);
  EXPECT_EQ(hash_files({})->size(), 0u);
}

// hash_files on a thread of its own: a call that never answers fails here instead of hanging.
std::optional<Result<nlohmann::json>> hash_answer(std::vector<std::string> paths) {
  // The promise is shared with the thread because after a timeout this function returns while the
  // thread may still be running; a promise on this stack would then be written to after its end.
  // The paths are captured by value for the same reason.
  auto answer = std::make_shared<std::promise<Result<nlohmann::json>>>();
  auto done = answer->get_future();
  // Detached, since joining a call that never answers would bring back the hang that the time
  // limit is there to avoid.
  std::thread([answer, paths] { answer->set_value(hash_files(paths)); }).detach();
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::nullopt;
  return done.get();
}

// hash_files of a real file and then `path`: refused in time, `error` in its sentence.
void expect_hash_refused(const fs::path& real, const std::string& path, const std::string& error) {
  auto r = hash_answer({real.string(), path});
  // A fatal assertion here leaves only this helper, so the caller's loop still goes on to its next
  // case.
  ASSERT_TRUE(r.has_value()) << path << " never answered";
  ASSERT_FALSE(r->ok()) << path;
  EXPECT_NE(r->error().find(error), std::string::npos) << path << ": " << r->error();
}

TEST(HashFiles, OnlyRegularFilesAreRead) {
#ifdef _WIN32
  GTEST_SKIP() << "Linux only: its cases are a FIFO, a symbolic link, /dev and /proc files";
#else
  TempDir dir;
  write_file(dir / "real.zip", "abc");
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
  ASSERT_EQ(::mkfifo((dir / "pipe.zip").c_str(), 0600), 0);
  // The link's target is a good regular file, so a refusal can only be due to the link itself.
  fs::create_symlink(dir / "real.zip", dir / "link.zip");
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {(dir / "pipe.zip").string(), std::string(kNotRegularFileText)},
      {"/dev/zero", std::string(kNotRegularFileText)},
      // Pseudo files: their size is no length, and pagemap reads for minutes.
      {"/proc/self/pagemap", std::string(kNotRegularFileText)},
      {"/proc/self/status", std::string(kNotRegularFileText)},
      {(dir / "link.zip").string(), "(os error 40)"},
  };
  for (const auto& c : cases) expect_hash_refused(dir / "real.zip", c.path, c.error);
  // The real file on its own still hashes, which shows that the refusals above came from the
  // second path of each pair.
  auto real = hash_answer({(dir / "real.zip").string()});
  ASSERT_TRUE(real && real->ok());
  EXPECT_EQ((**real)[0]["sha256"], sha256_hex("abc"));
#endif
}

// The Windows twin: a folder, a named pipe whose server waits for a reader, device names.
TEST(HashFiles, OnlyRegularFilesAreReadOnWindowsToo) {
#ifndef _WIN32
  GTEST_SKIP() << "Windows only: its cases are a named pipe and DOS device names";
#else
  TempDir dir;
  write_file(dir / "real.zip", "abc");
  const std::string pipe = "\\\\.\\pipe\\qel-hash-" + std::to_string(::GetCurrentProcessId());
  // The pipe is outbound, so a client that managed to open it would wait for bytes this server
  // never writes. The handle has to stay open until the loop ends, because the pipe's name
  // disappears with its last handle.
  const HANDLE server =
      ::CreateNamedPipeA(pipe.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  // Device names are refused as such; the others fail to open as a file at all.
  const std::string os_error = "(os error ";
  // The last two cases show that a device name is recognised by the final part of the path,
  // whatever the folder, letter case or extension: "nul.zip" is refused as NUL.
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {dir.path().string(), os_error},
      {pipe, os_error},
      {"\\\\.\\NUL", os_error},
      {"NUL", std::string(kNotRegularFileText)},
      {"CON", std::string(kNotRegularFileText)},
      {(dir / "CON").string(), std::string(kNotRegularFileText)},
      {(dir / "nul.zip").string(), std::string(kNotRegularFileText)},
  };
  for (const auto& c : cases) expect_hash_refused(dir / "real.zip", c.path, c.error);
  ::CloseHandle(server);
  auto real = hash_answer({(dir / "real.zip").string()});
  ASSERT_TRUE(real && real->ok());
  EXPECT_EQ((**real)[0]["sha256"], sha256_hex("abc"));
#endif
}

TEST(DeleteFiles, NeverOutsideTheFolder) {
  TempDir dir;
  const fs::path mods = dir / "mods";
  fs::create_directories(mods / "sub" / "deep");
  fs::create_directories(dir / "mods-old");
  write_file(mods / "a.zip", "a");
  write_file(mods / "sub" / "deep" / "b.zip", "b");
  write_file(mods / "Case.zip", "c");
  write_file(dir / "mods-old" / "x.zip", "x");  // sibling whose name starts with the folder's
  write_file(dir / "outside.zip", "o");
#ifndef _WIN32  // Wine makes no symbolic links: there the two paths through them name nothing
  fs::create_directory_symlink(dir.path(), mods / "escape");
  fs::create_symlink(dir / "outside.zip", mods / "link.zip");
#endif

  // The first eight paths must be passed over: a sibling folder, two routes through links, a climb
  // with "..", the folder itself, a subfolder, a missing file and an empty text. The last three
  // name files inside, two of them through "." or ".." steps that stay within the folder, which
  // gives the count of 3 below.
  const std::vector<std::string> paths = {
      (dir / "mods-old" / "x.zip").string(),
      (mods / "escape" / "outside.zip").string(),
      (mods / "link.zip").string(),
      (mods / ".." / "outside.zip").string(),
      mods.string(),
      (mods / "sub").string(),
      (mods / "missing.zip").string(),
      "",
      (mods / "a.zip").string(),
      (mods / "sub" / ".." / "sub" / "deep" / "b.zip").string(),
      (mods / "." / "Case.zip").string(),
  };
  EXPECT_EQ(delete_files(mods.string(), paths, std::nullopt), 3u);
  EXPECT_TRUE(fs::exists(dir / "mods-old" / "x.zip"));
  EXPECT_TRUE(fs::exists(dir / "outside.zip"));
  EXPECT_TRUE(fs::is_directory(mods / "sub"));
  EXPECT_FALSE(fs::exists(mods / "a.zip"));
  EXPECT_FALSE(fs::exists(mods / "sub" / "deep" / "b.zip"));
  EXPECT_FALSE(fs::exists(mods / "Case.zip"));
}

// Files f0 to f200 make 201 paths, so exactly the last one must survive. The names carry no
// extension: deletion is not limited to archives.
TEST(DeleteFiles, OnlyTheFirstTwoHundredPaths) {
  TempDir dir;
  std::vector<std::string> paths;
  for (int i = 0; i < 201; ++i) {
    write_file(dir / ("f" + std::to_string(i)), "x");
    paths.push_back((dir / ("f" + std::to_string(i))).string());
  }
  EXPECT_EQ(delete_files(dir.path().string(), paths, std::nullopt), 200u);
  EXPECT_TRUE(fs::exists(dir / "f200"));
}

// The same existing file is offered each time, so it survives only if the folder argument itself
// is refused. On Linux it does lie below "/", so being inside the folder is not enough.
TEST(DeleteFiles, RefusesEmptyRootAndHomeFolders) {
  TempDir dir;
  write_file(dir / "keep.zip", "k");
  const std::vector<std::string> paths = {(dir / "keep.zip").string()};
  EXPECT_EQ(delete_files("", paths, std::nullopt), 0u);
  EXPECT_EQ(delete_files("/", paths, std::nullopt), 0u);
  EXPECT_EQ(delete_files(dir.path().string(), paths, dir.path()), 0u);  // the home folder
  EXPECT_TRUE(fs::exists(dir / "keep.zip"));
}

// Chinese folder and file names, as players name them: the folder given as UTF-8 text is
// listed, hashed and cleaned, and the paths it answers lead back to the same files.
TEST(LocalMods, ChineseFolderAndFileNames) {
  TempDir dir;
  const fs::path mods = dir.path() / fs::u8path("模组");
  fs::create_directories(mods / fs::u8path("赛车包"));
  write_file(mods / fs::u8path("地图.zip"), "map");
  write_file(mods / fs::u8path("赛车包") / fs::u8path("车辆.ZIP"), "car");
  // utf8_text is used instead of path::string(), which on Windows converts to the active code page
  // and could lose these characters.
  const std::string folder = utf8_text(mods);

  const nlohmann::json list = list_local_mods(folder);
  std::map<std::string, nlohmann::json> by_name;
  for (const auto& e : list) by_name[e["name"].get<std::string>()] = e;
  ASSERT_EQ(list.size(), 3u) << list.dump();
  ASSERT_TRUE(by_name.count("地图") && by_name.count("赛车包") && by_name.count("车辆")) << list.dump();
  const std::string map_path = by_name["地图"]["path"].get<std::string>();
  const std::string car_path = by_name["车辆"]["path"].get<std::string>();
  EXPECT_EQ(map_path, utf8_text(mods / fs::u8path("地图.zip")));
  EXPECT_EQ(car_path, utf8_text(mods / fs::u8path("赛车包") / fs::u8path("车辆.ZIP")));
  EXPECT_EQ(by_name["地图"]["size"], 3);

  auto hashed = hash_files({map_path, car_path});
  ASSERT_TRUE(hashed.ok()) << hashed.error();
  EXPECT_EQ((*hashed)[0]["sha256"], sha256_hex("map"));
  EXPECT_EQ((*hashed)[1]["sha256"], sha256_hex("car"));

  // The count covers the two archives; the subfolder stays even though it is now empty.
  EXPECT_EQ(delete_files(folder, {map_path, car_path}, std::nullopt), 2u);
  EXPECT_FALSE(fs::exists(mods / fs::u8path("地图.zip")));
  EXPECT_FALSE(fs::exists(mods / fs::u8path("赛车包") / fs::u8path("车辆.ZIP")));
  EXPECT_TRUE(fs::is_directory(mods / fs::u8path("赛车包")));
}

}  // namespace
}  // namespace qel
