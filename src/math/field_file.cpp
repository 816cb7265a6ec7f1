// Writing and reading the native field file (".vlx1"), one dense field as a flat block.
#include "math/field_file.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "core_system/logging.h"
#include "core_system/memory_budget.h"
#include "core_system/shown_text.h"
#include "core_system/temporary_file.h"
#include "math/field_voxel_size.h"

namespace dravcore {
namespace {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the file layout is the little-endian memory layout");

void logFileError(const char* message, const text_t& path) {
  text_t line("[ERROR]");
  line.append(message).append("| FILE=").append(path);
  logError(line);
}

// The error line of a write that failed: at the temporary's start or end, or part way, with the
// system's reason (" (File too large)") when the failure has one.
void logWriteFailure(const fileFailure_t& failure, const char* words, const text_t& path) {
  logError(("[ERROR][FieldIO]: " + failure.text(std::string(words) + "| FILE=" + path.str())).c_str());
}

void logOpenFailure(const CBinaryFile& file, const char* message, const text_t& path) {
  if (!file.report) return;
  text_t line("[WARNING]");
  line.append(message).append("| FILE=").append(path);
  logWarning(line);
}

// ------------------------------------------------------------------------------ writing

bool writeBody(CBinaryFile& file, const CDataField3D<float>& field, const text_t& path) {
  const auto failed = [&](const char* words) {
    logWriteFailure(file.writeFailure(), words, path);
    return false;
  };
  const uint64_t label = kFieldFileLabel;
  if (!file.writeBytes(&label, sizeof label)) return failed("Unable to write fld3 identification label!");
  const uint64_t typeLength = std::strlen(kFieldFileType);
  if (!file.writeBytes(&typeLength, sizeof typeLength) || !file.writeBytes(kFieldFileType, typeLength))
    return failed("Unable to write type description!");
  if (!file.writeBytes(field.name, sizeof field.name)) return failed("Unable to write field name!");
  const unsigned char compression[kFieldFileCompressionBytes] = {};
  if (!file.writeBytes(compression, sizeof compression)) return failed("Unable to write compression data!");
  if (!file.writeBytes(&field.topology, sizeof field.topology)) return failed("Unable to write field header!");
  // The buffered tail is flushed here, so a full disk shows up as a failed voxel write.
  const uint64_t count = field.topology.count > 0 ? static_cast<uint64_t>(field.topology.count) : 0;
  if (!file.writeFloats(field.data.data, count) || !file.flush()) return failed("Unable to write field voxels!");
  return true;
}

// ------------------------------------------------------------------------------ reading

// What the reader takes from a file before it touches the field.
struct storedField_t {
  char name[CDataField3D<float>::kNameBytes];
  fieldTopology_t topology;
  bool empty;  // a size of 0: the field becomes empty
};

// A type text for a log line: unprintable bytes become '?'.
text_t printableText(const char* bytes, uint64_t n) {
  std::string s(bytes, static_cast<size_t>(n));
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
  text_t out;
  if (!out.assign(s.data(), static_cast<int64_t>(s.size()))) out.makeEmpty();
  return out;
}

// Whether the record's sizes, slice and count agree: the three sizes all 0 (an empty field) or
// all positive, with the slice nx * ny and the count slice * nz.
bool shapeAgrees(const fieldTopology_t& t) {
  if (t.nx == 0 && t.ny == 0 && t.nz == 0) return t.slice == 0 && t.count == 0;
  if (t.nx < 1 || t.ny < 1 || t.nz < 1) return false;
  int64_t slice = 0, count = 0;
  if (__builtin_mul_overflow(t.nx, t.ny, &slice) || __builtin_mul_overflow(slice, t.nz, &count)) return false;
  return t.slice == slice && t.count == count;
}

// Whether a stored grid whose shape agrees can be addressed: sizes within the limits with a
// count whose bytes fit, an origin within the limits, and finite world positions at both ends
// of every axis.
bool addressable(const fieldTopology_t& t) {
  if (!std::isfinite(t.voxel)) return false;
  const int64_t n[3] = {t.nx, t.ny, t.nz};
  const int64_t o[3] = {t.ox, t.oy, t.oz};
  for (int a = 0; a < 3; ++a) {
    if (n[a] > kMaxFieldAxisVoxels || o[a] > kMaxFieldIndex || o[a] < -kMaxFieldIndex) return false;
    if (!std::isfinite(static_cast<float>(o[a]) * t.voxel) ||
        !std::isfinite(static_cast<float>(o[a] + n[a] - 1) * t.voxel))
      return false;
  }
  return t.count <= INT64_MAX / static_cast<int64_t>(sizeof(float));
}

// Steps up to the grid record; each failure logged. The field is not touched.
bool readStoredHeader(CBinaryFile& file, storedField_t& stored, const text_t& path) {
  uint64_t label = 0;
  if (!file.readBytes(&label, sizeof label) || label != kFieldFileLabel) {
    logFileError("[FieldIO]: Field identification label is unknown!", path);
    return false;
  }
  uint64_t typeLength = 0;
  char type[kFieldFileMaxTypeText];
  if (!file.readBytes(&typeLength, sizeof typeLength) || typeLength > kFieldFileMaxTypeText ||
      !file.readBytes(type, typeLength)) {
    logFileError("[FieldIO]: Unable to read field data type!", path);
    return false;
  }
  if (typeLength != std::strlen(kFieldFileType) || std::memcmp(type, kFieldFileType, typeLength) != 0) {
    text_t message("[FieldIO]: Field data type mismatch! Expected type is: ");
    message.append(kFieldFileType).append("; type in file is: ").append(printableText(type, typeLength));
    logFileError(message.c_str(), path);
    return false;
  }
  // A name block without its NUL is damaged: the name could not stay terminated.
  if (!file.readBytes(stored.name, sizeof stored.name) || !std::memchr(stored.name, 0, sizeof stored.name)) {
    logFileError("[FieldIO]: Unable to read field name!", path);
    return false;
  }
  unsigned char compression[kFieldFileCompressionBytes];
  if (!file.readBytes(compression, sizeof compression) || compression[0] != 0) {
    logFileError("[FieldIO]: Unable to read compression data or unknow compression used!", path);
    return false;
  }
  // A record whose sizes, slice and count do not agree is damage. Three sizes of 0 are an empty
  // field (written as an all-zero record), whatever voxel size it gives; any other grid needs a
  // voxel size a field holds.
  fieldTopology_t& t = stored.topology;
  if (!file.readBytes(&t, sizeof t) || !shapeAgrees(t)) {
    logFileError("[FieldIO]: Unable to read field header!", path);
    return false;
  }
  stored.empty = t.nx == 0;
  if (stored.empty) return true;
  if (!fieldHoldsVoxelSize(t.voxel)) {
    logError(("[ERROR][FieldIO]: " + voxelSizeRefusal(shownFileText(path.str()) + " holds a field", t.voxel)).c_str());
    return false;
  }
  if (!addressable(t)) {
    logFileError("[FieldIO]: Unable to read field header!", path);
    return false;
  }
  return true;
}

bool readBody(CBinaryFile& file, CDataField3D<float>& field, const text_t& path, const char* memoryTag) {
  storedField_t stored;
  if (!readStoredHeader(file, stored, path)) return false;

  if (stored.empty) {
    field.reset(false);
    field.setName(stored.name);
    return true;
  }

  const fieldTopology_t& t = stored.topology;
  const uint64_t count = static_cast<uint64_t>(t.nx) * static_cast<uint64_t>(t.ny) * static_cast<uint64_t>(t.nz);
  const uint64_t bytes = count * sizeof(float);
  if (bytes > file.remainingBytes()) {
    logFileError("[FieldIO]: Unable to read field voxels!", path);
    return false;
  }

  // The same grid (all 72 bytes alike): the values are read into the field's own storage.
  if (topologyEqual(t, field.topology) && field.data.size == field.topology.count) {
    if (!file.readBytes(field.data.data, bytes)) {
      logFileError("[FieldIO]: Unable to read field voxels!", path);
      return false;
    }
    field.setName(stored.name);
    return true;
  }

  // Another grid: built and filled aside, then swapped in, so a failure changes nothing.
  // The new storage is not zeroed first: the read fills every value (or the field is dropped).
  // It is the read's one allocation, so the memory limit is asked about it alone.
  const int64_t n = static_cast<int64_t>(count);
  const memoryEstimate_t need = memoryEstimate_t().add(1, n, int64_t(sizeof(float)));
  if (!need.withinLimit()) {
    logError((need.limitMessage(memoryTag) + " (" + shownFileText(path.str()) + ")").c_str());
    return false;
  }
  CDataField3D<float> fresh;
  if (!fresh.data.reserve(n)) {
    logFileError("[FieldIO]: Unable to resize field!", path);
    return false;
  }
  fresh.data.size = n;
  fresh.topology = fieldTopology_t{t.nx, t.ny, t.nz, t.nx * t.ny, n, t.ox, t.oy, t.oz, t.voxel, 0};
  if (!file.readBytes(fresh.data.data, bytes)) {
    logFileError("[FieldIO]: Unable to read field voxels!", path);
    return false;
  }
  CDataField3D<float>::swap(field, fresh);
  field.setName(stored.name);
  return true;
}

}  // namespace

bool writeFieldFile(CBinaryFile& file, const CDataField3D<float>& field, const text_t& path) {
  CTemporaryFile temporary;
  std::FILE* stream = temporary.create(path.str());
  if (!file.adoptWrite(stream, temporary.path().c_str())) {
    // A file that was asked for and cannot be made is an error whatever the report flag.
    logWriteFailure(temporary.failure(), "Unable to open file for writing!", path);
    return false;
  }
  const bool written = writeBody(file, field, path);
  file.close();
  if (!written) return false;  // the temporary goes with its owner
  if (!temporary.commit()) {
    logWriteFailure(temporary.failure(), "Unable to replace the file with the written one!", path);
    return false;
  }
  return true;
}

bool readFieldFile(CBinaryFile& file, CDataField3D<float>& field, const text_t& path, const char* memoryTag) {
  if (!file.openRead(path)) {
    logOpenFailure(file, "[FieldIO]: Unable to open file for reading!", path);
    return false;
  }
  const bool read = readBody(file, field, path, memoryTag);
  file.close();
  return read;
}

}  // namespace dravcore
