// The Windows facilities for real (under Wine in the cross build). On Linux this file is one
// skipped test that says why; the Linux twins are the other files of this folder.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#include <aclapi.h>
#include <dpapi.h>
#include <sddl.h>
#include <shellapi.h>
#include <winioctl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <iostream>
#include <vector>

#include "platform/append_file.hpp"
#include "platform/capped_read.hpp"
#include "platform/child_process.hpp"
#include "platform/env.hpp"
#include "platform/file_info.hpp"
#include "platform/file_lock.hpp"
#include "platform/folder_file.hpp"
#include "platform/folder_handle.hpp"
#include "platform/fs_private.hpp"
#include "platform/known_folders.hpp"
#include "platform/loopback_socket.hpp"
#include "platform/processes.hpp"
#include "platform/protected_storage.hpp"
#include "platform/random.hpp"
#include "platform/read_some.hpp"
#include "platform/stack_thread.hpp"
#include "platform/temp_dir_support.hpp"
#include "platform/wine_support.hpp"
#include "platform/wait_input.hpp"
#include "platform/wakeup.hpp"
#include "platform/win32/win32_util.hpp"

namespace qel::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qel::testing::read_file;
using qel::testing::TempDir;
using qel::testing::write_file;

using qel::testing::under_wine;

// The cast to unsigned char is needed because tolower is undefined for negative values other than
// EOF, which bytes above 127 would be where char is signed. Comparisons lower both sides, as
// Windows names may differ in letter case alone.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Converts in two calls: the first has no buffer and returns the byte count, the second fills a
// string of that size. The length is passed explicitly, so no terminator is counted or written,
// and an empty input gives n = 0 and an empty result.
std::string utf8_of(const std::wstring& w) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// The way back from utf8_of, with the same measure-then-fill pair of calls. The path is built from
// wide characters, so a name such as the Chinese one used below does not depend on how the library
// reads narrow strings.
fs::path path_of(const std::string& utf8) {
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
  return fs::path(w);
}

// The test program started again as a child: it answers on standard error (gtest talks on
// standard output) and ends with its own exit code.
void answer_and_exit(const std::string& text, int code) {
  // Writes straight to the handle, so no stdio buffer is left to flush when _Exit ends the
  // process. _Exit also skips the destructors and gtest's closing report, so the parent gets
  // exactly this text on standard error and exactly this exit code.
  DWORD put = 0;
  ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()), &put, nullptr);
  std::_Exit(code);
}

TEST(WindowsChild, Main) {
  // In an ordinary run of the whole program the variable is unset and the test skips itself. With
  // a mode set, every branch ends in answer_and_exit, so control does not return to gtest.
  const auto mode = env_var("QEL_TEST_CHILD");
  if (!mode) GTEST_SKIP() << "started only as the child of the Windows facility tests";
  if (*mode == "args") {
    // Every argument after the filter, length-prefixed, then what came in on stdin.
    int argc = 0;
    // Splits the raw command line again instead of using main's arguments, which gives the wide
    // text as the system passed it. Index 0 is the program and index 1 the gtest filter that
    // child_of puts there, so the loop below starts at 2.
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    std::string out;
    for (int i = 2; i < argc; ++i) {
      const std::string a = utf8_of(argv[i]);
      // The length counts UTF-8 bytes and makes the borders of an argument visible: "a b" becomes
      // "3:a b", an empty argument "0:", and the two Chinese characters get the prefix 6.
      out += std::to_string(a.size()) + ":" + a + "\n";
    }
    char buf[256];
    DWORD n = 0;
    // The loop ends when a read fails or brings no bytes, which for a pipe happens once its write
    // end is closed. The parent must therefore close the child's standard input after the data, or
    // this mode would wait until the time limit.
    std::string in;
    while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0) in.append(buf, n);
    // The code 7 differs from the 0 and 1 that gtest itself returns, so a parent that sees it
    // knows that this line was reached.
    answer_and_exit(out + "stdin:" + in, 7);
  }
  if (*mode == "lock") {
    std::error_code ec;
    // Whoever starts this mode must also set QEL_TEST_LOCK, since the value is dereferenced
    // without a check. It holds the path as UTF-8, the form utf8_of gives.
    FileHandle f = open_lock_file(path_of(*env_var("QEL_TEST_LOCK")), ec);
    if (ec) answer_and_exit("open failed", 1);
    const auto outcome = try_lock_whole_file(f, ec);
    // Being refused the lock is an answer and not a failure, so the exit code is 0 for each
    // outcome and the parent compares the text. A lock that was taken ends with this process.
    answer_and_exit(outcome == TryLockOutcome::Locked        ? "locked"
                    : outcome == TryLockOutcome::HeldByOther ? "held"
                                                             : "failed",
                    0);
  }
  if (*mode == "sleep") {
    ::Sleep(60000);
    // Not reached when the parent works: its limit of 500 ms passes long before the minute of
    // sleep is over.
    answer_and_exit("woke", 0);
  }
  if (*mode == "say-later") {
    // Says one line on standard output once its standard input brings a byte.
    char go = 0;
    // The read blocks until the parent sends its byte, so the parent decides when the output
    // comes. The sleep after the answer keeps the process, and with it the write end of its output
    // pipe, alive until the parent kills it.
    DWORD n = 0;
    ::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), &go, 1, &n, nullptr);
    DWORD put = 0;
    ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), "hi\n", 3, &put, nullptr);
    ::Sleep(60000);
    answer_and_exit("woke", 0);
  }
  answer_and_exit("unknown mode", 2);
}

