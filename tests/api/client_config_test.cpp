// The bootstrap store, the cached client configuration and the key readers.
#include "api/client_config.h"

#include <gtest/gtest.h>

#include "fixture.h"
#include "platform/data_dirs.h"
#include "support/case_names.h"
#include "util/files.h"

namespace orla::api::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Pins down how client configuration JSON turns into usable values, and how that JSON and the
// bootstrap list are kept in memory and on disk. The first half is mostly tables: a case struct
// feeds a parameterized suite that calls one reader and compares its answer. The second half works
// on state_: data goes in through apply_server_config, save_bootstrap_endpoints or a file written
// by hand under user_dir(), and comes out through cached_client_config and
// load_bootstrap_endpoints. A second ApiState in the same test plays a restart, because it has
// nothing in memory and must go to the files.
struct BaseCase {
  std::string name;
  std::string text;
  bool valid;
};
class ValidBase : public ::testing::TestWithParam<BaseCase> {};
TEST_P(ValidBase, Decides) { EXPECT_EQ(is_valid_base(GetParam().text), GetParam().valid) << GetParam().text; }
// The scheme is compared in exact lower case and at least one character must follow it. Blanks are
// judged beyond ASCII: the bytes e3 80 80 are U+3000 in UTF-8, and one inside the host is enough
// to refuse the base.
INSTANTIATE_TEST_SUITE_P(Bases, ValidBase,
                         ::testing::Values(BaseCase{"AShortHost", "https://a", true},
                                           BaseCase{"AHostWithAPort", "https://api.example.com:8443", true},
                                           BaseCase{"NoHost", "https://", false},
                                           BaseCase{"PlainHttp", "http://api.example.com", false},
                                           BaseCase{"SchemeInCapitals", "HTTPS://api.example.com", false},
                                           BaseCase{"ASpaceInside", "https://api example.com", false},
                                           BaseCase{"AnIdeographicSpaceInside", "https://api\xe3\x80\x80x.com", false},
                                           BaseCase{"Empty", "", false}),
                         orla::test::CaseName());

TEST(CollectValidBases, TrimsStripsSlashesAndKeepsOrderAndRepeats) {
  EXPECT_EQ(collect_valid_bases(
                {" https://b.example/// ", "http://x", "\u00a0https://a.example\t", "https:///", "https://b.example"}),
            (std::vector<std::string>{"https://b.example", "https://a.example", "https://b.example"}));
}

// The configuration is held as parsed JSON, so a case can also pass null or an array. The expected
// number is compared with count(), so its unit is the one the reader returns: milliseconds for the
// connect timeout, seconds for the sticky and reprobe times.
struct IntCase {
  std::string name;
  json config;
  long long expected;
};

class ConnectTimeout : public ::testing::TestWithParam<IntCase> {};
TEST_P(ConnectTimeout, ReadsTheKey) {
  EXPECT_EQ(api_connect_timeout(GetParam().config).count(), GetParam().expected) << GetParam().config.dump();
}
// A usable integer is clamped to 1000..6000: 1 becomes 1000 and 60000 becomes 6000. Zero, negative
// numbers and wrong types are not clamped but give the default of 5000, so -1 does not end up at
// the floor. An array has no keys of its own, and the 1500 inside its first element is not found.
INSTANTIATE_TEST_SUITE_P(
    Table, ConnectTimeout,
    ::testing::Values(IntCase{"ZeroMeansTheDefault", json::parse(R"({"api_connect_timeout_ms":0})"), 5000},
                      IntCase{"NoKey", json::object(), 5000}, IntCase{"NoConfiguration", json(nullptr), 5000},
                      IntCase{"AFraction", json::parse(R"({"api_connect_timeout_ms":5000.0})"), 5000},
                      IntCase{"Negative", json::parse(R"({"api_connect_timeout_ms":-1})"), 5000},
                      IntCase{"AText", json::parse(R"({"api_connect_timeout_ms":"3000"})"), 5000},
                      IntCase{"BelowTheFloor", json::parse(R"({"api_connect_timeout_ms":1})"), 1000},
                      IntCase{"WithinTheBounds", json::parse(R"({"api_connect_timeout_ms":1500})"), 1500},
                      IntCase{"AtTheCeiling", json::parse(R"({"api_connect_timeout_ms":6000})"), 6000},
                      IntCase{"AboveTheCeiling", json::parse(R"({"api_connect_timeout_ms":60000})"), 6000},
                      IntCase{"AnArrayConfiguration", json::parse(R"([{"api_connect_timeout_ms":1500}])"), 5000}),
    orla::test::CaseName());

