/*
 * Sends calls through Dispatcher as the shell would and checks on which thread a command runs,
 * which arguments are refused and that a call gets one answer. make_call ties an Invocation to a
 * Settlement; dispatch hands it on, and the test reads the answer from the Settlement, waiting
 * first where a worker may give it. Many tests take their commands from commands.json and use a
 * recording registry, whose handlers only note the call in seen. Workers write to seen as well, so
 * it has a mutex, and tests let the runtime go idle before they conclude that no handler ran.
 */
#include "main/dispatcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "core/core_fakes.hpp"
#include "core/thread_end_support.hpp"
#include "main/dispatch_support.hpp"

namespace qel {
namespace {

using nlohmann::json;
using testing::make_call;
using testing::Settlement;

// Reads the table from the source tree, apart from the one built into the program, so that the two
// can be compared. If the file is missing, parse throws and the test fails.
json table_file() {
  std::ifstream in(std::string(QEL_SOURCE_DIR) + "/src/main/commands.json");
  return json::parse(in);
}

// One acceptable value for each argument type. A type not listed makes at() throw, so a new type
// in the table cannot slip past the tests. In nlohmann's braces a list of pairs that start with a
// string becomes an object, while {"a", "b"} becomes an array.
json valid_value(const std::string& type) {
  static const std::map<std::string, json> values = {
      {"text", "x"},
      {"text|null", "x"},
      {"number", 1.5},
      {"uint", 10485760},
      {"bool", true},
      {"bool|null", false},
      {"json", {{"a", 1}}},
      {"json|null", json::array()},
      {"object", {{"op", "list"}}},
      {"text[]", {"a", "b"}},
  };
  return values.at(type);
}

// Values of the wrong JSON type for each argument type (a JSON value takes anything).
std::vector<json> wrong_values(const std::string& type) {
  // Null is listed only for types that do not allow it. Near misses such as "true" for a bool or
  // "3" for a uint show that nothing is converted, and the text[] lists show that one wrong
  // element spoils the whole list.
  static const std::map<std::string, std::vector<json>> values = {
      {"text", {5, true, json::array()}},
      {"text|null", {5, json::object()}},
      {"number", {"1", true}},
      {"uint", {-1, 1.5, "3"}},
      {"bool", {"true", 1, nullptr}},
      {"bool|null", {"false", 0}},
      {"object", {json::array(), "x", nullptr}},
      {"text[]", {"a", json::array({1}), json::array({"a", nullptr})}},
  };
  auto it = values.find(type);
  // The json types have no entry and give an empty list, so callers simply run no wrong-type case
  // for them.
  return it == values.end() ? std::vector<json>{} : it->second;
}

// Fills in the optional arguments too, so a test can take away or spoil one argument and know that
// the others are in order.
json valid_args(const json& cmd) {
  json args = json::object();
  for (const auto& a : cmd["args"]) args[a["key"].get<std::string>()] = valid_value(a["type"]);
  return args;
}

class DispatcherTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  testing::FakeNeighbourSet fakes;
  // Built from dir and fakes, which therefore have to be declared before it.
  std::shared_ptr<AppServices> app = AppServices::create(dir.path(), fakes.make());

  struct Seen {
    std::string name;
    json payload;
    std::thread::id thread;
    bool dispatch_returned;
  };
  std::mutex mutex;
  std::vector<Seen> seen;
  // Set by the test thread and read by handlers that may be on a worker, hence atomic. Its value
  // at the time of the call is kept in Seen.
  std::atomic<bool> dispatch_returned{false};

