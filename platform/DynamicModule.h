#pragma once
// Shared modules loaded at run time. Loads bind every symbol at once, so a
// module with an unresolved import fails to load instead of failing later.
#include <string>

namespace platform {

// Loads the module at an absolute path; null with error set on failure.
void* LoadModule(const std::string& path, std::string& error);

// The address of an exported symbol, null when absent.
void* FindModuleSymbol(void* module, const char* name);

void UnloadModule(void* module);

// True when the loaded module carries an unwind table index (PT_GNU_EH_FRAME),
// without which no exception can pass through its frames.
bool ModuleHasUnwindTables(void* module);

}  // namespace platform