class StickyHours : public ::testing::TestWithParam<IntCase> {};
TEST_P(StickyHours, ReadsTheKey) { EXPECT_EQ(sticky_lifetime(GetParam().config).count(), GetParam().expected); }
// Hours come back as seconds: 48 gives 172800, and 1000 is cut to 168 hours, which is 604800. Read
// as ten hours, 10.0 would give 36000; the expected 86400 shows that a number written with a
// fraction counts as a wrong type and takes the default.
INSTANTIATE_TEST_SUITE_P(
    Table, StickyHours,
    ::testing::Values(IntCase{"NoKey", json::object(), 86400},
                      IntCase{"ZeroMeansTheDefault", json::parse(R"({"entry_sticky_hours":0})"), 86400},
                      IntCase{"TwoDays", json::parse(R"({"entry_sticky_hours":48})"), 48 * 3600},
                      IntCase{"AboveTheCeiling", json::parse(R"({"entry_sticky_hours":1000})"), 168 * 3600},
                      IntCase{"AFraction", json::parse(R"({"entry_sticky_hours":10.0})"), 86400},
                      IntCase{"Negative", json::parse(R"({"entry_sticky_hours":-3})"), 86400}),
    orla::test::CaseName());

class ReprobeMinutes : public ::testing::TestWithParam<IntCase> {};
TEST_P(ReprobeMinutes, ReadsTheKey) { EXPECT_EQ(reprobe_interval(GetParam().config).count(), GetParam().expected); }
// Minutes come back as seconds: 30 gives 1800, while 500 would be 30000 and is cut to 120 minutes,
// 7200. The text "5" is not converted to a number, so the default of ten minutes applies.
INSTANTIATE_TEST_SUITE_P(
    Table, ReprobeMinutes,
    ::testing::Values(IntCase{"NoKey", json::object(), 600},
                      IntCase{"ZeroMeansTheDefault", json::parse(R"({"entry_reprobe_minutes":0})"), 600},
                      IntCase{"HalfAnHour", json::parse(R"({"entry_reprobe_minutes":30})"), 1800},
                      IntCase{"AboveTheCeiling", json::parse(R"({"entry_reprobe_minutes":500})"), 7200},
                      IntCase{"AText", json::parse(R"({"entry_reprobe_minutes":"5"})"), 600}),
    orla::test::CaseName());

