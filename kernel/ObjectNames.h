#pragma once
// Named objects: name -> weak reference. A name never keeps an object alive.
#include <functional>
#include <string>

#include "kernel/Object.h"

namespace kernel {

// Copies the name into the object and registers it, replacing an entry of the
// same name.
void RegisterNamedObject(const std::string& name, const ObjectPtr& object);

// The live object of the name: exact match first, then an ASCII
// case-insensitive match (the most recently registered wins). Empty when none.
ObjectPtr FindNamedObject(const std::string& name);

// Atomic find-or-create: under the table's mutex, finds the live object of the
// name or, when there is none, calls create and registers its result (unless
// it is empty). existed tells which happened. No two callers can both create.
ObjectPtr FindOrCreateNamedObject(const std::string& name,
                                  const std::function<ObjectPtr()>& create, bool& existed);

}  // namespace kernel
