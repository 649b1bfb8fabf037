/*
 * Checks the commands behind the page, the tray and the window's close request against fakes that
 * record what they were asked to do. A test sets up a FakeWindows, FakeDialogs or FakeLauncher,
 * calls one command or more, and compares the recorded strings and emitted events with the
 * expected ones. The records add up over a fake's life, so where several calls share one fake the
 * expected list is the whole sequence in order; most tables take a fresh fake for each case
 * instead. The image and open-path tests work on real files in a temporary directory, because
 * those commands look at the disk.
 */
#include "shell/page_commands.hpp"

#include <fnmatch.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/private_file.hpp"
#include "shell/fake_shell.hpp"

namespace qel::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;
using testing::FakeDialogs;
using testing::FakeLauncher;
using testing::FakeWindows;
using ::testing::IsEmpty;

// A directory that lives as long as the object. The process id keeps test programs running side by
// side apart, and the counter keeps instances within one program apart: process 4711 gets
// qel-shell-test-4711-0, then qel-shell-test-4711-1.
class TempDir {
 public:
  TempDir() {
    path_ =
        fs::temp_directory_path() / ("qel-shell-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(path_);
  }
  ~TempDir() {
    // With an error code remove_all reports a failed deletion instead of throwing; an exception
    // leaving a destructor would end the whole test program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path write(const std::string& name, const std::string& bytes) const {
    // The stream is a temporary that closes at the end of this statement, so the bytes are in the
    // file before the path is returned. Binary mode keeps them exactly as given.
    std::ofstream(path_ / name, std::ios::binary) << bytes;
    return path_ / name;
  }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

TEST(WindowCommands, MinimizeHidesToTrayOnlyForTrue) {
  struct Case {
    json cfg;
    const char* call;
  };
  // The inner braces make a one-key JSON object. The string "yes" and a missing key both minimise:
  // only the JSON boolean true hides to the tray.
  const Case cases[] = {{{{"minimizeToTray", true}}, "hide_main"},
                        {{{"minimizeToTray", false}}, "minimize_main"},
                        {{{"minimizeToTray", "yes"}}, "minimize_main"},
                        {json::object(), "minimize_main"}};
  for (const auto& c : cases) {
    FakeWindows w;
    window_minimize(w, c.cfg);
    EXPECT_THAT(w.calls, ElementsAre(c.call)) << c.cfg.dump();
  }
  // Without a main window even the setting that would hide it leads to no call.
  FakeWindows none;
  none.main_exists = false;
  window_minimize(none, {{"minimizeToTray", true}});
  EXPECT_THAT(none.calls, IsEmpty());
}

TEST(WindowCommands, MaxToggleEmitsTheRequestedState) {
  FakeWindows w;
  window_max_toggle(w);
  w.maximized = true;
  window_max_toggle(w);
  // A failed query counts as not maximised.
  w.maximized = std::nullopt;
  // The event still says true although the state could not be read, so it carries the state that
  // was asked for, not one read back from the window.
  window_max_toggle(w);
  EXPECT_THAT(w.calls, ElementsAre("maximize_main", "unmaximize_main", "maximize_main"));
  ASSERT_EQ(w.events.size(), 3u);
  EXPECT_EQ(w.events[0], (std::pair<std::string, json>{"win:maximized", true}));
  EXPECT_EQ(w.events[1], (std::pair<std::string, json>{"win:maximized", false}));
  EXPECT_EQ(w.events[2].second, true);

  // The state is still nullopt here, so the getter too answers false for a failed query.
  EXPECT_FALSE(window_get_maximized(w));
  w.maximized = true;
  EXPECT_TRUE(window_get_maximized(w));
  // A missing window outweighs the stored state: maximized is still true, yet the getter answers
  // false and the toggle adds no fourth event.
  w.main_exists = false;
  EXPECT_FALSE(window_get_maximized(w));
  window_max_toggle(w);
  EXPECT_EQ(w.events.size(), 3u);
}

TEST(WindowCommands, ResizeStartDragsFromTheNamedGripOnly) {
  FakeWindows w;
  resize_start(w, "se");
  resize_start(w, "n");
  // An unknown grip name starts no drag, so three calls leave two records. The fake writes the
  // edge as its number, which is why the expected strings are built from the enum.
  resize_start(w, "diagonal");
  EXPECT_THAT(w.calls, ElementsAre("resize_drag " + std::to_string(int(ResizeEdge::SouthEast)),
                                   "resize_drag " + std::to_string(int(ResizeEdge::North))));
}

TEST(WindowCommands, DragRegionPressMovesOrTogglesMaximise) {
  struct Case {
    const char* gesture;
    std::vector<std::string> calls;
    std::size_t events;
  };
  // Gestures match exactly, so "Move" does nothing. A "maximize" press also emits one event, as
  // the toggle does, while a move emits none.
  const Case cases[] = {
      {"move", {"move_drag"}, 0}, {"maximize", {"maximize_main"}, 1}, {"", {}, 0}, {"Move", {}, 0}, {"close", {}, 0},
  };
  for (const Case& c : cases) {
    FakeWindows w;
    drag_region_press(w, c.gesture);
    EXPECT_EQ(w.calls, c.calls) << c.gesture;
    EXPECT_EQ(w.events.size(), c.events) << c.gesture;
  }
  FakeWindows none;
  none.main_exists = false;
  drag_region_press(none, "move");
  drag_region_press(none, "maximize");
  EXPECT_THAT(none.calls, IsEmpty());
}

TEST(WindowCommands, AppInfoOnEachSystem) {
  for (const auto& [windows, platform_name] : {std::pair<bool, const char*>{false, "linux"}, {true, "windows"}}) {
    const json info = app_info(windows);
    EXPECT_EQ(info["platform"], platform_name);
    EXPECT_EQ(info["isWin11"], windows);
    EXPECT_EQ(info["name"], "岚途客下载站");
    EXPECT_TRUE(info["version"].is_string());
    // The size pins the set of keys: a field added to the answer fails here until the test names
    // it.
    EXPECT_EQ(info.size(), 4u);
  }
  // Called without an argument, it answers for the system the program was built for.
  EXPECT_EQ(app_info(), app_info(platform::kOnWindows));
}

TEST(PickImage, MimeTypeByExtensionAsWritten) {
  // The extension is compared with its letter case, so "a.JPG" falls back to image/png, as do
  // unknown and missing extensions. Only the last path component counts: "dir.jpg/a" has no
  // extension.
  const std::pair<const char*, const char*> cases[] = {
      {"a.jpg", "image/jpeg"},  {"a.jpeg", "image/jpeg"}, {"a.JPG", "image/png"},
      {"a.webp", "image/webp"}, {"a.bmp", "image/bmp"},   {"a.png", "image/png"},
      {"a.gif", "image/png"},   {"noext", "image/png"},   {"dir.jpg/a", "image/png"}};
  for (const auto& [name, mime] : cases) EXPECT_EQ(image_mime_type(name), mime) << name;
}

TEST(PickImage, DataUrlNameCancelAndSizeCap) {
  TempDir dir;
  FakeDialogs d;
  auto none = pick_image(d);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->is_null());

  // The type follows the name, not the contents: these are JPEG's first bytes, yet .JPG gives
  // image/png. The three bytes FF D8 FF are 24 bits, read as the 6-bit values 63, 61, 35, 63,
  // which base64 writes as "/9j/" without padding.
  d.image = dir.write("Photo.JPG", std::string("\xFF\xD8\xFF", 3));
  auto upper = pick_image(d);
  ASSERT_TRUE(upper.ok());
  EXPECT_EQ((*upper)["dataUrl"], "data:image/png;base64,/9j/");
  EXPECT_EQ((*upper)["name"], "Photo.JPG");

  d.image = dir.write("photo.jpg", std::string("\xFF\xD8\xFF", 3));
  EXPECT_EQ((*pick_image(d))["dataUrl"], "data:image/jpeg;base64,/9j/");

  // A file gone between the dialog and the read answers null like a cancel.
  d.image = dir.path() / "missing.png";
  EXPECT_TRUE(pick_image(d)->is_null());

  // Exactly at the cap comes back whole; one byte more is refused with a sentence, so a data URL
  // of tens of MB never lands in config.json.
  const std::string at_cap_bytes(kMaxImageBytes, 'x');
  d.image = dir.write("big.png", at_cap_bytes);
  auto at_cap = pick_image(d);
  ASSERT_TRUE(at_cap.ok());
  EXPECT_EQ((*at_cap)["dataUrl"], "data:image/png;base64," + base64_encode(at_cap_bytes));
  d.image = dir.write("huge.png", std::string(kMaxImageBytes + 1, 'x'));
  auto huge = pick_image(d);
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error(), kImageTooLarge);
}

