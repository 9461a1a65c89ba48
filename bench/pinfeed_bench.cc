// Cutting pin feed records, beside the floor of merely reading the same
// bytes from the same kind of pipe. The two should grow alike with the
// number of records and with their size: cutting is linear in the bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "extension/brindle_vault_finder_sync.h"
#include "extension/testing/quiet_services.h"
#include "feed/pinfeed_format.h"

namespace bv {
namespace {

// `records` frames whose name makes each `size` bytes long.
std::string feedBytes(int64_t records, int64_t size) {
  const std::string state = "pinned";
  const std::string name(static_cast<size_t>(size - 4) - state.size(), 'n');
  const std::string frame = *pinfeed::encodeFrame(name, state);
  std::string bytes;
  bytes.reserve(frame.size() * static_cast<size_t>(records));
  for (int64_t i = 0; i < records; ++i) {
    bytes += frame;
  }
  return bytes;
}

// Writes `bytes` into a new pipe from another thread; returns the read end.
int feedPipe(const std::string& bytes, std::thread* writer) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return -1;
  }
  fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
  *writer = std::thread([fd = fds[1], &bytes] {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) {
        break;
      }
      done += static_cast<size_t>(n);
    }
    close(fd);
  });
  return fds[0];
}

void BM_PipeReadFloor(benchmark::State& state) {
  const std::string bytes = feedBytes(state.range(0), state.range(1));
  for (auto _ : state) {
    std::thread writer;
    const int fd = feedPipe(bytes, &writer);
    char buffer[pinfeed::kReadBufferSize];
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
    close(fd);
    writer.join();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_FeedReaderCutting(benchmark::State& state) {
  const std::string bytes = feedBytes(state.range(0), state.range(1));
  auto dispatch = std::make_shared<Dispatcher>();
  ExtensionServices services = testing::quietServices(dispatch, LogConfig{.defaultEnabled = false});
  auto extension = BrindleVaultFinderSync::create(services);
  const FileURL volume = FileURL::fileURLWithPath("/bench/volume", true);
  for (auto _ : state) {
    std::thread writer;
    const int fd = feedPipe(bytes, &writer);
    extension->readPinfeedWithFileDescriptor(fd, volume);  // closes fd
    writer.join();
    state.PauseTiming();
    dispatch->mainQueue().drain();  // the badge changes it queued
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Records x record size: small records many per read; large ones straddle
// reads, which is where a quadratic buffer would show.
#define FEED_ARGS ->Args({10000, 40})->Args({100000, 40})->Args({2000, 6000})->Args({20000, 6000})
BENCHMARK(BM_PipeReadFloor) FEED_ARGS->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FeedReaderCutting) FEED_ARGS->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bv

BENCHMARK_MAIN();
