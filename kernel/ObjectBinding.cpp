#include "kernel/ObjectBinding.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "app/services/Log.h"
#include "kernel/Dispatch.h"
#include "kernel/GuestMemory.h"
#include "kernel/IoCompletion.h"
#include "kernel/Thread.h"
#include "kernel/X86Context.h"

namespace kernel {
namespace {

// A binding holds its object strongly, except for the blocks the kernel makes
// up for objects without a header of their own (ObReferenceObjectByHandle):
// those must not keep a file alive after its last handle closed.
struct Binding {
  ObjectPtr object;
  std::weak_ptr<Object> weak;
  uint32_t serial = 0;
  ObjectPtr Get() const { return object ? object : weak.lock(); }
};

struct GuestObjectMap {
  std::mutex mutex;
  std::unordered_map<uint32_t, Binding> entries;
  uint32_t serial = 1;
};

GuestObjectMap& Map() {
  static GuestObjectMap* map = new GuestObjectMap;
  return *map;
}

constexpr uint32_t kHeaderSize = 16;

// A replaced object stops mirroring into a header that is no longer its own.
void Detach(const ObjectPtr& object, uint32_t header) {
  if (!object) return;
  uint32_t expected = header;
  object->guestHeader.compare_exchange_strong(expected, 0);
}

// Caller holds the map's mutex. Returns the replaced object (released by the
// caller after unlocking).
ObjectPtr StoreLocked(GuestObjectMap& map, const ObjectPtr& object, uint32_t header,
                      bool weak = false) {
  object->guestHeader.store(header, std::memory_order_release);
  uint32_t serial = map.serial++;
  if (map.serial == 0) map.serial = 1;
  Binding& entry = map.entries[header];
  ObjectPtr old = entry.Get();
  if (old != object) Detach(old, header);
  entry = weak ? Binding{nullptr, object, serial} : Binding{object, {}, serial};
  WriteU32(header + kHeaderBindSerial, serial);
  WriteU32(header + kHeaderBindMarker, kBindMarker);
  return old;
}

}  // namespace

void MirrorSignalState(uint32_t header, int32_t state) {
  Write<int32_t>(header + kHeaderSignalState, state);
}

void BindGuestObject(const ObjectPtr& object, uint32_t header) {
  if (!object || header == 0) return;
  GuestObjectMap& map = Map();
  ObjectPtr old;
  std::lock_guard lock(map.mutex);
  old = StoreLocked(map, object, header);
}

void BindGuestObjectWeakly(const ObjectPtr& object, uint32_t header) {
  if (!object || header == 0) return;
  GuestObjectMap& map = Map();
  ObjectPtr old;
  std::lock_guard lock(map.mutex);
  old = StoreLocked(map, object, header, true);
}

void UnbindGuestObject(uint32_t header) {
  GuestObjectMap& map = Map();
  ObjectPtr old;
  std::lock_guard lock(map.mutex);
  auto it = map.entries.find(header);
  if (it == map.entries.end()) return;
  // A thread keeps its KTHREAD binding: the thread object owns that header.
  old = it->second.Get();
  if (old && old->type == ObjectType::Thread) return;
  Detach(old, header);
  map.entries.erase(it);
}

ObjectPtr ObjectFromGuest(uint32_t header) {
  if (header == 0 || GuestSpan(header, kHeaderSize) == nullptr) return nullptr;
  GuestObjectMap& map = Map();
  ObjectPtr old;
  std::lock_guard lock(map.mutex);
  auto it = map.entries.find(header);
  if (it != map.entries.end() && ReadU32(header + kHeaderBindMarker) == kBindMarker &&
      ReadU32(header + kHeaderBindSerial) == it->second.serial) {
    if (ObjectPtr live = it->second.Get()) return live;
  }
  uint8_t type = ReadU8(header);
  int32_t state = 0;
  TryRead(header + kHeaderSignalState, state);
  ObjectPtr object;
  switch (type) {
    case 0:
    case 1:
      object = MakeEvent(type == 0, false);
      object->signalState = state;
      break;
    case 2:
      object = MakeMutant(false);
      object->signalState = state;
      break;
    case 4: {
      static std::atomic<int> logged{0};
      if (state != 0 && logged.fetch_add(1) < 8) {
        app::LogPrint(1, "objects: guest queue at %08X built with %d entries, starting empty",
                      header, state);
      }
      uint32_t maximum = ReadU32(header + 28);
      object = CreateIoCompletion(int32_t(maximum));
      break;
    }
    case 5: {
      int32_t limit = 0;
      TryRead(header + 16, limit);
      object = MakeSemaphore(state, limit);
      break;
    }
    case 6:
      if (it != map.entries.end()) {
        if (ObjectPtr live = it->second.Get()) return live;
      }
      object = std::make_shared<Object>(ObjectType::GuestThreadHeader);
      object->signalState = state;
      break;
    case 8:
    case 9:
      object = MakeTimer(type == 8);
      object->signalState = state;
      break;
    default: {
      // Unknown kinds are not an error: the header becomes a manual-reset
      // event. Logged so that a stray pointer shows up.
      static std::atomic<int> logged{0};
      if (logged.fetch_add(1) < 16) {
        app::LogPrint(3, "objects: unknown dispatcher type %u at %08X", unsigned(type), header);
        if (X86Context* ctx = CurrentContext()) guest::DumpRegisters(*ctx, 64);
      }
      object = MakeEvent(true, false);
      object->signalState = state;
      break;
    }
  }
  old = StoreLocked(map, object, header);
  return object;
}

}  // namespace kernel
