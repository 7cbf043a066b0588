// Messages per second through one BlockQueue<CommMsg> between threads, beside a queue written the
// obvious way (std::mutex + std::deque + two std::condition_variable, notifying on every push and
// pop) measured in the same run, and the ratio velka / baseline.
//
// Rows: 1 producer : 1 consumer and 4 producers : 1 consumer; 64-byte and 64 KiB payloads; bounded
// (capacity 64) and unbounded. Each row runs the two queues over several rounds, taking turns at
// going first, and reports the median of each and the median context switches per message
// (voluntary and involuntary, of the whole process), which tell a wake-up that preempts its
// signaller or a consumer that sleeps on the mutex from a plain slower hop.
//
// queue_bench velka-only runs only BlockQueue, the same rows and rounds, so that two builds of the
// queue can be timed against each other as whole processes.

#include <velka/communication/queue.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/resource.h>

namespace {

using Clock = std::chrono::steady_clock;

// The peer: what one writes without thinking about the cost of each hop.
class BaselineQueue {
 public:
  explicit BaselineQueue(uint32_t bound) : capacity(bound) {}

  bool push(const velka::CommMsg& m, int32_t) {
    std::unique_lock<std::mutex> lock(mutex);
    notFull.wait(lock, [&] { return capacity == 0 || queue.size() < capacity; });
    queue.push_back(m);
    notEmpty.notify_one();
    return true;
  }

  bool pop(velka::CommMsg& m, int32_t) {
    std::unique_lock<std::mutex> lock(mutex);
    notEmpty.wait(lock, [&] { return !queue.empty(); });
    m = std::move(queue.front());
    queue.pop_front();
    notFull.notify_one();
    return true;
  }

 private:
  const uint32_t capacity;
  std::mutex mutex;
  std::deque<velka::CommMsg> queue;
  std::condition_variable notFull;
  std::condition_variable notEmpty;
};

struct Row {
  int producers;
  size_t payload;
  uint32_t capacity;
};

struct Result {
  double perSecond;
  double switchesPerMessage;
};

long contextSwitches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

// One run: producers push `total` messages in all, one consumer pops them.
template <typename Queue>
Result run(const Row& row, int total) {
  Queue queue(row.capacity);
  velka::CommMsg prototype;
  prototype.data.assign(row.payload, 0x5a);
  prototype.fd = 7;
  prototype.port = 9000;
  prototype.ip = "127.0.0.1";
  const int each = total / row.producers;
  const long switchesBefore = contextSwitches();
  const auto start = Clock::now();
  std::vector<std::thread> producers;
  for (int p = 0; p < row.producers; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < each; ++i) queue.push(prototype, -1);
    });
  }
  velka::CommMsg out;
  size_t bytes = 0;
  for (int i = 0; i < each * row.producers; ++i) {
    queue.pop(out, -1);
    bytes += out.data.size();
  }
  for (auto& t : producers) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const long switches = contextSwitches() - switchesBefore;
  if (bytes != static_cast<size_t>(each) * row.producers * row.payload) std::abort();
  const double messages = static_cast<double>(each) * row.producers;
  return {messages / seconds, switches / messages};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const bool velkaOnly = argc > 1 && std::strcmp(argv[1], "velka-only") == 0;
  const Row rows[] = {
      {1, 64, 0},    {1, 64, 64},    {4, 64, 0},    {4, 64, 64},
      {1, 65536, 0}, {1, 65536, 64}, {4, 65536, 0}, {4, 65536, 64},
  };
  constexpr int kRounds = 8;  // even, so that each queue goes first as often as the other
  std::printf("cores: %u\n", std::thread::hardware_concurrency());
  std::printf("%-10s %-8s %-9s %14s %14s %7s %12s %12s\n", "producers", "payload", "capacity",
              "velka msg/s", "baseline msg/s", "ratio", "velka csw/m", "base csw/m");
  bool allAtLeastOne = true;
  for (const Row& row : rows) {
    const int total = row.payload > 1024 ? 40000 : 400000;
    std::vector<double> velkaRate, baseRate, velkaSwitches, baseSwitches;
    const auto runVelka = [&] {
      const Result v = run<velka::BlockQueue<velka::CommMsg>>(row, total);
      velkaRate.push_back(v.perSecond);
      velkaSwitches.push_back(v.switchesPerMessage);
    };
    const auto runBaseline = [&] {
      const Result b = run<BaselineQueue>(row, total);
      baseRate.push_back(b.perSecond);
      baseSwitches.push_back(b.switchesPerMessage);
    };
    for (int r = 0; r < kRounds; ++r) {
      // The second run of a round finds the heap already grown and faulted in by the first, which
      // was worth 5 to 13% on the 4:1 unbounded row; so the queues take turns at going first.
      const bool velkaFirst = velkaOnly || r % 2 == 0;
      if (velkaFirst) runVelka();
      if (!velkaOnly) runBaseline();
      if (!velkaFirst) runVelka();
    }
    const char* capacity = row.capacity ? "64" : "unbounded";
    const double v = median(velkaRate);
    if (velkaOnly) {
      std::printf("%-10d %-8zu %-9s %14.0f %14s %7s %12.3f %12s\n", row.producers, row.payload,
                  capacity, v, "-", "-", median(velkaSwitches), "-");
      continue;
    }
    const double b = median(baseRate);
    allAtLeastOne = allAtLeastOne && v >= b;
    std::printf("%-10d %-8zu %-9s %14.0f %14.0f %6.2fx %12.3f %12.3f\n", row.producers, row.payload,
                capacity, v, b, v / b, median(velkaSwitches), median(baseSwitches));
  }
  if (!velkaOnly) std::printf("every row at least 1.0x: %s\n", allAtLeastOne ? "yes" : "no");
  return 0;
}
