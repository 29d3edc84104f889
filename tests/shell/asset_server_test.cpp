/*
 * Builds small tables of brotli-compressed files in memory and checks how a request path becomes
 * an answer. find_asset picks the entry, with /index.html as the fallback; serve_asset inflates it
 * and gives HTML a content security policy that includes the script hashes; brotli_decompress
 * refuses data that does not inflate to exactly the recorded size. Entries only view strings owned
 * by an AssetTable, so the table must outlive its spans and copied entries.
 */
#include "shell/asset_server.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "support/case_names.h"

namespace orla::shell {
namespace {

// A small table built the way the generator builds the real one.
class AssetTable {
 public:
  void add(std::string path, std::string mime_type, const std::string& content, std::string hashes = "") {
    std::string compressed(BrotliEncoderMaxCompressedSize(content.size()), '\0');
    // size goes in as the buffer's capacity and comes back as the compressed length; the resize
    // below cuts off the unused tail.
    std::size_t size = compressed.size();
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, content.size(),
                                      reinterpret_cast<const std::uint8_t*>(content.data()), &size,
                                      reinterpret_cast<std::uint8_t*>(compressed.data())));
    compressed.resize(size);
    // push_back on a deque leaves references to earlier elements valid, so p, m, c and h still
    // hold after the later pushes. A vector could move the strings and leave the views dangling.
    auto& s = strings_;
    s.push_back(std::move(path));
    const std::string& p = s.back();
    s.push_back(std::move(mime_type));
    const std::string& m = s.back();
    s.push_back(std::move(compressed));
    const std::string& c = s.back();
    s.push_back(std::move(hashes));
    const std::string& h = s.back();
    // The entry records the length before compression, which is the size the inflated bytes are
    // later checked against.
    assets_.push_back({p, m, {reinterpret_cast<const unsigned char*>(c.data()), c.size()}, content.size(), h});
  }
  // The span points into assets_, and a further add() may reallocate that vector, so take it after
  // the last add().
  std::span<const EmbeddedAsset> table() const { return assets_; }

 private:
  std::deque<std::string> strings_;  // stable addresses for the views
  std::vector<EmbeddedAsset> assets_;
};

class AssetServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    table_.add("/index.html", "text/html", "<html>index</html>");
    table_.add("/assets/index-abc.js", "text/javascript", "console.log(1)");
    table_.add("/about.html", "text/html", "<html>about</html>", "'sha256-page'");
    table_.add("/docs/index.html", "text/html", "<html>docs</html>");
    table_.add("/brand/ufo.svg", "image/svg+xml", "<svg/>");
  }
  AssetTable table_;
};

struct LookupCase {
  const char* name;
  const char* request;
  const char* served;
};

class AssetLookupTest : public AssetServerTest, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(AssetLookupTest, FallsBackToThePage) {
  const auto* asset = find_asset(table_.table(), GetParam().request);
  ASSERT_NE(asset, nullptr);
  EXPECT_EQ(asset->path, GetParam().served);
}

// "/docs/" loses its slash and ends at /docs/index.html, while "/docs//" still ends in a slash
// after losing one, matches no entry and gets the main page. Other paths that match nothing, the
// climbing one included, get that page too.
INSTANTIATE_TEST_SUITE_P(
    Paths, AssetLookupTest,
    ::testing::Values(LookupCase{"ThePageItself", "/index.html", "/index.html"},  //
                      LookupCase{"TheBareOrigin", "/", "/index.html"},            // bare origin
                      LookupCase{"AnEmptyPath", "", "/index.html"},
                      LookupCase{"AnInterfaceRoute", "/login", "/index.html"},  // an interface route
                      LookupCase{"AnInterfaceRouteWithASlash", "/settings/", "/index.html"},
                      LookupCase{"AScript", "/assets/index-abc.js", "/assets/index-abc.js"},
                      LookupCase{"AScriptWithATrailingSlash", "/assets/index-abc.js/", "/assets/index-abc.js"},
                      LookupCase{"APageWithoutItsExtension", "/about", "/about.html"},
                      LookupCase{"AFolderWithoutItsSlash", "/docs", "/docs/index.html"},
                      LookupCase{"AFolderWithItsSlash", "/docs/", "/docs/index.html"},
                      // only one trailing slash is dropped
                      LookupCase{"TwoTrailingSlashes", "/docs//", "/index.html"},
                      LookupCase{"AnotherLetterCase", "/brand/UFO.svg", "/index.html"},  // exact, case-sensitive
                      LookupCase{"AClimbOutOfTheTable", "/../etc/passwd", "/index.html"}),
    orla::test::CaseName());

