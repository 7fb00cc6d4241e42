/*
 * Wraps the dl functions, using the dlopen handle as the module value, and inspects a loaded
 * module's program headers for an unwind index.
 */
#include "platform/DynamicModule.h"

#include <dlfcn.h>
#include <link.h>

#include <cstring>

namespace platform {

void* LoadModule(const std::string& path, std::string& error) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* e = ::dlerror();
    error = e ? e : "unknown error";
  }
  return handle;
}

// Clears any earlier dl error first, so a later dlerror call tells of this lookup alone.
void* FindModuleSymbol(void* module, const char* name) {
  ::dlerror();
  return ::dlsym(module, name);
}

void UnloadModule(void* module) {
  if (module) ::dlclose(module);
}

namespace {
struct PhdrQuery {
  ElfW(Addr) base;
  const char* name;
  bool found;
  bool hasEhFrame;
};

// Returning 0 moves on to the next module and 1 ends the iteration, so only the matching module's
// headers are examined.
int VisitModule(dl_phdr_info* info, size_t, void* data) {
  auto* q = static_cast<PhdrQuery*>(data);
  if (info->dlpi_addr != q->base || !info->dlpi_name || std::strcmp(info->dlpi_name, q->name) != 0) return 0;
  q->found = true;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i)
    if (info->dlpi_phdr[i].p_type == PT_GNU_EH_FRAME && info->dlpi_phdr[i].p_memsz > 0) q->hasEhFrame = true;
  return 1;
}
}  // namespace

bool ModuleHasUnwindTables(void* module) {
  link_map* map = nullptr;
  if (!module || ::dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || !map) return false;
  // The link map supplies the load base and name by which VisitModule recognises the module.
  PhdrQuery q{map->l_addr, map->l_name, false, false};
  ::dl_iterate_phdr(VisitModule, &q);
  return q.found && q.hasEhFrame;
}

}  // namespace platform
