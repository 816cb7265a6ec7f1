// Loading one float grid of an OpenVDB file into a dense voxel field.
#include "vdb_io/vdb_loader.h"

#include <mutex>
#include <string>

#include "core_system/logging.h"
#include "core_system/thread_pool.h"
#include "vdb_io/openvdb_headers.h"
#include "vdb_io/vdb_grid.h"
#include "vdb_io/vdb_read.h"

namespace vlxmi {

namespace {
std::mutex& loadLock() {
  static std::mutex lock;
  return lock;
}
}  // namespace

void startLoaderPool() {
  std::lock_guard<std::mutex> lock(loadLock());
  dravcore::globalThreadPool().resize(0);
}

void stopLoaderPool() {
  std::lock_guard<std::mutex> lock(loadLock());
  dravcore::stopGlobalThreadPool();
}

bool loadVDBGridToField(const dravcore::text_t& path, const dravcore::text_t& gridName,
                        dravcore::CDataField3D<float>& field) {
  std::lock_guard<std::mutex> lock(loadLock());
  // Every line of a refusal names the file and the grid.
  auto logLine = [&](const std::string& text) { dravcore::logError(("[ERROR]" + text).c_str()); };
  try {
    openvdb::initialize();
    openvdb::GridBase::Ptr grid = dravcore::readVdbGrid(path.str(), gridName.str(), "[ReadVDB]");
    if (!grid) return false;
    const openvdb::FloatGrid::Ptr floatGrid = dravcore::vdbGridAs<openvdb::FloatGrid>(grid, path.str(), gridName.str());
    if (!dravcore::floatGridToField(*floatGrid, field, {path.str(), gridName.str()})) {
      logLine("[Mi:PackedVolumeShader]: Unable to resize resulting field! " +
              dravcore::vdbReadOf(path.str(), gridName.str()));
      return false;
    }
    return true;
  } catch (const dravcore::CVdbGridOfOtherType& e) {
    // Refused before it was read, or read as a grid of another type: the same line.
    logLine("[PackedVolumeShader]: Grid has invalid data type! (" + e.text() + ")");
    return false;
  } catch (const dravcore::CVdbGridNotFound&) {
    return false;  // the caller names the grid it did not find
  } catch (const std::exception& e) {
    logLine(dravcore::vdbReadFailureText(e, path.str(), gridName.str()));
    return false;
  }
}

}  // namespace vlxmi
