// NUTROVA_TEST_SANITIZED: 1 when the build runs under AddressSanitizer or ThreadSanitizer, whose
// runtimes reserve address space and interpose the allocator, so that tests which limit or
// replace either know to step aside; 0 otherwise.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define NUTROVA_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define NUTROVA_TEST_SANITIZED 1
#endif
#endif
#ifndef NUTROVA_TEST_SANITIZED
#define NUTROVA_TEST_SANITIZED 0
#endif
