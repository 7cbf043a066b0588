#include <velka/utility/uuid.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace velka {
namespace {

void expectCanonicalVersion4(const std::string& id) {
  ASSERT_EQ(id.size(), 36u) << id;
  for (size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(id[i], '-') << id;
    } else {
      EXPECT_TRUE((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f')) << id;
    }
  }
  EXPECT_EQ(id[14], '4') << id;
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
}

TEST(Uuid, CanonicalVersion4Text) {
  std::set<char> variants;
  for (int i = 0; i < 200; ++i) {
    const std::string id = system::uuid();
    expectCanonicalVersion4(id);
    variants.insert(id[19]);
  }
  EXPECT_GE(variants.size(), 2u);  // the two free variant bits are random, not fixed
}

TEST(Uuid, UniqueAcrossThreads) {
  constexpr int THREADS = 4;
  constexpr int PER_THREAD = 500;
  std::vector<std::vector<std::string>> ids(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&ids, t] {
      for (int i = 0; i < PER_THREAD; ++i) ids[t].push_back(system::uuid());
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& list : ids) all.insert(list.begin(), list.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(THREADS * PER_THREAD));
}

}  // namespace
}  // namespace velka