  // A registry where every command records its call and resolves with its own name.
  CommandRegistry recording_registry() {
    // The handlers hold a pointer to the fixture, so none may still be running when its members
    // are destroyed; TearDown sees to that.
    CommandRegistry reg;
    for (const auto& command : command_table()) {
      EXPECT_TRUE(reg.add(command.name, [this](CommandCall call) {
        {
          // The call is noted before it is settled, so a test woken by the settlement finds the
          // entry. The inner block gives the lock back first, because that test takes the same
          // mutex.
          std::lock_guard lock(mutex);
          seen.push_back(
              {call.command.name, call.args.payload(), std::this_thread::get_id(), dispatch_returned.load()});
        }
        std::move(call.resolver).resolve(call.command.name);
      }));
    }
    return reg;
  }
  // mutex and seen are declared after app and so destroyed before it. A task still running at that
  // point would write to members that are gone.
  void TearDown() override { app->runtime->wait_idle(); }
};

TEST(CommandTable, FileAndEmbeddedTableAgree) {
  json file = table_file();
  const auto& table = command_table();
  ASSERT_EQ(file["commands"].size(), 61u);
  ASSERT_EQ(table.size(), 61u);
  std::map<std::string, int> kinds;
  // The order counts as well: entry i of the file has to be entry i of the built-in table.
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(file["commands"][i]["name"], table[i].name);
    EXPECT_EQ(file["commands"][i]["args"].size(), table[i].args.size());
    ++kinds[file["commands"][i]["kind"]];
  }
  // 10, 28 and 23 add up to the 61 above, so a new command changes both the total and one of these
  // counts.
  EXPECT_EQ(kinds, (std::map<std::string, int>{{"inline", 10}, {"sync", 28}, {"task", 23}}));
  // Compared as parsed JSON, so a difference in spacing does not matter but one in content does.
  EXPECT_EQ(json::parse(command_table_json()), file);
}

TEST(CommandTable, BrokenTablesAreRefused) {
  // Each document is broken in one way: no command list, a name of six letters where the others
  // have seven, an unknown kind, an unknown argument type, and the same name twice under different
  // kinds.
  for (const char* doc : {R"({})", R"({"commands":[{"name":"abcdef","kind":"sync"}]})",
                          R"({"commands":[{"name":"abcdefg","kind":"later"}]})",
                          R"({"commands":[{"name":"abcdefg","kind":"sync","args":[{"key":"a","type":"int"}]}]})",
                          R"({"commands":[{"name":"abcdefg","kind":"sync"},{"name":"abcdefg","kind":"task"}]})"}) {
    SCOPED_TRACE(doc);
    EXPECT_FALSE(parse_command_table(json::parse(doc)));
  }
}

TEST_F(DispatcherTest, EveryCommandRoutesToItsKind) {
  Dispatcher d(app, recording_registry());
  const auto main_thread = std::this_thread::get_id();
  const json file = table_file();
  for (const auto& cmd : file["commands"]) {
    const std::string name = cmd["name"];
    SCOPED_TRACE(name);
    Settlement s;
    json args = valid_args(cmd);
    args["unrelatedMember"] = 1;  // ignored
    Invocation inv = make_call(name, args, s);
    // Cleared before each call and set right after dispatch returns. A handler that runs inside
    // dispatch must see false; a task may see either, so for tasks only the thread is checked.
    dispatch_returned = false;
    ASSERT_TRUE(d.dispatch(inv));
    dispatch_returned = true;
    ASSERT_TRUE(s.wait());
    // Waits past the first answer, so that a second settlement from a worker would show in the
    // count.
    app->runtime->wait_idle();
    EXPECT_EQ(s.count(), 1);
    EXPECT_EQ(s.value(), name);
    std::lock_guard lock(mutex);
    ASSERT_EQ(seen.size(), 1u);
    // The handler gets the payload whole, with the member that the table does not know still in
    // it.
    EXPECT_EQ(seen[0].payload, args);
    if (cmd["kind"] == "task") {
      EXPECT_NE(seen[0].thread, main_thread);
    } else {
      EXPECT_EQ(seen[0].thread, main_thread);
      EXPECT_FALSE(seen[0].dispatch_returned);  // settled before dispatch returned
    }
    // The next command expects to find exactly one entry.
    seen.clear();
  }
}

