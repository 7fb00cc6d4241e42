/*
 * Builds host objects with their starting state and passes later state changes on to guest memory.
 * The Make functions set signalState directly because a new object has no guest header yet; once
 * one is bound, changes go through SetSignalState so that both copies agree.
 */
#include "kernel/Object.h"

#include "kernel/ObjectBinding.h"

namespace kernel {

Object::~Object() = default;

void Object::SetSignalState(int32_t state) {
  signalState = state;
  // The acquire load pairs with the release store made when a header is bound.
  uint32_t header = guestHeader.load(std::memory_order_acquire);
  if (header != 0) MirrorSignalState(header, state);
}

ObjectPtr MakeEvent(bool manualReset, bool signalled) {
  auto object = std::make_shared<Object>(ObjectType::Event);
  object->manualReset = manualReset ? 1 : 0;
  object->signalState = signalled ? 1 : 0;
  return object;
}

ObjectPtr MakeSemaphore(int32_t count, int32_t limit) {
  auto object = std::make_shared<Object>(ObjectType::Semaphore);
  object->signalState = count;
  object->limit = limit;
  return object;
}

ObjectPtr MakeMutant(bool signalled) {
  auto object = std::make_shared<Object>(ObjectType::Mutant);
  object->signalState = signalled ? 1 : 0;
  return object;
}

ObjectPtr MakeTimer(bool manualReset) {
  auto object = std::make_shared<Object>(ObjectType::Timer);
  object->manualReset = manualReset ? 1 : 0;
  return object;
}

}  // namespace kernel
