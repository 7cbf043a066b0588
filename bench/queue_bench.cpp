// Messages per second through one BlockQueue<CommMsg> between threads, beside a queue written the
// obvious way (std::mutex + std::deque + two std::condition_variable, notifying on every push and
// pop) measured in the same run, and the ratio velka / baseline.
//
// Rows: 1 producer : 1 consumer and 4 producers : 1 consumer; 64-byte and 64 KiB payloads; bounded
// (capacity 64) and unbounded. Each row alternates the two queues over several rounds and reports
// the median of each.

#include <velka/communication/queue.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The peer: what one writes without thinking about the cost of each hop.
class BaselineQueue {
 public:
  explicit BaselineQueue(uint32_t capacity) : capacity(capacity) {}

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

// Messages per second for one run: producers push `total` messages in all, one consumer pops them.
template <typename Queue>
double run(const Row& row, int total) {
  Queue queue(row.capacity);
  velka::CommMsg prototype;
  prototype.data.assign(row.payload, 0x5a);
  prototype.fd = 7;
  prototype.port = 9000;
  prototype.ip = "127.0.0.1";
  const int each = total / row.producers;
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
  if (bytes != static_cast<size_t>(each) * row.producers * row.payload) std::abort();
  return each * row.producers / seconds;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const Row rows[] = {
      {1, 64, 0},    {1, 64, 64},    {4, 64, 0},    {4, 64, 64},
      {1, 65536, 0}, {1, 65536, 64}, {4, 65536, 0}, {4, 65536, 64},
  };
  constexpr int kRounds = 7;
  std::printf("cores: %u\n", std::thread::hardware_concurrency());
  std::printf("%-10s %-8s %-9s %14s %14s %7s\n", "producers", "payload", "capacity", "velka msg/s",
              "baseline msg/s", "ratio");
  bool allAtLeastOne = true;
  for (const Row& row : rows) {
    const int total = row.payload > 1024 ? 40000 : 400000;
    std::vector<double> velkaRuns, baseRuns;
    for (int r = 0; r < kRounds; ++r) {
      velkaRuns.push_back(run<velka::BlockQueue<velka::CommMsg>>(row, total));
      baseRuns.push_back(run<BaselineQueue>(row, total));
    }
    const double v = median(velkaRuns), b = median(baseRuns);
    allAtLeastOne = allAtLeastOne && v >= b;
    std::printf("%-10d %-8zu %-9s %14.0f %14.0f %6.2fx\n", row.producers, row.payload,
                row.capacity ? "64" : "unbounded", v, b, v / b);
  }
  std::printf("every row at least 1.0x: %s\n", allAtLeastOne ? "yes" : "no");
  return 0;
}
