/*
 * Checks how the server list's JSON becomes Server and ModFile values and how those are written
 * back as JSON. Rejections start from one readable entry with a single change, so a failing case
 * points at one rule. Entries come as objects or as positional arrays, and both forms must end in
 * the same structs. The last test sends parsed values on through the writers and compares the
 * dumped text exactly, which also fixes the key order. The host test reads its cases from the
 * source tree, so that tree must be present at run time.
 */
#include "join/catalogue.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

namespace qel::join {
namespace {

using nlohmann::json;

// 64 characters is the length of a SHA-256 in hex. Reading does not depend on it: the write-back
// test below gets "AB" through the parser too.
const std::string kSha = std::string(64, 'a');

// A readable entry; each rejection case below spoils exactly one thing of it.
json good_server() {
  // The entry leaves out "available", downloadUrl and downloadAvailable, so it also shows that
  // these may be absent. The raw string is broken only to splice kSha in between the quotes of
  // "sha256".
  return json::parse(R"({"id":"s1","name":"主服","host":"8.8.8.8","port":30814,"serverDownloads":false,
    "requiredMods":[{"name":"map.zip","size":12,"sha256":")" +
                     kSha + R"("}]})");
}

// The length limit counts bytes and includes the extension: 215 + 4 = 219 passes, 216 + 4 = 220
// does not. The extension matches in any letter case and needs at least one character before it,
// which is why "..zip" (stem ".") passes and ".zip" fails.
TEST(Catalogue, ModFileNames) {
  const std::string tail = ".zip";
  // Some names are split into two literals because a \x escape takes every hex digit that follows.
  // Written in one piece, "\x7fb" would swallow the b of "b.zip".
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {std::string(215, 'a') + tail, true},   // 219 bytes
      {std::string(216, 'a') + tail, false},  // 220 bytes
      {"地图.zip", true},
      {"Map.ZIP", true},
      {"..zip", true},
      {"my map v2.zip", true},
      {".zip", false},
      {"", false},
      {"zip", false},
      {"map.7z", false},
      {"map.zip ", false},
      {"a/b.zip", false},
      {"a\\b.zip", false},
      {"a:b.zip", false},
      {"a*b.zip", false},
      {"a?b.zip", false},
      {"a\"b.zip", false},
      {"a<b>.zip", false},
      {"a|b.zip", false},
      {"a\tb.zip", false},
      {"a\x7f"
       "b.zip",
       false},
      {"a\xc2\x85"
       "b.zip",
       false},  // U+0085, a C1 control
      {"a\xc2\xa0"
       "b.zip",
       true},  // U+00A0 is no control
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_mod_file_name(c.name), c.valid) << c.name;
}

// The same table is read by the in-game extension's tests, so both sides refuse alike.
TEST(Catalogue, PublicHostsFromSharedTable) {
  // If the table cannot be opened, the text stays empty and json::parse throws, so a wrong path
  // fails the test instead of passing with no cases.
  std::ifstream in(std::string(QEL_SOURCE_DIR) + "/tests/join/ipv4_host_cases.json");
  std::stringstream text;
  text << in.rdbuf();
  const json cases = json::parse(text.str());
  // Without a minimum, an emptied table would let the loop below pass without checking anything.
  ASSERT_GT(cases.size(), 10u);
  for (const auto& c : cases)
    EXPECT_EQ(is_public_ipv4_host(c["host"].get<std::string>()), c["public"].get<bool>()) << c["host"];
}

