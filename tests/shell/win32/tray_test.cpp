/*
 * Follows a tray notice from its decoding, through the popup menu, to the action of the chosen
 * item, first piece by piece and then wired to fake windows. An open menu runs its own message
 * loop inside the SendMessageW call that delivers the notice, so the test cannot act after
 * sending. A timer armed beforehand therefore picks the item from within that loop, and results
 * can be checked as soon as the send returns.
 */
#include "shell/win32/tray.hpp"

#include <gtest/gtest.h>

#include <shellapi.h>

#include <cwchar>
#include <string>
#include <vector>

#include "platform/win32/win32_util.hpp"
#include "shell/fake_shell.hpp"
#include "shell/page_commands.hpp"
#include "shell/win32/support.hpp"

namespace qel::shell::win32 {
namespace {

using platform::win32::narrow;

TEST(TrayRouting, NoticesAndMenuCommands) {
  struct Notice {
    UINT message;
    TrayNotice want;
  };
  // Only the release of a button counts: press, double click and movement map to None, so one
  // click is not reported twice.
  for (const Notice& n : {Notice{WM_LBUTTONUP, TrayNotice::LeftClick}, Notice{WM_RBUTTONUP, TrayNotice::Menu},
                          Notice{WM_CONTEXTMENU, TrayNotice::Menu}, Notice{WM_LBUTTONDOWN, TrayNotice::None},
                          Notice{WM_LBUTTONDBLCLK, TrayNotice::None}, Notice{WM_RBUTTONDOWN, TrayNotice::None},
                          Notice{WM_MOUSEMOVE, TrayNotice::None}}) {
    // NOTIFYICON_VERSION_4: the event in the low word, the icon id in the high word.
    EXPECT_EQ(tray_notice(MAKELPARAM(n.message, 1)), n.want) << n.message;
  }
  EXPECT_EQ(tray_menu_id(1), "show");
  EXPECT_EQ(tray_menu_id(2), "check_update");
  EXPECT_EQ(tray_menu_id(3), "quit");
  EXPECT_EQ(tray_menu_id(0), std::nullopt) << "a menu closed without a choice";
  EXPECT_EQ(tray_menu_id(4), std::nullopt);
}

// Chooses the menu's `index`-th item once the popup menu of this process shows.
struct MenuChooser {
  // A timer callback receives no pointer of the caller's, so the choice and the result pass
  // through statics that must be set before the timer starts.
  static inline int index = 0;
  static inline bool seen = false;
  // Runs every 50 ms and does nothing until a visible window of class #32768, the system's popup
  // menu class, belongs to this process.
  static void CALLBACK tick(HWND, UINT, UINT_PTR id, DWORD) {
    HWND menu = testing::find_own_window(L"#32768");
    if (!menu) return;
    // Stopping the timer first keeps a later tick from typing into the menu again. The id is the
    // one the system assigned, since SetTimer was given no window.
    KillTimer(nullptr, id);
    seen = true;
    // A popup menu opens with nothing highlighted, so the first Down reaches item 0; index 2 takes
    // three Downs before Return.
    for (int i = 0; i <= index; ++i) PostMessageW(menu, WM_KEYDOWN, VK_DOWN, 0);
    PostMessageW(menu, WM_KEYDOWN, VK_RETURN, 0);
  }
};

class TrayIconTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = TrayIcon::create(LoadIconW(nullptr, IDI_APPLICATION),
                                 {[this](std::string_view id) { chosen_.emplace_back(id); }, [this] { ++clicks_; }});
    ASSERT_TRUE(made) << made.error();
    tray_ = std::move(*made);
  }
  // The icon reports a notice, as the shell would.
  void notify(UINT message, int menu_index) {
    MenuChooser::index = menu_index;
    MenuChooser::seen = false;
    // Must come before the send, which does not return until the menu closes.
    SetTimer(nullptr, 0, 50, MenuChooser::tick);
    SendMessageW(tray_->window(), kTrayCallback, 0, MAKELPARAM(message, 1));
  }
  std::unique_ptr<TrayIcon> tray_;
  std::vector<std::string> chosen_;
  int clicks_ = 0;
};

TEST_F(TrayIconTest, MenuHoldsTheThreeItemsInOrder) {
  ASSERT_EQ(GetMenuItemCount(tray_->menu()), 3);
  const char* texts[] = {"显示主界面", "检查更新", "退出"};
  for (UINT i = 0; i < 3; ++i) {
    wchar_t buf[64];
    GetMenuStringW(tray_->menu(), i, buf, 64, MF_BYPOSITION);
    EXPECT_EQ(narrow(buf), texts[i]);
    // MenuChooser picks by position while the menu answers with a command id, so the two orders
    // have to agree.
    EXPECT_EQ(GetMenuItemID(tray_->menu(), static_cast<int>(i)), kTrayMenu[i].command);
  }
}

TEST_F(TrayIconTest, LeftClickShowsAndOpensTheMenuWhoseChoiceRunsItsAction) {
  // Index 2 is the third item, "quit"; the click handler and the menu both answer a left click.
  notify(WM_LBUTTONUP, 2);
  EXPECT_EQ(clicks_, 1);
  EXPECT_TRUE(MenuChooser::seen);
  EXPECT_EQ(chosen_, std::vector<std::string>{"quit"});
}

