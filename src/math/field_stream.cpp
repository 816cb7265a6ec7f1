// fieldStream_t, the object behind a field value: its field, name and change stamp.
#include "math/field_stream.h"

#include <cstring>
#include <new>

#include "core_system/memory.h"
#include "core_system/timestamp.h"

namespace dravcore {

void deleteFieldGrid(fieldGrid_t*& field) {
  if (!field) return;
  field->free();
  field->~fieldGrid_t();
  alignedFree(field);
  field = nullptr;
}

fieldStream_t::fieldStream_t() {
  void* memory = alignedAlloc(sizeof(fieldGrid_t));
  if (!memory) return;
  fieldGrid_t* grid = new (memory) fieldGrid_t();
  try {
    field.reset(grid, [](fieldGrid_t* p) { deleteFieldGrid(p); });
  } catch (...) {  // the shared count could not be allocated
    deleteFieldGrid(grid);
  }
}

void fieldStream_t::reset(const char* name) {
  if (field) field->resetWithName(name);
  touch();
}

void fieldStream_t::rename(const char* name) {
  if (!field) return;
  fieldGrid_t probe;
  probe.setName(name);  // the name as the field would keep it (cut to 2047 characters)
  if (std::strncmp(probe.name, field->name, sizeof probe.name) == 0) return;
  field->setName(name);
  touch();
}

void fieldStream_t::touch() { changeStamp = readTimeStampCounter(); }

}  // namespace dravcore
