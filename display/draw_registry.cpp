// The draw-item registry and the HUD.
#include "display/draw_registry.h"

#include "core_system/text.h"

namespace dravcore {

namespace {

// Each HUD line is anchored at x = 10 and the given y, in white, with an opaque background behind
// the text.
textLabel_t whiteLine(float y, const char* text) {
  textLabel_t line;
  line.rasterPos = line.lineEnd = vec3_t<float>(10.0f, y, 0.0f);
  line.colour = vec3_t<float>(1.0f, 1.0f, 1.0f);
  line.opaqueBackground = 1;
  line.text.assign(text);
  return line;
}

// This returns the index of the highest set bit: 8 gives 3, 32 gives 5 and 2 gives 1. Both 0 and 1
// give 0.
int typeIndex(uint64_t code) {
  int k = 0;
  while (code > 1) code >>= 1, ++k;
  return k;
}

// With every bit set, the HUD labels pass the type test for any type code they report.
constexpr uint64_t kAllBits = ~uint64_t{0};

}  // namespace

CGLDrawRegistry& CGLDrawRegistry::instance() {
  // As a function-local static, the registry is built on the first call.
  static CGLDrawRegistry registry;
  return registry;
}

CGLDrawRegistry::CGLDrawRegistry() {
  // The labels sit on channel 0 and are drawn with channel 0 in hudText, so they show whatever the
  // window's channel is. They are never put in items.
  hudLabel.drawChannel = 0;
  // These two empty lines are rewritten by hudText through front() and back() before every draw.
  hudLabel.lines.push_back(whiteLine(20.0f, ""));
  hudLabel.lines.push_back(whiteLine(40.0f, ""));
  helpLabel.drawChannel = 0;
  helpLabel.lines.push_back(whiteLine(60.0f, "Toggling hotkeys: SSlice=S; VSlice=V; Triangles=T; Homegrid=G"));
  helpLabel.lines.push_back(whiteLine(80.0f, "Render<->GL Mode=F4; CamReset=A; CamAlign=Z; Drawchannels=0-9"));
}

std::string CGLDrawRegistry::keyOf(const CGLDrawPrimBase* item) {
  // Keys order as strings, not numbers, so "100" sorts before "99". A negative key, starting with
  // "-", sorts before any key starting with a digit.
  return std::to_string(static_cast<int64_t>(reinterpret_cast<intptr_t>(item)));
}

// emplace does nothing when the key exists, so registering an item twice keeps a single entry.
void CGLDrawRegistry::registerItem(CGLDrawPrimBase* item) { items.emplace(keyOf(item), item); }

void CGLDrawRegistry::unregisterItem(CGLDrawPrimBase* item) { items.erase(keyOf(item)); }

void CGLDrawRegistry::setIsolation(CGLDrawPrimBase* item) { isolated = item; }

void CGLDrawRegistry::clearIsolation(CGLDrawPrimBase* item) {
  // A null argument clears isolation unconditionally. Any other item clears it only if it is the
  // isolated one.
  if (!item || item == isolated) isolated = nullptr;
}

void CGLDrawRegistry::drawAll(uint64_t typeMask, int64_t channel) {
  if (isolated) {
    // The isolated item is drawn even when it is not in items.
    isolated->draw(typeMask, channel);
    isolated->drawOverlay(typeMask, channel);
    return;
  }
  for (auto& [key, item] : items)
    if (item) item->draw(typeMask, channel);
  // The second pass runs after every item's draw, so no later item paints over an earlier item's
  // overlay.
  for (auto& [key, item] : items)
    if (item) item->drawOverlay(typeMask, channel);
}

bbox_t<float>& CGLDrawRegistry::boundingBox(bbox_t<float>& out, uint64_t typeMask, int64_t channel) {
  if (isolated) return isolated->boundingBox(out, typeMask, channel);
  out = emptyBox();
  // One scratch box is reused for every item; each item resets it before filling it in.
  bbox_t<float> one;
  for (auto& [key, item] : items)
    if (item) bboxUnion(out, item->boundingBox(one, typeMask, channel));
  return out;
}

void CGLDrawRegistry::countByType(int64_t channel, GArray<uint64_t>& counts) {
  auto count = [&](const CGLDrawPrimBase* item) {
    if (!item || item->drawChannel != channel) return;
    const int k = typeIndex(item->typeCode());
    // The bound check keeps a type code whose bit index is past the end of counts from writing out
    // of range.
    if (k < counts.size) ++counts[k];
  };
  if (isolated) {
    count(isolated);
    return;
  }
  for (auto& [key, item] : items) count(item);
}

void CGLDrawRegistry::hudText(uint64_t typeMask, int64_t channel) {
  textLabel_t& line1 = hudLabel.lines.front();
  textLabel_t& line2 = hudLabel.lines.back();
  line1.text.assign("Help=F1; Current DrawChannel:");
  appendInteger(line1.text, channel);
  if (isolated) line1.text.append("; Isolated mode ");

  GArray<uint64_t> counts;
  // If the resize fails, counts is not 64 long and every count shows as 0.
  if (counts.resize(64)) countByType(channel, counts);
  auto countAt = [&](int k) { return counts.size == 64 ? static_cast<int64_t>(counts[k]) : int64_t{0}; };
  auto flag = [&](int bit) { return (typeMask >> bit) & 1u; };
  // Bits 5, 2 and 3 are type codes 32, 4 and 8. Segments and triangles both report 8, so T counts
  // them together; boxes (code 2, index 1) appear in no count.
  line2.text.assign(flag(5) ? "Registered items: SS=" : "Registered items: SS[MUTED]=");
  appendInteger(line2.text, countAt(5));
  line2.text.append(flag(2) ? "; VS=" : "; VS[MUTED]=");
  appendInteger(line2.text, countAt(2));
  line2.text.append(flag(3) ? "; T=" : "; T[MUTED]=");
  appendInteger(line2.text, countAt(3));

  hudLabel.draw(kAllBits, 0);
  // Bit 8 of the window's mask decides whether the help lines are drawn.
  if (flag(8)) helpLabel.draw(kAllBits, 0);
}

}  // namespace dravcore
