#pragma once
// NK_UNDER_ASAN: defined when this unit is built with AddressSanitizer (g++ or clang). Under it
// the process's blocks are ASan's to check: its own allocator serves them and its leak check reads
// them for pointers.
#if defined(__SANITIZE_ADDRESS__)
#define NK_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NK_UNDER_ASAN 1
#endif
#endif
