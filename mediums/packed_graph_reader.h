// Reading a packed medium-graph file (".vlx1sh") back into medium graphs. The six colour
// graphs are rebuilt from their node records; every field name met gets one empty field
// (created once per distinct name, in the order first met), which the caller loads later.
//
// Every count is checked against the bytes that hold it before anything is allocated or
// copied; nesting and node count are limited so a hostile file cannot exhaust a render
// thread's stack or the memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "core_system/garray.h"
#include "math/field_stream.h"
#include "mediums/medium_base.h"
#include "mediums/medium_packer.h"

namespace vlxmi {

using fieldList_t = std::list<std::shared_ptr<dravcore::fieldGrid_t>>;

// Graph positions in the file.
enum packedGraph_t { kEmission = 0, kEyeAbs = 1, kLhtAbs = 2, kScatt = 3, kMscattered = 4, kVelocity = 5 };

struct packedGraphs_t {
  uint64_t mode = 0;
  float smearScale = 0.0f, smearOffset = 0.0f, smearSpacing = 0.0f;
  std::string pathTemplate;
  dravcore::mediums::colourInput_t roots[dravcore::mediums::kPackedGraphs];
  fieldList_t fields;

  // Six colour Nulls and no fields (the header values stay).
  void resetToNull();
};

enum class packedRead_t { kOk, kInvalidType, kReadError, kInvalidMedium };

// Parses a whole file held in memory. On any failure the graphs are six Nulls and the field
// list is empty; header values read before the failure stay. An empty graph blob (an older
// writer's graph it could not write) reads as a colour Null with the warning
// "[WARNING][PackedVolumeShader]: The <graph> graph is empty, read as a Null graph! <path>".
packedRead_t parsePackedGraphs(const uint8_t* bytes, size_t size, packedGraphs_t& out,
                               const std::string& path = std::string());

// Opens and parses `path`; logs "[ERROR]" + the message + the path on failure:
// "[PackedVolumeShader]: Unable to open volumeShader file! ", "... Invalid file type! ",
// "... Error during reading file! ", "... Some of mediums are invalid! ".
packedRead_t readVolumeShaderFile(const std::string& path, packedGraphs_t& out);

// A field of the list with that name, created (empty) and appended when there is none.
std::shared_ptr<dravcore::fieldGrid_t> fieldNamed(fieldList_t& fields, const char* name);

}  // namespace vlxmi
