/*
 * Drives the real file and folder dialogs without a user. A picker blocks the test thread while
 * its dialog is open, so a second thread is started beforehand to find the dialog and answer it.
 * That thread is joined before the result is checked. The filter pattern test needs no window.
 */
#include "shell/win32/dialogs.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "shell/win32/support.hpp"

namespace qel::shell::win32 {
namespace {

namespace fs = std::filesystem;

TEST(Dialogs, FilterPatterns) {
  EXPECT_EQ(filter_pattern({"png", "jpg", "webp"}), L"*.png;*.jpg;*.webp");
  EXPECT_EQ(filter_pattern({"exe"}), L"*.exe");
  EXPECT_EQ(filter_pattern({}), L"");
}

// Waits for this process's dialog, optionally types a name into its file-name box, then
// presses OK or Cancel. False when no dialog showed.
bool answer_dialog(bool ok, const std::wstring& name) {
  HWND box = nullptr;
  // Polls up to 1000 times with 20 ms between tries, so it gives up after about 20 seconds.
  for (int i = 0; i < 1000 && !box; ++i) {
    box = testing::find_own_window(L"#32770");
    if (!box) Sleep(20);
  }
  if (!box) return false;
  if (!name.empty()) {
    // The file-name box of the common dialog (edt1 or the combo box's edit, id 1148 / 1152).
    HWND edit = GetDlgItem(box, 1148);
    if (!edit) edit = GetDlgItem(box, 1152);
    // The control found may be a combo box with the edit inside it; the inner edit is then the one
    // to fill, otherwise the control itself is kept.
    if (HWND inner = edit ? FindWindowExW(edit, nullptr, L"Edit", nullptr) : nullptr) edit = inner;
    // Sent, not posted: the name is in place before the button press below is queued.
    if (edit) SendMessageW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(name.c_str()));
  }
  PostMessageW(box, WM_COMMAND, ok ? IDOK : IDCANCEL, 0);
  return true;
}

TEST(Dialogs, CancelledPickersAnswerNothing) {
  struct Case {
    const char* name;
    std::function<std::optional<fs::path>()> pick;
  };
  const Case cases[] = {
      {"launcher",
       [] {
         return pick_open_file(nullptr, {{"BeamMP 启动器", {"exe"}}});
       }},
      {"folder", [] { return pick_folder(nullptr); }},
      {"save",
       [] {
         return pick_save_file(nullptr, "对话记录.md", {"Markdown", {"md"}});
       }},
  };
  // A picker that failed to open a dialog would also answer nothing, so the flag proves that one
  // was there to cancel.
  for (const Case& c : cases) {
    std::atomic<bool> shown{false};
    std::thread closer([&] { shown = answer_dialog(false, L""); });
    auto chosen = c.pick();
    closer.join();
    EXPECT_TRUE(shown) << c.name;
    EXPECT_EQ(chosen, std::nullopt) << c.name;
  }
}

TEST(Dialogs, SavePickerAnswersTheNamedFileWithItsExtension) {
  wchar_t tmp[MAX_PATH];
  GetTempPathW(MAX_PATH, tmp);
  // The typed name has no extension, so the "md" in the answer has to come from the picker's
  // filter. The full path also replaces the suggested name.
  const fs::path file = fs::path(tmp) / ("qel-save-" + std::to_string(GetCurrentProcessId()));
  std::thread closer([&] { (void)answer_dialog(true, file.native()); });
  auto chosen = pick_save_file(nullptr, "对话记录.md", {"Markdown", {"md"}});
  // Joined before the assertion, because leaving the test early with a joinable thread would
  // terminate the program.
  closer.join();
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->filename(), file.filename().native() + L".md");
}

TEST(Dialogs, OpenPickerAnswersTheChosenFile) {
  wchar_t tmp[MAX_PATH];
  GetTempPathW(MAX_PATH, tmp);
  const fs::path file = fs::path(tmp) / ("qel-pick-" + std::to_string(GetCurrentProcessId()) + ".png");
  // The temporary stream closes at the end of this statement, so the file exists on disk before
  // the dialog opens.
  std::ofstream(file) << "x";
  std::thread closer([&] { (void)answer_dialog(true, file.native()); });
  auto chosen = pick_open_file(nullptr, {{"图片", {"png", "jpg"}}});
  closer.join();
  ASSERT_TRUE(chosen);
  std::error_code ec;
  // Compares the files, not their spelling: a temporary path in short form and the dialog's long
  // form still match.
  EXPECT_TRUE(fs::equivalent(*chosen, file, ec)) << chosen->string();
  fs::remove(file, ec);
}

}  // namespace
}  // namespace qel::shell::win32
