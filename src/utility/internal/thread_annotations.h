#pragma once

// Internal (not installed): clang's thread-safety annotations, so that "guarded by" is checked by
// the compiler (-Wthread-safety) instead of only read. Other compilers see nothing.

#if defined(__clang__)
#define VELKA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VELKA_THREAD_ANNOTATION(x)
#endif

#define VELKA_CAPABILITY(name) VELKA_THREAD_ANNOTATION(capability(name))
#define VELKA_SCOPED_CAPABILITY VELKA_THREAD_ANNOTATION(scoped_lockable)
#define VELKA_GUARDED_BY(x) VELKA_THREAD_ANNOTATION(guarded_by(x))
#define VELKA_PT_GUARDED_BY(x) VELKA_THREAD_ANNOTATION(pt_guarded_by(x))
#define VELKA_REQUIRES(...) VELKA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VELKA_REQUIRES_SHARED(...) VELKA_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define VELKA_EXCLUDES(...) VELKA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define VELKA_ACQUIRE(...) VELKA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VELKA_ACQUIRE_SHARED(...) VELKA_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define VELKA_RELEASE(...) VELKA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VELKA_RELEASE_SHARED(...) VELKA_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define VELKA_RELEASE_GENERIC(...) VELKA_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define VELKA_TRY_ACQUIRE(...) VELKA_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define VELKA_TRY_ACQUIRE_SHARED(...) \
  VELKA_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
// For the few steps that hand a held lock on to a wait that gives it up and takes it back: the
// analysis follows one function at a time and cannot see through that.
#define VELKA_NO_THREAD_SAFETY_ANALYSIS VELKA_THREAD_ANNOTATION(no_thread_safety_analysis)