ChildOptions child_of(const std::string& mode, std::vector<std::string> args = {}) {
  ChildOptions o;
  // The filter makes the new process run WindowsChild.Main alone. It has to stay the first
  // argument after the program, with the caller's arguments behind it, because the "args" mode
  // skips exactly two entries.
  o.argv = {utf8_of(own_executable_path()->native()), "--gtest_filter=WindowsChild.Main"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env_set = {{"QEL_TEST_CHILD", mode}};
  o.time_limit = 60s;
  return o;
}

TEST(WindowsDpapi, AProtectedTokenUnprotectsAndABlobOfAnotherKeyDoesNot) {
  const std::string token = "site-token \xce\xa9 42";
  // An empty path: protecting and unprotecting have to work here without any key file.
  const fs::path unused_key_file;
  auto blob = protect_for_user(token, unused_key_file);
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->find("site-token"), std::string::npos);
  EXPECT_EQ(unprotect_for_user(*blob, unused_key_file), token);

  // The same bytes protected under another key (extra entropy) and a damaged blob.
  std::string entropy = "another key";
  // DATA_BLOB has a non-const pointer for both input and output. The cast is allowed here because
  // CryptProtectData only reads its input blob.
  DATA_BLOB in{static_cast<DWORD>(token.size()), reinterpret_cast<BYTE*>(const_cast<char*>(token.data()))};
  DATA_BLOB extra{static_cast<DWORD>(entropy.size()), reinterpret_cast<BYTE*>(entropy.data())};
  DATA_BLOB out{};
  // Makes a well-formed blob for the same user, but with extra entropy that must be given again to
  // open it. So the refusal below comes from the key and not from the format.
  // CRYPTPROTECT_UI_FORBIDDEN makes the call fail instead of showing a prompt.
  ASSERT_TRUE(::CryptProtectData(&in, nullptr, &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out));
  // The system allocates the output buffer, so the bytes are copied, with their explicit length
  // because they may contain zeros, before LocalFree gives the buffer back.
  const std::string foreign(reinterpret_cast<const char*>(out.pbData), out.cbData);
  ::LocalFree(out.pbData);
  std::string damaged = *blob;
  // XOR with a nonzero value is certain to change the byte, whatever it was, while the length
  // stays the same.
  damaged[damaged.size() - 5] ^= 0x5a;
  // The empty string is in the list because it must give no token at all, not an empty one. A
  // failure message shows the size alone, which keeps raw blob bytes out of the output.
  for (const std::string& bad : {foreign, damaged, std::string("not a blob"), std::string()}) {
    EXPECT_FALSE(unprotect_for_user(bad, unused_key_file)) << bad.size();
  }
}

// Returns the access list in its text form, so that a whole list can be compared as one string.
// The two failure words are no valid lists, so a comparison with an expected list fails and shows
// the reason. Both the descriptor and the text are allocated by the system and freed with
// LocalFree.
std::string access_list_of(const fs::path& p) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr,
                              &sd) != ERROR_SUCCESS)
    return "unreadable";
  LPWSTR text = nullptr;
  std::string out = "unconvertible";
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                             nullptr)) {
    out = utf8_of(text);
    ::LocalFree(text);
  }
  ::LocalFree(sd);
  return out;
}

// Wine keeps no access list on its files: it turns the one it is given into Unix modes and
// answers with a list made from them (SYSTEM, and an owner or Everyone entry per mode bit).
// There the list asked for is checked, and that nobody else is granted anything.
void expect_owner_only(const fs::path& p) {
  // D:P is an access list that takes no entries from the parent folder. Each entry allows (A) full
  // file access (FA), one to SYSTEM (SY) and one to the owner (OW). Comparing the whole string
  // also catches an additional entry or a missing P.
  const std::string owner_only = "D:P(A;;FA;;;SY)(A;;FA;;;OW)";
  const std::string list = access_list_of(p);
  if (!under_wine()) {
    EXPECT_EQ(list, owner_only) << utf8_of(p.native());
    return;
  }
  std::cout << "[   NOTE   ] under Wine the stored list is " << list << "\n";
  // The account is the last field of an entry, so searching for it with the semicolon and the
  // bracket matches the account and no other field. WD is Everyone, BU the built-in Users group
  // and AU all authenticated users.
  EXPECT_EQ(list.find(";WD)"), std::string::npos) << list;
  EXPECT_EQ(list.find(";BU)"), std::string::npos) << list;
  EXPECT_EQ(list.find(";AU)"), std::string::npos) << list;
}

TEST(WindowsAccessList, TheOwnerOnlyListGrantsOnlySystemAndOwner) {
  // Turns the descriptor itself into text without putting it on a file, so the exact comparison
  // holds under Wine too.
  win32::OwnerOnlyDescriptor sd;
  ASSERT_NE(sd.get(), nullptr);
  LPWSTR text = nullptr;
  ASSERT_TRUE(::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd.get(), SDDL_REVISION_1,
                                                                     DACL_SECURITY_INFORMATION, &text, nullptr));
  EXPECT_EQ(utf8_of(text), "D:P(A;;FA;;;SY)(A;;FA;;;OW)");
  ::LocalFree(text);
}

// A private file stays its owner's to replace and delete (Wine would turn the list into the
// read-only attribute).
void expect_writable(const fs::path& p) {
  const DWORD attributes = ::GetFileAttributesW(p.c_str());
  // This has to come before the bit test: INVALID_FILE_ATTRIBUTES has every bit set, so a missing
  // file would look read-only. A failed ASSERT leaves just this helper, and the calling test goes
  // on.
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES) << utf8_of(p.native());
  EXPECT_EQ(attributes & FILE_ATTRIBUTE_READONLY, 0u) << utf8_of(p.native());
}

