#pragma once
// A property a fuzz target asserts: a violation aborts, so the fuzzer keeps the input.
#include <cstdlib>

namespace zarv::fuzz {

inline void Check(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace zarv::fuzz