TEST_F(AssetServerTest, HtmlCarriesThePolicyWithTheBridgeAndPageHashes) {
  // /login is in no entry, so this is index.html served by fallback. That page was added without
  // hashes of its own, and script-src carries just the bridge hash passed in.
  auto index = serve_asset(table_.table(), "/login", "'sha256-bridge'");
  ASSERT_TRUE(index) << index.error();
  EXPECT_EQ(index->body, "<html>index</html>");
  EXPECT_EQ(index->mime_type, "text/html");
  EXPECT_EQ(index->content_security_policy,
            "default-src 'self'; script-src 'self' 'sha256-bridge'; style-src 'self' 'unsafe-inline'; "
            "connect-src 'self' http://127.0.0.1:* http://localhost:* ws://127.0.0.1:* ws://localhost:*; "
            "img-src 'self' data: https:; font-src 'self' data:; frame-src 'self' https:");

  auto about = serve_asset(table_.table(), "/about", "'sha256-bridge'");
  ASSERT_TRUE(about);
  // The page's hash follows the bridge's, and the semicolon in the searched text shows that the
  // directive ends there.
  EXPECT_NE(about->content_security_policy.find("script-src 'self' 'sha256-bridge' 'sha256-page';"), std::string::npos);
}

TEST_F(AssetServerTest, OtherFilesCarryNoPolicy) {
  auto script = serve_asset(table_.table(), "/assets/index-abc.js", "'sha256-bridge'");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->body, "console.log(1)");
  EXPECT_EQ(script->mime_type, "text/javascript");
  EXPECT_TRUE(script->content_security_policy.empty());
}

TEST(PagePolicy, WithoutHashesIsTheFixedPolicy) {
  EXPECT_EQ(kContentSecurityPolicy,
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self' "
            "http://127.0.0.1:* http://localhost:* ws://127.0.0.1:* ws://localhost:*; img-src 'self' data: https:; "
            "font-src 'self' data:; frame-src 'self' https:");
  // With no hashes the result is the constant unchanged, without a stray blank after 'self'.
  EXPECT_EQ(page_policy(""), kContentSecurityPolicy);
}

TEST(BrotliDecompress, RefusesCorruptOrMisSizedData) {
  const unsigned char garbage[] = {1, 2, 3, 4, 5};
  EXPECT_FALSE(brotli_decompress(garbage, 10));

  AssetTable table;
  table.add("/x", "text/plain", "hello");
  const auto& asset = table.table()[0];
  EXPECT_EQ(brotli_decompress(asset.brotli, 5).value_or(""), "hello");
  EXPECT_FALSE(brotli_decompress(asset.brotli, 4));  // a wrong recorded size is corruption, not truncation
  EXPECT_FALSE(brotli_decompress(asset.brotli, 6));
  EXPECT_EQ(brotli_decompress(garbage, 10).error(), "corrupt embedded asset");
}

TEST(ServeAsset, ACorruptAssetAnswersTheDecodersTextAndItsPath) {
  AssetTable table;
  table.add("/index.html", "text/html", "<html></html>");
  // Copies the entries so that one can be changed, but their views still point at strings held by
  // table, which must stay alive. "<html></html>" is 13 bytes, so the record below claims 14.
  std::vector<EmbeddedAsset> damaged(table.table().begin(), table.table().end());
  damaged[0].size += 1;  // the recorded size no longer matches what the bytes inflate to
  const auto served = serve_asset(damaged, "/", "");
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error(), "corrupt embedded asset: /index.html");
}

TEST(ServeAsset, ATableWithoutAPageAnswersAnError) {
  AssetTable table;
  table.add("/app.js", "text/javascript", "1");
  // The fallback itself needs /index.html; with only a script in the table, "/" finds nothing and
  // the answer is an error rather than an unrelated file.
  EXPECT_FALSE(serve_asset(table.table(), "/", ""));
}

}  // namespace
}  // namespace orla::shell
