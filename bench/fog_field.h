// The fog benchmarks' volume (one float grid of a .vdb file read into a field) and view.
#pragma once

#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <string>

#include "bench/frame/bench_usage.h"
#include "display/preview_camera.h"
#include "math/field_stream.h"
#include "vdb_io/vdb_grid.h"
#include "vdb_io/vdb_read.h"

namespace vlxbench {

// Out of memory while reading the fog, its text naming the file and the grid.
class fogDoesNotFit_t : public std::bad_alloc {
 public:
  explicit fogDoesNotFit_t(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// The float grid `gridName` of the .vdb file `path` as a field, read before the benchmark runs;
// null after one line on stderr, opened by the program's name (argv0's file name) and naming
// the file and the grid as the readers' lines do ("(the file <path>, grid "<name>")"), when the file cannot be opened
// (missing, "", a folder, unreadable), is not a .vdb file the reader takes, holds no such grid or one of another type,
// or its grid cannot be held in a field. Out of memory while reading throws fogDoesNotFit_t.
inline std::shared_ptr<dravcore::fieldGrid_t> readFogField(const char* argv0, const char* path,
                                                           const std::string& gridName) {
  const char* program = programName(argv0);
  const auto refuse = [&](const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", program, text.c_str());
    return nullptr;
  };
  if (!*path) return refuse("\"\" names no file " + dravcore::vdbReadOf(path, gridName));
  try {
    openvdb::initialize();
    const openvdb::GridBase::Ptr grid = dravcore::readVdbGrid(path, gridName);
    const openvdb::FloatGrid::Ptr floatGrid = dravcore::vdbGridAs<openvdb::FloatGrid>(grid, path, gridName);
    auto field = std::make_shared<dravcore::fieldGrid_t>();
    if (!dravcore::floatGridToField(*floatGrid, *field, {path, gridName}))
      return refuse("cannot hold the grid in a field " + dravcore::vdbReadOf(path, gridName));
    return field;
  } catch (const dravcore::CVdbGridNotFound& e) {
    return refuse(e.text());  // names the file and the grid
  } catch (const dravcore::CVdbGridOfOtherType& e) {
    return refuse(e.text());
  } catch (const dravcore::CVdbRefusal& e) {
    return refuse(e.text() + " " + dravcore::vdbReadOf(path, gridName));
  } catch (const openvdb::ValueError& e) {
    // The conversion's refusals (a grid no field holds, a far grid) name the file and the grid;
    // OpenVDB's kind before the text is left out, as in the other lines.
    const std::string text = e.what(), kind = "ValueError: ";
    return refuse(text.rfind(kind, 0) == 0 ? text.substr(kind.size()) : text);
  } catch (const std::bad_alloc& e) {
    // Out of memory is no fault of the file: the frame ends the program with its line and 1.
    throw fogDoesNotFit_t(dravcore::vdbReadFailureText(e, path, gridName));
  } catch (const std::exception& e) {
    return refuse(dravcore::vdbReadFailureText(e, path, gridName));
  }
}

// The fog benchmarks' view at 640x480: from (0, 0.4, 4.2) towards the origin, `fov` across the width.
inline dravcore::camera_t fogCamera(double fov) {
  dravcore::camera_t camera;
  camera.width = 640;
  camera.height = 480;
  camera.eye = {0.0, 0.4, 4.2};
  camera.target = {0.0, 0.0, 0.0};
  camera.fov = fov;
  return camera;
}

}  // namespace vlxbench
