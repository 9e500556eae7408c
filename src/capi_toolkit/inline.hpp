// Inlining directives, spelled once for every compiler the package is built with.
//
//   TK_ALWAYS_INLINE  a function to be inlined into each caller (it replaces `inline`): a hot
//                     template whose accessor argument the compiler should keep in registers.
//   TK_NOINLINE       a function kept out of its callers, e.g. one the instruction benchmark
//                     counts on its own.
//
// gcc and clang (clang-cl included) take the gnu attributes; MSVC its own keywords, which it
// knows without a warning.
#pragma once

#if defined(_MSC_VER) && !defined(__clang__)
#define TK_ALWAYS_INLINE __forceinline
#define TK_NOINLINE __declspec(noinline)
#else
#define TK_ALWAYS_INLINE [[gnu::always_inline]] inline
#define TK_NOINLINE [[gnu::noinline]]
#endif