TEST_F(DispatcherTest, TaskDispatchReturnsBeforeTheTaskRuns) {
  CommandRegistry reg;
  std::promise<void> release;
  // A shared future can be copied into the handler and waited on by both calls, so a single
  // set_value lets both go.
  auto gate = release.get_future().share();
  ASSERT_TRUE(reg.add("hash_files", [gate](CommandCall call) {
    gate.wait();
    std::move(call.resolver).resolve(call.args.texts("paths").size());
  }));
  Dispatcher d(app, std::move(reg));
  Settlement a, b;
  Invocation ia = make_call("hash_files", {{"paths", {"x"}}}, a);
  Invocation ib = make_call("hash_files", {{"paths", {"x", "y"}}}, b);
  ASSERT_TRUE(d.dispatch(ia));
  ASSERT_TRUE(d.dispatch(ib));  // the second call is not held behind the first
  // Getting here already shows that dispatch does not run the task itself, since the handler would
  // have blocked this thread at the gate.
  EXPECT_EQ(a.count() + b.count(), 0);
  release.set_value();
  ASSERT_TRUE(a.wait());
  ASSERT_TRUE(b.wait());
  // The calls pass one and two paths, so the values 1 and 2 show that each answer reached its own
  // caller.
  EXPECT_EQ(a.value(), 1);
  EXPECT_EQ(b.value(), 2);
}

