#pragma once
// A disk that fails on demand, for the tests of this executable only: the executable defines write, fsync,
// rename and link itself (ahead of the C library's, for every library it loads), and passes each call on
// unless a failure is armed for that call. Only calls on files inside one folder count, so the test's own
// output and anything else the process writes are left alone.
#include <filesystem>

namespace orla::faults {

enum class IoCall { Write, Fsync, Rename, Link };

// The `nth` (1-based) call of `call` on a file inside `folder` from now on fails with `err`; the calls
// before it pass. Later calls pass too.
void arm_io_failure(IoCall call, int nth, int err, const std::filesystem::path& folder);
void disarm_io_failure();
// True once the armed failure was delivered.
[[nodiscard]] bool io_failure_delivered();

}  // namespace orla::faults
