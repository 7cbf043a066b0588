// The conversion helpers beside the floor of the same job, measured in the same run:
//   integer and real toString   vs std::to_chars into a buffer, then the std::string made of it
//   integer and real stringTo   vs std::from_chars on the same text
//   json::toString / toJson     vs JsonCpp called directly with a writer / reader made once
//   system::uuid                vs libuuid's uuid_generate_random and uuid_unparse_lower, then
//                                  the std::string made of the text
// After Google Benchmark's own table, a summary prints each pair, the ratio velka / floor and
// the goal (1.5x for the number conversions, 1.3x for the JSON helpers, 1.0x for uuid: at least
// libuuid's calls per second).

#include <velka/utility/json.h>
#include <velka/utility/string.h>
#include <velka/utility/uuid.h>

#include <benchmark/benchmark.h>
#include <uuid/uuid.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t VALUES = 1024;  // cycled through so that branch prediction sees varied lengths

const std::vector<int>& ints() {
  static const std::vector<int> v = [] {
    std::mt19937 rng(1);
    std::vector<int> out;
    for (size_t i = 0; i < VALUES; ++i) {
      const int digits = static_cast<int>(rng() % 9) + 1;
      int x = static_cast<int>(rng() % 1000000000);
      for (int d = digits; d < 9; ++d) x /= 10;
      out.push_back((rng() & 1) ? x : -x);
    }
    return out;
  }();
  return v;
}

const std::vector<double>& doubles() {
  static const std::vector<double> v = [] {
    std::mt19937 rng(2);
    std::uniform_real_distribution<double> mantissa(-1000.0, 1000.0);
    std::vector<double> out;
    for (size_t i = 0; i < VALUES; ++i) out.push_back(mantissa(rng) * ((i % 3) ? 1.0 : 1e3));
    return out;
  }();
  return v;
}

template <typename T>
std::vector<std::string> texts(const std::vector<T>& values) {
  std::vector<std::string> out;
  for (const T v : values) {
    char buffer[64];
    const auto r = std::to_chars(buffer, buffer + sizeof(buffer), v);
    out.emplace_back(buffer, r.ptr);
  }
  return out;
}

// About 1 KiB of compact JSON: records with texts, integers, reals, booleans and a nested array.
Json::Value& document() {
  static Json::Value doc = [] {
    Json::Value d;
    d["service"] = "velka-bench";
    d["version"] = 3;
    for (int i = 0; i < 12; ++i) {
      Json::Value r;
      r["id"] = 1000 + i;
      r["name"] = "record-" + std::to_string(i);
      r["score"] = 12.5 * i + 0.25;
      r["active"] = (i % 2) == 0;
      r["tags"].append("alpha");
      r["tags"].append(i);
      d["records"].append(r);
    }
    return d;
  }();
  return doc;
}

const std::string& documentText() {
  static const std::string text = velka::json::toString(document(), false, 6, true);
  return text;
}

void intToString(benchmark::State& state) {
  const auto& v = ints();
  size_t i = 0;
  for (auto _ : state) {
    std::string s = velka::string::toString(v[i++ % VALUES], 0, ' ', 'f');
    benchmark::DoNotOptimize(s);
  }
}

void intToCharsFloor(benchmark::State& state) {
  const auto& v = ints();
  size_t i = 0;
  for (auto _ : state) {
    char buffer[16];
    const auto r = std::to_chars(buffer, buffer + sizeof(buffer), v[i++ % VALUES]);
    std::string s(buffer, r.ptr);
    benchmark::DoNotOptimize(s);
  }
}

void realToString(benchmark::State& state) {
  const auto& v = doubles();
  size_t i = 0;
  for (auto _ : state) {
    std::string s = velka::string::toString(v[i++ % VALUES], 0, 6, ' ', 'f');
    benchmark::DoNotOptimize(s);
  }
}

void realToCharsFloor(benchmark::State& state) {
  const auto& v = doubles();
  size_t i = 0;
  for (auto _ : state) {
    char buffer[400];
    const auto r = std::to_chars(buffer, buffer + sizeof(buffer), v[i++ % VALUES],
                                 std::chars_format::fixed, 6);
    std::string s(buffer, r.ptr);
    benchmark::DoNotOptimize(s);
  }
}

void intStringTo(benchmark::State& state) {
  static const auto t = texts(ints());
  size_t i = 0;
  for (auto _ : state) {
    int out = 0;
    benchmark::DoNotOptimize(velka::string::stringTo(t[i++ % VALUES], out));
    benchmark::DoNotOptimize(out);
  }
}

void intFromCharsFloor(benchmark::State& state) {
  static const auto t = texts(ints());
  size_t i = 0;
  for (auto _ : state) {
    const std::string& s = t[i++ % VALUES];
    int out = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out);
  }
}

void realStringTo(benchmark::State& state) {
  static const auto t = texts(doubles());
  size_t i = 0;
  for (auto _ : state) {
    double out = 0;
    benchmark::DoNotOptimize(velka::string::stringTo(t[i++ % VALUES], out));
    benchmark::DoNotOptimize(out);
  }
}

