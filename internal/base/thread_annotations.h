// Thread-safety annotations: which lock guards which state, checked at compile
// time by clang's -Wthread-safety (scripts/threadcheck). They expand to clang's
// attributes under clang and to nothing elsewhere (the build's g++), so they cost
// nothing at run time. Conventions: docs/conventions.md, "Locks".
#pragma once

#if defined(__clang__)
#define TARVO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TARVO_THREAD_ANNOTATION(x)
#endif

// A type that is a lock ("mutex" in the analysis' words).
#define CAPABILITY(x) TARVO_THREAD_ANNOTATION(capability(x))
// A guard object that holds a lock for its lifetime.
#define SCOPED_CAPABILITY TARVO_THREAD_ANNOTATION(scoped_lockable)

// Data: read or written only with the lock held (PT_: what the pointer points to).
#define GUARDED_BY(x) TARVO_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TARVO_THREAD_ANNOTATION(pt_guarded_by(x))

// Lock order: this lock is taken after (before) the ones named.
#define ACQUIRED_AFTER(...) TARVO_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) TARVO_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))

// Functions: the caller holds the lock (shared: at least for reading).
#define REQUIRES(...) TARVO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) TARVO_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// Functions that take or let go of a lock and return with it held or not.
#define ACQUIRE(...) TARVO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) TARVO_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) TARVO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) TARVO_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) TARVO_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TARVO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) TARVO_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
// Functions that take the lock themselves: the caller must not hold it.
#define EXCLUDES(...) TARVO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A check that the lock is held: the analysis takes it as held from here on.
#define ASSERT_CAPABILITY(x) TARVO_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) TARVO_THREAD_ANNOTATION(assert_shared_capability(x))
// A getter whose result is the lock named.
#define RETURN_CAPABILITY(x) TARVO_THREAD_ANNOTATION(lock_returned(x))

// The function is not checked. Only for a small function the analysis cannot
// follow, with a comment saying why.
#define NO_THREAD_SAFETY_ANALYSIS TARVO_THREAD_ANNOTATION(no_thread_safety_analysis)
