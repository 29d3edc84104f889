// The secrets and stored-configuration commands across real processes: each orlactl run is a new process
// over the same private data folder.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/programs.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Gives each test a temporary root of its own. run() points orlactl at folders under that root
// through environment variables, so what a later run() sees of an earlier one came through the
// files there.
class OrlactlStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's in place, so the template has to be a writable string; dir_
    // takes the finished name only after the call succeeded.
    std::string tmpl = (fs::temp_directory_path() / "orla-secrets-ctl-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path data() const { return dir_ / "local" / "orlaWarden"; }

  // One orlactl process: the lines it answered; its standard error is kept in stderr_.
  std::vector<std::string> run(const std::string& input, bool with_data_dir = true) {
    orla::test::ProgramEnv env{{{"ORLA_TEST_KEY_BACKEND", "keyfile"},
                                {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                                {"PROGRAMDATA", (dir_ / "machine").string()}},
                               {"APPDATA", "DBUS_SESSION_BUS_ADDRESS"}};
    if (with_data_dir) {
      env.set.emplace_back("LOCALAPPDATA", (dir_ / "local").string());
    } else {
      // By the XDG convention a missing XDG_DATA_HOME falls back to a folder under HOME, so both
      // go together with LOCALAPPDATA; otherwise the "no data dir" answers could not be relied on.
      env.unset.insert(env.unset.end(), {"LOCALAPPDATA", "XDG_DATA_HOME", "HOME"});
    }
    auto output = orla::test::run_with_input(orla::test::bin_dir() / "orlactl", {}, input, env);
    EXPECT_TRUE(output) << output.error().chain();
    if (!output) return {};
    // Replaced by each run that gives an output, so a test has to look at it before its next
    // run().
    stderr_ = output->err;
    return orla::test::lines_of(output->out);
  }

  fs::path dir_;
  std::string stderr_;
};

TEST_F(OrlactlStoreTest, SecretSurvivesTheProcessAndATamperedFileIsDiscarded) {
  EXPECT_THAT(run(R"({"cmd":"cmd_secret_set","args":{"name":"refresh_token","value":"abc"}})"
                  "\n"),
              ElementsAre(R"({"ok":null})"));
  EXPECT_THAT(run(R"({"cmd":"cmd_secret_get","args":{"name":"refresh_token"}})"
                  "\n"),
              ElementsAre(R"({"ok":"abc"})"));

  const fs::path file = data() / "secrets.bin";
  std::string bytes;
  {
    std::ifstream in(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Stops the test here on a short file, because the write to bytes[17] below needs that index to
  // exist.
  ASSERT_GT(bytes.size(), 33u);
  EXPECT_EQ(bytes.substr(0, 5), std::string("OLKG\x01", 5));
  EXPECT_EQ(bytes.find("abc"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  bytes[17] ^= 0x01;  // the first byte after the header
  // The unnamed stream closes at the end of this statement, so the changed bytes are in the file
  // before the next process opens it.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  EXPECT_THAT(run(R"({"cmd":"cmd_secret_get","args":{"name":"refresh_token"}})"
                  "\n"),
              ElementsAre(R"({"ok":null})"));
  EXPECT_THAT(stderr_, HasSubstr("decrypt failed (wrong key or tampered)"));
  EXPECT_THAT(stderr_, ::testing::Not(HasSubstr("abc")));
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(OrlactlStoreTest, EmptyValueRemovesTheLastNameAndItsFile) {
  run(R"({"cmd":"cmd_secret_set","args":{"name":"a","value":"1"}})"
      "\n");
  // The first run's answer is not checked, so this ASSERT is what proves there is a file whose
  // removal can be observed.
  ASSERT_TRUE(fs::exists(data() / "secrets.bin"));
  EXPECT_THAT(run(R"({"cmd":"cmd_secret_set","args":{"name":"a","value":""}})"
                  "\n"),
              ElementsAre(R"({"ok":null})"));
  EXPECT_FALSE(fs::exists(data() / "secrets.bin"));
}

TEST_F(OrlactlStoreTest, StatusWipeAndConfig) {
  EXPECT_THAT(
      run(R"({"cmd":"cmd_lkgc_status","args":{"userUuid":"u1"}})"
          "\n"),
      ElementsAre(R"({"ok":{"present":false,"slot":null,"fetched_at":null,)"
                  R"("last_successful_connection_at":null,"verified_at":null,"node_count":0,)"
                  R"("last_working_tag":null,"server_verified_expiry":null,"revoked":false,)"
                  R"("client_version":null,"schema_version":null,"error":null,"key_backend":"linux-keyfile"}})"));
  // A status request alone creates the key file, even though it reports nothing stored.
  EXPECT_TRUE(fs::exists(data() / "lkgc.key"));
  EXPECT_THAT(run(R"({"cmd":"cmd_lkgc_wipe"})"
                  "\n"
                  R"({"cmd":"cmd_lkgc_config","args":{"userUuid":"u1"}})"
                  "\n"),
              ElementsAre(R"({"ok":null})", R"({"ok":null})"));
  // One process answers the three lines in order. Without a data folder the status request still
  // answers "ok" and carries the failure in its error field, while the wipe and the secret change
  // answer "err".
  EXPECT_THAT(run(R"({"cmd":"cmd_lkgc_status","args":{"userUuid":"u1"}})"
                  "\n"
                  R"({"cmd":"cmd_lkgc_wipe"})"
                  "\n"
                  R"({"cmd":"cmd_secret_set","args":{"name":"a","value":"1"}})"
                  "\n",
                  /*with_data_dir=*/false),
              ElementsAre(HasSubstr(R"("error":"no data dir","key_backend":"none"})"), R"({"err":"no data dir"})",
                          R"({"err":"no data dir"})"));
}

}  // namespace
