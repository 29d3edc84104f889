#pragma once
// A fresh control-plane client per test: its own state and data folders, seeds that refuse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/request.h"
#include "api/state.h"
#include "platform/data_dirs.h"
#include "support/test_server.h"
#include "util/settings.h"

namespace orla::api::test {

// The scripted control plane the suites here talk to.
using orla::test::Reply;
using orla::test::TestServer;
using orla::test::Tls;

class ApiTest : public ::testing::Test {
 protected:
  ApiTest() {
    platform::forget_legacy_migration_for_test();
    clear_setting_overrides_for_test();
    set_seeds({"https://localhost:" + std::to_string(orla::test::refused_port()),
               "https://localhost:" + std::to_string(orla::test::refused_port()),
               "https://127.0.0.1:" + std::to_string(orla::test::refused_port()),
               "https://127.0.0.1:" + std::to_string(orla::test::refused_port())});
  }
  ~ApiTest() override {
    platform::forget_legacy_migration_for_test();
    clear_setting_overrides_for_test();
  }

  static void set_seeds(const std::vector<std::string>& seeds) {
    std::string joined;
    for (const auto& s : seeds) joined += (joined.empty() ? "" : ",") + s;
    override_setting_for_test("ORLA_API_SEEDS", joined);
  }

  [[nodiscard]] std::filesystem::path user_dir() const { return tmp_.user_dir(); }
  [[nodiscard]] std::filesystem::path machine_dir() const { return tmp_.machine_dir(); }

  // The data folders, under tmp_.path().
  orla::test::DataFolders tmp_;
  // The client under test; gone (its reprobes ended) before the data folders.
  ApiState state_;
};

// For the life of the object a GET race launches an entry only once the one before has settled, and no head
// wait or deadline runs out: which entries a pass asks then follows from their answers alone, however slow the
// machine (with the product's 2 s stagger, a first answer later than that brings a second entry in).
class OneEntryAtATime {
 public:
  explicit OneEntryAtATime(ApiState& state) : state_(state), before_(state.policy) {
    state.policy = [](std::string_view method) {
      auto p = policy_for(method);
      if (p.race) {
        p.attempt_timeout = p.last_attempt_timeout = p.overall_deadline = std::chrono::minutes(1);
        p.stagger = std::chrono::milliseconds(0);
        p.max_in_flight = 1;
      }
      return p;
    };
  }
  ~OneEntryAtATime() { state_.policy = before_; }
  OneEntryAtATime(const OneEntryAtATime&) = delete;
  OneEntryAtATime& operator=(const OneEntryAtATime&) = delete;

 private:
  ApiState& state_;
  std::function<RequestPolicy(std::string_view method)> before_;
};

}  // namespace orla::api::test
