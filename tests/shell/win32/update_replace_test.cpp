// A self-update on Windows, end to end under Wine: a real program runs from the executable the
// installation replaces; the replacement script is started detached through the system
// folder's powershell.exe (a stand-in that carries out the script's steps, since Wine has no
// PowerShell), waits for the program to end, swaps the executable and starts the new one.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core/file_helpers.hpp"
#include "shell/update_install.hpp"
#include "shell/win32/support.hpp"

namespace qel::update {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

TEST(UpdateReplace, TheRunningExecutableIsSwappedOnceItEndsAndTheNewOneStarts) {
  wchar_t tmp[MAX_PATH];
  GetTempPathW(MAX_PATH, tmp);
  const fs::path dir = fs::path(tmp) / ("qel-update-replace-" + std::to_string(GetTickCount64()));
  std::error_code ec;
  const fs::path app = dir / "app" / "QelClient.exe";
  const fs::path package = dir / "downloads" / "it's new.exe";
  const fs::path system = dir / "system32";
  const fs::path data = dir / "data";

  // The running version, and the new one: a real x64 program made large enough by bytes after
  // its image, which do not change what it runs.
  const std::string old_program = read_file(shell::win32::testing::beside_test_program(L"update_victim_v1.exe"));
  const std::string new_program = read_file(shell::win32::testing::beside_test_program(L"update_victim_v2.exe"));
  ASSERT_FALSE(old_program.empty());
  ASSERT_FALSE(new_program.empty());
  const std::string package_bytes = new_program + std::string(kMinPackageBytes + 1 - new_program.size(), '\0');
  write_file(app, old_program);
  write_file(package, package_bytes);
  write_file(system / "WindowsPowerShell" / "v1.0" / "powershell.exe",
             read_file(shell::win32::testing::beside_test_program(L"fake_powershell.exe")));

  STARTUPINFOW si{sizeof(si)};
  PROCESS_INFORMATION running{};
  std::wstring command = L"\"" + app.native() + L"\"";
  ASSERT_TRUE(CreateProcessW(app.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &running));
  CloseHandle(running.hThread);
  ASSERT_TRUE(eventually([&] { return read_file(app.parent_path() / "victim.log") == "v1\n"; }));

  InstallEnv env = InstallEnv::system();
  env.verify_manifest = [](const std::string&, const std::string&) -> Status { return {}; };
  env.own_executable = [&] { return std::optional<fs::path>(app); };
  env.data_dir = data;
  env.temp_dir = dir / "temp";
  fs::create_directories(env.temp_dir);
  env.stamp = [] { return std::uint64_t{1234}; };
  env.log = [](std::string_view) {};
  env.pid = running.dwProcessId;
  env.windows = true;
  env.system_folder = system;
  const std::string digest = sha256_hex(package_bytes);
  ASSERT_EQ(install_update({package.string(), "v9.0.0", digest}, env), nlohmann::json({{"ok", true}}));

  // While the old version runs, its executable stays as it is.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(read_file(app), old_program);
  EXPECT_FALSE(fs::exists(data / "logs" / "update.log"));

  // The client ends: the script swaps the executable and starts the new version.
  write_file(app.parent_path() / "quit", "");
  ASSERT_EQ(WaitForSingleObject(running.hProcess, 30000), WAIT_OBJECT_0);
  CloseHandle(running.hProcess);
  ASSERT_TRUE(eventually([&] { return read_file(app.parent_path() / "victim.log") == "v1\nv2\n"; }))
      << read_file(data / "logs" / "update.log");
  EXPECT_EQ(read_file(app), package_bytes);
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(read_file(data / "logs" / "update.log"), "\xEF\xBB\xBFSUCCESS " + upper + "\r\n");
  EXPECT_EQ(read_file(data / "update-backups" / "QelClient.exe.old"), old_program);
  // The download, the staged copy, the script and the stage are gone.
  for (const fs::path& gone : {package, env.temp_dir / "qel_update_1234.exe", env.temp_dir / "qel_update_1234.ps1",
                               fs::path(app.string() + ".new")})
    EXPECT_TRUE(eventually([&] { return !fs::exists(gone); }, std::chrono::seconds(10))) << gone.string();

  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace qel::update
