// Uses the installed headers and library the way an application does, JsonCpp included.
#include <json/json.h>
#include <velka/velka.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool fail(const char* what) {
  std::printf("consumer: %s FAILED\n", what);
  return false;
}

bool queueRoundTrip() {
  velka::BlockQueue<velka::CommMsg> queue(1);
  velka::CommMsg in;
  in.data = {'o', 'k'};
  velka::CommMsg out;
  return (queue.push(in, 0) && queue.pop(out, 0) && out.data == in.data) || fail("queue");
}

// Calls into libvelka.so itself, not only header code.
bool libraryCalls() {
  return (velka::string::toString(7, 3, '0', 'f') == "007" && velka::system::uuid().size() == 36) ||
         fail("library call");
}

// The library found at run time is the one these headers belong to.
bool versionsAgree() {
  return std::strcmp(velka::version(), VELKA_VERSION_STRING) == 0 || fail("version");
}

// A value made and read by the program's own JsonCpp, passed through velka both ways.
bool jsonBothWays() {
  Json::Value mine;
  mine["n"] = 7;
  if (velka::json::toString(mine, false, 6, true) != "{\"n\":7}") return fail("velka rendering");
  Json::Value parsed = velka::json::toJson("{\"n\":8}");
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, parsed) == "{\"n\":8}" || fail("JsonCpp rendering");
}

}  // namespace

int main() {
  if (!queueRoundTrip() || !libraryCalls() || !versionsAgree() || !jsonBothWays()) return 1;
  std::puts("consumer: ok");
  return 0;
}
