// Whether this build runs under the sanitizers: GCC says so by a macro of
// its own, clang by __has_feature.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define POMRIX_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define POMRIX_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef POMRIX_ADDRESS_SANITIZER
#define POMRIX_ADDRESS_SANITIZER 0
#endif

// AddressSanitizer, or clang's UndefinedBehaviorSanitizer (GCC's says
// nothing of itself).
#if POMRIX_ADDRESS_SANITIZER
#define POMRIX_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(undefined_behavior_sanitizer)
#define POMRIX_SANITIZED 1
#endif
#endif
#ifndef POMRIX_SANITIZED
#define POMRIX_SANITIZED 0
#endif

// ThreadSanitizer (which the library is not built with, but a host's
// developer may be).
#if defined(__SANITIZE_THREAD__)
#define POMRIX_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define POMRIX_THREAD_SANITIZER 1
#endif
#endif
#ifndef POMRIX_THREAD_SANITIZER
#define POMRIX_THREAD_SANITIZER 0
#endif

constexpr bool kAddressSanitizer = POMRIX_ADDRESS_SANITIZER != 0;
constexpr bool kSanitized = POMRIX_SANITIZED != 0;
