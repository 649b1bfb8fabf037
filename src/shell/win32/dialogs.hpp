#pragma once
// File and folder pickers through the system's common item dialogs (IFileDialog). Each
// returns nothing when cancelled and runs modally on the calling (main) thread.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <windows.h>

namespace qel::shell::win32 {

struct FileFilter {
  std::string name;                     // shown in the dialog, e.g. "图片"
  std::vector<std::string> extensions;  // without dots
};

// "*.png;*.jpg" from the extensions.
std::wstring filter_pattern(const std::vector<std::string>& extensions);

std::optional<std::filesystem::path> pick_folder(HWND owner);
std::optional<std::filesystem::path> pick_open_file(HWND owner, const std::vector<FileFilter>& filters);
std::optional<std::filesystem::path> pick_save_file(HWND owner, const std::string& default_name,
                                                    const FileFilter& filter);

}  // namespace qel::shell::win32
