#pragma once
// Marks a function to be built twice, for AVX2 and for the baseline, with the copy the CPU can run
// picked at load time. (A multiversioned function is never inlined; clang refuses to be told so twice.)
#if defined(__clang__)
#define PELMOR_CLONED_FOR_AVX2 __attribute__((target_clones("avx2", "default")))
#else
#define PELMOR_CLONED_FOR_AVX2 __attribute__((noinline, target_clones("avx2", "default")))
#endif