TEST(PickImage, DialogFilterListsEveryExtensionInAnyLetterCase) {
  const auto patterns = image_file_patterns();
  auto listed = [&](const char* name) {
    // With no flags fnmatch respects letter case and must match the whole name. The patterns
    // themselves therefore have to cover both cases, and "a.jpg.txt" does not pass for a .jpg.
    for (const auto& p : patterns)
      if (::fnmatch(p.c_str(), name, 0) == 0) return true;
    return false;
  };
  for (const char* name :
       {"a.png", "a.jpg", "a.jpeg", "a.webp", "a.bmp", "PHOTO.JPG", "b.Png", "c.JPEG", "d.WebP", "e.BMP"})
    EXPECT_TRUE(listed(name)) << name;
  for (const char* name : {"a.gif", "jpg", "a.jpg.txt", "a.pngx"}) EXPECT_FALSE(listed(name)) << name;
}

TEST(PickDirectory, CancelIsNullNotEmpty) {
  FakeDialogs d;
  EXPECT_TRUE(pick_directory(d).is_null());
  d.directory = fs::path("/home/u/Mods");
  EXPECT_EQ(pick_directory(d), "/home/u/Mods");
  // An empty path is still a choice and comes back as "", so the page can tell it from the null of
  // a cancel.
  d.directory = fs::path();
  EXPECT_EQ(pick_directory(d), "");
}

