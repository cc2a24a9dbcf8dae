// Clang thread-safety annotations; empty under other compilers.
#pragma once

#if defined(__clang__)
// Under Clang each macro becomes the matching attribute, so -Wthread-safety can check lock use
// against these annotations when compiling.
#define LV_THREAD_ANNOTATION(x) __attribute__((x))
#else
// With other compilers the macros expand to nothing, so annotated declarations still compile but
// nothing is checked.
#define LV_THREAD_ANNOTATION(x)
#endif

// Marks a type as a lock-like capability; the string is the kind of capability that the analysis
// names in its messages.
#define CAPABILITY(x) LV_THREAD_ANNOTATION(capability(x))
// Marks a guard type whose constructor acquires a capability and whose destructor releases it.
#define SCOPED_CAPABILITY LV_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) LV_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) LV_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) LV_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) LV_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) LV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) LV_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) LV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) LV_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) LV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) LV_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) LV_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) LV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) LV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) LV_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) LV_THREAD_ANNOTATION(lock_returned(x))
// Turns the analysis off for one function, for locking the checker cannot follow.
#define NO_THREAD_SAFETY_ANALYSIS LV_THREAD_ANNOTATION(no_thread_safety_analysis)