TEST(Catalogue, OneBadEntryRejectsTheWholeList) {
  // Each spoil function edits the entry in place. The number cases turn on the JSON type, not on
  // the value: 30814.0 and 12.0 are whole, yet they are stored as floating point and must be
  // refused, and 1 or 0 does not stand in for a boolean.
  struct Case {
    const char* what;
    std::function<void(json&)> spoil;
  } cases[] = {
      {"port as text", [](json& s) { s["port"] = "30814"; }},
      {"port with a fraction", [](json& s) { s["port"] = 30814.0; }},
      {"port above 65535", [](json& s) { s["port"] = 70000; }},
      {"negative port", [](json& s) { s["port"] = -1; }},
      {"id missing", [](json& s) { s.erase("id"); }},
      {"name null", [](json& s) { s["name"] = nullptr; }},
      {"host a number", [](json& s) { s["host"] = 8; }},
      {"serverDownloads as 1", [](json& s) { s["serverDownloads"] = 1; }},
      {"available as 0", [](json& s) { s["available"] = 0; }},
      {"requiredMods an object", [](json& s) { s["requiredMods"] = json::object(); }},
      {"requiredMods missing", [](json& s) { s.erase("requiredMods"); }},
      {"size negative", [](json& s) { s["requiredMods"][0]["size"] = -1; }},
      {"size with a fraction", [](json& s) { s["requiredMods"][0]["size"] = 12.0; }},
      {"size past 64 bits",
       [](json& s) {
         // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer holds. No C++
         // integer literal can carry it, so it goes through json::parse, which falls back to a
         // floating-point number.
         s["requiredMods"][0] = json::parse(R"({"name":"m.zip","size":18446744073709551616,"sha256":"x"})");
       }},
      {"sha256 missing", [](json& s) { s["requiredMods"][0].erase("sha256"); }},
      {"downloadUrl a number", [](json& s) { s["requiredMods"][0]["downloadUrl"] = 1; }},
      {"downloadAvailable as text", [](json& s) { s["requiredMods"][0]["downloadAvailable"] = "yes"; }},
      {"mod as text", [](json& s) { s["requiredMods"][0] = "map.zip"; }},
      {"mod array of 2",
       [](json& s) {
         // A positional mod has three to five items, so two and six are the lengths just outside
         // the range.
         s["requiredMods"][0] = json::array({"m.zip", 1});
       }},
      {"mod array of 6",
       [](json& s) {
         s["requiredMods"][0] = json::array({"m.zip", 1, kSha, nullptr, nullptr, 1});
       }},
      {"server array of 5",
       [](json& s) {
         // A positional server has six or seven items. This one stops before the mod list, and the
         // next one carries one item too many.
         s = json::array({"s", "n", "8.8.8.8", 1, true});
       }},
      {"server array of 8",
       [](json& s) {
         s = json::array({"s", "n", "8.8.8.8", 1, true, json::array(), nullptr, 1});
       }},
      {"entry a number", [](json& s) { s = 3; }},
  };
  for (const auto& c : cases) {
    // A fresh entry for each case, because spoil changes it and one case must not leak into the
    // next.
    json bad = good_server();
    c.spoil(bad);
    // The spoilt entry is not the one asked for: the list is still unreadable.
    EXPECT_FALSE(parse_join_servers(json::array({good_server(), bad}))) << c.what;
  }
  // json("[]") is a JSON string that happens to hold brackets. It must not be parsed a second time
  // into an empty list.
  for (const json& servers : {json(nullptr), json::object(), json("[]")})
    EXPECT_FALSE(parse_join_servers(servers)) << servers.dump();
  // An empty array is a valid answer with no servers, distinct from the failed result above, so
  // the result is checked first and its content afterwards.
  auto empty = parse_join_servers(json::array());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(Catalogue, PositionalEntriesReadLikeObjects) {
  // The order is name, size, sha256, downloadUrl, downloadAvailable, and the last two may be left
  // off. 18446744073709551615 is 2^64 - 1, the largest size accepted. In c.zip the null only holds
  // the place of the URL, so that true lands in the fifth position.
  const json mods[] = {
      json::array({"a.zip", 0, kSha}),
      json::array({"b.zip", 18446744073709551615ull, kSha, "https://x/b.zip"}),
      json::array({"c.zip", 3, kSha, nullptr, true}),
  };
  auto read = parse_required_mods(json::array({mods[0], mods[1], mods[2]}));
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 3u);
  EXPECT_EQ((*read)[0], (ModFile{"a.zip", 0, kSha, std::nullopt, std::nullopt}));
  EXPECT_EQ((*read)[1], (ModFile{"b.zip", 18446744073709551615ull, kSha, "https://x/b.zip", std::nullopt}));
  EXPECT_EQ((*read)[2], (ModFile{"c.zip", 3, kSha, std::nullopt, true}));

  // The first server has six items, so its available stays nullopt; the second has a seventh,
  // false, which must stay apart from nullopt. Its nested positional mod must equal the one read
  // on its own above.
  auto six =
      parse_join_servers(json::array({json::array({"s", "n", "8.8.8.8", 1, true, json::array()}),
                                      json::array({"t", "m", "1.1.1.1", 2, false, json::array({mods[0]}), false})}));
  ASSERT_TRUE(six);
  EXPECT_EQ((*six)[0], (Server{"s", "n", "8.8.8.8", 1, true, {}, std::nullopt}));
  EXPECT_EQ((*six)[1], (Server{"t", "m", "1.1.1.1", 2, false, {(*read)[0]}, false}));
}

TEST(Catalogue, RecordsGoBackWithSortedKeysAndNullRules) {
  // The added key is unknown to the reader and must vanish on the way back, while an explicit null
  // for available reads like a missing key.
  json entry = good_server();
  entry["description"] = "dropped";
  entry["available"] = nullptr;
  entry["requiredMods"].push_back(
      {{"name", "b.zip"}, {"size", 0}, {"sha256", "AB"}, {"downloadUrl", nullptr}, {"downloadAvailable", false}});
  json missing_available = good_server();
  auto read = parse_join_servers(json::array({entry, missing_available}));
  ASSERT_TRUE(read);
  // Optional mod fields are left out when they hold no value, so the null downloadUrl disappears.
  // downloadAvailable is false, which is a value, and is written.
  const std::string mods = R"([{"name":"map.zip","sha256":")" + kSha +
                           R"(","size":12},{"downloadAvailable":false,"name":"b.zip","sha256":"AB","size":0}])";
  // Unlike a mod's optional fields, a server's available is written as null when it has no value.
  // The keys come out in alphabetical order whatever order the entry had.
  EXPECT_EQ(server_to_json((*read)[0]).dump(),
            R"({"available":null,"host":"8.8.8.8","id":"s1","name":"主服","port":30814,"requiredMods":)" + mods +
                R"(,"serverDownloads":false})");
  EXPECT_EQ(server_to_json((*read)[1])["available"], nullptr);
  (*read)[0].required_mods[0].download_url = "https://x/m.zip";
  (*read)[0].available = false;
  // Once set, the URL appears, and it sorts before "name".
  EXPECT_EQ(mod_files_to_json({(*read)[0].required_mods[0]}).dump(),
            R"([{"downloadUrl":"https://x/m.zip","name":"map.zip","sha256":")" + kSha + R"(","size":12}])");
  EXPECT_EQ(server_to_json((*read)[0])["available"], false);
}

}  // namespace
}  // namespace qel::join