TEST(OpenExternal, OnlyCheckedWebLinksReachTheLauncherReserialised) {
  struct Case {
    std::string url;
    const char* error;   // nullptr: opened
    const char* opened;  // what the launcher got
  };
  // The launcher gets the parsed link written out again: host in lower case, default port 80
  // dropped, "/a/../b" reduced to "/b", a space as %20. Control characters are refused as a bad
  // link, including tab and newline, which URL parsers may strip silently, and U+0085, here as the
  // bytes C2 85. Well-formed links with another scheme or with a user or password get the other
  // message.
  const Case cases[] = {
      {"https://qel-site.example/mods?id=3", nullptr, "https://qel-site.example/mods?id=3"},
      {"HTTPS://Qel-Site.Example", nullptr, "https://qel-site.example/"},
      {"http://example.com:80/a/../b", nullptr, "http://example.com/b"},
      {"https://example.com/a b", nullptr, "https://example.com/a%20b"},
      {"", kBadLink, nullptr},
      {"https://exa\tmple.com", kBadLink, nullptr},
      {"https://example.com/\n", kBadLink, nullptr},
      {"https://example.com/\x7F", kBadLink, nullptr},
      {"https://example.com/\xC2\x85", kBadLink, nullptr},
      {"not a url", kBadLink, nullptr},
      {"https://", kBadLink, nullptr},
      {"mailto:someone@example.com", kWebLinksOnly, nullptr},
      {"file:///etc/passwd", kWebLinksOnly, nullptr},
      {"javascript:alert(1)", kWebLinksOnly, nullptr},
      {"https://user@example.com/", kWebLinksOnly, nullptr},
      {"https://:pw@example.com/", kWebLinksOnly, nullptr},
      {"ftp://example.com/", kWebLinksOnly, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    FakeLauncher l;
    Status s = open_external(l, c.url);
    if (c.error) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error(), c.error);
      EXPECT_THAT(l.opened, IsEmpty());
    } else {
      EXPECT_TRUE(s);
      EXPECT_THAT(l.opened, ElementsAre(std::string("uri ") + c.opened));
    }
  }
}

