#pragma once
// The program's stores as the fault suite writes and reads them: each rewritten with a generation number,
// each read back the way a fresh start of the program reads it. A store reads as the generation it holds (0:
// never written) or as an error: a file that is there but cannot be read back, which the program would
// throw away or fall back from.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orla::faults {

struct Found {
  std::uint64_t gen = 0;
  std::optional<std::string> error;
};

struct Store {
  std::string_view name;
  // Whether a failed write is reported to the caller (the others ignore write failures by design).
  bool reports_errors = false;
  std::function<Found()> read;
  // Writes generation `gen`; the error text of a store that reports one.
  std::function<std::optional<std::string>(std::uint64_t gen)> write;
};

// Every store but the key, by name: "lkgc-current", "lkgc-pending", "lkgc-promotion", "secrets",
// "telemetry", "n3-revisions", "n3-ledger", "sticky", "bootstrap", "clientcfg".
[[nodiscard]] const std::vector<Store>& stores();
[[nodiscard]] const Store* find_store(std::string_view name);

// The store key of a folder, opened or created as a start of the program does: its fingerprint, or the
// key error's text starting with "error: ".
[[nodiscard]] std::string key_fingerprint(const std::filesystem::path& folder);
// Creates key folders "k0", "k1", ... under `root`, each with its store key, forever; `created` runs after each.
[[noreturn]] void create_keys_forever(const std::filesystem::path& root, const std::function<void()>& created);
// The key folder root inside the per-user data folder.
[[nodiscard]] std::filesystem::path keys_root();

// What a fresh process reads: {store: {"gen": n} or {"error": text}, ..., "keys": {"keys": {folder: print}}}.
[[nodiscard]] nlohmann::json check_all();

}  // namespace orla::faults
