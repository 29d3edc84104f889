#include "telemetry/queue.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/data_dirs.h"
#include "platform/private_files.h"
#include "util/files.h"

namespace orla::telemetry {
namespace {

namespace fs = std::filesystem;

// Which "telemetry.json" a copy was read from or written as (another process's write shows as another file).
using files::FileIdentity;
using files::identity_of;

// TELEMETRY_QUEUE: the list the file held when this process last read or wrote it, with that file's identity;
// absent until the first use of the process. Kept while the file is the same one: a change another process
// made is read again, and a write that failed leaves the list (the copy keeps the queue).
struct Queue {
  std::mutex mutex;
  std::optional<std::vector<Event>> cached;
  std::optional<FileIdentity> file;
};

Queue& queue() {
  static Queue q;
  return q;
}

std::vector<Event> read_queue_file(const fs::path& path) {
  const auto text = files::read(path);
  if (!text) return {};
  auto events = read_event_list(*text);
  return events ? std::move(*events) : std::vector<Event>{};
}

// The queue as the file holds it now (the copy while the file is the one it came from). The caller holds
// the lock.
std::vector<Event>& current_locked(Queue& q, const std::optional<fs::path>& path) {
  if (!path) {
    if (!q.cached) q.cached.emplace();
    return *q.cached;
  }
  const auto file = identity_of(*path);
  if (!q.cached || (file && file != q.file)) {
    q.cached = read_queue_file(*path);
    q.file = file;
  }
  return *q.cached;
}

// The caller holds the lock (and the data folder's, for a change), so no other writer, in this process or
// another, replaces the file between its reading and this write.
void write_locked(Queue& q, const std::optional<fs::path>& path) {
  if (!path) return;
  if (files::write_atomic(*path, write_event_list(*q.cached), files::kPrivateFile)) q.file = identity_of(*path);
}

// One change of the queue: under this process's lock and then the data folder's lock (the user's other
// processes), the file is read afresh, `edit` changes the list and, when it reports a change, the list is
// written by one rename. Without the folder lock (the folder cannot be made, say) the change is made all the
// same: an event is not dropped for want of a lock.
void change(const std::function<bool(std::vector<Event>&)>& edit) {
  auto& q = queue();
  std::lock_guard lock(q.mutex);
  const auto path = telemetry_queue_path();
  std::optional<platform::DirLock> folder_lock;
  if (path) {
    (void)files::create_private_folders(path->parent_path());
    if (auto held = platform::DirLock::acquire(path->parent_path())) folder_lock.emplace(std::move(*held));
  }
  if (edit(current_locked(q, path))) write_locked(q, path);
}

}  // namespace

std::optional<std::filesystem::path> telemetry_queue_path() { return platform::app_data_file_path("telemetry.json"); }

std::vector<Event> load_telemetry_queue() {
  auto& q = queue();
  std::lock_guard lock(q.mutex);
  return current_locked(q, telemetry_queue_path());
}

void save_telemetry_queue(const std::vector<Event>& events) {
  change([&events](std::vector<Event>& queued) {
    queued = events;
    return true;
  });
}

void push_telemetry_event(Event event) {
  change([&event](std::vector<Event>& events) {
    events.push_back(std::move(event));
    if (events.size() > kMaxQueuedEvents)
      events.erase(events.begin(), events.end() - static_cast<std::ptrdiff_t>(kMaxQueuedEvents));
    return true;
  });
}

void remove_sent_telemetry_events(const std::vector<Event>& sent) {
  change([&sent](std::vector<Event>& events) {
    // The queue now is sent[k..] followed by what was pushed since, k being what the bound dropped meanwhile.
    for (std::size_t k = 0; k < sent.size(); ++k) {
      const auto tail = sent.size() - k;
      if (tail > events.size() ||
          !std::equal(sent.begin() + static_cast<std::ptrdiff_t>(k), sent.end(), events.begin()))
        continue;
      events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(tail));
      return true;
    }
    return false;
  });
}

#ifdef ORLA_TEST_HOOKS
void reset_telemetry_queue_for_test() {
  auto& q = queue();
  std::lock_guard lock(q.mutex);
  q.cached.reset();
  q.file.reset();
}
#endif

}  // namespace orla::telemetry
