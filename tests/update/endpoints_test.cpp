/*
 * Checks how the updater's endpoint list is rewritten in place from a client configuration that
 * may be absent. Each table case builds a plugins object, adjusts it, then compares the list, the
 * key beside it and whether the change was logged. The log text is captured by a sink that the
 * fixture adds before a case and removes after it, so a case sees only what was logged during its
 * own run. A separate test holds that objects without an endpoint array stay as they are.
 */
#include <gtest/gtest.h>

#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

#include "update/endpoints.h"
#include "util/log.h"

namespace {
using nlohmann::json;

struct Case {
  const char* name;
  const char* client_config;  // nullptr: none cached
  // JSON values rather than strings, so that a case can put a number or null in the list.
  std::vector<json> configured;
  std::vector<std::string> expected;
  bool logged;
};

const std::string A = "https://a.example/download/latest.json";
const std::string B = "https://b.example/download/latest.json";

class AdjustUpdaterEndpoints : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    orla::log::add_sink(sink_);
  }
  // The sink writes to out_ by reference, so it has to leave the logger before the fixture and its
  // stream are destroyed.
  void TearDown() override { orla::log::remove_sink(sink_); }
  std::ostringstream out_;
  spdlog::sink_ptr sink_;
};

TEST_P(AdjustUpdaterEndpoints, RewritesTheList) {
  const auto& c = GetParam();
  json plugins = {{"updater", {{"endpoints", c.configured}, {"pubkey", "k"}}}};
  std::optional<json> cfg;
  // The optional stays empty for nullptr, which is a different input from an empty object.
  if (c.client_config != nullptr) cfg = json::parse(c.client_config);
  orla::update::adjust_updater_endpoints(plugins, cfg);
  EXPECT_EQ(plugins["updater"]["endpoints"], json(c.expected));
  EXPECT_EQ(plugins["updater"]["pubkey"], "k");
  // The message is searched for and not compared whole, as the captured line also carries what the
  // log pattern adds.
  const bool logged = out_.str().find("updater endpoints 按下发的 download_base 调整: ") != std::string::npos;
  EXPECT_EQ(logged, c.logged) << out_.str();
}

// A usable base goes first, or moves there if already listed: with base B, {A, B} becomes {B, A}.
// Repeats are dropped, so {A, 5, B, A} becomes {A, B} and is logged, while dropping just a null is
// not. A base that is not lower-case https, has an inner blank or lacks a host leaves the list
// alone.
INSTANTIATE_TEST_SUITE_P(
    Table, AdjustUpdaterEndpoints,
    ::testing::Values(Case{"NoClientConfig", nullptr, {A, B}, {A, B}, false},
                      Case{"NoDownloadBase", R"({"other":1})", {A, 5, B, A}, {A, B}, true},
                      Case{"OnlyNonStringsDropped", R"({})", {A, nullptr, B}, {A, B}, false},
                      Case{"BaseWithBlanksAndSlashes",
                           R"({"download_base":"  https://c.example///  "})",
                           {A},
                           {"https://c.example/download/latest.json", A},
                           true},
                      Case{"BaseEqualToFirst", R"({"download_base":"https://a.example"})", {A, B}, {A, B}, false},
                      Case{"BaseEqualToSecond", R"({"download_base":"https://b.example/"})", {A, B}, {B, A}, true},
                      Case{"HttpBaseIgnored", R"({"download_base":"http://c.example"})", {A}, {A}, false},
                      Case{"CapitalSchemeIgnored", R"({"download_base":"HTTPS://c.example"})", {A}, {A}, false},
                      Case{"InnerSpaceIgnored", R"({"download_base":"https://c. example"})", {A}, {A}, false},
                      Case{"HostlessIgnored", R"({"download_base":"https://"})", {A}, {A}, false},
                      Case{"NotAStringIgnored", R"({"download_base":42})", {A}, {A}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AdjustUpdaterEndpointsShape, LeavesOtherShapesAlone) {
  // The base is a valid one, so an unchanged result is due to the shape of the object and not to a
  // refused base.
  const auto cfg = std::optional<json>(json::parse(R"({"download_base":"https://c.example"})"));
  for (const char* text : {R"({})", R"({"updater":{}})", R"({"updater":{"endpoints":"x"}})"}) {
    json plugins = json::parse(text);
    const json before = plugins;
    orla::update::adjust_updater_endpoints(plugins, cfg);
    EXPECT_EQ(plugins, before) << text;
  }
}

}  // namespace
