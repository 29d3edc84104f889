#pragma once
// An account command run to its end through the test's own client and renewal cache, answered as the page receives it:
// the result, or the row's error value, as JSON text.
#include <future>
#include <string>
#include <string_view>
#include <utility>

#include "api/account.h"
#include "api/refresh_cache.h"
#include "api/state.h"

namespace orla::api::test {

using PageAnswer = tl::expected<std::string, std::string>;

inline PageAnswer run(ApiState& state, RefreshCache& renewals, std::string_view name, const AccountArgs& args) {
  const AccountCommand& row = account_command(name);
  std::promise<CommandOutcome> answer;
  auto future = answer.get_future();
  run_account_command(state, renewals, row, args, [&answer](CommandOutcome o) { answer.set_value(std::move(o)); });
  auto outcome = future.get();
  if (!outcome) return tl::unexpected(account_error_value(row, outcome.error()));
  return std::move(*outcome);
}

}  // namespace orla::api::test
