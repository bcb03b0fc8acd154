// Clang thread-safety annotations. They write down which mutex guards which
// state, and `-Wthread-safety` (the lint build) checks every access. Other
// compilers see empty macros.
//
//   class Account {
//     base::Mutex mu_;
//     int64_t balance_ GUARDED_BY(mu_);
//     void Credit(int64_t n) EXCLUDES(mu_);
//     void CreditLocked(int64_t n) REQUIRES(mu_);
//   };
#ifndef BASE_THREAD_ANNOTATIONS_H_
#define BASE_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define TS_THREAD_ANNOTATION_(x) __attribute__((x))
#else
#define TS_THREAD_ANNOTATION_(x)
#endif

// On a class: objects of the class are capabilities (locks).
#define CAPABILITY(x) TS_THREAD_ANNOTATION_(capability(x))
// On a class: RAII objects that acquire a capability for their lifetime.
#define SCOPED_CAPABILITY TS_THREAD_ANNOTATION_(scoped_lockable)

// On a field: reading or writing it needs the capability.
#define GUARDED_BY(x) TS_THREAD_ANNOTATION_(guarded_by(x))
// On a pointer field: the pointed-to data needs the capability.
#define PT_GUARDED_BY(x) TS_THREAD_ANNOTATION_(pt_guarded_by(x))

// Lock order between mutexes.
#define ACQUIRED_BEFORE(...) TS_THREAD_ANNOTATION_(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TS_THREAD_ANNOTATION_(acquired_after(__VA_ARGS__))

// On a function: the caller must hold (exclusively / at least shared) or must
// not hold the capabilities.
#define REQUIRES(...) TS_THREAD_ANNOTATION_(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) TS_THREAD_ANNOTATION_(requires_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) TS_THREAD_ANNOTATION_(locks_excluded(__VA_ARGS__))

// On a function: it acquires or releases the capabilities.
#define ACQUIRE(...) TS_THREAD_ANNOTATION_(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) TS_THREAD_ANNOTATION_(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) TS_THREAD_ANNOTATION_(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) TS_THREAD_ANNOTATION_(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) TS_THREAD_ANNOTATION_(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TS_THREAD_ANNOTATION_(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) TS_THREAD_ANNOTATION_(try_acquire_shared_capability(__VA_ARGS__))

// On a function: asserts (to the analysis) that the capability is held.
#define ASSERT_CAPABILITY(x) TS_THREAD_ANNOTATION_(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) TS_THREAD_ANNOTATION_(assert_shared_capability(x))

// On a function: it returns the given capability.
#define RETURN_CAPABILITY(x) TS_THREAD_ANNOTATION_(lock_returned(x))

// On a function: the analysis skips its body. Use sparingly, with a comment.
#define NO_THREAD_SAFETY_ANALYSIS TS_THREAD_ANNOTATION_(no_thread_safety_analysis)

#endif  // BASE_THREAD_ANNOTATIONS_H_