TEST(WindowsAccessList, PrivateFilesAndFoldersCarryTheOwnerOnlyList) {
  TempDir tmp;
  std::error_code ec;
  create_new_file(tmp / "new.json", kPrivateFileMode, ec);
  ASSERT_FALSE(ec) << ec.message();
  expect_owner_only(tmp / "new.json");
  expect_writable(tmp / "new.json");

  // Neither a nor b exists yet, so one call has to make both levels. The list is checked on the
  // inner one.
  create_dirs(tmp / "a" / "b", kPrivateDirMode, ec);
  ASSERT_FALSE(ec) << ec.message();
  expect_owner_only(tmp / "a" / "b");

  FolderHandle folder = FolderHandle::open(tmp.path(), ec);
  ASSERT_FALSE(ec);
  // Nothing has made "lock" before, so ReadWrite has to create the missing file and apply the mode
  // given last. The returned handle is not kept and closes at the end of the statement.
  folder.open_file("lock", FileAccess::ReadWrite, ec, 0600);
  ASSERT_FALSE(ec) << ec.message();
  expect_owner_only(tmp / "lock");
  expect_writable(tmp / "lock");

  open_append(tmp / "app.log", kPrivateFileMode, ec);
  ASSERT_FALSE(ec) << ec.message();
  expect_owner_only(tmp / "app.log");
  expect_writable(tmp / "app.log");

  // Existing files, in a shared and in a private folder.
  for (const fs::path& plain : {tmp / "plain.txt", tmp / "a" / "b" / "plain.txt"}) {
    write_file(plain, "x");
    // The file already exists with the list it got when it was made, so here the list must be
    // replaced, not given at creation as in the cases above.
    set_mode_nofollow(plain, kPrivateFileMode, ec);
    ASSERT_FALSE(ec) << ec.message();
    // Wine makes the list of an existing file from the folder's modes, not from the one given.
    if (!under_wine()) expect_owner_only(plain);
    expect_writable(plain);
  }
}

TEST(WindowsFileLock, TwoProcessesContendForALockFileExLock) {
  TempDir tmp;
  const fs::path lock_path = tmp / "ledger.lock";
  std::error_code ec;
  FileHandle mine = open_lock_file(lock_path, ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_EQ(try_lock_whole_file(mine, ec), TryLockOutcome::Locked);
  // A second handle in this process conflicts too.
  FileHandle second = open_lock_file(lock_path, ec);
  // Opening must succeed even while the lock is held. The conflict may show only when the second
  // handle tries to lock.
  ASSERT_FALSE(ec);
  EXPECT_EQ(try_lock_whole_file(second, ec), TryLockOutcome::HeldByOther);

  auto ask_child = [&] {
    auto o = child_of("lock");
    o.env_set.emplace_back("QEL_TEST_LOCK", utf8_of(lock_path.native()));
    // run_child returns after the child has ended, so a lock that the child took is gone again
    // before the answer is compared. A child that could not start gives a text that matches
    // neither expected answer.
    auto r = run_child(o);
    return r.ok() ? r->err : "start failed: " + r.error();
  };
  EXPECT_EQ(ask_child(), "held");
  mine.reset();  // closing the handle drops the lock
  // The handle second is still open here, but it never got the lock, so mine was the one thing in
  // the way.
  EXPECT_EQ(ask_child(), "locked");
}

TEST(WindowsChildProcess, StartsAndWaitsForAChildWithoutAShell) {
  // Windows hands a new process one command line, so each argument must be quoted in a way that
  // CommandLineToArgvW undoes. The list holds the hard cases: spaces, quotes, a backslash at the
  // end or before a quote, and an empty argument. The & and %PATH% would change if a shell read
  // them.
  const std::vector<std::string> args = {"a b", "\"quoted\"", "& echo injected", "trailing\\",
                                         "",    "%PATH%",     "back\\\\\"slash", "\xe4\xb8\xad\xe6\x96\x87"};
  auto o = child_of("args", args);
  o.stdin_data = "input bytes";
  auto r = run_child(o);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->exited);
  EXPECT_EQ(r->exit_code, 7);
  std::string expected;
  for (const auto& a : args) expected += std::to_string(a.size()) + ":" + a + "\n";
  // Compares all of standard error, so an argument that was split, joined, dropped or expanded
  // shows up, and so does any other output there.
  EXPECT_EQ(r->err, expected + "stdin:input bytes");

  auto slow = child_of("sleep");
  slow.time_limit = 500ms;
  const auto start = std::chrono::steady_clock::now();
  auto killed = run_child(slow);
  // Running out of time is a result and not an error: the call succeeds, with timed_out set and
  // exited false. An error is kept for a child that could not be started, as with the missing
  // program below.
  ASSERT_TRUE(killed.ok()) << killed.error();
  EXPECT_TRUE(killed->timed_out);
  EXPECT_FALSE(killed->exited);
  // The child sleeps for 60 s, so returning in under 20 s shows that it was stopped and not waited
  // out. The wide gap above the 500 ms limit leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);

  ChildOptions none;
  none.argv = {"C:\\nonexistent\\program.exe"};
  auto failed = run_child(none);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().find("(os error "), std::string::npos) << failed.error();
}

