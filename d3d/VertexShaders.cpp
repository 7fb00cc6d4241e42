/*
 * Carries out the title's calls to create, delete, query, bind, load and select vertex shaders.
 * Creation copies the declaration and program out of guest memory, parses the declaration into
 * registers and strides, and files the record under a new handle. Setting a handle binds that
 * record directly. Loading instead copies its program into one shared store of program slots, and
 * selecting combines a run of those slots with a declaration into a further record and binds that,
 * so a program has to be loaded before a select can pick it up. The hooks share the tables and
 * take the device lock before touching them.
 */
#include "d3d/Shaders.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/services/Log.h"
#include "d3d/Device.h"
#include "d3d/VertexConstants.h"
#include "gpu/GpuState.h"
#include "gpu/Hash.h"
#include "kernel/GuestMemory.h"

namespace d3d {
namespace {

constexpr size_t kMaxDeclarationTokens = 1024;
constexpr uint32_t kEndToken = 0xFFFFFFFF;
constexpr uint32_t kProgramWords = 4 * kProgramSlots;  // 544
constexpr uint64_t kSelectionSeed = 0x14650FB0739D0383ull;

// Under d3d::DeviceMutex, all of them; never destroyed (queued work may hold
// records until exit).
struct VertexShaderTables {
  std::unordered_map<uint32_t, std::shared_ptr<gpu::VertexShader>> handles;
  // Handles whose program the vertex unit cannot hold: binding one binds no
  // record, so draws with it are skipped.
  std::unordered_set<uint32_t> refused;
  // One store for all handles: a load overwrites the slots it covers and leaves the others as they
  // were.
  uint32_t programSlots[kProgramWords] = {};
  // Records built by SelectVertexShader under their SelectionKey. They own copies of program and
  // layout, so deleting a handle or reloading slots does not change them.
  std::map<uint64_t, std::shared_ptr<gpu::VertexShader>> selected;
};
VertexShaderTables& Tables() {
  static VertexShaderTables* tables = new VertexShaderTables;
  return *tables;
}

// Each kind of log line has its own counter, passed to Within together with a limit where the line
// is written.
std::atomic<int> g_createdLines{0};
std::atomic<int> g_refusedLines{0};
std::atomic<int> g_unknownSetLines{0};
std::atomic<int> g_unknownLoadLines{0};
std::atomic<int> g_unboundSelectLines{0};
std::atomic<int> g_auditSetLines{0};
std::atomic<int> g_auditLoadLines{0};
std::atomic<int> g_auditSelectLines{0};

bool Auditing() { return std::getenv("XBE_VK_AUDIT_DIR") != nullptr; }

// Reads declaration tokens through the first end token, at most 1024; false
// when a token before the end cannot be read.
bool ReadDeclaration(uint32_t address, std::vector<uint32_t>& out) {
  for (size_t i = 0; i < kMaxDeclarationTokens; ++i) {
    uint32_t token;
    if (!kernel::TryRead(address + 4 * uint32_t(i), token)) return false;
    // Stored before the test, so the kept declaration includes its end token. With no end token in
    // 1024 tokens the loop simply runs out and the read still succeeds.
    out.push_back(token);
    if (token == kEndToken) break;
  }
  return true;
}

// Header {type, instruction count} then four words per instruction.
bool ReadProgram(uint32_t address, uint32_t& type, std::vector<uint32_t>& out) {
  uint32_t header;
  if (!kernel::TryRead(address, header)) return false;
  // The low half of the header is the type, the high half the instruction count: 0x000C0001 gives
  // type 1 and 12 instructions, so 48 words are read from address + 4. A count of zero succeeds
  // without a further read.
  type = header & 0xFFFF;
  const uint64_t words = 4 * uint64_t{header >> 16};
  out.resize(words);
  return words == 0 || kernel::ReadGuest(address + 4, out.data(), 4 * words);
}

// The caller must hold the device lock, and may use the plain pointer only while it does: a delete
// can drop the table's reference afterwards.
const gpu::VertexShader* FindLocked(uint32_t handle) {
  const auto it = Tables().handles.find(handle);
  return it == Tables().handles.end() ? nullptr : it->second.get();
}

// Bytes one element takes in its stream. The low four bits choose the component size and the rest
// is the component count: 0x32 is 3 * 4 = 12 bytes, 0x25 is 2 * 2 = 4, 0x34 is 3. Low bits 0 and 6
// are 4 bytes whatever the count.
uint32_t TypeSize(uint32_t type) {
  switch (type & 0xF) {
    case 0: case 6: return 4;
    case 1: case 5: return (type >> 4) * 2;
    case 4: return type >> 4;
    default: return (type >> 4) * 4;
  }
}

// Closes a stream by raising its stride to the offset reached; the maximum keeps a shorter pass
// from shrinking it.
void Finish(gpu::VertexShader& out, uint32_t stream, uint32_t offset) {
  out.strides[stream] = std::max(out.strides[stream], offset);
}

}  // namespace

// Walks the tokens with a current stream and a byte offset in it; the top three bits of a token
// choose its kind. For example 0x40320000 puts register 0 at offset 0 with type 0x32 (12 bytes),
// then 0x40400003 puts register 3 at offset 12 with type 0x40 (4 bytes), and the stream ends with
// stride 16.
void ParseVertexDeclaration(const uint32_t* tokens, size_t count, gpu::VertexShader& out) {
  uint32_t stream = 0;
  uint32_t offset = 0;
  for (size_t i = 0; i < count && tokens[i] != kEndToken; ++i) {
    const uint32_t token = tokens[i];
    switch (token >> 29) {
      case 4: {
        const uint32_t n = (token >> 25) & 0xF;
        const uint32_t first = token & 0xFF;
        // Each block is four raw words after the token. Advancing i past them keeps constant data
        // from being taken for tokens: with n = 2 and first = 96, constants 96 and 97 are recorded
        // and i moves on by 8.
        for (uint32_t k = 0; k < n; ++k) {
          if (i + 4 >= count) return Finish(out, stream, offset);  // a block cut at the end of the array
          gpu::VertexShader::ConstantWrite write;
          write.index = first + k;
          std::memcpy(write.value, &tokens[i + 1], 16);
          out.constantWrites.push_back(write);
          i += 4;
        }
        break;
      }
      case 1:
        if (token & (1u << 28)) break;
        out.strides[stream] = std::max(out.strides[stream], offset);
        stream = token & 0xF;
        // A stream named a second time continues where its earlier elements ended instead of
        // starting again at 0.
        offset = out.strides[stream];
        break;
      case 2:
        if (token & (1u << 28)) {
          const uint32_t units = (token >> 16) & 0xFF;
          // A gap without a register: the count is in bytes when bit 27 is set, otherwise in
          // words, so 3 means 3 or 12 bytes.
          offset += (token & (1u << 27)) ? units : 4 * units;
        } else {
          const uint32_t type = (token >> 16) & 0xFF;
          // Type 0x02 leaves the register unassigned, and its size works out as 0, so the offset
          // does not move either.
          if (type != 0x02) out.registers[token & 0xF] = {int32_t(stream), offset, type};
          offset += TypeSize(type);
        }
        break;
      default:
        break;
    }
  }
  Finish(out, stream, offset);
}

uint32_t DeclarationTypeSize(uint32_t type) { return TypeSize(type); }

// Chains three hashes, each seeding the next, over program, registers and strides. The assertion
// pins the register layout to three 4-byte fields, so no padding bytes enter the key. Constant
// writes and the handle are left out, so declarations with equal layouts share a record.
uint64_t SelectionKey(const uint32_t* program, size_t words, const gpu::VertexShader& declaration) {
  static_assert(sizeof(gpu::VertexShader::Register) == 12 && sizeof(declaration.registers) == 192);
  const uint64_t programHash = gpu::HashBytes(program, 4 * words, kSelectionSeed);
  const uint64_t registerHash = gpu::HashBytes(declaration.registers, sizeof declaration.registers, programHash);
  return gpu::HashBytes(declaration.strides, sizeof declaration.strides, registerHash);
}

void CreateVertexShader(X86Context& ctx, uint8_t*) {
  const uint32_t declaration = HookArg(ctx, 0);
  const uint32_t program = HookArg(ctx, 1);
  const uint32_t out = HookArg(ctx, 2);
  uint32_t eax = 0;
  {
    const DeviceLock lock;
    auto shader = std::make_shared<gpu::VertexShader>();
    // The output address is checked before anything is allocated, so a call that fails here or in
    // the reads leaves no handle behind. A zero declaration or program address is accepted and
    // leaves that part empty.
    bool ok = kernel::GuestSpan(out, 4) != nullptr;
    if (ok && declaration != 0) ok = ReadDeclaration(declaration, shader->declaration);
    if (ok && program != 0) ok = ReadProgram(program, shader->programType, shader->program);
    if (!ok) {
      eax = kInvalidCall;
    } else {
      ParseVertexDeclaration(shader->declaration.data(), shader->declaration.size(), *shader);
      const uint32_t block = kernel::AllocateSystemMemory(16, 16);
      if (block == 0) {
        kernel::WriteU32(out, 0);
        eax = kOutOfMemory;
      } else {
        // The block is asked for with 16-byte alignment, which leaves bit 0 free to mark handles
        // made here. SetVertexShader tests that bit and DeleteVertexShader clears it to get the
        // block's address back.
        const uint32_t handle = block | 1;
        shader->handle = handle;
        Tables().handles[handle] = shader;
        kernel::WriteU32(out, handle);
        // Translating a program longer than the vertex unit holds would stall
        // the render thread in the compiler for seconds to minutes (the cost
        // grows about with the cube of the length), and it never ran on the
        // console: it is refused here, once, instead of at every draw.
        const size_t instructions = shader->program.size() / 4;
        if (instructions > kProgramSlots) {
          // The title still receives the handle and a success result; only binding is affected.
          // Exactly kProgramSlots instructions are still accepted.
          Tables().refused.insert(handle);
          if (Within(g_refusedLines, 1))
            app::LogPrint(4, "d3d: vertex shader %08X refused: %zu instructions, more than the %u the vertex unit holds",
                          handle, instructions, kProgramSlots);
        }
        if (Within(g_createdLines, 64))
          app::LogPrint(1, "d3d: vertex shader %08X, %zu decl tokens, %zu instructions, type %X", handle,
                        shader->declaration.size(), shader->program.size() / 4, shader->programType);
      }
    }
  }
  HookReturn(ctx, eax, 4);
}

void DeleteVertexShader(X86Context& ctx, uint8_t*) {
  const uint32_t handle = HookArg(ctx, 0);
  {
    const DeviceLock lock;
    // The freed address may come back as a new handle, which must not inherit the old refusal.
    Tables().refused.erase(handle);
    // Memory is freed only when the handle was in the table, so an unknown or already deleted
    // handle frees nothing. A record still bound in the state lives on through its shared
    // reference.
    if (Tables().handles.erase(handle) != 0) kernel::FreeSystemMemory(handle & ~1u);
  }
  HookReturn(ctx, 0, 1);
}

void GetVertexShaderFunction(X86Context& ctx, uint8_t*) {
  const uint32_t handle = HookArg(ctx, 0);
  const uint32_t buffer = HookArg(ctx, 1);
  const uint32_t sizeAddress = HookArg(ctx, 2);
  uint32_t eax = 0;
  {
    const DeviceLock lock;
    const gpu::VertexShader* shader = FindLocked(handle);
    uint32_t old = 0;
    if (!kernel::TryRead(sizeAddress, old) || !kernel::GuestSpan(sizeAddress, 4)) {
      eax = kInvalidCall;
    } else if (!shader || shader->program.empty()) {
      kernel::WriteU32(sizeAddress, 0);
    } else {
      const uint64_t needed = 4 * uint64_t{shader->program.size()} + 4;
      // The needed size is reported even when the buffer is too small or absent. Ten instructions
      // need 4 * 40 + 4 = 164 bytes, the header included; a null buffer just asks for the size.
      kernel::WriteU32(sizeAddress, uint32_t(needed));
      if (old < needed) {
        eax = buffer != 0 ? kMoreData : 0;
      } else if (buffer != 0) {
        const uint32_t header = uint32_t(shader->program.size() / 4) << 16 | shader->programType;
        const bool written = kernel::WriteU32(buffer, header) &&
                             kernel::WriteGuest(buffer + 4, shader->program.data(), needed - 4);
        eax = written ? 0 : kInvalidCall;
      }
    }
  }
  HookReturn(ctx, eax, 3);
}

void SetVertexShader(X86Context& ctx, uint8_t*) {
  const uint32_t handle = HookArg(ctx, 0);
  {
    const DeviceLock lock;
    GpuState& state = State();
    gpu::SetGpuStateField(state, state.vertexShaderHandle, handle);
    // Unbinds first, so an even, unknown or refused handle leaves no record bound rather than the
    // previous one.
    gpu::SetGpuVertexShader(state, nullptr);
    if (handle & 1) {
      const auto it = Tables().handles.find(handle);
      if (it != Tables().handles.end()) {
        const std::shared_ptr<gpu::VertexShader>& shader = it->second;
        if (!Tables().refused.count(handle)) gpu::SetGpuVertexShader(state, shader);
        // The declaration's constants are stored even for a refused program; indices above 191 are
        // dropped.
        for (const gpu::VertexShader::ConstantWrite& write : shader->constantWrites)
          if (write.index <= 191) StoreVertexConstants(write.index, &write.value, 1);
      } else if (Within(g_unknownSetLines, 8)) {
        app::LogPrint(1, "d3d: SetVertexShader with unknown handle %08X", handle);
      }
    }
    if (Auditing() && Within(g_auditSetLines, 32)) app::LogPrint(1, "vs-audit: Set %08X", handle);
  }
  HookReturn(ctx, 0, 1);
}

void LoadVertexShader(X86Context& ctx, uint8_t*) {
  const uint32_t handle = HookArg(ctx, 0);
  const uint32_t slot = HookArg(ctx, 1);
  {
    const DeviceLock lock;
    const gpu::VertexShader* shader = FindLocked(handle);
    if (!shader) {
      if (Within(g_unknownLoadLines, 8)) app::LogPrint(1, "d3d: LoadVertexShader with unknown handle %08X", handle);
    } else {
      if (slot < kProgramSlots) {
        // Clips the copy at the end of the store: from slot 130 at most 544 - 520 = 24 words fit,
        // which is six instructions. The slot check above keeps the subtraction from wrapping.
        const size_t words = std::min<size_t>(kProgramWords - 4 * slot, shader->program.size());
        std::copy_n(shader->program.data(), words, Tables().programSlots + 4 * slot);
      }
      if (Auditing() && Within(g_auditLoadLines, 32))
        app::LogPrint(1, "vs-audit: Load %08X slot %u insns %zu", handle, slot, shader->program.size() / 4);
    }
  }
  HookReturn(ctx, 0, 2);
}

void SelectVertexShader(X86Context& ctx, uint8_t*) {
  const uint32_t handle = HookArg(ctx, 0);
  const uint32_t slot = HookArg(ctx, 1);
  uint32_t eax = 0;
  {
    const DeviceLock lock;
    GpuState& state = State();
    // A shared copy, since the declaration pointer may point into this record while the binding is
    // replaced.
    const std::shared_ptr<gpu::VertexShader> current = state.vertexShader;
    const uint32_t currentHandle = gpu::GetGpuStateWord(state, gpu::GpuStatePosition(state, state.vertexShaderHandle));
    const gpu::VertexShader* declaration = nullptr;
    // Handle 0 means keeping the layout of the bound record. With nothing suitable bound the call
    // changes nothing and still returns 0, whatever the slot.
    if (handle == 0 && (!current || (currentHandle & 1) == 0)) {
      if (Within(g_unboundSelectLines, 8))
        app::LogPrint(1, "d3d: SelectVertexShader at slot %u without a bound vertex shader", slot);
    } else if (slot >= kProgramSlots) {
      eax = kInvalidCall;
    } else if (handle != 0 && !(declaration = FindLocked(handle))) {
      eax = kInvalidCall;
    } else {
      if (!declaration) declaration = current.get();
      const uint32_t* words = Tables().programSlots + 4 * slot;
      // The program runs up to the first instruction whose fourth word has bit 0 set, or to the
      // last slot if none has. Starting at slot 10 with the bit in slot 12 gives three
      // instructions, 12 words.
      uint32_t last = slot;
      while (last + 1 < kProgramSlots && (Tables().programSlots[4 * last + 3] & 1) == 0) ++last;
      const size_t programWords = 4 * size_t{last - slot + 1};
      const uint64_t key = SelectionKey(words, programWords, *declaration);
      // Indexing inserts an empty entry for a new key, filled just below under the same lock.
      // Selecting the same content again yields the same record.
      std::shared_ptr<gpu::VertexShader>& record = Tables().selected[key];
      if (!record) {
        auto made = std::make_shared<gpu::VertexShader>();
        made->program.assign(words, words + programWords);
        made->programType = kAssembledProgramType;
        std::copy(std::begin(declaration->registers), std::end(declaration->registers), made->registers);
        std::copy(std::begin(declaration->strides), std::end(declaration->strides), made->strides);
        record = std::move(made);
      }
      gpu::SetGpuVertexShader(state, record);
      if (handle != 0) gpu::SetGpuStateField(state, state.vertexShaderHandle, handle);
      if (Auditing() && Within(g_auditSelectLines, 64))
        app::LogPrint(1, "vs-audit: Select %08X slot %u", handle, slot);
    }
  }
  HookReturn(ctx, eax, 2);
}

// Returns a shared reference, so the record stays valid after the lock is released and even after
// the handle is deleted.
std::shared_ptr<gpu::VertexShader> FindVertexShader(uint32_t handle) {
  const DeviceLock lock;
  const auto it = Tables().handles.find(handle);
  return it == Tables().handles.end() ? nullptr : it->second;
}

// The index counts words, not slots: slot s begins at 4 * s. Beyond the store the result is 0.
uint32_t ProgramSlotWord(uint32_t i) {
  const DeviceLock lock;
  return i < kProgramWords ? Tables().programSlots[i] : 0;
}

}  // namespace d3d
