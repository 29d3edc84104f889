#pragma once
// The local telemetry queue: "telemetry.json" in the per-user data folder, mirrored by an in-memory copy
// (TELEMETRY_QUEUE) that stands for the file for as long as the file is the one it was read from or written
// as. Every change holds the queue's lock and then the data folder's lock (shared by the user's processes)
// from start to end: it reads the file again when another process replaced it, changes the list and writes
// it, so that pushes and removals of several threads or processes never overwrite one another and the file
// only ever holds whole lists. The file is replaced through a flushed temporary file and one rename, and is
// private to the user (0600).
#include <cstddef>
#include <filesystem>
#include <optional>
#include <vector>

#include "telemetry/event.h"

namespace orla::telemetry {

// The newest this many events stay queued.
inline constexpr std::size_t kMaxQueuedEvents = 50;

// "telemetry.json" in the per-user data folder (after the legacy move); none without that folder.
[[nodiscard]] std::optional<std::filesystem::path> telemetry_queue_path();

// A copy of the queued events, oldest first. Never fails: a missing, unreadable or malformed file is an empty
// queue.
[[nodiscard]] std::vector<Event> load_telemetry_queue();

// Makes `events` the queue and writes it. Failures of the write are silent (the copy keeps the queue).
void save_telemetry_queue(const std::vector<Event>& events);

// Appends `event` and keeps the newest kMaxQueuedEvents.
void push_telemetry_event(Event event);

// Removes what an upload sent: `sent` is a copy the upload loaded earlier. Events pushed since, and events
// the bound dropped meanwhile, are accounted for: only the queue's front that matches the end of `sent` goes.
void remove_sent_telemetry_events(const std::vector<Event>& sent);

#ifdef ORLA_TEST_HOOKS
// The queue mirrors a file of the data folder for the whole process; a test starts it over as a new process
// would.
// Forgets the in-memory copy, as a new process would start.
void reset_telemetry_queue_for_test();
#endif

}  // namespace orla::telemetry
