// What the simulator keeps between evaluations: history fields, dispatchers, the last time.
#include "solver/simulator_state.h"

#include <cfloat>
#include <new>

#include "core_system/memory.h"

namespace dravcore {

namespace {

// Placement-new into alignedAlloc storage. When allocation fails, the result is null and no
// constructor runs. Objects made here must go through deleteAligned, not delete.
template <typename T>
T* newAligned() {
  void* p = alignedAlloc(sizeof(T));
  return p ? new (p) T() : nullptr;
}

// Runs the destructor, frees the storage and nulls the caller's pointer, so a second call on the
// same pointer does nothing.
template <typename T>
void deleteAligned(T*& p) {
  if (!p) return;
  p->~T();
  alignedFree(p);
  p = nullptr;
}

// Each history field's data is freed before its object, and each slot ends null.
void freeHistory(gfsSmartAux_t& entry) {
  for (CDataField3D<float>*& h : entry.history) {
    if (h) h->free();
    deleteAligned(h);
  }
}

}  // namespace

// Capacity counts floats, so it is multiplied by 4 bytes. A capacity of 1,000,000 gives 4,000,000
// plus the size of the field object.
uint64_t fieldBytes(const CDataField3D<float>& f) {
  return static_cast<uint64_t>(f.data.capacity) * 4u + sizeof(CDataField3D<float>);
}

// -DBL_MAX marks "no evaluation yet". Either dispatcher may stay null if its allocation fails.
CFluidSolverState::CFluidSolverState() : lastTime(-DBL_MAX) {
  dispatcher = newAligned<CMGDispatcher>();
  dispatcherSDF = newAligned<CMGDispatcherSDF>();
}

CFluidSolverState::~CFluidSolverState() { destroySolverState(*this); }

// release must come before deleteAligned, which nulls the pointer. A second call, as happens when
// the cache's destructor runs after destroySimulatorCache, finds null dispatchers and an empty
// map.
void destroySolverState(CFluidSolverState& state) {
  if (state.dispatcher) state.dispatcher->release();
  if (state.dispatcherSDF) state.dispatcherSDF->release();
  deleteAligned(state.dispatcher);
  deleteAligned(state.dispatcherSDF);
  for (int i = kStateFieldCount - 1; i >= 0; --i) state.fields[i].free();
  for (CDataField3D<float>& f : state.coarseWork) f.free();
  for (auto& entry : state.aux) freeHistory(entry.second);
  state.aux.clear();
}

void resetSimulation(CFluidSolverState& state) {
  constexpr uint64_t kKeepLimit = 536870912u;  // 512 MiB
  struct group_t {
    int first, last;
  };
  // Groups are density 0–2, temperature 3–5, fuel 6–8, and velocity with coarse velocity 18–29.
  // Only the group's first field decides whether storage is freed. For example, a density field
  // with 200 million floats of capacity (800 MB) frees all three density fields. Fields 9–17 and
  // 30 are not touched.
  for (const group_t g : {group_t{0, 2}, group_t{3, 5}, group_t{6, 8}, group_t{18, 29}}) {
    const bool freeStorage = fieldBytes(state.fields[g.first]) > kKeepLimit;
    for (int i = g.first; i <= g.last; ++i) state.fields[i].reset(freeStorage);
  }
  // Clearing every in-use flag before the release makes it free every user-field history.
  resetFieldEntryFlags(state);
  releaseUnusedFields(state);
  state.lastTime = -DBL_MAX;
}

// A new entry gets three freshly allocated fields; a failed allocation leaves that slot null, and
// the entry is still stored. The map keeps a copy of the entry's pointers. If emplace throws, the
// local copy's fields are freed and null is returned.
gfsSmartAux_t* getSmartAux(CFluidSolverState& state, const CDataField3D<float>* field) {
  auto it = state.aux.find(field);
  if (it != state.aux.end()) {
    it->second.inUse = 1;
    return &it->second;
  }
  gfsSmartAux_t entry;
  entry.inUse = 1;
  for (CDataField3D<float>*& h : entry.history) h = newAligned<CDataField3D<float>>();
  try {
    return &state.aux.emplace(field, entry).first->second;
  } catch (const std::bad_alloc&) {
    freeHistory(entry);
    return nullptr;
  }
}

// Looking up an entry here does not mark it in use, unlike getSmartAux.
void findFieldEntry(CFluidSolverState& state, CDataField3D<float>* out[3], const CDataField3D<float>* field) {
  auto it = state.aux.find(field);
  for (int k = 0; k < 3; ++k) out[k] = it == state.aux.end() ? nullptr : it->second.history[k];
}

void resetFieldEntryFlags(CFluidSolverState& state) {
  for (auto& entry : state.aux) entry.second.inUse = 0;
}

// erase returns the following iterator, which keeps the walk valid while entries are removed. The
// intended order is: resetFieldEntryFlags, then getSmartAux for each field in use, then this call.
void releaseUnusedFields(CFluidSolverState& state) {
  for (auto it = state.aux.begin(); it != state.aux.end();) {
    if (it->second.inUse) {
      ++it;
      continue;
    }
    freeHistory(it->second);
    it = state.aux.erase(it);
  }
}

// A bad_alloc thrown while the cache is being constructed becomes a null return.
gfsCache_t* createSimulatorCache() {
  try {
    return newAligned<gfsCache_t>();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// The state is emptied before the obstacle stream stamps and pools are released. deleteAligned
// then runs the destructor, which calls destroySolverState again on the already-empty state.
void destroySimulatorCache(gfsCache_t* cache) {
  if (!cache) return;
  destroySolverState(cache->state);
  cache->obstacles.streamStamps.release();
  clearSdfPoolList(cache->obstacles.pools);
  deleteAligned(cache);
}

}  // namespace dravcore
