#include "app/loading/GuestModule.h"

#include <array>

#include "app/services/Log.h"
#include "kernel/GuestBridge.h"
#include "platform/DynamicModule.h"

namespace app {
namespace {

using BindFunction = bool (*)(uint32_t version, const HostInterface* host, GuestBinding* binding);
using ProbeFunction = void (*)(void (*)());

// Records whether the host frame around the probe was left, also when it is
// left by unwinding.
struct ExitWitness {
  bool& exited;
  ~ExitWitness() { exited = true; }
};

bool RunUnwindProbe(ProbeFunction probe) {
  bool exited = false;
  try {
    ExitWitness witness{exited};
    probe(&ThrowProbeResume);
  } catch (const X86Resume& resume) {
    return resume.target == 1 && resume.esp == 1 && exited;
  } catch (...) {
    return false;
  }
  return false;
}

// Every check in order; the first that fails refuses the module.
bool Accept(void* module, GuestBinding& binding) {
  auto bind = reinterpret_cast<BindFunction>(platform::FindModuleSymbol(module, "XbeBindGuest"));
  auto probe = reinterpret_cast<ProbeFunction>(platform::FindModuleSymbol(module, "XbeProbeGuest"));
  if (!bind) return false;
  bool bound = false;
  try {
    bound = bind(1, guest::GetHostInterface(), &binding);
  } catch (...) {
    return false;
  }
  if (!bound || !binding.functions || !binding.resumes) return false;
  if (!(binding.low < binding.high) || binding.high - binding.low > guest::kMaxCodeRange) return false;
  if (!(binding.low <= binding.entry && binding.entry < binding.high)) return false;
  if (!guest::ResolveGuestImports(module)) return false;
  if (!probe) return false;
  // Without unwind tables the probe's exception could not pass the module and
  // would end the process; such a module is refused before it is tried.
  if (!platform::ModuleHasUnwindTables(module)) return false;
  return RunUnwindProbe(probe);
}

}  // namespace

void ThrowProbeResume() { throw X86Resume{1, 0}; }

bool LoadGuestModule(const std::filesystem::path& path, bool keep) {
  std::string error;
  void* module = platform::LoadModule(path.string(), error);
  if (!module) {
    LogPrint(3, "guest: cannot load %s (%s)", path.c_str(), error.c_str());
    return false;
  }
  // The import table as it was, restored whenever this module goes away, so it
  // never points into an unloaded module.
  std::array<guest::HostFunction, guest::kGuestImportCount> before;
  for (size_t i = 0; i < before.size(); ++i) before[i] = guest::GuestImport(i);
  auto restoreImports = [&] {
    guest::ClearGuestImports();
    for (size_t i = 0; i < before.size(); ++i)
      if (before[i]) guest::RestoreGuestImport(i, before[i]);
  };

  GuestBinding binding{};
  if (!Accept(module, binding)) {
    LogPrint(3, "guest: incompatible dispatch, hooks or unwind ABI in %s", path.c_str());
    restoreImports();
    platform::UnloadModule(module);
    return false;
  }
  if (!keep) {
    restoreImports();
    platform::UnloadModule(module);
    return true;
  }
  GuestBinding kept{};
  kept.functions = binding.functions;
  kept.resumes = binding.resumes;
  kept.low = binding.low;
  kept.high = binding.high;
  kept.entry = binding.entry;
  guest::SetKeptBinding(kept);
  LogPrint(4, "guest: loaded %s (ELF x86-64, unwind verified)", path.c_str());
  return true;  // the module stays loaded for the life of the process
}

}  // namespace app