// The page and the dispatcher may be gone while a task runs: the task then holds the last
// reference to the services, and their runtime is torn down once it ends, on a thread that
// is not the runtime's own.
TEST(DispatcherLifetime, ATaskMayHoldTheLastReferenceToTheServices) {
  testing::TempDir dir;
  testing::FakeNeighbourSet fakes;
  auto app = AppServices::create(dir.path(), fakes.make());
  // Watches the services without keeping them alive.
  std::weak_ptr<AppServices> watch = app;
  std::promise<void> release;
  auto gate = release.get_future().share();
  // Carries a future out of the worker that becomes ready when that very thread ends. The handler
  // sends it before it waits at the gate, so the test can pick it up while the task is still held.
  std::promise<std::future<void>> ending;
  auto worker_ending = ending.get_future();
  CommandRegistry reg;
  ASSERT_TRUE(reg.add("hash_files", [gate, &ending](CommandCall call) {
    ending.set_value(testing::when_this_thread_ends());
    gate.wait();
    std::move(call.resolver).resolve(nullptr);
  }));
  Settlement s;
  {
    // app is moved in, so the test keeps no reference of its own. When the block closes, the
    // dispatcher goes while the task is waiting or has yet to start.
    Dispatcher d(std::move(app), std::move(reg));
    Invocation inv = make_call("hash_files", {{"paths", {"x"}}}, s);
    ASSERT_TRUE(d.dispatch(inv));
  }
  ASSERT_EQ(worker_ending.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto worker_ended = worker_ending.get();
  // Only now may the task finish. From here on the services can be torn down, and the worker has
  // to end as part of it.
  release.set_value();
  ASSERT_TRUE(s.wait());
  EXPECT_EQ(worker_ended.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "the worker that ran the task was never ended";
  EXPECT_TRUE(watch.expired());
}

TEST_F(DispatcherTest, NamesOutsideTheTableAreNotHandled) {
  Dispatcher d(app, recording_registry());
  // Near misses of real names: cut short, lengthened, in other case, with white space around them,
  // or empty. The last one gives its length of 11, because without it the string would stop at the
  // NUL and be the valid get_config.
  const std::vector<std::string> names = {"get_co",
                                          "window_get_maximizedx",
                                          "get_config_and_more_",
                                          "Get_config",
                                          "get_confiG",
                                          "get_config ",
                                          " get_config",
                                          "get_config\n",
                                          "dl_filex",
                                          "",
                                          std::string("get_config\0", 11)};
  EXPECT_EQ(names[0].size(), 6u);
  EXPECT_EQ(names[1].size(), 21u);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    Settlement s;
    Invocation inv = make_call(name, json::object(), s);
    // A refusal must leave the invocation untouched, with resolver and name intact, since the same
    // object goes on to invoke below, which answers it.
    EXPECT_FALSE(d.dispatch(inv));
    EXPECT_TRUE(inv.resolver.pending());  // left for the shell's own rejection
    EXPECT_EQ(inv.command, name);
    d.invoke(std::move(inv));
    ASSERT_TRUE(s.wait());
    EXPECT_EQ(s.error(), not_found_text(name));
  }
  EXPECT_EQ(std::string("get_config_and_more_").size(), 20u);  // 20 bytes but not a command
  EXPECT_TRUE(seen.empty());
}

TEST_F(DispatcherTest, MissingOrMistypedArgumentsAreRefusedBeforeAnyEffect) {
  Dispatcher d(app, recording_registry());
  int refusals = 0;
  const json file = table_file();
  for (const auto& cmd : file["commands"]) {
    const std::string name = cmd["name"];
    for (const auto& arg : cmd["args"]) {
      const std::string key = arg["key"], type = arg["type"];
      // The type's own text says whether an argument may be left out: "bool|null" may, "bool" may
      // not.
      const bool optional = type.find("|null") != std::string::npos;
      std::vector<std::pair<std::string, json>> variants;
      if (!optional) {
        json without = valid_args(cmd);
        without.erase(key);
        // Only the missing argument has a fixed detail to look for. Wrong types carry an empty one
        // and are checked for naming the command and the argument.
        variants.push_back({"缺少该参数", without});
      }
      for (const auto& wrong : wrong_values(type)) {
        json args = valid_args(cmd);
        args[key] = wrong;
        variants.push_back({"", args});
      }
      for (const auto& [detail, args] : variants) {
        SCOPED_TRACE(name + " " + key + " " + args.dump());
        Settlement s;
        Invocation inv = make_call(name, args, s);
        // dispatch returns true for a refused call as well: the command is known and the call gets
        // its answer, unlike a name outside the table.
        ASSERT_TRUE(d.dispatch(inv));
        ASSERT_TRUE(s.wait());
        const std::string err = s.error();
        EXPECT_NE(err.find("命令 " + name + " 的参数 " + key + " 无效："), std::string::npos) << err;
        if (!detail.empty()) {
          EXPECT_NE(err.find(detail), std::string::npos) << err;
        }
        ++refusals;
      }
    }
  }
  // A handler wrongly started on a worker would have noted its call by the time this returns.
  app->runtime->wait_idle();
  EXPECT_TRUE(seen.empty());  // no handler ran
  // Guards against loops that found nothing to try and so would pass without a check.
  EXPECT_GT(refusals, 0);
}

TEST_F(DispatcherTest, OptionalArgumentsMayBeMissingOrNull) {
  Dispatcher d(app, recording_registry());
  const json file = table_file();
  for (const auto& cmd : file["commands"]) {
    // The optional arguments are all left out in one call and all null in the other; commands
    // without any are skipped.
    json missing = valid_args(cmd), nulls = valid_args(cmd);
    bool any = false;
    for (const auto& arg : cmd["args"]) {
      if (std::string(arg["type"]).find("|null") == std::string::npos) continue;
      missing.erase(arg["key"].get<std::string>());
      nulls[arg["key"].get<std::string>()] = nullptr;
      any = true;
    }
    if (!any) continue;
    for (const json& args : {missing, nulls}) {
      SCOPED_TRACE(cmd["name"].get<std::string>() + " " + args.dump());
      Settlement s;
      Invocation inv = make_call(cmd["name"], args, s);
      ASSERT_TRUE(d.dispatch(inv));
      ASSERT_TRUE(s.wait());
      EXPECT_TRUE(s.ok()) << s.error();
    }
  }
}

TEST_F(DispatcherTest, ControlCharactersInNamesAndPathsAreRefusedBeforeAnyEffect) {
  // Every argument that names a file or folder; the flag in the table is what the rule reads.
  const std::map<std::string, std::set<std::string>> path_args = {
      {"dl_file", {"dir", "name"}},
      {"delete_files", {"paths"}},
      {"hash_files", {"paths"}},
      {"open_path", {"path"}},
      {"show_item_in_folder", {"path"}},
      {"update_install", {"tmpPath"}},
      {"guide_apply_path", {"path", "expectedCurrent"}},
  };
  // Collected from the built-in table and compared with the list above in both directions: a flag
  // that is missing and a flag too many both fail.
  std::map<std::string, std::set<std::string>> flagged;
  for (const auto& command : command_table())
    for (const auto& arg : command.args)
      if (arg.path) flagged[command.name].insert(arg.key);
  EXPECT_EQ(flagged, path_args);

  Dispatcher d(app, recording_registry());
  // Covers NUL, line feed, tab, the last control character below the space, DEL, and U+0085 and
  // U+009F from the range above it. The length of 10 keeps the bytes from the NUL on. "b" stands
  // in a literal of its own because it is a hex digit and would otherwise be read as part of the
  // escape.
  const std::vector<std::string> bad = {std::string("keep.zip\0x", 10),
                                        "a\nb",
                                        "a\tb",
                                        "a\x1f",
                                        "a\x7f",
                                        "a\xc2\x85"
                                        "b",
                                        "\xc2\x9f"};
  const json commands = table_file()["commands"];
  for (const auto& [name, keys] : path_args) {
    const json cmd = *std::find_if(commands.begin(), commands.end(), [&](const json& c) { return c["name"] == name; });
    for (const auto& key : keys) {
      for (const auto& text : bad) {
        json args = valid_args(cmd);
        // In a list the bad text comes second, after a good name, so a check that looks only at
        // the first entry would not pass.
        args[key] = args[key].is_array() ? json::array({"ok.zip", text}) : json(text);
        SCOPED_TRACE(name + " " + key + " " + args.dump(-1, ' ', false, json::error_handler_t::replace));
        Settlement s;
        Invocation inv = make_call(name, args, s);
        ASSERT_TRUE(d.dispatch(inv));
        ASSERT_TRUE(s.wait());
        EXPECT_EQ(s.error(), "参数无效");
      }
    }
  }
  app->runtime->wait_idle();
  EXPECT_TRUE(seen.empty());  // no handler ran

  // Other text, Chinese and U+00A0 included, passes.
  Settlement ok;
  // U+00A0 comes directly after U+009F, the last refused character above, so this also pins the
  // upper end of the range.
  Invocation inv = make_call("hash_files",
                             {{"paths",
                               {"/下载/模组 1.zip",
                                "a\xc2\xa0"
                                "b"}}},
                             ok);
  ASSERT_TRUE(d.dispatch(inv));
  ASSERT_TRUE(ok.wait());
  EXPECT_TRUE(ok.ok()) << ok.error();
}

TEST_F(DispatcherTest, RawBytePayloadsAreRefusedWhereArgumentsAreRead) {
  Dispatcher d(app, recording_registry());
  Settlement with_args, without_args;
  Invocation a = make_call("open_external", json(), with_args);
  a.raw_payload = true;
  Invocation b = make_call("quit_app", json(), without_args);
  b.raw_payload = true;
  ASSERT_TRUE(d.dispatch(a));
  ASSERT_TRUE(d.dispatch(b));
  // There is no wait here: the test relies on both calls being settled by the time dispatch
  // returns.
  EXPECT_NE(with_args.error().find("命令 open_external 的参数 url 无效：收到的是原始字节"), std::string::npos);
  EXPECT_TRUE(without_args.ok());  // a command without arguments reads nothing
}

TEST_F(DispatcherTest, CommandsWithoutAHandlerSayTheFeatureIsUnavailable) {
  Dispatcher d(app, CommandRegistry{});
  for (std::string name : {"join_prepare", "ai_local_status", "window_minimize"}) {
    SCOPED_TRACE(name);
    Settlement s;
    // Points into file, which has to live until valid_args has read it. With valid arguments the
    // missing handler is the only reason left for a refusal.
    const json* spec_args = nullptr;
    json file = table_file();
    for (const auto& c : file["commands"])
      if (c["name"] == name) spec_args = &c;
    Invocation inv = make_call(name, valid_args(*spec_args), s);
    ASSERT_TRUE(d.dispatch(inv));
    ASSERT_TRUE(s.wait());
    EXPECT_EQ(s.error(), "此功能在当前版本中尚不可用");
  }
}

// Registration errors are not checked where handlers are added, so a misspelt or dropped
// registration would silently turn a built command into "unavailable". Only the commands of
// the neighbouring subsystems (game directory, join, local operations, diagnostics) may lack a
// handler in this build.
TEST(CommandRegistry, EveryBuiltCommandHasAHandler) {
  const std::set<std::string> neighbours = {"pick_beammp_launcher", "detect_beammp", "diagnostic_sources",
                                            "export_diagnostics", "pack_game_logs"};
  const CommandRegistry registry = build_command_registry();
  for (const auto& command : command_table()) {
    // These are skipped, not required to be absent, so the test still holds once one of them gets
    // a handler.
    if (neighbours.count(command.name)) continue;
    EXPECT_NE(registry.find(command.name), nullptr) << command.name;
  }
}

TEST_F(DispatcherTest, EachCallSettlesExactlyOnceEvenWhenAHandlerFails) {
  CommandRegistry reg;
  ASSERT_TRUE(reg.add("join_cancel", [](CommandCall) { /* forgets to settle */ }));
  // Neither this handler nor the one before settles its call, yet the caller must get
  // kUnsettledText in both cases, and the exception must not leave the dispatcher.
  ASSERT_TRUE(reg.add("join_finish", [](CommandCall) { throw std::runtime_error("fault"); }));
  ASSERT_TRUE(reg.add("detect_beammp", [](CommandCall call) {
    auto r = std::move(call.resolver);
    std::move(r).resolve(1);
    std::move(r).resolve(2);  // moved-from: no second settlement
  }));
  // A name outside the table and a name that already has a handler are both turned down.
  EXPECT_FALSE(reg.add("not_a_command", [](CommandCall) {}));
  EXPECT_FALSE(reg.add("join_cancel", [](CommandCall) {}));
  Dispatcher d(app, std::move(reg));
  for (std::string name : {"join_cancel", "join_finish", "detect_beammp"}) {
    SCOPED_TRACE(name);
    Settlement s;
    Invocation inv = make_call(name, json::object(), s);
    ASSERT_TRUE(d.dispatch(inv));
    ASSERT_TRUE(s.wait());
    // Settlement keeps the latest outcome and counts each one, so the count is read only when no
    // worker can add to it.
    app->runtime->wait_idle();
    EXPECT_EQ(s.count(), 1);
    if (name == "detect_beammp") EXPECT_EQ(s.value(), 1);
    else EXPECT_EQ(s.error(), Resolver::kUnsettledText);
  }
}

TEST_F(DispatcherTest, CoreConfigCommands) {
  Dispatcher d(app, build_command_registry());
  // Written after the fixture created the services, so the values can only appear if the file is
  // read later than that. The token and the unknown member x must not reach the page.
  testing::write_file(dir.path() / "config.json", R"({"agreed":true,"authToken":"plain","x":1})");
  Settlement got;
  Invocation inv = make_call("get_config", {{"unrelated", "member"}}, got);
  ASSERT_TRUE(d.dispatch(inv));
  EXPECT_EQ(got.value()["agreed"], true);
  EXPECT_FALSE(got.value().contains("authToken"));
  EXPECT_FALSE(got.value().contains("x"));

  // Taken after get_config, so the comparison below covers the refused set_config alone.
  const std::string before = testing::read_file(dir.path() / "config.json");
  Settlement no_value;
  inv = make_call("set_config", {{"key", "agreed"}}, no_value);
  ASSERT_TRUE(d.dispatch(inv));
  EXPECT_EQ(no_value.error(), "命令 set_config 的参数 value 无效：缺少该参数");
  EXPECT_EQ(testing::read_file(dir.path() / "config.json"), before);
  // The refusal must leave the configuration in memory unchanged too, not just the file.
  EXPECT_EQ(app->config->snapshot()["agreed"], true);

  Settlement set;
  inv = make_call("set_config", {{"key", "agreed"}, {"value", false}}, set);
  ASSERT_TRUE(d.dispatch(inv));
  ASSERT_TRUE(set.ok()) << set.error();
  EXPECT_EQ(set.value()["agreed"], false);
  // The new value has to be in the answer and on disk by the time the call is settled.
  EXPECT_EQ(json::parse(testing::read_file(dir.path() / "config.json"))["agreed"], false);
}

TEST_F(DispatcherTest, LogStartupWritesTheRendererLine) {
  ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  // XDG_CONFIG_HOME points at the test's own folder by now, so the log is written there and not in
  // the user's real one.
  Dispatcher d(app, build_command_registry());
  Settlement s;
  Invocation inv = make_call("log_startup", {{"msg", "boot +12ms"}}, s);
  ASSERT_TRUE(d.dispatch(inv));
  EXPECT_TRUE(s.ok());
  // value() is null for a failed call as well, so this says something only together with the check
  // of ok() before it.
  EXPECT_TRUE(s.value().is_null());
  const std::string log = testing::read_file(dir.path() / "QELDownloadStation" / "logs" / "startup.log");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_NE(log.find("renderer: boot +12ms\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace qel
