#include "kernel/Handles.h"

#include <mutex>
#include <unordered_map>

#include "kernel/Thread.h"

namespace kernel {
namespace {

struct HandleTable {
  std::mutex mutex;
  std::unordered_map<uint32_t, ObjectPtr> entries;
  uint32_t counter = 0x1000;
};

// Immortal: threads started before exit may still look handles up.
HandleTable& Table() {
  static HandleTable* table = new HandleTable;
  return *table;
}

}  // namespace

uint32_t InsertHandle(ObjectPtr object) {
  HandleTable& table = Table();
  std::lock_guard lock(table.mutex);
  // Handles are never reused; after a wrap of the counter, 0, the pseudo
  // handles and live values are skipped.
  uint32_t handle;
  do {
    handle = table.counter;
    table.counter += 4;
  } while (handle == 0 || handle >= 0xFFFFFFF0 || table.entries.count(handle) != 0);
  table.entries.emplace(handle, std::move(object));
  return handle;
}

ObjectPtr LookupHandle(uint32_t handle) {
  if (handle == kCurrentThreadHandle) return CurrentThreadRef();
  HandleTable& table = Table();
  std::lock_guard lock(table.mutex);
  auto it = table.entries.find(handle);
  return it == table.entries.end() ? nullptr : it->second;
}

bool CloseHandle(uint32_t handle) {
  ObjectPtr last;  // released after the mutex: a destructor may be slow
  HandleTable& table = Table();
  std::lock_guard lock(table.mutex);
  auto it = table.entries.find(handle);
  if (it == table.entries.end()) return false;
  last = std::move(it->second);
  table.entries.erase(it);
  return true;
}

uint32_t DuplicateHandle(uint32_t handle) {
  ObjectPtr object = LookupHandle(handle);
  return object ? InsertHandle(std::move(object)) : 0;
}

}  // namespace kernel
