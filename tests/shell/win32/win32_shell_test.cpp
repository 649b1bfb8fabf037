// The Windows shell's page serving and icon choice, without a WebView2 runtime.
#include "shell/win32/win32_shell.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <tuple>

#include "context/page_api.hpp"
#include "context/page_protocol.hpp"
#include "shell/win32/icon.hpp"

namespace qel::shell::win32 {
namespace {

TEST(Win32ShellPages, OnlyThePagesOriginIsServedWithItsPolicy) {
  const context::PageTable& pages = context::embedded_pages();
  EXPECT_EQ(start_url(), "https://qel.localhost/index.html");
  const PageResponse page = serve_page(pages, start_url());
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.rfind("Content-Type: text/html", 0), 0u) << page.headers;
  EXPECT_NE(page.headers.find("\r\nContent-Security-Policy: "), std::string::npos) << page.headers;
  EXPECT_NE(page.body.find("<html"), std::string::npos);
  // The same answer as the other window's scheme gives for that path.
  EXPECT_EQ(page.body, context::answer_page_request(pages, "/index.html").body);
  for (const char* foreign : {"https://qel.localhost.evil/index.html", "https://example.com/index.html",
                              "http://qel.localhost/index.html", "https://qel.localhost"}) {
    const PageResponse refused = serve_page(pages, foreign);
    EXPECT_EQ(refused.status, 404) << foreign;
    EXPECT_TRUE(refused.body.empty()) << foreign;
  }
}

TEST(Win32ShellPages, TheWindowSpeaksOverTheWebView2Channel) {
  auto ctx = context::generate_context();
  ASSERT_TRUE(ctx);
  ASSERT_EQ(ctx->init_scripts.size(), 1u);
  EXPECT_EQ(ctx->init_scripts[0], context::page_api_script(context::PageTransport::WebView2Messages));
}

// An icon directory of entries {width, offset, bytes}; the image bytes follow the directory.
std::string ico(std::initializer_list<std::tuple<int, std::uint32_t, std::uint32_t>> entries, std::size_t total) {
  std::string out = {0, 0, 1, 0, static_cast<char>(entries.size()), 0};
  auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  for (const auto& [width, offset, bytes] : entries) {
    out += static_cast<char>(width);
    out += static_cast<char>(width);
    out += std::string(6, '\0');
    put32(bytes);
    put32(offset);
  }
  out.resize(total, '\0');
  return out;
}

TEST(Win32ShellIcon, TheSmallestImageAtLeastAsLargeElseTheLargest) {
  const std::string three = ico({{16, 54, 10}, {48, 64, 10}, {32, 74, 10}}, 84);
  EXPECT_EQ(pick_ico_image(three, 16), (IcoImage{54, 10, 16}));
  EXPECT_EQ(pick_ico_image(three, 20), (IcoImage{74, 10, 32}));
  EXPECT_EQ(pick_ico_image(three, 64), (IcoImage{64, 10, 48}));
  // A stored width of 0 is 256 pixels.
  EXPECT_EQ(pick_ico_image(ico({{0, 22, 4}}, 26), 24), (IcoImage{22, 4, 256}));
  // An image reaching past the file is skipped; nothing left is no icon.
  EXPECT_EQ(pick_ico_image(ico({{16, 22, 40}, {32, 22, 4}}, 38), 16), (IcoImage{22, 4, 32}));
  EXPECT_EQ(pick_ico_image(ico({{16, 22, 40}}, 30), 16), std::nullopt);
  EXPECT_EQ(pick_ico_image("", 16), std::nullopt);
  EXPECT_EQ(pick_ico_image(std::string("\0\0\2\0\1\0", 6), 16), std::nullopt) << "a cursor file";
}

int icon_width(HICON icon) {
  ICONINFO info{};
  if (!icon || !GetIconInfo(icon, &info)) return 0;
  BITMAP bitmap{};
  GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof(bitmap), &bitmap);
  if (info.hbmColor) DeleteObject(info.hbmColor);
  if (info.hbmMask) DeleteObject(info.hbmMask);
  return bitmap.bmWidth;
}

// The window shows the small icon in its title and the big one in the task switcher: each at
// the size the system asks for it.
TEST(Win32ShellIcon, TheWindowGetsTheEmbeddedIconAtBothSizes) {
  auto ctx = context::generate_context();
  ASSERT_TRUE(ctx);
  EXPECT_EQ(icon_from_asset(*ctx->pages, "/assets/missing.ico", 16), nullptr);
  const WindowIcons icons = window_icons_from_asset(*ctx->pages, ctx->default_icon_key);
  HWND window = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  set_window_icons(window, icons);
  const auto shown = [&](WPARAM which) { return reinterpret_cast<HICON>(SendMessageW(window, WM_GETICON, which, 0)); };
  EXPECT_EQ(icon_width(shown(ICON_SMALL)), GetSystemMetrics(SM_CXSMICON));
  EXPECT_EQ(icon_width(shown(ICON_BIG)), GetSystemMetrics(SM_CXICON));
  EXPECT_NE(GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CXICON));
  DestroyWindow(window);
  DestroyIcon(icons.small);
  DestroyIcon(icons.big);
}

}  // namespace
}  // namespace qel::shell::win32
