// Lock annotations for clang's thread-safety analysis (-Wthread-safety).
//
// State that a lock guards says so (GUARDED_BY), functions say which locks
// they expect (REQUIRES), take (ACQUIRE) or give up (RELEASE), and clang
// turns a forgotten lock into a warning at compile time. Other compilers
// see nothing: every macro expands to nothing there.
#pragma once

#if defined(__clang__)
#define KST_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KST_THREAD_ANNOTATION(x)
#endif

// On a class: its objects are locks.
#define CAPABILITY(name) KST_THREAD_ANNOTATION(capability(name))
// On a class: its objects take or give up a lock for their own lifetime.
#define SCOPED_CAPABILITY KST_THREAD_ANNOTATION(scoped_lockable)

// On data: only read or written while the lock is held.
#define GUARDED_BY(x) KST_THREAD_ANNOTATION(guarded_by(x))
// On a pointer: what it points to is guarded by the lock.
#define PT_GUARDED_BY(x) KST_THREAD_ANNOTATION(pt_guarded_by(x))

// On functions: the caller must hold the locks (and still holds them after).
#define REQUIRES(...) KST_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// On functions: the caller must not hold the locks.
#define EXCLUDES(...) KST_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On functions: the locks are taken and held on return.
#define ACQUIRE(...) KST_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// On functions: the locks are held on entry and given up on return.
#define RELEASE(...) KST_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// On functions: the lock is taken when the function returns `ok`.
#define TRY_ACQUIRE(ok, ...) \
  KST_THREAD_ANNOTATION(try_acquire_capability(ok __VA_OPT__(, ) __VA_ARGS__))
// On functions: a run-time check that the locks are held; afterwards the
// analysis takes them as held.
#define ASSERT_CAPABILITY(...) \
  KST_THREAD_ANNOTATION(assert_capability(__VA_ARGS__))
// On getters: the function returns a reference to this lock.
#define RETURN_CAPABILITY(x) KST_THREAD_ANNOTATION(lock_returned(x))
// On functions whose locking the analysis cannot follow.
#define NO_THREAD_SAFETY_ANALYSIS \
  KST_THREAD_ANNOTATION(no_thread_safety_analysis)
