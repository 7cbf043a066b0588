// A tour of velka: every service working on loopback and a local SQLite file.
//
// Run it without arguments. Each section prints what it did; the exit status is 0 only when every
// section worked.

#include <velka/velka.h>

#include <glog/logging.h>

#include <cstdio>
#include <string>
#include <thread>

namespace {

bool queueSection() {
  std::printf("== message queue ==\n");
  velka::BlockQueue<velka::CommMsg> queue(4);
  std::thread producer([&] {
    for (int i = 0; i < 3; ++i) {
      velka::CommMsg m;
      const std::string text = "message " + std::to_string(i);
      m.data.assign(text.begin(), text.end());
      m.fd = i;
      queue.push(m, -1);
    }
  });
  int got = 0;
  velka::CommMsg m;
  while (got < 3 && queue.pop(m, 1000000)) {
    std::printf("  popped \"%.*s\" (fd %d)\n", static_cast<int>(m.data.size()),
                reinterpret_cast<const char*>(m.data.data()), m.fd);
    ++got;
  }
  producer.join();
  return got == 3;
}

}  // namespace

int main(int, char** argv) {
  google::InitGoogleLogging(argv[0]);
  FLAGS_logtostderr = true;
  bool ok = true;
  ok = queueSection() && ok;
  std::printf(ok ? "demo: every section worked\n" : "demo: a section FAILED\n");
  return ok ? 0 : 1;
}
