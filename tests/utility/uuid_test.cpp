#include <velka/utility/uuid.h>

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&ids, t] {
      for (int i = 0; i < kPerThread; ++i) ids[t].push_back(system::uuid());
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& list : ids) all.insert(list.begin(), list.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
}

// Nothing is kept between calls, so a forked child cannot repeat the identifiers of its parent.
TEST(Uuid, ForkedChildDrawsItsOwn) {
  const std::string before = system::uuid();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string id = system::uuid();
    const bool written = ::write(fds[1], id.data(), id.size()) == static_cast<ssize_t>(id.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  const std::string parent = system::uuid();
  std::string theirs(36, '\0');
  size_t got = 0;
  for (ssize_t n;
       got < theirs.size() && (n = ::read(fds[0], &theirs[got], theirs.size() - got)) > 0;) {
    got += static_cast<size_t>(n);
  }
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(got, theirs.size());
  expectCanonicalVersion4(theirs);
  EXPECT_NE(theirs, parent);
  EXPECT_NE(theirs, before);
}

// A kernel that refuses getrandom (as an old kernel or a seccomp sandbox does) must not make uuid
// hand out an identifier built from whatever was in memory. The refusal is made real in a child
// process with a seccomp filter that fails every getrandom with ENOSYS.
TEST(Uuid, EmptyWhenTheKernelGivesNoRandomBytes) {
  constexpr int kEmpty = 0;
  constexpr int kNotEmpty = 1;
  constexpr int kNoFilter = 2;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      ::_exit(kNoFilter);
    }
    ::_exit(system::uuid().empty() ? kEmpty : kNotEmpty);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == kNoFilter) GTEST_SKIP() << "no seccomp filter can be installed here";
  EXPECT_EQ(WEXITSTATUS(status), kEmpty);
}

}  // namespace
}  // namespace velka
