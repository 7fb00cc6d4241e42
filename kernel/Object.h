#pragma once
// Kernel objects: everything the title can wait on or signal. Objects are
// always made with std::make_shared and held by std::shared_ptr. Signal states
// and mutant ownership change only under the dispatcher lock (Dispatcher.h);
// every change is mirrored into the bound guest dispatcher header.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace kernel {

enum class ObjectType : uint8_t {
  Event = 0,
  Semaphore = 1,
  Mutant = 2,
  Timer = 3,
  Thread = 4,
  File = 5,
  Link = 6,
  Device = 7,  // reserved: no object of this type is made
  IoCompletion = 8,
  GuestThreadHeader = 9,  // a KTHREAD address no kernel thread owns
};

// NTSTATUS values of the object and wait operations.
namespace status {
constexpr uint32_t Success = 0;
constexpr uint32_t Abandoned = 0x80;  // STATUS_ABANDONED_WAIT_0 (+ index)
constexpr uint32_t UserApc = 0xC0;
constexpr uint32_t Timeout = 0x102;
constexpr uint32_t Pending = 0x103;
constexpr uint32_t ObjectNameExists = 0x40000000;
constexpr uint32_t InvalidHandle = 0xC0000008;
constexpr uint32_t InvalidParameter = 0xC000000D;
constexpr uint32_t NoMemory = 0xC0000017;
constexpr uint32_t ObjectTypeMismatch = 0xC0000024;
constexpr uint32_t ObjectNameNotFound = 0xC0000034;
constexpr uint32_t MutantNotOwned = 0xC0000046;
constexpr uint32_t SemaphoreLimitExceeded = 0xC0000047;
}  // namespace status

struct Object {
  Object() = default;
  explicit Object(ObjectType t) : type(t) {}
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  virtual ~Object();

  ObjectType type = ObjectType::Event;
  // Guest address of the bound dispatcher header, 0 = none. Atomic because
  // binding writes it under the binding map's mutex while signal changes read
  // it under the dispatcher lock.
  std::atomic<uint32_t> guestHeader{0};
  int32_t signalState = 0;     // meaning per type; under the dispatcher lock
  int32_t limit = 0;           // semaphore maximum; 0 = no limit
  uint8_t manualReset = 0;     // 1 for notification events and timers
  uint32_t mutantOwner = 0;    // owner id (KTHREAD address, 1 = plain host thread)
  int32_t mutantRecursion = 0;
  bool mutantAbandoned = false;  // released because its owner ended
  std::string name;

  // Sets the state and mirrors it into the bound header's SignalState (+4).
  // Caller holds the dispatcher lock.
  void SetSignalState(int32_t state);

  // Signal operations (Dispatcher.cpp). Each takes the dispatcher lock, returns
  // the previous state, and broadcasts when the change can satisfy a wait.
  int32_t SetEvent();
  int32_t ResetEvent();
  int32_t PulseEvent();  // as SetEvent: the event stays set
  // count < 1, a sum past the limit (or past i32) give an error status and
  // change nothing.
  int32_t ReleaseSemaphore(int32_t count, uint32_t& statusOut);
  // By a caller that is not the owner: 0xC0000046 and nothing changes.
  int32_t ReleaseMutant(uint32_t& statusOut);
};

using ObjectPtr = std::shared_ptr<Object>;

// A new host object of the given kind with its initial fields.
ObjectPtr MakeEvent(bool manualReset, bool signalled);
ObjectPtr MakeSemaphore(int32_t count, int32_t limit);
ObjectPtr MakeMutant(bool signalled);
ObjectPtr MakeTimer(bool manualReset);

// Guest dispatcher header layout shared by the binding code and the exports.
constexpr uint32_t kHeaderSignalState = 4;
constexpr uint32_t kHeaderBindSerial = 8;
constexpr uint32_t kHeaderBindMarker = 12;
constexpr uint32_t kBindMarker = 0x4A424F4B;  // "KOBJ"

}  // namespace kernel
