#pragma once
// A small reader of the SPIR-V facts the compiler tests check: the module
// version, and per resource variable its descriptor set, binding, storage
// class and type (a block with its member offsets, an image with its
// dimension, or a sampler). Names are not used: optimised modules drop them.
// Also a spoiler that makes a module well formed but invalid.
#include <cstdint>
#include <map>
#include <vector>

namespace spirvtest {

struct Resource {
  uint32_t set = UINT32_MAX, binding = UINT32_MAX;
  uint32_t storageClass = 0;  // 0 UniformConstant, 2 Uniform
  enum class Kind { Other, Block, Image, Sampler } kind = Kind::Other;
  uint32_t imageDim = 0;                 // 1 2D, 2 3D, 3 Cube
  bool depthImage = false;
  std::vector<uint32_t> memberOffsets;   // blocks: byte offset per member
};

struct Module {
  uint32_t version = 0;
  std::map<uint32_t, Resource> byBinding;  // resources of set 0 by binding
};

inline Module Reflect(const std::vector<uint32_t>& w) {
  Module m;
  if (w.size() < 5) return m;
  m.version = w[1];
  std::map<uint32_t, uint32_t> set, binding;                 // id -> decoration
  std::map<uint32_t, std::map<uint32_t, uint32_t>> offsets;  // struct -> member -> offset
  std::map<uint32_t, uint32_t> pointee, pointerClass;        // pointer type -> type / class
  std::map<uint32_t, Resource> types;                        // type id -> shape
  std::vector<std::pair<uint32_t, uint32_t>> variables;      // (variable, pointer type)
  for (size_t at = 5; at < w.size();) {
    uint32_t count = w[at] >> 16, op = w[at] & 0xFFFF;
    if (count == 0 || at + count > w.size()) break;
    const uint32_t* a = &w[at];
    if (op == 71 && count >= 4 && a[2] == 34) set[a[1]] = a[3];               // OpDecorate DescriptorSet
    if (op == 71 && count >= 4 && a[2] == 33) binding[a[1]] = a[3];           // OpDecorate Binding
    if (op == 72 && count >= 5 && a[3] == 35) offsets[a[1]][a[2]] = a[4];     // OpMemberDecorate Offset
    if (op == 30) types[a[1]].kind = Resource::Kind::Block;                   // OpTypeStruct
    if (op == 25) {                                                           // OpTypeImage
      types[a[1]].kind = Resource::Kind::Image;
      types[a[1]].imageDim = a[3];
      types[a[1]].depthImage = a[4] == 1;
    }
    if (op == 26) types[a[1]].kind = Resource::Kind::Sampler;                 // OpTypeSampler
    if (op == 32) {                                                           // OpTypePointer
      pointerClass[a[1]] = a[2];
      pointee[a[1]] = a[3];
    }
    if (op == 59) variables.push_back({a[2], a[1]});                          // OpVariable
    at += count;
  }
  for (auto [variable, pointer] : variables) {
    if (!binding.count(variable)) continue;
    Resource r = types[pointee[pointer]];
    r.set = set.count(variable) ? set[variable] : UINT32_MAX;
    r.binding = binding[variable];
    r.storageClass = pointerClass[pointer];
    if (r.kind == Resource::Kind::Block)
      for (auto [member, offset] : offsets[pointee[pointer]]) {
        if (r.memberOffsets.size() <= member) r.memberOffsets.resize(member + 1);
        r.memberOffsets[member] = offset;
      }
    if (r.set == 0) m.byBinding[r.binding] = r;
  }
  return m;
}

// The module with its first OpStore storing an id that nothing defines; the
// id bound grows to cover it, so the module stays well formed. Unchanged
// (and false) when it has no OpStore.
inline bool SpoilWithUndefinedId(std::vector<uint32_t>& words) {
  if (words.size() < 5) return false;
  const uint32_t undefined = words[3];
  for (size_t at = 5; at + 2 < words.size() && (words[at] >> 16) != 0; at += words[at] >> 16) {
    if ((words[at] & 0xFFFF) == 62) {  // OpStore pointer object
      words[at + 2] = undefined;
      ++words[3];
      return true;
    }
  }
  return false;
}

}  // namespace spirvtest
