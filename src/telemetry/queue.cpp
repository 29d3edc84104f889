#include "telemetry/queue.h"

#include <algorithm>
#include <mutex>

#include "api/data_dirs.h"
#include "util/files.h"

namespace orla::telemetry {
namespace {

// TELEMETRY_QUEUE: absent until the first load or save of the process.
struct Queue {
  std::mutex mutex;
  std::optional<std::vector<Event>> cached;
};

Queue& queue() {
  static Queue q;
  return q;
}

std::vector<Event> read_queue_file() {
  const auto path = telemetry_queue_path();
  if (!path) return {};
  const auto text = files::read(*path);
  if (!text) return {};
  auto events = read_event_list(*text);
  return events ? std::move(*events) : std::vector<Event>{};
}

// The cached list, read from the file on first use. The caller holds the lock.
std::vector<Event>& cached_locked(Queue& q) {
  if (!q.cached) q.cached = read_queue_file();
  return *q.cached;
}

// The caller holds the lock, so two writers never interleave their temporary files.
void write_locked(const std::vector<Event>& events) {
  const auto path = telemetry_queue_path();
  if (!path) return;
  (void)files::write_atomic(*path, write_event_list(events), files::kPrivateFile);
}

}  // namespace

std::optional<std::filesystem::path> telemetry_queue_path() { return api::app_data_file_path("telemetry.json"); }

std::vector<Event> load_telemetry_queue() {
  auto& q = queue();
  std::lock_guard lock(q.mutex);
  return cached_locked(q);
}

void save_telemetry_queue(const std::vector<Event>& events) {
  auto& q = queue();
  std::lock_guard lock(q.mutex);
  q.cached = events;
  write_locked(events);
}

void push_telemetry_event(Event event) {
  auto& q = queue();
  std::lock_guard lock(q.mutex);
  auto& events = cached_locked(q);
  events.push_back(std::move(event));
  if (events.size() > kMaxQueuedEvents)
    events.erase(events.begin(), events.end() - static_cast<std::ptrdiff_t>(kMaxQueuedEvents));
  write_locked(events);
}

void remove_sent_telemetry_events(const std::vector<Event>& sent) {
  auto& q = queue();
  std::lock_guard lock(q.mutex);
  auto& events = cached_locked(q);
  // The queue now is sent[k..] followed by what was pushed since, k being what the bound dropped meanwhile.
  for (std::size_t k = 0; k < sent.size(); ++k) {
    const auto tail = sent.size() - k;
    if (tail > events.size() || !std::equal(sent.begin() + static_cast<std::ptrdiff_t>(k), sent.end(), events.begin()))
      continue;
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(tail));
    write_locked(events);
    return;
  }
}

#ifdef ORLA_TEST_HOOKS
void reset_telemetry_queue_for_test() {
  auto& q = queue();
  std::lock_guard lock(q.mutex);
  q.cached.reset();
}
#endif

}  // namespace orla::telemetry