// A child's output pipe cannot be waited on like the wakeup beside it: the wait still ends for
// its bytes, for the wakeup, for the end of the child, and at the time limit.
TEST(WindowsWaitForInput, PipeBytesWakeupsAndTheChildsEndEndTheWait) {
  StartOptions o;
  o.argv = {utf8_of(own_executable_path()->native()), "--gtest_filter=WindowsChild.Main"};
  o.env = {{"QEL_TEST_CHILD", "say-later"}, {"SystemRoot", env_var("SystemRoot").value_or("C:\\windows")}};
  auto child = StartedChild::start(o);
  ASSERT_TRUE(child.ok()) << child.error();
  FileHandle out = child->take_stdout();
  FileHandle in = child->take_stdin();
  Wakeup wakeup;
  const auto soon = [] { return std::chrono::steady_clock::now() + 300ms; };
  // Reads what the child says until `text` has come (gtest speaks first).
  std::string said;
  const auto read_until = [&](const std::string& text) {
    char buf[256];
    std::error_code ec;
    while (said.find(text) == std::string::npos) {
      // The wait also ends for the wakeup, which says nothing about bytes in the pipe. A notified
      // wakeup must therefore be drained before read_until is called again.
      if (!wait_for_input({out.fd(), wakeup.fd()}, std::chrono::steady_clock::now() + 30s)) return false;
      const std::size_t n = read_some(out, buf, sizeof buf, ec);
      // No bytes after a successful wait means the end of the pipe or an error, so the text can no
      // longer come.
      if (n == 0) return false;
      said.append(buf, n);
    }
    return true;
  };
  // gtest prints this line just before the test body starts. After it the child stays silent until
  // it gets its byte, which is what the "nothing came" check needs.
  ASSERT_TRUE(read_until("[ RUN      ] WindowsChild.Main")) << said;

  EXPECT_FALSE(wait_for_input({out.fd(), wakeup.fd()}, soon())) << "nothing came";
  wakeup.notify();
  EXPECT_TRUE(wait_for_input({out.fd(), wakeup.fd()}, soon()));
  // Without the drain the wakeup would stay readable and end each later wait at once, whatever the
  // pipe did.
  wakeup.drain();

  ASSERT_TRUE(write_to_child(in, "g").ok());
  EXPECT_TRUE(read_until("hi\n")) << said;

  // The child is in its long sleep and writes nothing more, so what ends the next wait is the
  // closed write end of the pipe. The read after it must give 0 bytes and no error, which tells a
  // normal end from a failed read.
  child->kill_and_reap();
  EXPECT_TRUE(wait_for_input({out.fd(), wakeup.fd()}, std::chrono::steady_clock::now() + 30s)) << "the writer is gone";
  char rest[8];
  std::error_code ec;
  EXPECT_EQ(read_some(out, rest, sizeof rest, ec), 0u);
  EXPECT_FALSE(ec);
}

// A variable set here is seen by this process, its C runtime and a started child; a thread
// gets the stack it asked for.
TEST(WindowsProcessSettings, VariablesReachRuntimeAndChildrenAndThreadsGetTheirStack) {
  // set_env returns an error value that is false on success, hence ASSERT_FALSE. The value mixes
  // Chinese text with a plain last letter, which the child check below relies on.
  ASSERT_FALSE(set_env("QEL_TEST_SET_ENV", "\xe4\xb8\xad x"));
  EXPECT_EQ(env_var("QEL_TEST_SET_ENV"), "\xe4\xb8\xad x");
  // The C runtime's narrow copy is in the ANSI code page: plain text reads back as it is.
  ASSERT_FALSE(set_env("QEL_TEST_SET_ENV_PLAIN", "plain"));
  EXPECT_STREQ(std::getenv("QEL_TEST_SET_ENV_PLAIN"), "plain");
  ChildOptions o;
  // cmd.exe replaces %NAME:~-1% by the last character of the value, here "x". Asking for one ASCII
  // letter keeps the console's code page out of the result. If the variable had not reached the
  // child, the text would stay as it is and start with a percent sign.
  o.argv = {env_var("SystemRoot").value_or("C:\\windows") + "\\system32\\cmd.exe", "/c", "echo",
            "%QEL_TEST_SET_ENV:~-1%"};
  auto r = run_child(o);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->out.substr(0, 1), "x") << r->out;

  ULONG_PTR low = 0, high = 0;
  // The limits are those of the thread that asks, so the question must be put inside the new
  // thread. The lambda writes to locals of this test, so the thread has to be finished when the
  // call returns.
  ASSERT_TRUE(run_on_thread_with_stack([&] { ::GetCurrentThreadStackLimits(&low, &high); }, 8u << 20));
  EXPECT_GE(high - low, 8u << 20);
}

