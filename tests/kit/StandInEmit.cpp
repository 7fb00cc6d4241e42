/*
 * Turns a small description of a title, functions made of textual operations, into C++ sources
 * that a host can compile. EmitTitle first collects function and resume addresses, because a call
 * is emitted differently when its target is among them. It then builds the binding tables and
 * spreads function bodies, continuations and import stubs over the partition texts. EmitBody and
 * EmitOp write the bodies one operation at a time. Files are written only after all the text has
 * been produced, so an unknown operation or variant returns false with a message and leaves no
 * output behind.
 */
#include "tests/kit/StandInEmit.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace fs = std::filesystem;

namespace kit {

// The list is built once, on first use, and shared. Every name ends in eight hex digits, which
// EmitTitle cuts off to get the address, so a new entry must keep that form.
const std::vector<std::string>& ImportNames() {
  static const std::vector<std::string> names = [] {
    const char* addresses[] = {
        "00011C14", "00011FA6", "00017890", "00032950", "0003A0A0", "00049F20", "00049FC0", "0004C3C0", "0004DDF0",
        "00050900", "00051B40", "00053680", "00086400", "0008F550", "0008F700", "0008F770", "00090DF0", "00094000",
        "000EF7D0", "000F41D0", "000F4A00", "000F8870", "000FB700", "0011DD30", "0011F1F0", "00124090", "001245F0",
        "00124FF0", "0012F020", "0014AE20", "0014B3E0", "0014B960", "0014BBC0", "0014C580", "00153280", "00155650",
        "001556A0", "00157270", "00157280", "0015F2F0", "0024DC70", "00254660", "0026375E", "00263E34", "00263E57",
        "00263EDF", "00263F3D", "00264273", "00264420", "0026EAFC", "0026EB07", "0026F32A", "002722D5", "002723BB",
        "0027252A", "00272659", "002727EB", "00272DBF", "00272E57", "00272EE9", "00272F05", "00272FD3", "FFFF0000",
        "FFFF0001", "FFFF0002", "FFFF0016", "FFFF001C"};
    std::vector<std::string> out;
    for (const char* a : addresses) out.push_back(std::string("__imp__sub_") + a);
    for (const char* a : {"001324C0", "00156A20", "0026B87A"}) out.push_back(std::string("sub_") + a);
    return out;
  }();
  return names;
}

namespace {

// Padding to eight digits makes function names agree with those in the import list: 0x11C14
// becomes 00011C14.
std::string Hex8(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%08X", v);
  return b;
}

// The u suffix keeps the arithmetic in the emitted code unsigned, so it wraps at 32 bits as
// registers do.
std::string U32(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%Xu", v);
  return b;
}

bool IsRegister(const std::string& s) {
  static const char* regs[] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
  for (const char* r : regs)
    if (s == r) return true;
  return false;
}

// Base 0 accepts both 0x10 and 16, and reads a leading 0 as octal. A negative number wraps, so -4
// is emitted as 0xFFFFFFFCu. Text that is neither a register nor a number makes stoul throw.
std::string Value(const std::string& s) { return IsRegister(s) ? "c." + s : U32(uint32_t(std::stoul(s, nullptr, 0))); }

// One operation as C++; false for an operation the stand-in does not know.
bool EmitOp(const std::string& op, uint32_t address, uint32_t ret, const TitleCode& code,
            const std::set<uint32_t>& translated, std::ostream& out, std::string& error) {
  // Operands are split at white space, and one that is absent stays empty; ret depends on this and
  // then removes no arguments. Operations with free text, string and trap, go back to op for the
  // rest of the line.
  std::istringstream in(op);
  std::string verb, a, b;
  in >> verb >> a >> b;
  // A store names the address first and the value second: store 0x1000 eax becomes GuestStore32(m,
  // 0x1000u, c.eax).
  if (verb == "store32" || verb == "store") out << "  GuestStore32(m, " << Value(a) << ", " << Value(b) << ");\n";
  else if (verb == "load") out << "  c." << a << " = GuestLoad32(m, " << Value(b) << ");\n";
  else if (verb == "mov") out << "  c." << a << " = " << Value(b) << ";\n";
  else if (verb == "add") out << "  c." << a << " += " << Value(b) << ";\n";
  else if (verb == "sub") out << "  c." << a << " -= " << Value(b) << ";\n";
  else if (verb == "and") out << "  c." << a << " &= " << Value(b) << ";\n";
  else if (verb == "or") out << "  c." << a << " |= " << Value(b) << ";\n";
  else if (verb == "xor") out << "  c." << a << " ^= " << Value(b) << ";\n";
  else if (verb == "shl") out << "  c." << a << " <<= (" << Value(b) << " & 31);\n";
  else if (verb == "shr") out << "  c." << a << " >>= (" << Value(b) << " & 31);\n";
  else if (verb == "loadfs") out << "  c." << a << " = GuestLoad32(m, c.fsBase + " << Value(b) << ");\n";
  else if (verb == "load8") out << "  c." << a << " = m[" << Value(b) << "];\n";
  else if (verb == "store8") out << "  m[" << Value(a) << "] = (uint8_t)" << Value(b) << ";\n";
  else if (verb == "store16")
    out << "  { uint16_t v16 = (uint16_t)" << Value(b) << "; __builtin_memcpy(m + " << Value(a) << ", &v16, 2); }\n";
  else if (verb == "string") {
    // The text after the address, written with its terminating NUL.
    const size_t at = op.find(a) + a.size() + 1;
    // Spaces within the text survive because it is cut from op itself: in string 0x2000 hi there,
    // the text starts at index 14. With no text the start lies past the end and only the NUL is
    // written.
    const std::string text = at < op.size() ? op.substr(at) : std::string();
    out << "  __builtin_memcpy(m + " << Value(a) << ", \"";
    // Every character is written as a hex escape, so quotes and backslashes cannot end the literal
    // early, and the backslash of the next escape stops the one before it from taking in more
    // digits.
    for (char ch : text) {
      char esc[8];
      // Without the cast to uint8_t a byte such as 0xE9 could be sign-extended and print as
      // FFFFFFE9.
      std::snprintf(esc, sizeof esc, "\\x%02X", unsigned(uint8_t(ch)));
      out << esc;
    }
    // The extra byte copied is the NUL that the emitted literal already carries at its end.
    out << "\", " << text.size() + 1 << ");\n";
  } else if (verb == "label") out << " L_" << a << ":;\n";
  else if (verb == "jmp") out << "  goto L_" << a << ";\n";
  else if (verb == "cmp") out << "  zf = " << Value(a) << " == " << Value(b) << "; cf = " << Value(a) << " < " << Value(b) << ";\n";
  else if (verb == "je") out << "  if (zf) goto L_" << a << ";\n";
  else if (verb == "jne") out << "  if (!zf) goto L_" << a << ";\n";
  else if (verb == "jb") out << "  if (cf) goto L_" << a << ";\n";
  else if (verb == "jae") out << "  if (!cf) goto L_" << a << ";\n";
  else if (verb == "push") out << "  PUSH(" << Value(a) << ");\n";
  else if (verb == "pop") out << "  c." << a << " = POP();\n";
  else if (verb == "call") {
    // The return address is pushed before either form of call, since the callee's RET takes it off
    // again. A target in this title is called directly; other addresses go through the host.
    const uint32_t target = uint32_t(std::stoul(a, nullptr, 0));
    out << "  PUSH(" << U32(ret) << ");\n";
    if (translated.count(target)) out << "  sub_" << Hex8(target) << "(c, m);\n";
    else out << "  GuestHost->callIndirect(c, m, " << U32(target) << ");\n";
  } else if (verb == "call_import") {
    // The emitted code reads the thunk slot when it runs, not when it is generated, so it follows
    // whatever pointer is there by then. Import 3 uses the slot at thunk + 12.
    const uint32_t slot = code.thunk + 4 * uint32_t(std::stoul(a, nullptr, 0));
    out << "  PUSH(" << U32(ret) << ");\n  GuestHost->callIndirect(c, m, GuestLoad32(m, " << U32(slot) << "));\n";
  } else if (verb == "call_reg") {
    out << "  PUSH(" << U32(ret) << ");\n  GuestHost->callIndirect(c, m, c." << a << ");\n";
  } else if (verb == "hook") {
    // The operand is an index into the host's hook table, not a guest address.
    out << "  PUSH(" << U32(ret) << ");\n  GuestHost->hooks[" << std::stoul(a, nullptr, 0) << "](c, m);\n";
  } else if (verb == "ret") out << "  RET(" << (a.empty() ? "0" : a) << ");\n";
  else if (verb == "trap") out << "  GuestHost->trap(c, " << U32(address) << ", \"" << op.substr(5) << "\");\n";
  else if (verb == "cli" || verb == "hlt")
    out << "  GuestHost->privilegedInstruction(c, " << U32(address) << ", \"" << verb << "\");\n";
  else if (verb == "rdtsc")
    out << "  { uint64_t t = GuestHost->readTimeStampCounter(); c.eax = (uint32_t)t; c.edx = (uint32_t)(t >> 32); }\n";
  else if (verb == "cpuid") out << "  GuestHost->cpuid(c);\n";
  else if (verb == "at") out << "  // resume point " << a << "\n";
  else {
    error = "unknown operation: " + op;
    return false;
  }
  return true;
}

// The body of a function from operation `first` on; calls that may land on a
// resume address are caught and continued there once the catch block is left.
bool EmitBody(const FunctionSpec& f, size_t first, const TitleCode& code, const std::set<uint32_t>& translated,
              bool catchResumes, std::ostream& out, std::string& error) {
  // The flags of the last compare, for the conditional jumps.
  out << "  bool zf = false, cf = false;\n  (void)zf;\n  (void)cf;\n";
  // Both variables are declared outside the try block because they are read after it.
  if (catchResumes) out << "  X86Resume resume{};\n  bool resumed = false;\n  try {\n";
  // Return addresses are made up from the operation's index: in a function at 0x11000, the
  // operation at index 2 pushes 0x11003. The index counts from the start of the function even when
  // first is not 0, so a continuation pushes the same addresses as the full body.
  for (size_t i = first; i < f.ops.size(); ++i)
    if (!EmitOp(f.ops[i], f.address, f.address + 1 + uint32_t(i), code, translated, out, error)) return false;
  if (catchResumes)
    out << "  } catch (const X86Resume& r) {\n    resume = r;\n    resumed = true;\n  }\n"
           "  if (resumed) GuestHost->resumeAt(c, m, resume);\n";
  return true;
}

}  // namespace

bool EmitTitle(const TitleCode& code, const std::string& outDir, std::string& error) {
  // Being an ordered set, this also gives the emitted function table its ascending order by
  // address.
  std::set<uint32_t> translated;
  // Maps each resume address to its function and to the index of the operation where execution
  // continues.
  std::map<uint32_t, std::pair<const FunctionSpec*, size_t>> continuations;
  for (const FunctionSpec& f : code.functions) {
    translated.insert(f.address);
    for (size_t i = 0; i < f.ops.size(); ++i)
      if (f.ops[i].rfind("at ", 0) == 0) {
        // For an operation such as at 0x11005, the address starts at character 3. The body resumes
        // at the operation after the marker, and if two markers name one address the later one
        // wins.
        const uint32_t r = uint32_t(std::stoul(f.ops[i].substr(3), nullptr, 0));
        continuations[r] = {&f, i + 1};
        // A resume address also counts as a function, so it is declared, listed in the table and
        // can be the target of a direct call.
        translated.insert(r);
      }
  }
  if (!translated.count(code.entry)) {
    error = "the entry point " + Hex8(code.entry) + " is not among the functions";
    return false;
  }
  // The declarations go at the top of every generated source, so a body can call a function that
  // lands in another partition.
  std::ostringstream decls;
  for (uint32_t a : translated) decls << "GUEST_FN(" << Hex8(a) << ");\n";

  // The binding tables and the probe.
  std::ostringstream map;
  map << "// Generated by the stand-in translator.\n" << decls.str()
      << "extern const GuestFunctionRecord GuestFunctionTable[] = {\n";
  for (uint32_t a : translated) map << "  {" << U32(a) << ", 0, sub_" << Hex8(a) << "},\n";
  map << "  {0, 0, nullptr}};\nextern const uint32_t GuestResumeTable[] = {";
  // The closing 0 also keeps the array from being empty when the title has no resume points.
  for (const auto& [r, unused] : continuations) map << U32(r) << ", ";
  map << "0};\nextern const uint32_t GuestCodeLow = " << U32(code.low) << ";\nextern const uint32_t GuestCodeHigh = "
      << U32(code.high) << ";\nextern const uint32_t GuestEntry = " << U32(code.entry) << ";\n";
  const std::map<std::string, int> bindVariants = {{"ok", 0},          {"false", 1},         {"null_functions", 2},
                                                   {"low_eq_high", 3}, {"entry_eq_high", 4}, {"null_resumes", 5},
                                                   {"once_per_process", 6}};
  // Checked before the lookup with at, which would throw on an unknown name; this way the caller
  // gets a message instead.
  if (!bindVariants.count(code.bind)) {
    error = "unknown bind variant " + code.bind;
    return false;
  }
  map << "extern const int GuestBindVariant = " << bindVariants.at(code.bind) << ";\n";
  // Each variant is the body of the exported probe and differs in what it does with an X86Resume
  // thrown by the host's function: pass it on with esp changed, swallow it, or throw something
  // else. The return variant does not call the function, and absent leaves the probe out.
  const std::map<std::string, std::string> probes = {
      {"rethrow", "  try { hostFunction(); } catch (X86Resume& r) { r.esp = 1; throw; }\n"},
      {"wrong_esp", "  try { hostFunction(); } catch (X86Resume& r) { r.esp = 2; throw; }\n"},
      {"swallow", "  try { hostFunction(); } catch (X86Resume&) { }\n"},
      {"return", "  (void)hostFunction;\n"},
      {"other", "  try { hostFunction(); } catch (X86Resume&) { throw 42; }\n"}};
  if (code.probe != "absent") {
    if (!probes.count(code.probe)) {
      error = "unknown probe variant " + code.probe;
      return false;
    }
    map << "extern \"C\" __attribute__((visibility(\"default\"))) void XbeProbeGuest(void (*hostFunction)()) {\n"
        << probes.at(code.probe) << "}\n";
  }

  // With noPartitions the count is 0, yet one text is still kept below, so the generating code
  // needs no special case; that text is simply not written to a file.
  const int partitions = code.noPartitions ? 0 : std::max(1, code.partitions);
  std::vector<std::ostringstream> parts(size_t(std::max(partitions, 1)));
  for (auto& p : parts) p << "// Generated by the stand-in translator.\n" << decls.str();
  size_t next = 0;
  for (const FunctionSpec& f : code.functions) {
    // The counter runs on through the functions, continuations and imports, dealing them out in
    // turn: with three partitions, items 0, 3 and 6 go to the first.
    auto& out = parts[next++ % parts.size()];
    out << "GUEST_FN(" << Hex8(f.address) << ") {\n";
    // The handler is emitted only when the title has resume points at all.
    if (!EmitBody(f, 0, code, translated, !continuations.empty(), out, error)) return false;
    out << "}\n";
  }
  // A continuation is the tail of its function, emitted as a function of its own. It gets no
  // handler, so a resume thrown inside it passes up to whatever called it.
  for (const auto& [r, from] : continuations) {
    auto& out = parts[next++ % parts.size()];
    out << "GUEST_FN(" << Hex8(r) << ") {\n";
    if (!EmitBody(*from.first, from.second, code, translated, false, out, error)) return false;
    out << "}\n";
  }
  // The functions the host calls: each leaves a trace of the call in the
  // register file (its own address in eax, the low bits of the memory base in
  // edx) so tests can see which export ran and with what.
  for (const std::string& name : ImportNames()) {
    // An omitted import gets no definition in any partition, so its symbol is absent from the
    // result.
    if (code.omitImports.count(name)) continue;
    auto& out = parts[next++ % parts.size()];
    const std::string address = name.substr(name.size() - 8);
    // An import the title's code defines is that function's export, as the
    // translator exports a routine the host calls by name.
    const uint32_t value = uint32_t(std::stoul(address, nullptr, 16));
    // With a function at 0x11C14, for instance, __imp__sub_00011C14 just calls sub_00011C14 and
    // leaves no trace values of its own.
    if (name.rfind("__imp__sub_", 0) == 0 && translated.count(value)) {
      out << "extern \"C\" void " << name << "(X86Context& c, uint8_t* m) {\n  sub_" << address << "(c, m);\n}\n";
      continue;
    }
    out << "extern \"C\" void " << name << "(X86Context& c, uint8_t* m) {\n  c.eax = 0x" << address
        << "u;\n  c.edx = (uint32_t)(uintptr_t)m;\n}\n";
  }
  // Puts a deliberate syntax error in the first partition only, so that one source fails to
  // compile while the others are unaffected.
  if (code.brokenPartition) parts[0] << "this line is not C++;\n";
  // This source compiles, but the function it calls is defined nowhere, so the failure comes only
  // when symbols are resolved.
  if (code.undefinedSymbol)
    parts[0] << "extern \"C\" void KitFunctionNobodyDefines();\nextern \"C\" void KitCallsNobody() { "
                "KitFunctionNobodyDefines(); }\n";

  // The folder must already exist, since opening a stream does not create it. On failure the
  // message names the path and the remaining files are not written.
  auto write = [&](const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) error = "cannot write " + path.string();
    return bool(out);
  };
  if (!write(fs::path(outDir) / "x86_func_mapping.cpp", map.str())) return false;
  // Partition files are numbered from 0, as in x86_vantor.0.cpp. With no partitions the loop does
  // nothing, and only the mapping file has been written so far.
  for (int i = 0; i < partitions; ++i)
    if (!write(fs::path(outDir) / ("x86_vantor." + std::to_string(i) + ".cpp"), parts[size_t(i)].str())) return false;
  if (code.foreignFiles) {
    // Neither has the partition name and extension: the host must not compile them.
    if (!write(fs::path(outDir) / "x86_vantor.notes.txt", "not a source\n")) return false;
    if (!write(fs::path(outDir) / "other.cpp", "this line is not C++;\n")) return false;
  }
  // Created last, inside the output folder, so it appears only once every file has been written.
  if (!code.makeDirectory.empty()) fs::create_directories(fs::path(outDir) / code.makeDirectory);
  return true;
}

}  // namespace kit
