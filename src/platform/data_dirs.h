#pragma once
// The program's data folders and the one-time move of older releases' files into the per-user folder.
//
// On this platform the per-user data folder is "orlaWarden" inside $LOCALAPPDATA, else $APPDATA (kept so that
// a profile that sets them, and the tests, can place it), else the XDG data home ($XDG_DATA_HOME, default
// ~/.local/share). The machine-wide folder is "orlaWarden" inside $PROGRAMDATA, else /var/lib: older releases'
// files, moved from there once.
#include <filesystem>
#include <optional>
#include <string_view>

namespace orla::platform {

inline constexpr std::string_view kDataFolderName = "orlaWarden";

// The per-user data folder, or none. Not created here: writers create it before writing.
[[nodiscard]] std::optional<std::filesystem::path> user_data_dir();

// The machine-wide data folder (the source of the legacy move; it holds the users' own folders).
[[nodiscard]] std::optional<std::filesystem::path> machine_data_dir();

// The folder of the core's own files (its log, its cache, the TUN-mode configuration) and its working folder:
// "orlaWarden" in the user's runtime folder ($XDG_RUNTIME_DIR, which only the user can write to and the TUN
// service, running as the user, can read), else "core" in the per-user data folder; none without either. Not
// created or checked here: the core's start does both.
[[nodiscard]] std::optional<std::filesystem::path> core_data_dir();

// The desktop application's local data folder: the XDG data home's folder named by the application
// identifier (the core's configuration lives there).
[[nodiscard]] std::optional<std::filesystem::path> app_local_data_dir();

// Runs migrate_legacy_data at most once per process (LEGACY_MIGRATION); concurrent first callers wait.
void ensure_legacy_migration();

// Moves the files older releases kept in the machine-wide folder into the per-user folder.
void migrate_legacy_data();

#ifdef ORLA_TEST_HOOKS
// The move runs once per process by design; a test that runs it again stands for a new process.
// The next ensure_legacy_migration moves files again (as in a new process).
void forget_legacy_migration_for_test();
#endif

// The per-user data folder joined with `name`, after the legacy move; none without a per-user folder.
[[nodiscard]] std::optional<std::filesystem::path> app_data_file_path(std::string_view name);

// The path of "bootstrap.json" (after the legacy move); the other cache files sit beside it.
[[nodiscard]] std::optional<std::filesystem::path> bootstrap_file_path();

}  // namespace orla::platform
