// The client recipe: product headers, the device id and its file, the built-in roots, the tunnel client.
#include "api/client.h"

#include <gtest/gtest.h>

#include "api/client_config.h"
#include "api/request.h"
#include "fixture.h"
#include "platform/data_dirs.h"
#include "support/case_names.h"
#include "util/files.h"

namespace orla::api::test {
namespace {

namespace fs = std::filesystem;

// Checks what an API client is built from: device id, product headers, timeouts, built-in roots
// and the tunnel proxy. The id tests call load_install_id on a folder of their own, or device_id,
// which keeps its file in user_dir(). The header tests either send a request to a TestServer and
// read what arrived, or inspect the builder's result without sending. The helper here tests for a
// canonical version 4 id; its first comparison must stay first, since it makes sure that positions
// 14 and 19 exist before they are read.
bool is_canonical_v4(const std::string& id) {
  return canonical_uuid(id) == id && id[14] == '4' && std::string("89ab").find(id[19]) != std::string::npos;
}

class InstallId : public ApiTest {
 protected:
  fs::path dir() const { return tmp_.path() / "ids"; }
};

TEST_F(InstallId, AnUpperCaseIdWithBlanksIsReadAndTheFileKept) {
  fs::create_directories(dir());
  const std::string text = "  3F2504E0-4F89-41D3-9A0C-0305E82C3301 \r\n";
  ASSERT_TRUE(files::write_in_place(dir() / "install_id", text));
  // The answer is trimmed and in lower case, but the file keeps its bytes: an id that can be read
  // is not written again.
  EXPECT_EQ(load_install_id(dir()), "3f2504e0-4f89-41d3-9a0c-0305e82c3301");
  EXPECT_EQ(files::read(dir() / "install_id"), text);
}

class DamagedInstallId : public InstallId, public ::testing::WithParamInterface<orla::test::Named<>> {};
TEST_P(DamagedInstallId, IsReplacedByANewRandomId) {
  fs::create_directories(dir());
  ASSERT_TRUE(files::write_in_place(dir() / "install_id", GetParam().second));
  const auto id = load_install_id(dir());
  EXPECT_TRUE(is_canonical_v4(id)) << id;
  EXPECT_EQ(files::read(dir() / "install_id"), id);  // no line end
  // No temporary file is left behind once the new id is in place.
  EXPECT_FALSE(fs::exists(dir() / "install_id.tmp"));
}
// The nil id is well formed and still refused, as it would be the same on each device that had it.
// The binary case gives its length of 5 because the zero byte would otherwise end the text after
// one byte.
INSTANTIATE_TEST_SUITE_P(Table, DamagedInstallId,
                         ::testing::Values(orla::test::Named<>{"TheNilId", "00000000-0000-0000-0000-000000000000"},
                                           orla::test::Named<>{"ADigitShort", "3f2504e0-4f89-41d3-9a0c-0305e82c330"},
                                           orla::test::Named<>{"BinaryBytes", std::string("\xff\x00\x01zz", 5)},
                                           orla::test::Named<>{"AWrongSeparator",
                                                               "3f2504e0+4f89-41d3-9a0c-0305e82c3301"},
                                           orla::test::Named<>{"Empty", ""}),
                         orla::test::CaseName());

TEST_F(InstallId, AMissingFileIsCreatedWithItsFolder) {
  const auto id = load_install_id(dir() / "deeper");
  EXPECT_EQ(files::read(dir() / "deeper" / "install_id"), id);
  // The same answer on the second call shows that the id came from the file and was not drawn
  // again.
  EXPECT_EQ(load_install_id(dir() / "deeper"), id);
}

// The new id goes through "install_id.tmp": when that name is taken by a folder the write fails, the old
// file stays as it was and the id lives in memory only.
TEST_F(InstallId, AFailedWriteLeavesTheOldFileAndStillAnswersAnId) {
  fs::create_directories(dir() / "install_id.tmp");
  ASSERT_TRUE(files::write_in_place(dir() / "install_id", "garbage"));
  const auto id = load_install_id(dir());
  EXPECT_TRUE(is_canonical_v4(id));
  EXPECT_EQ(files::read(dir() / "install_id"), "garbage");
}

TEST_F(InstallId, DeviceIdIsTheFileContentAndSurvivesARestart) {
  const auto id = device_id(state_);
  EXPECT_EQ(files::read(user_dir() / "install_id"), id);
  // The new state has no id in memory, so an equal answer can only come from the file.
  ApiState restarted;
  EXPECT_EQ(device_id(restarted), id);
}

TEST_F(InstallId, WithoutAPerUserFolderTheIdChangesAtEveryStart) {
  orla::test::ScopedEnv a("LOCALAPPDATA", std::nullopt), b("XDG_DATA_HOME", std::nullopt), c("HOME", std::nullopt);
  const auto first = device_id(state_);
  // Within one state the id stays the same although it cannot be stored, so the server sees one
  // device for the whole run.
  EXPECT_EQ(device_id(state_), first);
  ApiState restarted;
  EXPECT_NE(device_id(restarted), first);
  EXPECT_FALSE(fs::exists(tmp_.path() / "local"));
}

struct HeaderCase {
  std::string name;
  std::string value;
  bool ok;
};
class HeaderValue : public ::testing::TestWithParam<HeaderCase> {};
TEST_P(HeaderValue, Test) { EXPECT_EQ(header_value_ok(GetParam().value), GetParam().ok); }
// A tab and bytes above 0x7f pass; the other control bytes and 0x7f fail. A line feed would end
// the header line early and let the rest pass as another header. The length of 3 keeps the zero
// byte inside the text.
INSTANTIATE_TEST_SUITE_P(
    Table, HeaderValue,
    ::testing::Values(HeaderCase{"TheProductIdent", "linux/0.5.26", true}, HeaderCase{"ATab", "a\tb", true},
                      HeaderCase{"Utf8Text", "\xe4\xb8\xad", true}, HeaderCase{"ALineFeed", "a\nb", false},
                      HeaderCase{"ADelete", "a\x7f", false}, HeaderCase{"ANulByte", std::string("a\0b", 3), false}),
    orla::test::CaseName());

class ProductHeaders : public ApiTest {};
TEST_F(ProductHeaders, TheServerSeesIdentCapabilitiesAndDevice) {
  TestServer server(orla::test::Tls::Root1);
  server.on("GET", "/api/v1/plans", Reply::with(200, "[]"));
  const auto res = api_request(
      state_, {.method = "GET", .base = server.base(), .path = "/api/v1/plans", .bearer = "tok", .body = std::nullopt});
  ASSERT_TRUE(res) << res.error().message();
  // Must be an ASSERT: front() on an empty list is undefined.
  ASSERT_EQ(server.requests().size(), 1u);
  const auto seen = server.requests().front();
  EXPECT_EQ(seen.header("x-orla-client"), "linux/0.5.26");
  EXPECT_EQ(seen.header("x-orla-capabilities"),
            "local_inbound_v1,config_revision_v1,path_observation_v1,line_roles_v1");
  EXPECT_EQ(seen.header("x-orla-device"), files::read(user_dir() / "install_id"));
  EXPECT_TRUE(is_canonical_v4(seen.header("x-orla-device")));
  // The caller passes the bare token; the "Bearer " prefix is added on the way.
  EXPECT_EQ(seen.header("authorization"), "Bearer tok");
}

TEST_F(ProductHeaders, AnIdentThatFailsTheHeaderTestIsLeftOut) {
  // The version is part of the ident, so the line feed ends up in the header value. Only that
  // header is left out and building goes on, which leaves the capabilities and the device id: two
  // headers.
  override_setting_for_test("ORLA_VERSION", "0.5\n26");
  const auto c = api_client_builder(state_);
  for (const auto& [k, v] : c.default_headers) EXPECT_NE(k, "x-orla-client");
  EXPECT_EQ(c.default_headers.size(), 2u);
}

TEST_F(ProductHeaders, ClientRecipe) {
  // Applied before the builder runs, because the connect timeout is taken from the state's
  // configuration at that point. 1500 lies within 1000..6000 and so arrives unchanged.
  apply_server_config(state_, nlohmann::json::parse(R"({"api_connect_timeout_ms":1500})"));
  const auto c = api_client_builder(state_);
  EXPECT_EQ(c.connect_timeout.count(), 1500);
  EXPECT_EQ(c.total_timeout, std::chrono::milliseconds(15000));
  EXPECT_EQ(c.proxy, std::nullopt);
  EXPECT_EQ(c.extra_roots.size(), 2u);  // both built-in roots of the test build
}

TEST(PinnedCa, AnUnparsableBuiltInRootIsSkipped) {
  // The first text has the PEM frame but no certificate in it. It is passed over without stopping
  // the loop, so the one root returned is the second.
  const auto roots = init_pinned_ca(
      {"-----BEGIN CERTIFICATE-----\nbroken\n-----END CERTIFICATE-----\n", orla::test::cert_pem("root2")});
  EXPECT_EQ(roots.size(), 1u);
  EXPECT_TRUE(init_pinned_ca({"nothing"}).empty());
}

class Tunnel : public ApiTest {
 protected:
  // This body runs before the members of the base class are destroyed, so state_ is still alive
  // here. The empty function stands for no source.
  ~Tunnel() override { set_core_proxy_port_source(state_, {}); }
};
TEST_F(Tunnel, NoneWithoutARunningCoreOrItsPort) {
  EXPECT_FALSE(tunnel_client(state_).has_value());
  // A source that answers 0 means that there is no port yet and counts like no source at all.
  // Callers get no client, not one that goes out without the proxy.
  set_core_proxy_port_source(state_, [] { return std::uint16_t{0}; });
  EXPECT_FALSE(tunnel_client(state_).has_value());
  set_core_proxy_port_source(state_, [] { return std::uint16_t{2080}; });
  const auto c = tunnel_client(state_);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->proxy, "http://127.0.0.1:2080");
  // The proxy is handed on to the request built from the client, so tunnel traffic does not depend
  // on the caller setting it.
  EXPECT_EQ(c->request("GET", "https://x").proxy, "http://127.0.0.1:2080");
}

}  // namespace
}  // namespace orla::api::test
