// The encrypted store's hot paths: reading the stored record, sealing and opening a slot's bytes, and
// masking the core's log before it is shown or sent.
#include <benchmark/benchmark.h>

#include "inputs.h"
#include "lkgc/blob.h"
#include "lkgc/lkgc_file.h"
#include "util/redact.h"

namespace orla::bench {
namespace {

constexpr std::size_t kBlobPlaintext = 1 << 20;

void BM_LkgcRecordRead(benchmark::State& state) {
  const Inputs& in = inputs();
  // A record the store would refuse is no realistic input: the generator must keep up with the digest.
  if (auto record = lkgc::read_lkgc_file(in.lkgc_record); record && !lkgc::verify_lkgc_integrity(*record)) {
    state.SkipWithError("the generated record's integrity digest does not verify (bench/gen_inputs.py)");
    return;
  }
  for (auto _ : state) {
    auto record = lkgc::read_lkgc_file(in.lkgc_record);
    if (!record) {
      state.SkipWithError(("the generated record does not read: " + record.error()).c_str());
      break;
    }
    benchmark::DoNotOptimize(record->config_json.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.lkgc_record.size()));
}

// A slot's plaintext: the first MiB of the stored record.
std::string blob_plaintext() {
  std::string text = inputs().lkgc_record;
  text.resize(kBlobPlaintext, ' ');
  return text;
}

void BM_BlobSeal(benchmark::State& state) {
  const lkgc::StoreKey key = lkgc::crypto::random_key();
  const std::string plaintext = blob_plaintext();
  for (auto _ : state) benchmark::DoNotOptimize(lkgc::seal_lkgc_blob(key, plaintext));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plaintext.size()));
}

void BM_BlobOpen(benchmark::State& state) {
  const lkgc::StoreKey key = lkgc::crypto::random_key();
  const std::string plaintext = blob_plaintext();
  const std::string blob = lkgc::seal_lkgc_blob(key, plaintext);
  for (auto _ : state) {
    auto opened = lkgc::open_lkgc_blob(key, blob);
    if (!opened) {
      state.SkipWithError(opened.error().chain().c_str());
      break;
    }
    benchmark::DoNotOptimize(opened->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plaintext.size()));
}

void BM_RedactCoreLog(benchmark::State& state) {
  const Inputs& in = inputs();
  for (auto _ : state) benchmark::DoNotOptimize(util::redact_secrets(in.core_log));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.core_log.size()));
}

BENCHMARK(BM_LkgcRecordRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlobSeal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlobOpen)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedactCoreLog)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orla::bench
