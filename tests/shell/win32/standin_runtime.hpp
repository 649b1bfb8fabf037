#pragma once
// The stand-in WebView2 runtime installed where the client looks for one (an EdgeUpdate
// client key and a version folder holding the runtime's client library), and the test's end
// of its two pipes: records of what the client did to it, and commands that make it act as
// the page.
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/win32/win32_util.hpp"
#include "shell/win32/webview2_runtime.hpp"

namespace qel::shell::win32::testing {

// The EdgeUpdate keys a runtime registers under, as the client reads them.
inline const std::wstring kMachineEdgeUpdate = L"SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate";
inline const std::wstring kMachineNativeEdgeUpdate = L"SOFTWARE\\Microsoft\\EdgeUpdate";
inline const std::wstring kUserEdgeUpdate = L"Software\\Microsoft\\EdgeUpdate";

inline std::wstring channel_key(const std::wstring& edge_update, const wchar_t* kind,
                                ReleaseChannel channel = ReleaseChannel::Stable) {
  return edge_update + L"\\" + kind + L"\\" + platform::win32::wide(channel_client_id(channel));
}

// Every channel's keys in the three places go.
inline void remove_runtime_keys() {
  for (const auto& [root, edge_update] :
       {std::pair{HKEY_LOCAL_MACHINE, kMachineEdgeUpdate}, std::pair{HKEY_LOCAL_MACHINE, kMachineNativeEdgeUpdate},
        std::pair{HKEY_CURRENT_USER, kUserEdgeUpdate}})
    for (ReleaseChannel channel : kReleaseChannels)
      for (const wchar_t* kind : {L"Clients", L"ClientState"})
        RegDeleteTreeW(root, channel_key(edge_update, kind, channel).c_str());
}

inline bool set_text_value(HKEY root, const std::wstring& key, const wchar_t* name, const std::wstring& value) {
  return RegSetKeyValueW(root, key.c_str(), name, REG_SZ, value.c_str(),
                         static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

// Registers release-channel runtime `version`, kept in `location`, under `edge_update` as its
// installer does: the client key with the version and the install folder, the state key with
// the version folder.
inline bool register_runtime(HKEY root, const std::wstring& edge_update, const std::wstring& version,
                             const std::filesystem::path& location) {
  const std::wstring clients = channel_key(edge_update, L"Clients");
  return set_text_value(root, clients, L"pv", version) &&
         set_text_value(root, clients, L"location", location.native()) &&
         set_text_value(root, channel_key(edge_update, L"ClientState"), L"EBWebView", (location / version).native());
}

// Puts `library` where a runtime version folder keeps its client library.
inline bool place_client_library(const std::filesystem::path& version_folder, const std::filesystem::path& library) {
  std::error_code ec;
  const std::filesystem::path target = version_folder / platform::win32::wide(kRuntimeClientLibraryPath);
  std::filesystem::create_directories(target.parent_path(), ec);
  std::filesystem::copy_file(library, target, std::filesystem::copy_options::overwrite_existing, ec);
  return !ec;
}

class StandInPipes {
 public:
  StandInPipes() {
    base_ = L"\\\\.\\pipe\\qel-fake-webview2-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
            std::to_wstring(++serial());
    records_ = CreateNamedPipeW((base_ + L"-records").c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 0,
                                1 << 20, 0, nullptr);
    commands_ = CreateNamedPipeW((base_ + L"-commands").c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                                 1 << 20, 0, 0, nullptr);
    reader_ = std::thread([this] { read(); });
  }
  ~StandInPipes() {
    // A client that never connected: connect the ends ourselves so the reader stops waiting.
    if (!connected_) {
      HANDLE a = CreateFileW((base_ + L"-records").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      HANDLE b = CreateFileW((base_ + L"-commands").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      if (a != INVALID_HANDLE_VALUE) CloseHandle(a);
      if (b != INVALID_HANDLE_VALUE) CloseHandle(b);
    }
    CloseHandle(commands_);
    reader_.join();
    CloseHandle(records_);
  }
  const std::wstring& name() const { return base_; }

  // The first record (in the order they came) that `match` accepts, waiting up to `limit`.
  std::optional<nlohmann::json> wait_for(const std::function<bool(const nlohmann::json&)>& match,
                                         std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    std::optional<nlohmann::json> found;
    changed_.wait_for(lock, limit, [&] {
      for (const auto& r : records_seen_)
        if (match(r)) {
          found = r;
          return true;
        }
      return ended_;
    });
    if (!found)
      for (const auto& r : records_seen_)
        if (match(r)) found = r;
    return found;
  }
  std::optional<nlohmann::json> wait_kind(const std::string& kind,
                                          std::chrono::seconds limit = std::chrono::seconds(60)) {
    return wait_for([&](const nlohmann::json& r) { return r.value("kind", "") == kind; }, limit);
  }
  std::vector<nlohmann::json> records() {
    std::lock_guard lock(mutex_);
    return records_seen_;
  }
  bool send(const nlohmann::json& command) {
    {
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, std::chrono::seconds(60), [&] { return connected_ || ended_; });
      if (!connected_) return false;
    }
    const std::string line = command.dump() + "\n";
    DWORD put = 0;
    return WriteFile(commands_, line.data(), static_cast<DWORD>(line.size()), &put, nullptr) && put == line.size();
  }

 private:
  static int& serial() {
    static int n = 0;
    return n;
  }
  void read() {
    ConnectNamedPipe(records_, nullptr);
    ConnectNamedPipe(commands_, nullptr);
    {
      std::lock_guard lock(mutex_);
      connected_ = true;
    }
    changed_.notify_all();
    std::string buffer;
    char buf[65536];
    DWORD got = 0;
    while (ReadFile(records_, buf, sizeof buf, &got, nullptr) && got > 0) {
      buffer.append(buf, got);
      std::size_t cut;
      while ((cut = buffer.find('\n')) != std::string::npos) {
        auto record = nlohmann::json::parse(buffer.substr(0, cut), nullptr, false);
        buffer.erase(0, cut + 1);
        std::lock_guard lock(mutex_);
        records_seen_.push_back(std::move(record));
      }
      changed_.notify_all();
    }
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    changed_.notify_all();
  }

  std::wstring base_;
  HANDLE records_ = INVALID_HANDLE_VALUE;
  HANDLE commands_ = INVALID_HANDLE_VALUE;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<nlohmann::json> records_seen_;
  bool connected_ = false;
  bool ended_ = false;
};

}  // namespace qel::shell::win32::testing