TEST_F(TrayIconTest, RightClickOnlyOpensTheMenu) {
  notify(WM_RBUTTONUP, 1);
  EXPECT_EQ(clicks_, 0);
  EXPECT_EQ(chosen_, std::vector<std::string>{"check_update"});
  notify(WM_CONTEXTMENU, 0);
  // chosen_ is not cleared between the two notices, so it holds both choices in order.
  EXPECT_EQ(chosen_, (std::vector<std::string>{"check_update", "show"}));
}

TEST_F(TrayIconTest, OtherNoticesDoNothing) {
  // No chooser is armed here, so a menu opened by mistake would keep the send waiting.
  SendMessageW(tray_->window(), kTrayCallback, 0, MAKELPARAM(WM_LBUTTONDBLCLK, 1));
  SendMessageW(tray_->window(), kTrayCallback, 0, MAKELPARAM(WM_MOUSEMOVE, 1));
  EXPECT_EQ(clicks_, 0);
  EXPECT_TRUE(chosen_.empty());
}

// Explorer restarted: the new taskbar knows no icon of before and tells every top-level window
// so; the icon is added again.
TEST_F(TrayIconTest, ARestartedTaskbarGetsTheIconAgain) {
  // Probes for the icon by modifying its tip: NIM_MODIFY fails when the taskbar has no icon with
  // this window and id.
  auto icon_known = [this] {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof(nid);
    nid.hWnd = tray_->window();
    nid.uID = 1;
    nid.uFlags = NIF_TIP;
    std::wcscpy(nid.szTip, L"岚途客下载站");
    return Shell_NotifyIconW(NIM_MODIFY, &nid) != FALSE;
  };
  ASSERT_TRUE(icon_known());
  NOTIFYICONDATAW gone{};
  gone.cbSize = sizeof(gone);
  gone.hWnd = tray_->window();
  gone.uID = 1;
  // Deleting the icon behind the TrayIcon's back leaves the same state as a new taskbar that never
  // heard of it.
  ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &gone));
  ASSERT_FALSE(icon_known());
  ASSERT_NE(taskbar_created_message(), 0u);
  DWORD_PTR answer = 0;
  // A broadcast reaches top-level windows but not message-only ones. The 5000 ms limit applies to
  // each window, and hung windows are passed over, so another program cannot stall the test for
  // good.
  SendMessageTimeoutW(HWND_BROADCAST, taskbar_created_message(), 0, 0, SMTO_ABORTIFHUNG, 5000, &answer);
  EXPECT_TRUE(icon_known());
}

// The tray as the client wires it: each item chosen from the real menu runs its action on the
// window.
TEST(TrayActions, EachMenuItemRunsItsAction) {
  shell::testing::FakeWindows windows;
  std::vector<std::string> hooks;
  QuitHooks quit{[&] { hooks.push_back("probe cancelled"); }, [&] { hooks.push_back("local access off"); },
                 [&] { hooks.push_back("assistant stopped"); }};
  auto made = TrayIcon::create(
      LoadIconW(nullptr, IDI_APPLICATION),
      {[&](std::string_view id) { handle_tray_menu(windows, id, quit); }, [&] { handle_tray_click(windows); }});
  ASSERT_TRUE(made) << made.error();
  // Does what the fixture's notify does, and also checks that the menu really appeared.
  auto choose = [&](UINT notice, int index) {
    MenuChooser::index = index;
    MenuChooser::seen = false;
    SetTimer(nullptr, 0, 50, MenuChooser::tick);
    SendMessageW((*made)->window(), kTrayCallback, 0, MAKELPARAM(notice, 1));
    EXPECT_TRUE(MenuChooser::seen);
  };

  choose(WM_RBUTTONUP, 0);  // "显示主界面"
  EXPECT_EQ(windows.calls, (std::vector<std::string>{"show_main", "focus_main"}));
  EXPECT_TRUE(windows.events.empty());

  windows.calls.clear();
  choose(WM_RBUTTONUP, 1);  // "检查更新": the window first, then the pages hear of it once
  EXPECT_EQ(windows.calls, (std::vector<std::string>{"show_main", "focus_main"}));
  // Events are not cleared between choices, so a count of one covers both items chosen so far.
  ASSERT_EQ(windows.events.size(), 1u);
  EXPECT_EQ(windows.events[0].first, "menu:check-update");
  EXPECT_TRUE(windows.events[0].second.is_null());

  windows.calls.clear();
  choose(WM_LBUTTONUP, 2);  // a left click shows the window, and its menu's "退出" quits
  // The click handler's two calls precede "exit 0", which shows it runs before the menu's choice
  // is acted on.
  EXPECT_EQ(windows.calls, (std::vector<std::string>{"show_main", "focus_main", "exit 0"}));
  EXPECT_EQ(windows.exit_code, 0);
  // The hooks list is never cleared, so this exact match also proves that the earlier choices ran
  // none of the quit steps.
  EXPECT_EQ(hooks, (std::vector<std::string>{"probe cancelled", "local access off", "assistant stopped"}));
}

}  // namespace
}  // namespace qel::shell::win32