TEST(OpenExternal, LengthLimitAndLauncherFailure) {
  FakeLauncher l;
  const std::string base = "https://example.com/";
  // The base is 20 bytes long, so the padding brings the link to exactly kMaxUrlBytes. One more
  // byte is refused before the launcher, whose count stays at 1.
  const std::string at_limit = base + std::string(kMaxUrlBytes - base.size(), 'a');
  EXPECT_TRUE(open_external(l, at_limit));
  EXPECT_EQ(open_external(l, at_limit + "a").error(), kBadLink);
  EXPECT_EQ(l.opened.size(), 1u);
  l.fail_all = true;
  EXPECT_EQ(open_external(l, base).error(), kCannotOpenLink);
}

TEST(OpenPath, FoldersOpenFilesAreShownNothingRuns) {
  TempDir dir;
  const fs::path script = dir.write("run-me.sh", "#!/bin/sh\necho hi\n");
  // The execute permission gives the case its point: even a script that could be run is only shown
  // in its folder.
  fs::permissions(script, fs::perms::owner_all);
  fs::create_directories(dir.path() / "mods");
  fs::create_symlink(dir.path() / "mods", dir.path() / "link-to-mods");
  FakeLauncher l;
  open_path(l, dir.path() / "mods");
  open_path(l, script);
  open_path(l, dir.path() / "link-to-mods");
  open_path(l, dir.path() / "missing");
  show_item_in_folder(l, script);
  show_item_in_folder(l, dir.path() / "missing");
  // Six calls leave four records, as a missing path is ignored by both commands. The link to a
  // folder opens as a folder, under the link's own path.
  EXPECT_THAT(l.opened, ElementsAre("folder " + (dir.path() / "mods").string(), "item " + script.string(),
                                    "folder " + (dir.path() / "link-to-mods").string(), "item " + script.string()));
}

TEST(Tray, MenuItems) {
  int probe = 0, local = 0, assistant = 0;
  QuitHooks hooks{[&] { ++probe; }, [&] { ++local; }, [&] { ++assistant; }};
  FakeWindows w;
  handle_tray_menu(w, "show", hooks);
  handle_tray_menu(w, "check_update", hooks);
  handle_tray_menu(w, "other", hooks);
  EXPECT_THAT(w.calls, ElementsAre("show_main", "focus_main", "show_main", "focus_main"));
  ASSERT_EQ(w.events.size(), 1u);
  EXPECT_EQ(w.events[0].first, "menu:check-update");
  EXPECT_TRUE(w.events[0].second.is_null());
  // None of the three hooks may run before "quit"; afterwards each has run exactly once.
  EXPECT_EQ(probe + local + assistant, 0);

  handle_tray_menu(w, "quit", hooks);
  EXPECT_EQ(w.exit_code, 0);
  EXPECT_EQ(probe, 1);
  EXPECT_EQ(local, 1);
  EXPECT_EQ(assistant, 1);

  // Without main the update check is still announced.
  FakeWindows gone;
  gone.main_exists = false;
  handle_tray_menu(gone, "check_update", hooks);
  handle_tray_click(gone);
  EXPECT_THAT(gone.calls, IsEmpty());
  // The one event is the update check's; the tray click adds neither a call nor an event.
  EXPECT_EQ(gone.events.size(), 1u);
}

TEST(Tray, ClickShowsAndSecondStartAlsoUnminimises) {
  FakeWindows w;
  handle_tray_click(w);
  activate_main(w);
  // The first two entries are the click's, the other three the second start's, which unminimises
  // before it shows and focuses.
  EXPECT_THAT(w.calls, ElementsAre("show_main", "focus_main", "unminimize_main", "show_main", "focus_main"));
}

