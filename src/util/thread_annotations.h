// Clang's thread-safety annotations (-Wthread-safety): what each lock guards, checked at compile
// time by clang and ignored by other compilers.
#pragma once

#if defined(__clang__)
// Pastes its argument into an attribute, so GUARDED_BY(mu_) becomes
// __attribute__((guarded_by(mu_))).
#define VANDREL_THREAD_ANNOTATION(x) __attribute__((x))
#else
// Expands to nothing, so annotated declarations compile as if the annotation were not there.
#define VANDREL_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VANDREL_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VANDREL_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VANDREL_THREAD_ANNOTATION(guarded_by(x))
// Covers the data behind a pointer; the pointer itself needs GUARDED_BY.
#define PT_GUARDED_BY(x) VANDREL_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) VANDREL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) VANDREL_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) VANDREL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) VANDREL_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) VANDREL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) VANDREL_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// Fits a release that may end either an exclusive or a shared hold.
#define RELEASE_GENERIC(...) VANDREL_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define EXCLUDES(...) VANDREL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// Turns the analysis off inside one function's body, so its locking must be checked by hand.
#define NO_THREAD_SAFETY_ANALYSIS VANDREL_THREAD_ANNOTATION(no_thread_safety_analysis)
