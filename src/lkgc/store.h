#pragma once
// The last-known-good store: up to three sealed copies of the stored configuration record in the per-user
// data folder (current, previous and pending). Every slot is replaced by renaming a complete, flushed
// temporary file over it, so a reader sees the old slot or the new one. Writes of the store (promotion,
// current and pending writes, removal of pending, wipe) run one at a time, in this process and across the
// user's processes, because writes of the same kind share their temporary file.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "lkgc/crypto.h"
#include "lkgc/lkgc_file.h"
#include "util/error.h"

namespace orla::lkgc {

inline constexpr std::string_view kCurrentFile = "lkgc-current.bin";
inline constexpr std::string_view kPreviousFile = "lkgc-previous.bin";
inline constexpr std::string_view kPendingFile = "lkgc-pending.bin";
inline constexpr std::string_view kUpdateTemp = "lkgc-update.tmp";
inline constexpr std::string_view kPromoteTemp = "lkgc-promote.tmp";
inline constexpr std::string_view kPendingTemp = "lkgc-pending.tmp";
inline constexpr std::string_view kPreviousTemp = "lkgc-previous.tmp";

// The store handle: the data folder and the store key. Never changes once opened.
struct LkgcStore {
  std::filesystem::path dir;
  StoreKey key{};
};

// In slot order: 0 current, 1 previous, 2 pending.
enum class LkgcSlot : std::uint8_t { Current = 0, Previous = 1, Pending = 2 };

[[nodiscard]] std::string_view slot_name(LkgcSlot slot);  // "current", "previous", "pending"

// Why a slot does not load. The message reads "missing", "corrupted: <what failed>", "incompatible schema
// <n> (this client understands 1)", "account mismatch" or "integrity mismatch".
enum class LoadErrorKind { Missing, Corrupted, IncompatibleSchema, AccountMismatch, IntegrityMismatch };

// Opens the store of the per-user data folder: runs the legacy move, creates the folder and loads (or
// creates) the store key. Errors: "no data dir", "mkdir: ...", "lkgc key: ...".
[[nodiscard]] Result<LkgcStore> open_lkgc_store();

[[nodiscard]] KindedResult<LkgcFile, LoadErrorKind> load_lkgc_slot(const LkgcStore& store, LkgcSlot slot,
                                                                   std::string_view account_hash);
[[nodiscard]] KindedResult<std::pair<LkgcFile, LkgcSlot>, LoadErrorKind> load_lkgc_current_or_previous(
    const LkgcStore& store, std::string_view account_hash);
[[nodiscard]] KindedResult<LkgcFile, LoadErrorKind> load_lkgc_pending(const LkgcStore& store,
                                                                      std::string_view account_hash);

// The record's compact JSON sealed under the store key (fails only with the JSON writer's message).
[[nodiscard]] Result<std::string> seal_lkgc_file(const LkgcStore& store, const LkgcFile& record);

// Records must be stamped (stamp_lkgc_integrity) before they are written. Errors carry the system's text.
[[nodiscard]] Result<void> write_lkgc_current(const LkgcStore& store, const LkgcFile& record);
[[nodiscard]] Result<void> write_lkgc_pending(const LkgcStore& store, const LkgcFile& record);
// Rewrites the previous slot in place (a revocation mark); a promotion is the only thing that fills it anew.
[[nodiscard]] Result<void> write_lkgc_previous(const LkgcStore& store, const LkgcFile& record);
[[nodiscard]] Result<void> promote_lkgc(const LkgcStore& store, const LkgcFile& record);
void remove_lkgc_pending(const LkgcStore& store);
[[nodiscard]] Result<void> wipe_lkgc_files(const LkgcStore& store);

#ifdef ORLA_TEST_HOOKS
// A hook, not an option: the crash it stands for happens inside a write no caller should configure.
// Called when a slot's temporary file is complete and flushed, just before it is renamed over the slot; a
// test may end the process here to stand for a crash.
void set_before_slot_rename_hook_for_test(void (*hook)(const std::filesystem::path& temp));
#endif

}  // namespace orla::lkgc
