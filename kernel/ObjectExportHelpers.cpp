/*
 * Turns guest arguments into host values and guest headers into bound objects for the exports.
 * Creation runs in a fixed order: allocate the guest header, make the host object, fill the
 * header, bind the two, then insert a handle. Names are read first, since they decide whether an
 * existing object is reused.
 */
#include "kernel/ObjectExportHelpers.h"

#include "kernel/Dispatcher.h"
#include "kernel/GuestMemory.h"
#include "kernel/Handles.h"
#include "kernel/ObjectBinding.h"
#include "kernel/ObjectNames.h"

namespace kernel {

std::string ReadObjectAttributesName(uint32_t attributes) {
  if (attributes == 0) return {};
  uint32_t string = 0;
  if (!TryRead(attributes + 4, string) || string == 0) return {};
  uint16_t length = 0;
  uint32_t buffer = 0;
  if (!TryRead(string, length) || !TryRead(string + 4, buffer) || buffer == 0) return {};
  std::string name(length, '\0');
  if (!ReadGuest(buffer, name.data(), length)) return {};
  return name;
}

bool ReadTimeoutPointer(uint32_t pointer, int64_t& timeout) {
  if (pointer == 0) {
    timeout = kNoTimeout;
    return true;
  }
  return TryRead(pointer, timeout);
}

bool InitializeGuestHeader(uint32_t address, uint8_t type, uint32_t size) {
  if (address == 0 || GuestSpan(address, size) == nullptr) return false;
  // Unbinding comes first so that the old object no longer mirrors its state into the block being
  // rewritten.
  UnbindGuestObject(address);
  FillGuest(address, 0, size);
  WriteU8(address, type);
  WriteU8(address + 2, uint8_t(size / 4));
  // An empty list links to itself. These two words also overwrite the bind serial and marker, so
  // ObjectFromGuest will build a new object from the header.
  WriteU32(address + 8, address + 8);
  WriteU32(address + 12, address + 8);
  return true;
}

uint32_t CreateNamedObject(uint32_t handleOut, uint32_t attributes, ObjectType kind,
                           uint32_t headerSize, const std::function<ObjectPtr()>& make,
                           const std::function<void(uint32_t header)>& fill) {
  if (handleOut == 0 || GuestSpan(handleOut, 4) == nullptr) return status::InvalidParameter;
  auto create = [&]() -> ObjectPtr {
    uint32_t header = AllocateSystemMemory(headerSize, 16);
    if (header == 0) return nullptr;
    ObjectPtr object = make();
    // Filling must precede binding, because binding writes its serial and marker at +8 and +12.
    fill(header);
    BindGuestObject(object, header);
    return object;
  };
  std::string name = ReadObjectAttributesName(attributes);
  ObjectPtr object;
  bool existed = false;
  if (name.empty()) {
    object = create();
  } else {
    object = FindOrCreateNamedObject(name, create, existed);
  }
  if (!object) return status::NoMemory;
  if (existed && object->type != kind) return status::ObjectTypeMismatch;
  WriteU32(handleOut, InsertHandle(object));
  return existed ? status::ObjectNameExists : status::Success;
}

ObjectPtr GuestObjectOfType(uint32_t address, ObjectType kind) {
  // The lookup may bind a new object to the header even when its kind then fails the test.
  ObjectPtr object = ObjectFromGuest(address);
  return object && object->type == kind ? object : nullptr;
}

}  // namespace kernel