TEST(KeyReaders, DisabledSeedsFlagsAndDownloadBase) {
  const auto cfg = json::parse(R"({"disabled_seeds":[" https://a.example/ ",3,"https://b.example"],
    "n3":{"events":{"desktop":true},"upload":{"desktop":1}},"download_base":"https://dl.example"})");
  // Entries are trimmed and lose their end slash, so they can be compared with normalized bases.
  // The number 3 is skipped alone and does not void the list, unlike a number in the bootstrap
  // file.
  EXPECT_EQ(disabled_seeds(cfg), (std::vector<std::string>{"https://a.example", "https://b.example"}));
  EXPECT_TRUE(config_flag(cfg, {"n3", "events", "desktop"}));
  EXPECT_FALSE(config_flag(cfg, {"n3", "upload", "desktop"}));  // only JSON true counts
  // A path that ends at a missing key reads as false, so a flag is off until the configuration
  // turns it on.
  EXPECT_FALSE(config_flag(cfg, {"n3", "targets"}));
  EXPECT_EQ(download_base(cfg), "https://dl.example");
  // A value of the wrong type is treated like a missing key, not converted to text.
  EXPECT_EQ(download_base(json::parse(R"({"download_base":1})")), std::nullopt);
  // A single text is not taken as a list of one.
  EXPECT_TRUE(disabled_seeds(json::parse(R"({"disabled_seeds":"https://a"})")).empty());
}

struct ProbeCase {
  std::string name;
  std::string config;
  std::vector<std::string> expected;
};
class EgressProbeUrls : public ::testing::TestWithParam<ProbeCase> {};
TEST_P(EgressProbeUrls, KeepsTrimmedHttpUrlsOrTheBuiltInOne) {
  auto expected = GetParam().expected;
  // An empty expectation stands for the built-in URL, so the table need not repeat the build
  // setting. It also fixes the rule that these inputs never lead to an empty probe list.
  if (expected.empty()) expected = {ORLA_EGRESS_PROBE_URL};
  EXPECT_EQ(egress_probe_urls(json::parse(GetParam().config)), expected);
}
// Plain http is accepted here, unlike in the bootstrap bases. In the first case the ftp URL and
// the number 7 are dropped one by one and the trimmed http URL survives, so the built-in URL is
// not added to it.
INSTANTIATE_TEST_SUITE_P(
    Table, EgressProbeUrls,
    ::testing::Values(ProbeCase{"OnlyTrimmedHttpUrlsAreKept",
                                R"({"egress_probe_urls":["ftp://x/generate_204",7,"  http://p.example/g  "]})",
                                {"http://p.example/g"}},
                      ProbeCase{"AnEmptyListGivesTheBuiltInOne", R"({"egress_probe_urls":[]})", {}},
                      ProbeCase{"NoKeyGivesTheBuiltInOne", R"({})", {}},
                      ProbeCase{"ATextIsNoList", R"({"egress_probe_urls":"https://a"})", {}},
                      ProbeCase{"RepeatsStay",
                                R"({"egress_probe_urls":["https://a/g","https://a/g"]})",
                                {"https://a/g", "https://a/g"}}),
    orla::test::CaseName());

class ConfigStore : public ApiTest {};

TEST_F(ConfigStore, WithoutAPerUserFolderNothingIsWrittenAndTheCacheIsEmpty) {
  // The variables are cleared before the first call that looks for the per-user folder, and the
  // named objects live until the test ends.
  orla::test::ScopedEnv a("LOCALAPPDATA", std::nullopt), b("APPDATA", std::nullopt), c("XDG_DATA_HOME", std::nullopt),
      d("HOME", std::nullopt);
  EXPECT_EQ(cached_client_config(state_), std::nullopt);
  apply_server_config(state_, json::parse(R"({"a":1})"));
  EXPECT_EQ(cached_client_config(state_), json::parse(R"({"a":1})"));  // kept in memory
  EXPECT_FALSE(fs::exists(tmp_.path() / "local"));
}

TEST_F(ConfigStore, PublicScopeExtendsTheStoredListOtherwiseReplacesIt) {
  const std::string a = "https://a.example", b = "https://b.example";
  save_bootstrap_endpoints(state_, {a}, std::nullopt);
  // nlohmann reads the inner braces as an array because their elements are plain texts, not key
  // and value pairs. The end slash and the blanks, also those around "public", check that the
  // values are normalized before they are compared.
  const json cfg = {{"bootstrap_endpoints", {b + "/", "  " + a + " "}}, {"bootstrap_scope", " public "}};
  apply_server_config(state_, cfg);
  // The stored [a] comes first and the incoming [b, a] adds only b, since a is already there after
  // trimming. The result is [a, b], not the server's order.
  EXPECT_EQ(load_bootstrap_endpoints(state_), (std::vector<std::string>{a, b}));
  EXPECT_EQ(files::read(user_dir() / "bootstrap.json"), R"(["https://a.example","https://b.example"])");

  json without = cfg;
  without.erase("bootstrap_scope");
  apply_server_config(state_, without);
  // Without the scope the same list replaces the stored one, so the server's order [b, a] now
  // holds.
  EXPECT_EQ(load_bootstrap_endpoints(state_), (std::vector<std::string>{b, a}));
}

TEST_F(ConfigStore, OnlyInvalidBasesLeaveTheStoreUntouched) {
  save_bootstrap_endpoints(state_, {"https://a.example"}, std::nullopt);
  // Both entries fail the base check. A list with nothing usable left is treated as no list, since
  // replacing would leave the program without its stored entry.
  apply_server_config(state_, json::parse(R"({"bootstrap_endpoints":["http://x.example","https://"]})"));
  EXPECT_EQ(load_bootstrap_endpoints(state_), (std::vector<std::string>{"https://a.example"}));
  EXPECT_EQ(files::read(user_dir() / "bootstrap.json"), R"(["https://a.example"])");
}

TEST_F(ConfigStore, TheBootstrapFileIsReadOnceAndInvalidFilesCountAsEmpty) {
  fs::create_directories(user_dir());
  ASSERT_TRUE(files::write_in_place(user_dir() / "bootstrap.json", R"(["https://a.example/", "http://no"])"));
  EXPECT_EQ(load_bootstrap_endpoints(state_), (std::vector<std::string>{"https://a.example"}));
  // The file changes after the first load, but state_ goes on answering from memory.
  ASSERT_TRUE(files::write_in_place(user_dir() / "bootstrap.json", R"(["https://changed.example"])"));
  EXPECT_EQ(load_bootstrap_endpoints(state_), (std::vector<std::string>{"https://a.example"}));

  ApiState restarted;
  ASSERT_TRUE(files::write_in_place(user_dir() / "bootstrap.json", R"(["https://a.example", 3])"));
  EXPECT_TRUE(load_bootstrap_endpoints(restarted).empty());
}

TEST_F(ConfigStore, EmptyObjectChangesNothingAndOneKeyReplacesEverything) {
  apply_server_config(state_, json::parse(R"({"x":1,"y":2})"));
  // Neither an empty object nor an array replaces the stored configuration.
  apply_server_config(state_, json::object());
  apply_server_config(state_, json::array({1}));
  EXPECT_EQ(cached_client_config(state_), json::parse(R"({"x":1,"y":2})"));
  // There is no merging by key: x and y are gone afterwards, in memory and in the file.
  apply_server_config(state_, json::parse(R"({"z":3})"));
  EXPECT_EQ(cached_client_config(state_), json::parse(R"({"z":3})"));
  EXPECT_EQ(files::read(user_dir() / "clientcfg.json"), R"({"z":3})");
  ApiState restarted;  // reads the file
  EXPECT_EQ(cached_client_config(restarted), json::parse(R"({"z":3})"));
}

TEST_F(ConfigStore, AnArrayFileIsServedAndEveryKeyTakesItsDefault) {
  fs::create_directories(user_dir());
  // An array is refused by apply_server_config but served when it comes from the file, so the key
  // readers must cope with a value that is not an object.
  ASSERT_TRUE(files::write_in_place(user_dir() / "clientcfg.json", R"([{"api_connect_timeout_ms":1500}])"));
  const auto cfg = cached_client_config(state_);
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(cfg->is_array());
  EXPECT_EQ(api_connect_timeout(*cfg).count(), 5000);
  EXPECT_EQ(load_egress_probe_urls(state_), std::vector<std::string>{ORLA_EGRESS_PROBE_URL});
}

TEST_F(ConfigStore, AMissingOrInvalidFileIsReadAgainUntilAConfigurationIsApplied) {
  // Finding no file is not remembered, so the next call looks at the disk again. The bootstrap
  // list differs: once loaded, it is not read again.
  EXPECT_EQ(cached_client_config(state_), std::nullopt);
  fs::create_directories(user_dir());
  ASSERT_TRUE(files::write_in_place(user_dir() / "clientcfg.json", R"({"a":1})"));
  EXPECT_EQ(cached_client_config(state_), json::parse(R"({"a":1})"));
}

// A read of the file that an apply overtakes: the applied configuration is what the program keeps and
// answers, not the older file the read had in hand.
TEST_F(ConfigStore, AConfigurationAppliedWhileTheFileIsReadIsNotReplacedByTheOlderFile) {
  fs::create_directories(user_dir());
  ASSERT_TRUE(files::write_in_place(user_dir() / "clientcfg.json", R"({"rev":1})"));
  int applied = 0;
  state_.after_config_file_read = [this, &applied] {
    // Only the first run applies, but later runs are still counted, so the check for 1 below also
    // shows that the file was read once.
    if (applied++ == 0) apply_server_config(state_, json{{"rev", 2}});
  };
  EXPECT_EQ(cached_client_config(state_), json({{"rev", 2}}));
  EXPECT_EQ(applied, 1) << "the apply ran between the read and the keeping";
  EXPECT_EQ(cached_client_config(state_), json({{"rev", 2}}));
  // The file must hold revision 2 as well, or a restart would bring the older configuration back.
  EXPECT_EQ(files::read(user_dir() / "clientcfg.json"), R"({"rev":2})");
}

}  // namespace
}  // namespace orla::api::test
