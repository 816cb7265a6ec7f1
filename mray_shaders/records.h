// Instance records: 64-byte aligned, built and destroyed in place; null when memory runs out.
#pragma once

#include <new>
#include <utility>

#include "core_system/memory.h"

namespace vlxmi {

template <typename T, typename... A>
T* createRecord(A&&... args) {
  void* memory = dravcore::alignedAlloc(sizeof(T));
  if (!memory) return nullptr;
  try {
    return new (memory) T(std::forward<A>(args)...);
  } catch (...) {
    dravcore::alignedFree(memory);
    return nullptr;
  }
}

template <typename T>
void destroyRecord(T* record) {
  if (!record) return;
  record->~T();
  dravcore::alignedFree(record);
}

}  // namespace vlxmi
