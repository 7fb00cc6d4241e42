/*
 * Keeps one process-wide table from names to weakly held objects. The public functions take the
 * table's mutex first and then work through FindLocked and RegisterLocked, which do no locking of
 * their own. Because the entries are weak, a lookup must lock one to learn whether its object
 * still lives, and an expired entry counts as absent.
 */
#include "kernel/ObjectNames.h"

#include <cctype>
#include <mutex>
#include <unordered_map>

namespace kernel {
namespace {

struct Entry {
  std::weak_ptr<Object> object;
  uint64_t order = 0;  // registration order, for a deterministic fallback
};

struct NamedObjectTable {
  std::mutex mutex;
  std::unordered_map<std::string, Entry> entries;
  uint64_t counter = 0;
};

NamedObjectTable& Table() {
  // Allocated once and never deleted, so the table stays usable while other static objects are
  // being destroyed.
  static NamedObjectTable* table = new NamedObjectTable;
  return *table;
}

std::string Upper(const std::string& s) {
  std::string out(s);
  for (char& c : out) c = char(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Caller holds the table's mutex.
ObjectPtr FindLocked(NamedObjectTable& table, const std::string& name) {
  auto exact = table.entries.find(name);
  if (exact != table.entries.end()) {
    // An expired exact match falls through to the search below, so a live "Event" can answer for a
    // dead "EVENT".
    if (ObjectPtr live = exact->second.object.lock()) return live;
  }
  std::string wanted = Upper(name);
  ObjectPtr best;
  uint64_t bestOrder = 0;
  for (auto& [key, entry] : table.entries) {
    if (key.size() != wanted.size() || Upper(key) != wanted) continue;
    ObjectPtr live = entry.object.lock();
    if (live && (!best || entry.order > bestOrder)) {
      best = std::move(live);
      bestOrder = entry.order;
    }
  }
  return best;
}

void RegisterLocked(NamedObjectTable& table, const std::string& name, const ObjectPtr& object) {
  object->name = name;
  table.entries[name] = Entry{object, ++table.counter};
}

}  // namespace

void RegisterNamedObject(const std::string& name, const ObjectPtr& object) {
  NamedObjectTable& table = Table();
  std::lock_guard lock(table.mutex);
  RegisterLocked(table, name, object);
}

ObjectPtr FindNamedObject(const std::string& name) {
  NamedObjectTable& table = Table();
  std::lock_guard lock(table.mutex);
  return FindLocked(table, name);
}

ObjectPtr FindOrCreateNamedObject(const std::string& name,
                                  const std::function<ObjectPtr()>& create, bool& existed) {
  NamedObjectTable& table = Table();
  std::lock_guard lock(table.mutex);
  if (ObjectPtr found = FindLocked(table, name)) {
    existed = true;
    return found;
  }
  existed = false;
  // create runs with the mutex held, so it must not call back into the functions that take it:
  // std::mutex is not recursive.
  ObjectPtr made = create();
  if (made) RegisterLocked(table, name, made);
  return made;
}

}  // namespace kernel