TEST(CloseRequest, HidesUnlessCloseToQuitIsTrue) {
  struct Case {
    json cfg;
    CloseAction action;
  };
  // As with the tray setting, only the boolean true counts; the string "true" still hides.
  const Case cases[] = {{json::object(), CloseAction::Hide},
                        {{{"closeToQuit", false}}, CloseAction::Hide},
                        {{{"closeToQuit", "true"}}, CloseAction::Hide},
                        {{{"closeToQuit", true}}, CloseAction::Quit}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cfg.dump());
    int cleanups = 0;
    QuitHooks hooks{[&] { ++cleanups; }, [&] { ++cleanups; }, [&] { ++cleanups; }};
    FakeWindows w;
    EXPECT_EQ(handle_close_request(w, c.cfg, hooks), c.action);
    if (c.action == CloseAction::Hide) {
      EXPECT_THAT(w.calls, ElementsAre("hide_main"));
      EXPECT_EQ(cleanups, 0);
    } else {
      EXPECT_THAT(w.calls, IsEmpty());
      // The hooks share one counter, so 3 is their total. Quitting makes no window call; the
      // returned action tells the caller.
      EXPECT_EQ(cleanups, 3);
    }
  }
}

TEST(FocusGained, SquareDuringRevealAccentAfter) {
  FakeWindows w;
  handle_focus_gained(w, false, {{"bgMode", "render"}});
  handle_focus_gained(w, true, {{"bgMode", "render"}});
  handle_focus_gained(w, true, {{"bgMode", "transparent"}});
  // The three calls share one fake, so the four entries are checked as one sequence: a change in
  // what one call records shifts those after it.
  EXPECT_THAT(w.calls, ElementsAre("frame square", "accent off", "accent blur", "accent off"));
}

TEST(Agreement, FixedTextWithItsSections) {
  const std::string& t = agreement_text();
  // Equal addresses mean that each call returns the same string, not a new copy.
  EXPECT_EQ(&t, &agreement_text());
  EXPECT_EQ(t.rfind("岚途客模组下载器使用协议\n\n", 0), 0u);
  EXPECT_NE(t.back(), '\n');
  EXPECT_TRUE(is_valid_utf8(t));
  // With no newline at the end, 31 newlines make 32 lines. The size limits below count bytes, and
  // a Chinese character takes three in UTF-8.
  EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 31);
  EXPECT_GT(t.size(), 2300u);
  EXPECT_LT(t.size(), 3000u);
  // The three category lines and the restrictions heading stand on consecutive lines.
  EXPECT_NE(t.find("\n公开模组："), std::string::npos);
  const auto cat = t.find("\n非公开付费模组：");
  const auto orig = t.find("\n原创模组/插件：");
  const auto rules = t.find("\n使用限制：\n");
  ASSERT_NE(cat, std::string::npos);
  ASSERT_NE(orig, std::string::npos);
  ASSERT_NE(rules, std::string::npos);
  // Each search string begins with a newline, so the position found is the break before that line.
  // The next break after cat being orig means that no line stands between them.
  EXPECT_EQ(t.find('\n', cat + 1), orig);
  EXPECT_EQ(t.find('\n', orig + 1), rules);
  std::size_t last = 0;
  for (const char* heading : {"关于岚途客：", "使用限制：", "标识说明：", "责任声明：", "违规认定与处理：", "其他："}) {
    const auto at = t.find(std::string("\n") + heading);
    ASSERT_NE(at, std::string::npos) << heading;
    // Strictly rising positions fix the order of the headings, and the leading newline in the
    // search finds them only at the start of a line.
    EXPECT_GT(at, last) << heading;
    last = at;
  }
  for (const char* mark : {"“公开”", "“非公开”", "“原创”"}) EXPECT_NE(t.find(mark), std::string::npos);
}

}  // namespace
}  // namespace qel::shell
