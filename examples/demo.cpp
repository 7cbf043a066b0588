// A tour of velka: every service working on loopback and a local SQLite file.
//
// Run it without arguments. Each section prints what it did; the exit status is 0 only when every
// section worked.

#include <velka/velka.h>

#include <glog/logging.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <unistd.h>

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

bool databaseSection() {
  std::printf("== database ==\n");
  char folder[] = "/tmp/velka-demo-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return false;
  const std::string path = std::string(folder) + "/demo.db";
  bool ok = true;
  {
    std::string error;
    velka::data_base::Database db(path, &error);
    const auto check = [&](int32_t result, const char* step) {
      std::printf("  %-28s %s%s\n", step, result == 0 ? "ok" : "FAILED: ", error.c_str());
      ok = ok && result == 0;
    };
    check(error.empty() ? 0 : -1, "open");
    check(db.create("sensor", {"id integer primary key", "name text", "level real"}, &error),
          "create table sensor");
    check(db.begin(&error), "begin");
    const char* names[] = {"pump", "valve", "O'Brien's tank"};
    for (int i = 0; i < 3; ++i) {
      velka::data_base::Row row;
      row["id"] = i + 1;
      row["name"] = names[i];  // a text: goes in as a quoted literal, quotes and all
      row["level"] = 10.5 * (i + 1);
      check(db.insert("sensor", row, &error), "insert");
    }
    check(db.commit(&error), "commit");
    velka::data_base::Row change;
    change["level"] = 99;
    check(db.update("sensor", "where name='valve'", change, &error), "update the valve");
    velka::data_base::ResultSet rows;
    check(db.select(rows, "sensor", "order by id", {}, &error), "select");
    for (auto& row : rows) {
      std::printf("    id %s  name %-16s level %s\n", row["id"].pchar(), row["name"].pchar(),
                  row["level"].pchar());
    }
    const int32_t exists = db.tableExist("sensor", &error);
    std::printf("  tableExist(sensor) = %d, tableExist(missing) = %d\n", exists,
                db.tableExist("missing", &error));
    ok = ok && rows.size() == 3 && exists == 1;
  }
  std::remove(path.c_str());
  ::rmdir(folder);
  return ok;
}

}  // namespace

int main(int, char** argv) {
  google::InitGoogleLogging(argv[0]);
  FLAGS_logtostderr = true;
  bool ok = true;
  ok = queueSection() && ok;
  ok = databaseSection() && ok;
  std::printf(ok ? "demo: every section worked\n" : "demo: a section FAILED\n");
  return ok ? 0 : 1;
}