// A directory reparse point: a symbolic link where the system allows one, else a junction.
bool is_reparse_point(const fs::path& p) {
  const DWORD attrs = ::GetFileAttributesW(p.c_str());
  // The first comparison matters because INVALID_FILE_ATTRIBUTES has every bit set, so a missing
  // path would otherwise pass as a link. For a link the attributes are those of the link itself,
  // not of its target.
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Tries a symbolic link first and falls back to a junction, which is an empty folder with a mount
// point record written onto it. True means that a reparse point was seen at the path, not merely
// that a call reported success.
bool make_folder_link(const fs::path& link, const fs::path& target) {
  // Some systems answer success and make nothing: look at what is there.
  if (::CreateSymbolicLinkW(link.c_str(), target.c_str(),
                            SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
      is_reparse_point(link))
    return true;
  if (!::CreateDirectoryW(link.c_str(), nullptr)) return false;
  // A folder can be opened with CreateFileW only with FILE_FLAG_BACKUP_SEMANTICS.
  // FILE_FLAG_OPEN_REPARSE_POINT opens the folder itself instead of following a link.
  HANDLE dir = ::CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (dir == INVALID_HANDLE_VALUE) return false;
  const std::wstring substitute = L"\\??\\" + target.native();
  const std::wstring print = target.native();
  std::vector<unsigned char> buf(64 * 1024);
  // REPARSE_DATA_BUFFER (mount point): tag, length, reserved, then four offsets and the paths.
  struct MountPoint {
    DWORD tag;
    WORD length;
    WORD reserved;
    WORD sub_offset, sub_length, print_offset, print_length;
    WCHAR path[1];
  };
  auto* mp = reinterpret_cast<MountPoint*>(buf.data());
  mp->tag = IO_REPARSE_TAG_MOUNT_POINT;
  mp->reserved = 0;
  mp->sub_offset = 0;
  mp->sub_length = static_cast<WORD>(substitute.size() * sizeof(WCHAR));
  // Offsets and lengths are in bytes and count from the start of path. The lengths leave out the
  // terminating zeros, so the print name starts one WCHAR after the end of the substitute name.
  mp->print_offset = static_cast<WORD>(mp->sub_length + sizeof(WCHAR));
  mp->print_length = static_cast<WORD>(print.size() * sizeof(WCHAR));
  std::copy(substitute.begin(), substitute.end(), mp->path);
  mp->path[substitute.size()] = 0;
  std::copy(print.begin(), print.end(), mp->path + substitute.size() + 1);
  mp->path[substitute.size() + 1 + print.size()] = 0;
  // Counts everything after the 8 bytes of tag, length and reserved. For a target of 4 characters
  // the substitute name has 8, so the sum is 8 for the offsets, 16 and 8 for the names and 4 for
  // the two zeros: 36. DeviceIoControl then gets 44 bytes.
  mp->length = static_cast<WORD>(4 * sizeof(WORD) + mp->sub_length + mp->print_length + 2 * sizeof(WCHAR));
  DWORD ignored = 0;
  const BOOL ok =
      ::DeviceIoControl(dir, FSCTL_SET_REPARSE_POINT, buf.data(), mp->length + 8, nullptr, 0, &ignored, nullptr);
  ::CloseHandle(dir);
  return ok && is_reparse_point(link);
}

TEST(WindowsFolderWalk, RefusesAReparsePoint) {
  TempDir tmp;
  const fs::path inside = tmp / "inside";
  // The link made below points at the parent of "inside", so following it would leave the opened
  // folder, while a path such as dirlink/inside would lead back in. Both must be refused.
  fs::create_directories(inside / "sub" / "deep");
  write_file(inside / "sub" / "deep" / "f", "deep");
  write_file(tmp / "outside.txt", "outside bytes");
  if (!make_folder_link(inside / "dirlink", tmp.path()))
    GTEST_SKIP() << "this system creates no reparse point (Wine 8: CreateSymbolicLinkW answers success and "
                    "makes nothing, FSCTL_SET_REPARSE_POINT is refused); the refusal itself is shown by "
                    "WindowsFolderWalk.RefusesWhatTheSystemReportsAsAReparsePoint";
  // Creating a file link may fail where the folder link worked, as a junction stands in for
  // folders alone. The checks on "filelink" therefore depend on this flag.
  const bool file_link = ::CreateSymbolicLinkW((inside / "filelink").c_str(), (tmp / "outside.txt").c_str(),
                                               SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
                         is_reparse_point(inside / "filelink");

  std::error_code ec;
  FolderHandle folder = FolderHandle::open(inside, ec);
  ASSERT_FALSE(ec) << ec.message();
  // Dots and ".." are accepted as long as the path stays below the folder. A link is refused even
  // when the rest of the path would lead back inside, and climbing out or giving an absolute path
  // has its own error.
  struct Case {
    std::string relative;
    std::error_code expected;
  } cases[] = {
      {"sub/deep", {}},
      {"./sub/../sub/deep/", {}},
      {"dirlink", std::make_error_code(std::errc::too_many_symbolic_link_levels)},
      {"sub/../dirlink/inside", std::make_error_code(std::errc::too_many_symbolic_link_levels)},
      {"..", std::make_error_code(std::errc::cross_device_link)},
      {"C:\\windows", std::make_error_code(std::errc::invalid_argument)},
  };
  for (const auto& c : cases) {
    FolderHandle below = folder.descend(c.relative, ec);
    EXPECT_EQ(ec, c.expected) << c.relative << ": " << ec.message();
    // Both paths that are expected to work end in "deep", where the file f lies. The error is
    // compared before this point because kind reuses the same ec.
    if (!c.expected) {
      EXPECT_EQ(below.kind("f", ec), NodeKind::Regular) << c.relative;
    }
  }
  EXPECT_EQ(folder.kind("dirlink", ec), NodeKind::Symlink);
  EXPECT_TRUE(folder.status("dirlink", ec).is_symlink);
  auto names = folder.entry_names(ec);
  ASSERT_FALSE(ec) << ec.message();
  // The order in which a folder lists its entries is not fixed, so the names are sorted.
  // "filelink" then falls between "dirlink" and "sub", which is why it is inserted at index 1.
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected_names{"dirlink", "sub"};
  if (file_link) expected_names.insert(expected_names.begin() + 1, "filelink");
  EXPECT_EQ(names, expected_names);
  EXPECT_FALSE(folder.open_file("dirlink", FileAccess::Read, ec).valid());
  if (file_link) {
    EXPECT_FALSE(folder.open_file("filelink", FileAccess::ReadWrite, ec).valid());
    EXPECT_EQ(ec, std::errc::too_many_symbolic_link_levels);
    EXPECT_FALSE(open_for_reading(inside / "filelink", ec).valid());
    EXPECT_EQ(ec, std::errc::too_many_symbolic_link_levels);
  }
  // Removing the link removes only the link.
  folder.remove_file("dirlink", ec);
  // The refusals above may have left an error in ec, so this also needs remove_file to clear it on
  // success.
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(read_file(tmp / "outside.txt"), "outside bytes");
  EXPECT_TRUE(fs::exists(inside / "sub" / "deep" / "f"));
}

TEST(WindowsFolderWalk, RefusesWhatTheSystemReportsAsAReparsePoint) {
  if (!under_wine()) GTEST_SKIP() << "the fixture is a Linux symbolic link the build plants, seen through Wine";
  std::error_code ec;
  // The fixture must hold "inside" with the link "dirlink" and the folder "sub" with the file f.
  // It lies outside any TempDir and is not made afresh for the test, so nothing here may change
  // it.
  FolderHandle folder = FolderHandle::open(fs::path(QEL_REPARSE_FIXTURE) / "inside", ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(folder.kind("dirlink", ec), NodeKind::Symlink);
  EXPECT_TRUE(folder.status("dirlink", ec).is_symlink);
  EXPECT_EQ(folder.kind("sub", ec), NodeKind::Directory);
  folder.descend("sub", ec);
  EXPECT_FALSE(ec) << ec.message();
  for (const char* relative : {"dirlink", "sub/../dirlink/inside/sub"}) {
    EXPECT_FALSE(folder.descend(relative, ec).valid()) << relative;
    EXPECT_EQ(ec, std::errc::too_many_symbolic_link_levels) << relative;
  }
  EXPECT_FALSE(folder.open_file("dirlink", FileAccess::Read, ec).valid());
  folder.remove_file("dirlink", ec);
  // Here the removal must be refused, unlike in the test before, where removing the link itself
  // succeeds.
  EXPECT_EQ(ec, std::errc::too_many_symbolic_link_levels);
  EXPECT_TRUE(fs::exists(fs::path(QEL_REPARSE_FIXTURE) / "inside" / "sub" / "f"));
}

TEST(WindowsFolderHandle, OpensCreatesRenamesAndRemovesBelowTheFolder) {
  TempDir tmp;
  write_file(tmp / "plain", "plain bytes");
  fs::create_directory(tmp / "sub");
  std::error_code ec;
  FolderHandle folder = FolderHandle::open(tmp.path(), ec);
  ASSERT_FALSE(ec);
  {
    FileHandle kept = folder.open_file("plain", FileAccess::ReadWrite, ec);
    ASSERT_FALSE(ec) << ec.message();
    // ReadWrite keeps the contents, the 11 bytes of "plain bytes", whereas Rewrite below cuts the
    // file to 0. The first handle is still open at that point, so the two must be able to share
    // the file. Both close at the end of the block, before the renames.
    EXPECT_EQ(fs::file_size(tmp / "plain"), 11u);
    FileHandle emptied = folder.open_file("plain", FileAccess::Rewrite, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(fs::file_size(tmp / "plain"), 0u);
    write_all(emptied, "new bytes", ec);
    ASSERT_FALSE(ec);
  }
  FileHandle fresh = folder.open_file("plain", FileAccess::CreateNew, ec);
  EXPECT_EQ(ec, std::errc::file_exists);
  EXPECT_FALSE(folder.open_file("sub", FileAccess::Read, ec).valid());
  EXPECT_EQ(ec, std::errc::is_a_directory);
  EXPECT_FALSE(folder.open_file("missing", FileAccess::Read, ec).valid());
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  // A name must be one plain component. The list covers the empty name, the two dot names, both
  // kinds of separator, and a drive prefix, which Windows would resolve against another folder.
  for (const std::string bad : {"", ".", "..", "sub/x", "sub\\x", "c:x"}) {
    EXPECT_FALSE(folder.open_file(bad, FileAccess::ReadWrite, ec).valid()) << bad;
    EXPECT_EQ(ec, std::errc::invalid_argument) << bad;
  }
  folder.make_folder("made", kPrivateDirMode, ec);
  EXPECT_FALSE(ec);
  folder.make_folder("made", kPrivateDirMode, ec);
  EXPECT_EQ(ec, std::errc::file_exists);

  write_file(tmp / "target", "old");
  folder.rename("plain", "target", ec);  // replaces in one step
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(read_file(tmp / "target"), "new bytes");
  EXPECT_FALSE(fs::exists(tmp / "plain"));
  write_file(tmp / "fresh", "fresh bytes");
  // The second rename repeats the replacement with a file that was not opened through the folder
  // handle before.
  folder.rename("fresh", "target", ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(read_file(tmp / "target"), "fresh bytes");

  folder.remove_file("sub", ec);
  EXPECT_EQ(ec, std::errc::is_a_directory);
  folder.remove_file("target", ec);
  EXPECT_FALSE(ec);
  EXPECT_FALSE(fs::exists(tmp / "target"));
}

// Names Windows reads as something else never reach a file below the folder, and a short
// (8.3) name that aliases a file is refused after opening: only its own long name opens it.
TEST(WindowsFolderHandle, RefusesDevicesStreamsTrailingDotsAndShortNameAliases) {
  TempDir tmp;
  write_file(tmp / "credentials.json", "secret");
  fs::create_directory(tmp / "ai-repair-backups");
  write_file(tmp / "ai-repair-backups" / "inner", "kept");
  std::error_code ec;
  FolderHandle folder = FolderHandle::open(tmp.path(), ec);
  ASSERT_FALSE(ec);
  // Device names count with an extension and in any letter case, a colon opens a stream of a file,
  // and Windows drops trailing dots and spaces, so "credentials.json." would reach the real file.
  // The error must be invalid_argument, which shows that the name was refused and not just
  // missing.
  for (const std::string bad : {"CON", "nul.zip", "COM1", "lpt1.txt", "a.zip:evil", "credentials.json::$DATA",
                                "credentials.json.", "credentials.json ", "a?b"}) {
    EXPECT_FALSE(folder.open_file(bad, FileAccess::ReadWrite, ec).valid()) << bad;
    EXPECT_EQ(ec, std::errc::invalid_argument) << bad;
    folder.remove_file(bad, ec);
    EXPECT_EQ(ec, std::errc::invalid_argument) << bad;
  }
  auto names = folder.entry_names(ec);
  std::sort(names.begin(), names.end());
  // Shows that the refused calls neither left a new file behind nor removed one of the two
  // entries.
  EXPECT_EQ(names, (std::vector<std::string>{"ai-repair-backups", "credentials.json"}));

  auto short_name = [](const fs::path& p) {
    std::wstring buf(MAX_PATH, L'\0');
    const DWORD n = ::GetShortPathNameW(p.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    // GetShortPathNameW returns the length on success, the size it needs if the buffer is too
    // small, and 0 on failure. Keeping n only when it is below the buffer size turns both failures
    // into an empty name.
    buf.resize(n < buf.size() ? n : 0);
    return utf8_of(fs::path(buf).filename().native());
  };
  const std::string file_alias = short_name(tmp / "credentials.json");
  const std::string folder_alias = short_name(tmp / "ai-repair-backups");
  // A volume may be set to make no 8.3 names, and then the short name is just the long one. With
  // them, the alias looks like CREDEN~1.JSO. The checks above this line have run in either case.
  if (file_alias.empty() || lower(file_alias) == "credentials.json") GTEST_SKIP() << "this volume gives no short names";
  // The alias really reaches the file by name...
  EXPECT_EQ(read_file(tmp.path() / path_of(file_alias)), "secret");
  // ...but not through the folder handle.
  EXPECT_FALSE(folder.open_file(file_alias, FileAccess::Read, ec).valid()) << file_alias;
  EXPECT_EQ(ec, std::errc::invalid_argument) << file_alias;
  folder.remove_file(file_alias, ec);
  EXPECT_EQ(ec, std::errc::invalid_argument);
  folder.rename(file_alias, "moved", ec);
  EXPECT_EQ(ec, std::errc::invalid_argument);
  EXPECT_FALSE(folder.descend(folder_alias, ec).valid()) << folder_alias;
  EXPECT_EQ(ec, std::errc::invalid_argument);
  EXPECT_FALSE(open_in_folder(tmp.path() / path_of(file_alias), ec).file.valid());
  EXPECT_EQ(ec, std::errc::invalid_argument);
  // The attempts to remove and rename through the alias must have left the file and its contents
  // alone.
  EXPECT_EQ(read_file(tmp / "credentials.json"), "secret");
  // The long names, in any letter case, still open.
  EXPECT_TRUE(folder.open_file("CREDENTIALS.JSON", FileAccess::Read, ec).valid()) << ec.message();
  EXPECT_TRUE(folder.descend("AI-Repair-Backups", ec).valid()) << ec.message();
}

TEST(WindowsFileIdentity, IdentityLinkCountAndFinalPathComeFromTheHandle) {
  TempDir tmp;
  write_file(tmp / "a.txt", "0123456789");
  std::error_code ec;
  auto opened = open_single_regular_file(tmp / "a.txt", ec);
  ASSERT_TRUE(opened) << ec.message();
  EXPECT_TRUE(opened->status.is_regular);
  EXPECT_EQ(opened->status.size, 10u);
  EXPECT_EQ(opened->status.link_count, 1u);
  EXPECT_EQ(read_at(opened->handle, 3, 4, ec), "3456");
  // A read past the end gives what is there: 100 bytes from offset 8 of a 10-byte file are just
  // "89".
  EXPECT_EQ(read_at(opened->handle, 8, 100, ec), "89");

  FileHandle again = open_for_reading(tmp / "a.txt", ec);
  ASSERT_FALSE(ec);
  const FileStatus s = status_of_handle(again, ec);
  // Two handles opened separately on one file must agree on both numbers, as the pair is what
  // identifies the file.
  EXPECT_EQ(s.device, opened->status.device);
  EXPECT_EQ(s.inode, opened->status.inode);
  const auto final_path = final_path_of_handle(again);
  ASSERT_TRUE(final_path);
  EXPECT_EQ(lower(utf8_of(final_path->native())), lower(utf8_of(fs::canonical(tmp / "a.txt").native())));

  // A second name for the same file: no longer a single regular file.
  ASSERT_TRUE(::CreateHardLinkW((tmp / "b.txt").c_str(), (tmp / "a.txt").c_str(), nullptr));
  // a.txt itself was not touched, but its link count is now 2, so the same call that worked at the
  // start of the test must fail.
  EXPECT_FALSE(open_single_regular_file(tmp / "a.txt", ec));
  EXPECT_EQ(ec, std::errc::too_many_links);

  // Deleted through its folder only while the name still holds the opened file.
  FolderFile f = open_in_folder(tmp / "b.txt", ec);
  ASSERT_FALSE(ec) << ec.message();
  // The name now holding another file (as after a swap) is left alone.
  write_file(tmp / "c.txt", "another file");
  // Stands in for a swap: f.file still holds the file opened as b.txt, while the name now leads to
  // another one. unlink_if_same has to compare the two and report an error instead of deleting.
  f.name = "c.txt";
  unlink_if_same(f, ec);
  EXPECT_TRUE(ec);
  EXPECT_TRUE(fs::exists(tmp / "c.txt"));
  f.file.reset();
  // The file goes once no handle holds it any more (through either of its names).
  opened.reset();
  // Every handle on the file has to be closed before the deletion is checked, since an open one
  // could keep the name in the folder. For the same reason g.file is reset before the last check.
  again.reset();
  FolderFile g = open_in_folder(tmp / "b.txt", ec);
  ASSERT_FALSE(ec);
  unlink_if_same(g, ec);
  g.file.reset();
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_FALSE(fs::exists(tmp / "b.txt"));
}

TEST(WindowsKnownFolders, ComeFromTheShell) {
  const auto roaming = roaming_app_data_dir(), local = local_app_data_dir(), docs = documents_dir();
  ASSERT_TRUE(roaming && local && docs);
  // The last component is compared for the two folders whose names Windows fixes. The documents
  // folder can be moved by the user, so it is checked for being absolute and nothing more.
  EXPECT_EQ(lower(utf8_of(roaming->filename().native())), "roaming");
  EXPECT_EQ(lower(utf8_of(local->filename().native())), "local");
  EXPECT_TRUE(roaming->is_absolute() && local->is_absolute() && docs->is_absolute());
  EXPECT_TRUE(downloads_dir() && desktop_dir() && profile_dir());
  const fs::path tmp = temp_dir();
  EXPECT_TRUE(tmp.is_absolute());
  // A path that ends in a separator has no file name, so this checks that the temporary folder
  // comes without its trailing backslash.
  EXPECT_TRUE(tmp.has_filename()) << utf8_of(tmp.native());
  EXPECT_TRUE(fs::is_directory(tmp));
}

TEST(WindowsProcesses, TheWalkShowsThisProcessWithImagePathAndStartTime) {
  auto table = walk_processes();
  ASSERT_TRUE(table.ok()) << table.error().text;
  const int self = static_cast<int>(current_pid());
  const ProcessRow* me = nullptr;
  for (const auto& row : table->rows)
    if (row.pid == self) me = &row;
  // The row is dereferenced from here on, so the test must stop if the walk did not list this
  // process.
  ASSERT_NE(me, nullptr);
  ASSERT_TRUE(me->image_path);
  EXPECT_EQ(lower(*me->image_path), lower(utf8_of(own_executable_path()->native())));
  EXPECT_EQ(lower(image_base_name(*me->image_path)), lower(me->comm));
  // The whole file name, longer than a Linux command name ("test_platform.exe").
  EXPECT_EQ(lower(std::string(table->comm_of(image_base_name(*me->image_path)))), lower(me->comm));
  EXPECT_EQ(process_start_ticks(self), me->start_ticks);
  const auto now_s = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  const std::uint64_t started = table->started_unix_s(me->start_ticks);
  EXPECT_LE(started, now_s + 1);
  // Together the two checks put the start between an hour ago and one second ahead, the second
  // allowing for rounding. The hour is added on the left because subtracting from an unsigned
  // value could wrap around.
  EXPECT_GT(started + 3600, now_s);
  const ProcessStart st = process_start(self);
  EXPECT_EQ(st.lookup, ProcessLookup::Running);
  EXPECT_EQ(st.started_filetime, me->start_ticks);
  EXPECT_TRUE(process_alive(self));
  // This number is far above the process ids that are normally given out, so it stands for a
  // process that is gone. The lookup must say Ended, not report a failure.
  EXPECT_EQ(process_start(0x7ffffff0).lookup, ProcessLookup::Ended);
  EXPECT_FALSE(process_alive(0x7ffffff0));
}

// Waits for the one handle (or the stop pipe) of interest: true when `which` became readable.
bool readable(const FileHandle& h, const FileHandle& stop, std::chrono::milliseconds timeout, std::size_t which) {
  const FileHandle* handles[] = {&h, &stop};
  std::vector<bool> ready;
  return wait_readable(handles, timeout, ready) && ready[which];
}

TEST(WindowsLoopback, ServesOneRequestTellsItsOwnUserAndStopsOnTheStopPipe) {
  std::error_code ec;
  // Goes in as 0 and must come back as the port actually bound, so parallel runs do not fight over
  // a fixed number.
  std::uint16_t port = 0;
  FileHandle listener = listen_loopback(4, port, ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_NE(port, 0);
  FileHandle stop_read, stop_write;
  make_stop_pipe(stop_read, stop_write, ec);
  ASSERT_FALSE(ec) << ec.message();
  // No client has connected yet, so the wait must run out. That makes the later success mean
  // something.
  EXPECT_FALSE(readable(listener, stop_read, 50ms, 0));

  // The client uses plain Winsock calls, and this test does not start Winsock itself, so the
  // listener has to be opened first. Connecting and sending before the accept works in a single
  // thread because the system completes the connection for a listening socket.
  SOCKET client = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string request = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(client, request.data(), static_cast<int>(request.size()), 0), static_cast<int>(request.size()));
  EXPECT_TRUE(readable(listener, stop_read, 5s, 0));
  // Starts as false, so the check below can pass only if accept_connection set it.
  bool loopback = false;
  FileHandle conn = accept_connection(listener, loopback, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_TRUE(loopback);
  // The peer is this very process, so it runs as the same user.
  EXPECT_TRUE(loopback_peer_is_current_user(conn));
  std::string head;
  // A head may arrive in several pieces, so reading goes on while the result is kPending. If
  // nothing comes for 5 s, the loop ends with kPending still set and the check after it fails.
  RequestEnd end = RequestEnd::kPending;
  while (end == RequestEnd::kPending && readable(conn, stop_read, 5s, 0)) end = read_arrived(conn, head, 4096);
  EXPECT_EQ(end, RequestEnd::kHeadComplete);
  EXPECT_EQ(head, request);
  EXPECT_TRUE(deliver_within(conn, "HTTP/1.1 204 No Content\r\n\r\n", 5s));
  char buf[64] = {};
  EXPECT_GT(::recv(client, buf, sizeof buf, 0), 0);
  ::closesocket(client);
  // The finished request must be cleared away first, or the next read would start from a head that
  // is already complete. With it gone, the closed client has to show as kPeerClosed.
  head.clear();
  end = RequestEnd::kPending;
  while (end == RequestEnd::kPending && readable(conn, stop_read, 5s, 0)) end = read_arrived(conn, head, 4096);
  EXPECT_EQ(end, RequestEnd::kPeerClosed);

  stop_write.reset();  // closing the write end stops the wait
  EXPECT_TRUE(readable(listener, stop_read, 5s, 1));

  std::uint8_t a[32] = {}, b[32] = {};
  ASSERT_TRUE(system_random(a, sizeof a));
  ASSERT_TRUE(system_random(b, sizeof b));
  // Compares all 32 bytes, zeros included, since the strings are built from a range. Two equal
  // draws from a working source have a chance of 1 in 2^256.
  EXPECT_NE(std::string(a, a + 32), std::string(b, b + 32));
}

}  // namespace
}  // namespace qel::platform

#else

TEST(WindowsFacilities, WindowsOnly) {
  GTEST_SKIP() << "Windows only: DPAPI, access lists, LockFileEx, CreateProcessW, reparse points, Toolhelp "
                  "and Winsock are tested in the Windows build under Wine";
}

#endif
