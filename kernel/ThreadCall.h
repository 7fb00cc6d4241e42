#pragma once
// Calls a guest routine (stdcall, arguments pushed right to left) on the given
// thread's register file; returns the guest eax.
#include <cstdint>
#include <initializer_list>

struct X86Context;

namespace kernel {

uint32_t CallGuestRoutine(X86Context& context, uint32_t routine,
                          std::initializer_list<uint32_t> arguments);

}  // namespace kernel