void realFromCharsFloor(benchmark::State& state) {
  static const auto t = texts(doubles());
  size_t i = 0;
  for (auto _ : state) {
    const std::string& s = t[i++ % VALUES];
    double out = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out);
  }
}

void jsonToString(benchmark::State& state) {
  Json::Value& doc = document();
  for (auto _ : state) {
    std::string s = velka::json::toString(doc, false, 6, true);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * documentText().size()));
}

void jsonWriteStringFloor(benchmark::State& state) {
  Json::Value& doc = document();
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["precision"] = 6;
  builder["precisionType"] = "decimal";
  builder["emitUTF8"] = true;
  builder["commentStyle"] = "None";
  const std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
  for (auto _ : state) {
    std::ostringstream out;
    writer->write(doc, &out);
    std::string s = out.str();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * documentText().size()));
}

void jsonToJson(benchmark::State& state) {
  const std::string& text = documentText();
  for (auto _ : state) {
    Json::Value v;
    benchmark::DoNotOptimize(velka::json::toJson(text, v));
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void jsonParseFloor(benchmark::State& state) {
  const std::string& text = documentText();
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  for (auto _ : state) {
    Json::Value v;
    benchmark::DoNotOptimize(reader->parse(text.data(), text.data() + text.size(), &v, nullptr));
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void uuidText(benchmark::State& state) {
  for (auto _ : state) {
    std::string s = velka::system::uuid();
    benchmark::DoNotOptimize(s);
  }
}

void uuidLibuuidFloor(benchmark::State& state) {
  for (auto _ : state) {
    uuid_t id;
    uuid_generate_random(id);
    char text[37];
    uuid_unparse_lower(id, text);
    std::string s(text, 36);
    benchmark::DoNotOptimize(s);
  }
}

struct Pair {
  const char* label;
  const char* velka;
  const char* floor;
  double goal;  // the largest ratio of velka's time to the floor's that meets the goal
};

const Pair PAIRS[] = {
    {"integer toString", "intToString", "intToCharsFloor", 1.5},
    {"real toString (6 decimals)", "realToString", "realToCharsFloor", 1.5},
    {"integer stringTo", "intStringTo", "intFromCharsFloor", 1.5},
    {"real stringTo", "realStringTo", "realFromCharsFloor", 1.5},
    {"json::toString, 1 KiB", "jsonToString", "jsonWriteStringFloor", 1.3},
    {"json::toJson, 1 KiB", "jsonToJson", "jsonParseFloor", 1.3},
    {"uuid", "uuidText", "uuidLibuuidFloor", 1.0},
};

// Keeps Google Benchmark's console table and remembers each case's time per iteration.
class PairReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // With --benchmark_repetitions the median of the repetitions stands for the case.
      const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if ((single || median) && !run.error_occurred) {
        nanoseconds[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> nanoseconds;
};

}  // namespace

BENCHMARK(intToString);
BENCHMARK(intToCharsFloor);
BENCHMARK(realToString);
BENCHMARK(realToCharsFloor);
BENCHMARK(intStringTo);
BENCHMARK(intFromCharsFloor);
BENCHMARK(realStringTo);
BENCHMARK(realFromCharsFloor);
BENCHMARK(jsonToString);
BENCHMARK(jsonWriteStringFloor);
BENCHMARK(jsonToJson);
BENCHMARK(jsonParseFloor);
BENCHMARK(uuidText);
BENCHMARK(uuidLibuuidFloor);

int main(int argc, char** argv) {
  // Unless told otherwise: several repetitions in random interleaving, so that a change of load
  // on the machine during the run falls on both members of a pair alike; the median counts.
  std::vector<char*> args(argv, argv + argc);
  bool repetitionsGiven = false;
  for (int i = 1; i < argc; ++i) {
    repetitionsGiven = repetitionsGiven || std::strstr(argv[i], "repetitions") != nullptr;
  }
  static char repetitions[] = "--benchmark_repetitions=5";
  static char interleaving[] = "--benchmark_enable_random_interleaving=true";
  static char aggregatesOnly[] = "--benchmark_report_aggregates_only=true";
  if (!repetitionsGiven) {
    args.insert(args.begin() + 1, {repetitions, interleaving, aggregatesOnly});
  }
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  PairReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\ncores: %u; JSON document: %zu bytes\n", std::thread::hardware_concurrency(),
              documentText().size());
  std::printf("%-32s %12s %12s %7s %6s %s\n", "case", "velka ns", "floor ns", "ratio", "goal",
              "met");
  for (const Pair& p : PAIRS) {
    const auto v = reporter.nanoseconds.find(p.velka);
    const auto f = reporter.nanoseconds.find(p.floor);
    if (v == reporter.nanoseconds.end() || f == reporter.nanoseconds.end()) continue;  // filtered
    const double ratio = v->second / f->second;
    std::printf("%-32s %12.1f %12.1f %6.2fx %5.1fx %s\n", p.label, v->second, f->second, ratio,
                p.goal, ratio <= p.goal ? "yes" : "no");
  }
  return 0;
}
