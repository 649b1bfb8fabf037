/*
 * Shows the system's folder, open and save dialogs and hands back the chosen path. Each picker
 * enters COM for its own thread, creates the dialog, adds its flags to those already set, and
 * leaves showing it and reading the result to run_dialog. A dialog that cannot be created or shown
 * gives the same empty result as a cancelled one, so callers cannot tell these apart.
 */
#include "shell/win32/dialogs.hpp"

#include <shobjidl.h>

#include "platform/win32/win32_util.hpp"

namespace qel::shell::win32 {

using platform::win32::wide;

namespace {

// COM for the calling thread, released when the pick ends.
class ComScope {
 public:
  ComScope() : hr_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ~ComScope() {
    // S_FALSE, meaning COM was already initialised on this thread, is a success too and needs its
    // matching CoUninitialize. A failure, such as a thread already in another apartment mode, must
    // not be balanced.
    if (SUCCEEDED(hr_)) CoUninitialize();
  }

 private:
  HRESULT hr_;
};

template <class T>
struct ComPtr {
  T* p = nullptr;
  ~ComPtr() {
    if (p) p->Release();
  }
  T* operator->() const { return p; }
};

std::optional<std::filesystem::path> run_dialog(IFileDialog* dialog, HWND owner) {
  if (FAILED(dialog->Show(owner))) return std::nullopt;  // cancelled or failed
  ComPtr<IShellItem> item;
  if (FAILED(dialog->GetResult(&item.p))) return std::nullopt;
  PWSTR path = nullptr;
  // A choice that is no file-system path (a library, a device) counts as an empty path.
  if (FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &path))) return std::filesystem::path();
  std::filesystem::path chosen(path);
  // GetDisplayName allocates the text with COM's allocator, and `chosen` already has its own copy.
  CoTaskMemFree(path);
  return chosen;
}

void set_filters(IFileDialog* dialog, const std::vector<FileFilter>& filters) {
  std::vector<std::wstring> names, patterns;
  for (const FileFilter& f : filters) {
    names.push_back(wide(f.name));
    patterns.push_back(filter_pattern(f.extensions));
  }
  std::vector<COMDLG_FILTERSPEC> specs;
  // The specs hold bare pointers into the strings, so they are filled only after both vectors have
  // stopped growing; a later reallocation could move the strings and leave the pointers dangling.
  for (std::size_t i = 0; i < filters.size(); ++i) specs.push_back({names[i].c_str(), patterns[i].c_str()});
  if (!specs.empty()) dialog->SetFileTypes(static_cast<UINT>(specs.size()), specs.data());
}

}  // namespace

std::wstring filter_pattern(const std::vector<std::string>& extensions) {
  std::wstring out;
  for (const std::string& ext : extensions) {
    if (!out.empty()) out += L';';
    out += L"*." + wide(ext);
  }
  return out;
}

std::optional<std::filesystem::path> pick_folder(HWND owner) {
  // Declared before the dialog so that it is destroyed after it: the interface must be released
  // before COM is shut down.
  ComScope com;
  ComPtr<IFileOpenDialog> dialog;
  if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&dialog.p))))
    return std::nullopt;
  FILEOPENDIALOGOPTIONS options = 0;
  dialog->GetOptions(&options);
  dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST);
  return run_dialog(dialog.p, owner);
}

std::optional<std::filesystem::path> pick_open_file(HWND owner, const std::vector<FileFilter>& filters) {
  ComScope com;
  ComPtr<IFileOpenDialog> dialog;
  if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&dialog.p))))
    return std::nullopt;
  FILEOPENDIALOGOPTIONS options = 0;
  dialog->GetOptions(&options);
  dialog->SetOptions(options | FOS_FORCEFILESYSTEM | FOS_FILEMUSTEXIST | FOS_PATHMUSTEXIST);
  set_filters(dialog.p, filters);
  return run_dialog(dialog.p, owner);
}

std::optional<std::filesystem::path> pick_save_file(HWND owner, const std::string& default_name,
                                                    const FileFilter& filter) {
  ComScope com;
  ComPtr<IFileSaveDialog> dialog;
  if (FAILED(CoCreateInstance(CLSID_FileSaveDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&dialog.p))))
    return std::nullopt;
  FILEOPENDIALOGOPTIONS options = 0;
  dialog->GetOptions(&options);
  dialog->SetOptions(options | FOS_FORCEFILESYSTEM | FOS_OVERWRITEPROMPT | FOS_PATHMUSTEXIST);
  set_filters(dialog.p, {filter});
  dialog->SetFileName(wide(default_name).c_str());
  // Added when the user types no extension: with "png" and "jpg" in the filter, a typed photo
  // becomes photo.png.
  if (!filter.extensions.empty()) dialog->SetDefaultExtension(wide(filter.extensions.front()).c_str());
  return run_dialog(dialog.p, owner);
}

}  // namespace qel::shell::win32
