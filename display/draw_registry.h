// The process-wide registry of draw items, with one optional isolated item, per-type
// counts and the HUD text. Items are drawn in the string order of their keys (the signed
// decimal of the item's address). The registry has no lock: its callers (display nodes,
// windows, the custom display) never run at the same time.
#pragma once

#include <map>
#include <string>

#include "display/text_label.h"

namespace dravcore {

class CGLDrawRegistry {
 public:
  std::map<std::string, CGLDrawPrimBase*> items;  // not owned
  CGLDrawPrimBase* isolated = nullptr;            // not owned
  CGLTextLabel hudLabel;
  CGLTextLabel helpLabel;

  // The registry, built on first use.
  static CGLDrawRegistry& instance();
  CGLDrawRegistry();

  // The key of an item: its address as signed 64-bit decimal text.
  static std::string keyOf(const CGLDrawPrimBase* item);

  // Adds the item; a key already present leaves the registry unchanged.
  void registerItem(CGLDrawPrimBase* item);
  // Removes the item; an absent item is no error. Isolation is left alone (owners clear it).
  void unregisterItem(CGLDrawPrimBase* item);
  void setIsolation(CGLDrawPrimBase* item);
  // Clears isolation when item is null or the isolated item.
  void clearIsolation(CGLDrawPrimBase* item);

  // Draws the isolated item alone, else every item in key order; then the overlays (labels)
  // in the same order, so that no item covers them.
  void drawAll(uint64_t typeMask, int64_t channel);
  // The box of what drawAll would draw; the empty box when nothing visible is registered.
  bbox_t<float>& boundingBox(bbox_t<float>& out, uint64_t typeMask, int64_t channel);
  // Adds to counts[k] (64 zeroed entries) each item on `channel`, k the bit of its type
  // code; the mask plays no part. Only the isolated item counts while one is isolated.
  void countByType(int64_t channel, GArray<uint64_t>& counts);
  // Rebuilds and draws the HUD under the window's 2-D projection.
  void hudText(uint64_t typeMask, int64_t channel);
};

}  // namespace dravcore
