#pragma once
// Helpers for driving real Win32 windows from a test: pumping the thread's messages until a
// condition holds, and finding a dialog or menu this process shows.
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace qel::shell::win32::testing {

// Dispatches this thread's messages until `done` holds or `limit` passes; true when it held.
inline bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
  }
  return true;
}

// A visible (or, when `shown_only` is false, any) top-level window of process `pid` of the
// given class, or null.
inline HWND find_window_of(DWORD pid, const wchar_t* window_class, bool shown_only = true) {
  struct Search {
    DWORD pid;
    const wchar_t* cls;
    bool shown_only;
    HWND found;
  } search{pid, window_class, shown_only, nullptr};
  EnumWindows(
      [](HWND hwnd, LPARAM lp) -> BOOL {
        auto* s = reinterpret_cast<Search*>(lp);
        DWORD owner = 0;
        GetWindowThreadProcessId(hwnd, &owner);
        wchar_t cls[64];
        if (owner == s->pid && (!s->shown_only || IsWindowVisible(hwnd)) && GetClassNameW(hwnd, cls, 64) &&
            std::wstring(cls) == s->cls) {
          s->found = hwnd;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

inline HWND find_own_window(const wchar_t* window_class) { return find_window_of(GetCurrentProcessId(), window_class); }

// A program built beside the test program.
inline std::filesystem::path beside_test_program(const wchar_t* name) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  return std::filesystem::path(self).parent_path() / name;
}

// A started program whose standard error the test reads once it ended.
struct StartedProgram {
  PROCESS_INFORMATION process{};
  HANDLE error_read = nullptr;
  bool started = false;
  ~StartedProgram() {
    if (process.hProcess) CloseHandle(process.hProcess);
    if (process.hThread) CloseHandle(process.hThread);
    if (error_read) CloseHandle(error_read);
  }
  // Everything it wrote to standard error (reads until the program closed it).
  std::string error_text() {
    std::string out;
    char buf[4096];
    DWORD got = 0;
    while (ReadFile(error_read, buf, sizeof buf, &got, nullptr) && got > 0) out.append(buf, got);
    return out;
  }
};

inline void start_program(const std::filesystem::path& program, StartedProgram& out) {
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  HANDLE error_write = nullptr;
  if (!CreatePipe(&out.error_read, &error_write, &inherit, 0)) return;
  SetHandleInformation(out.error_read, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = error_write;
  si.hStdError = error_write;
  std::wstring command = L"\"" + program.native() + L"\"";
  out.started = CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                               &out.process) != FALSE;
  CloseHandle(error_write);
}

inline std::wstring window_text(HWND hwnd) {
  wchar_t buf[1024];
  const int n = GetWindowTextW(hwnd, buf, 1024);
  return std::wstring(buf, n > 0 ? n : 0);
}

// The static text of a message box, as UTF-16.
inline std::wstring box_text(HWND box) {
  std::wstring text;
  EnumChildWindows(
      box,
      [](HWND child, LPARAM lp) -> BOOL {
        wchar_t cls[32];
        if (GetClassNameW(child, cls, 32) && std::wstring(cls) == L"Static")
          *reinterpret_cast<std::wstring*>(lp) += window_text(child);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&text));
  return text;
}

}  // namespace qel::shell::win32::testing
