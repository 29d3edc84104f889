// A disk that fills or fails: the write, the flush or the rename of a store's file fails with ENOSPC or EIO.
// Every store then keeps its previous file byte for byte, leaves no temporary file behind, reports the
// failure where its callers get errors, and takes the next write once the disk works again.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "faults/failing_io.h"
#include "faults/stores.h"
#include "platform/key_protection.h"
#include "platform/private_files.h"
#include "support/test_server.h"
#include "telemetry/queue.h"

namespace orla::faults {
namespace {

namespace fs = std::filesystem;

struct Failure {
  const char* name;
  IoCall call;
  int err;
};

constexpr Failure kFailures[] = {
    {"WriteENOSPC", IoCall::Write, ENOSPC},
    {"FsyncEIO", IoCall::Fsync, EIO},
    {"RenameENOSPC", IoCall::Rename, ENOSPC},
    {"RenameEIO", IoCall::Rename, EIO},
};

struct DiskCase {
  std::string name;
  std::string store;
  Failure failure;
};

void PrintTo(const DiskCase& c, std::ostream* os) { *os << c.name; }

std::vector<DiskCase> disk_cases() {
  std::vector<DiskCase> out;
  for (const auto& store : stores()) {
    for (const auto& f : kFailures) {
      std::string name = fmt::format("{}_{}", store.name, f.name);
      for (auto& c : name) c = c == '-' ? '_' : c;
      out.push_back({name, std::string(store.name), f});
    }
  }
  return out;
}

// Every file under `root` with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    files[fs::relative(it->path(), root).string()] = platform::read_whole_file(it->path()).value_or("(unreadable)");
  }
  return files;
}

std::vector<std::string> names(const std::map<std::string, std::string>& files) {
  std::vector<std::string> out;
  for (const auto& [name, bytes] : files) out.push_back(name);
  return out;
}

class DiskFaults : public testing::Test {
 protected:
  void SetUp() override {
    platform::force_key_backend_for_test(platform::KeyBackend::KeyFile);
    forget_memory();
  }
  void TearDown() override {
    disarm_io_failure();
    forget_memory();
    platform::force_key_backend_for_test(std::nullopt);
  }
  // What a new process would start with: nothing read yet. (Each write of a control-plane store or of the
  // secrets is made by a client or cache of its own.)
  static void forget_memory() { telemetry::reset_telemetry_queue_for_test(); }

  test::DataFolders folders_;
};

class StoreOnAFailingDisk : public DiskFaults, public testing::WithParamInterface<DiskCase> {};

TEST_P(StoreOnAFailingDisk, KeepsTheOldFileAndNoTemporaryFile) {
  const Store& store = *find_store(GetParam().store);
  const Failure failure = GetParam().failure;
  ASSERT_EQ(store.write(1), std::nullopt);
  ASSERT_EQ(store.write(2), std::nullopt);  // the promotion now has a previous record too
  const auto before = snapshot(folders_.user_dir());

  arm_io_failure(failure.call, 1, failure.err, folders_.user_dir());
  const auto error = store.write(3);
  disarm_io_failure();
  ASSERT_TRUE(io_failure_delivered()) << "the write never made that call";

  if (store.reports_errors) {
    ASSERT_TRUE(error.has_value()) << "the failure was reported as success";
    EXPECT_NE(error->find(std::strerror(failure.err)), std::string::npos) << *error;
  }
  const auto after = snapshot(folders_.user_dir());
  EXPECT_EQ(names(after), names(before)) << "files appeared or went";
  EXPECT_TRUE(after == before) << "a file changed";

  forget_memory();
  const Found found = store.read();
  EXPECT_EQ(found.error, std::nullopt);
  EXPECT_EQ(found.gen, 2u);

  // The disk works again: so does the store.
  EXPECT_EQ(store.write(4), std::nullopt);
  forget_memory();
  EXPECT_EQ(store.read().gen, 4u);
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreOnAFailingDisk, testing::ValuesIn(disk_cases()),
                         [](const auto& info) { return info.param.name; });

struct KeyCase {
  const char* name;
  IoCall call;
  int err;
};

class KeyOnAFailingDisk : public DiskFaults, public testing::WithParamInterface<KeyCase> {};

// The store key's first creation: a failure leaves no key file (nor a temporary one) and the next start
// creates the key.
TEST_P(KeyOnAFailingDisk, LeavesNoKeyAndTheNextStartMakesOne) {
  const fs::path folder = folders_.user_dir() / "keys" / "k0";
  fs::create_directories(folder);
  (void)key_fingerprint(folders_.user_dir() / "keys" / "warm");  // the key-encryption key exists already
  arm_io_failure(GetParam().call, 1, GetParam().err, folder);
  const std::string failed = key_fingerprint(folder);
  disarm_io_failure();
  ASSERT_TRUE(io_failure_delivered());
  EXPECT_TRUE(failed.starts_with("error: io: ")) << failed;
  EXPECT_NE(failed.find(std::strerror(GetParam().err)), std::string::npos) << failed;
  EXPECT_TRUE(snapshot(folder).empty()) << "left behind: " << testing::PrintToString(names(snapshot(folder)));

  const std::string made = key_fingerprint(folder);
  EXPECT_FALSE(made.starts_with("error")) << made;
  EXPECT_EQ(key_fingerprint(folder), made);
}

INSTANTIATE_TEST_SUITE_P(Calls, KeyOnAFailingDisk,
                         testing::Values(KeyCase{"WriteENOSPC", IoCall::Write, ENOSPC},
                                         KeyCase{"FsyncEIO", IoCall::Fsync, EIO},
                                         KeyCase{"LinkENOSPC", IoCall::Link, ENOSPC}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orla::faults
