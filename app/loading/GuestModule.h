#pragma once
// Loading and binding the prepared guest module. Before a module is accepted
// it must bind (its dispatch data must describe a sane code range), export all
// 70 guest imports, carry unwind tables, and pass an unwind probe: a host
// exception thrown through its frames comes back changed as agreed, and the
// host's own frames are unwound on the way. A refused module is unloaded and
// reported; nothing a module does can make this throw.
#include <filesystem>

namespace app {

// Loads the module at path and checks it. keep: the module stays loaded for
// the life of the process and its binding becomes the kept binding;
// otherwise (a trial) it is unloaded again and leaves no state behind.
bool LoadGuestModule(const std::filesystem::path& path, bool keep);

// Handed to the module's probe: throws X86Resume{1, 0}.
[[noreturn]] void ThrowProbeResume();

}  // namespace app
