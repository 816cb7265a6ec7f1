// Reading one grid of an OpenVDB file, its layout and (for float and Vec3s grids) its
// topology checked against the file and the memory limit before OpenVDB reads it.
//
// Throws the refusals below (and std::bad_alloc); callers catch them where the file is read.
// The grids it makes free their trees without allocating (see vdb_failsafe.h).
#pragma once

#include <exception>
#include <string>
#include <utility>

#include "vdb_io/openvdb_headers.h"

namespace dravcore {

// Every refusal of a file by readVdbGrid is one of this family: an OpenVDB error of its kind
// (CVdbRefusalAs) whose text names the file, the bytes of the file's text in it shown as
// vdb_bytes.h shows them. A caller tells a refusal apart from other failures by this base alone.
class CVdbRefusal {
 public:
  explicit CVdbRefusal(std::string text) : m_text(std::move(text)) {}
  virtual ~CVdbRefusal() = default;
  // The text without the OpenVDB kind that what() puts before it.
  const std::string& text() const { return m_text; }

 private:
  std::string m_text;
};
template <typename ErrorT>
class CVdbRefusalAs : public ErrorT, public CVdbRefusal {
 public:
  explicit CVdbRefusalAs(const std::string& text) : ErrorT(text), CVdbRefusal(text) {}
};

// The file cannot be opened for reading (missing, not a regular file, not readable); nothing was
// read.
class CVdbFileNotOpened : public CVdbRefusalAs<openvdb::IoError> {
 public:
  using CVdbRefusalAs::CVdbRefusalAs;
};

// The file holds no grid of the name asked for; the text names the grid and the grids the file
// holds.
class CVdbGridNotFound : public CVdbRefusalAs<openvdb::KeyError> {
 public:
  using CVdbRefusalAs::CVdbRefusalAs;
};

// The grid is of a type the reader (or its caller, see vdbGridAs) does not read; the text names the
// grid and its values' type. Callers give it their line for a grid of the wrong type.
class CVdbGridOfOtherType : public CVdbRefusalAs<openvdb::TypeError> {
 public:
  using CVdbRefusalAs::CVdbRefusalAs;
};

// The file is damaged, truncated, in a format not read, or holds the grid in a form not read.
class CVdbFileRefused : public CVdbRefusalAs<openvdb::IoError> {
 public:
  using CVdbRefusalAs::CVdbRefusalAs;
};

// The grid stored under `gridName`: its exact stored name, else the first grid of that name,
// else for "name[n]" the n-th grid (from 0) named "name", as OpenVDB names several grids of
// one name; CVdbGridNotFound when the file holds none. The file must be a regular file in one of
// the layouts the scan reads (kVdbOldestReadFormat to kVdbNewestReadFormat; another is refused
// naming the format its header gives) whose every grid lies inside it; a truncated or damaged
// layout (a float or Vec3s grid's transform and topology included) throws CVdbFileRefused before
// any grid's buffers are read, and so does a grid stored as an instance of another (instance
// grids are not read; the file's other grids are); a grid neither float nor Vec3s throws
// CVdbGridOfOtherType. The grid read must end where its span ends: its topology where its
// descriptor puts its buffers, its buffers at the grid's end; else CVdbFileRefused. Whatever
// OpenVDB throws while it reads becomes a CVdbFileRefused naming the file, its text shown as
// the file's text is. The whole grid is read before
// the file is closed. A grid's topology is read before its tree is built (see vdb_estimate.h):
// with a `memoryTag`, the tree it describes, and when `toField` a dense float field of its active
// box, is checked against the memory limit (above it, the limit's line with that tag, naming
// the file and the grid as vdbReadOf does, and null);
// and with the address space left too short for the tree and the decompressor's buffers,
// std::bad_alloc is thrown before they are read.
openvdb::GridBase::Ptr readVdbGrid(const std::string& path, const std::string& gridName,
                                   const char* memoryTag = nullptr, bool toField = true);

// `grid`, read from `path` as `gridName`, as a GridT; CVdbGridOfOtherType naming the file, the
// grid and the type of its values when it is of another type.
template <typename GridT>
typename GridT::Ptr vdbGridAs(const openvdb::GridBase::Ptr& grid, const std::string& path, const std::string& gridName);

// What a line about a failed read of the grid `gridName` of `path` adds to say which: "(the
// file <path>, grid "<name>")".
std::string vdbReadOf(const std::string& path, const std::string& gridName);

// The line's text for `e`, thrown while the grid `gridName` of `path` was read or converted:
// an OpenVDB error's text (the reader's refusals and the conversion's name the file), any other's
// (std::bad_alloc) followed by vdbReadOf.
std::string vdbReadFailureText(const std::exception& e, const std::string& path, const std::string& gridName);

// The text of CVdbGridOfOtherType for `grid`: "<file> holds <name> as a grid of <type> values", or
// "as a mask grid, which holds no values" for a mask grid (topology alone).
std::string vdbOtherTypeText(const std::string& path, const std::string& gridName, const openvdb::GridBase& grid);

template <typename GridT>
typename GridT::Ptr vdbGridAs(const openvdb::GridBase::Ptr& grid, const std::string& path,
                              const std::string& gridName) {
  typename GridT::Ptr typed = openvdb::gridPtrCast<GridT>(grid);
  if (!typed) throw CVdbGridOfOtherType(vdbOtherTypeText(path, gridName, *grid));
  return typed;
}

}  // namespace dravcore
