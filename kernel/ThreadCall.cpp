/*
 * Forwards a braced argument list to the guest dispatcher as pointer and count, first argument
 * first.
 */
#include "kernel/ThreadCall.h"

#include "kernel/Dispatch.h"

namespace kernel {

uint32_t CallGuestRoutine(X86Context& context, uint32_t routine,
                          std::initializer_list<uint32_t> arguments) {
  return guest::CallGuest(context, routine, arguments.begin(), arguments.size());
}

}  // namespace kernel
