// Uses the installed headers and library the way an application does.
#include <velka/velka.h>

#include <cstdio>

int main() {
  velka::BlockQueue<velka::CommMsg> queue(1);
  velka::CommMsg in;
  in.data = {'o', 'k'};
  velka::CommMsg out;
  if (!queue.push(in, 0) || !queue.pop(out, 0) || out.data != in.data) {
    std::puts("consumer: queue round trip FAILED");
    return 1;
  }
  // Calls into libvelka.so itself, not only header code.
  if (velka::string::toString(7, 3, '0', 'f') != "007" || velka::system::uuid().size() != 36) {
    std::puts("consumer: library call FAILED");
    return 1;
  }
  std::puts("consumer: ok");
  return 0;
}
