// The draw-item registry: keys and their order, isolation, counts, boxes and the HUD.
#include <gtest/gtest.h>

#include <vector>

#include "display/draw_registry.h"
#include "gl_test_context.h"

using namespace dravcore;

namespace {

// An item of any type code that records its draws.
struct probe_t : CGLDrawPrimBase {
  // Returned as typeCode(), which the registry counts by bit number: 32 is bit 5 and 4 is bit 2.
  uint64_t code;
  bbox_t<float> box;
  std::vector<const probe_t*>* log;
  // The box spans at..at+1 in x, at..at+2 in y and at..at+3 in z; at 10 gives (10, 10, 10)-(11,
  // 12, 13).
  probe_t(uint64_t c, int64_t channel, std::vector<const probe_t*>* l, float at = 0)
      : code(c), box{{at, at, at}, {at + 1, at + 2, at + 3}}, log(l) {
    drawChannel = channel;
  }
  // Draws and boxes both go through the base's selected(), so what the log records follows the
  // registry's mask and channel.
  void draw(uint64_t mask, int64_t channel) override {
    if (selected(mask, channel)) log->push_back(this);
  }
  bbox_t<float>& boundingBox(bbox_t<float>& out, uint64_t mask, int64_t channel) override {
    // Unselected items report the empty box, so they never widen a union.
    out = selected(mask, channel) ? box : emptyBox();
    return out;
  }
  uint64_t typeCode() const override { return code; }
};

constexpr uint64_t kAll = ~uint64_t{0};

// The registry is one process-wide instance; clearing its items and isolation on scope exit stops
// one test's pointers reaching the next.
struct registryScope {
  CGLDrawRegistry& r = CGLDrawRegistry::instance();
  ~registryScope() {
    r.items.clear();
    r.isolated = nullptr;
  }
};

}  // namespace

// 2^47 is 140737488355328, and adding 0x1234 (4660) gives 140737488359988; the all-ones address
// minus 15, read as signed, is -16.
TEST(DrawRegistry, KeysAreSignedDecimalAddressesInStringOrder) {
  const struct {
    uintptr_t address;
    const char* key;
  } cases[] = {
      {uintptr_t{1} << 47, "140737488355328"},
      {(uintptr_t{1} << 47) + 0x1234, "140737488359988"},
      {~uintptr_t{0} - 15, "-16"},
      {999, "999"},
  };
  for (const auto& c : cases) EXPECT_EQ(CGLDrawRegistry::keyOf(reinterpret_cast<CGLDrawPrimBase*>(c.address)), c.key);

  registryScope s;
  s.r.registerItem(reinterpret_cast<CGLDrawPrimBase*>(999));
  s.r.registerItem(reinterpret_cast<CGLDrawPrimBase*>(1000));
  ASSERT_EQ(s.r.items.size(), 2u);
  // Items are ordered by key string, not by address, so "1000" sorts before "999".
  EXPECT_EQ(s.r.items.begin()->second, reinterpret_cast<CGLDrawPrimBase*>(1000));  // "1000" < "999"
}

TEST(DrawRegistry, RegistrationIsolationAndCounts) {
  registryScope s;
  std::vector<const probe_t*> drawn;
  // Two type-32 items and one type-4 item; `other` sits on channel 3, so no channel-1 query sees
  // it.
  probe_t slice(32, 1, &drawn, 0), vslice(4, 1, &drawn, 10), other(32, 3, &drawn, 20);

  s.r.registerItem(&slice);
  // The second registration has the same key, so the registry still holds one entry.
  s.r.registerItem(&slice);
  EXPECT_EQ(s.r.items.size(), 1u);
  s.r.unregisterItem(&slice);
  EXPECT_TRUE(s.r.items.empty());
  s.r.unregisterItem(&slice);  // absent: no error

  for (probe_t* p : {&slice, &vslice, &other}) s.r.registerItem(p);
  GArray<uint64_t> counts;
  counts.resize(64);
  // Counts are indexed by bit number, so slice (32) lands in counts[5] and vslice (4) in
  // counts[2].
  s.r.countByType(1, counts);
  EXPECT_EQ(counts[5], 1u);  // the channel-3 slice is not counted on channel 1
  EXPECT_EQ(counts[2], 1u);

  bbox_t<float> box;
  // The union of slice (0..1, 0..2, 0..3) and vslice (10..11, 10..12, 10..13) is (0, 0, 0)-(11,
  // 12, 13).
  s.r.boundingBox(box, kAll, 1);
  EXPECT_EQ(box.min, vec3_t<float>(0, 0, 0));
  EXPECT_EQ(box.max, vec3_t<float>(11, 12, 13));
  s.r.boundingBox(box, 2, 1);  // nothing of that type
  EXPECT_EQ(box.min.x, FLT_MAX);

  // In isolated mode only vslice is drawn, boxed and counted, so slice's count drops to 0 while
  // vslice's stays 1.
  s.r.setIsolation(&vslice);
  s.r.clearIsolation(&slice);  // another item: nothing changes
  EXPECT_EQ(s.r.isolated, &vslice);
  s.r.drawAll(kAll, 1);
  EXPECT_EQ(drawn, std::vector<const probe_t*>{&vslice});
  s.r.boundingBox(box, kAll, 1);
  EXPECT_EQ(box.min, vec3_t<float>(10, 10, 10));
  counts.resize(0);
  counts.resize(64);
  s.r.countByType(1, counts);
  EXPECT_EQ(counts[5], 0u);
  EXPECT_EQ(counts[2], 1u);

  // Unregistering the isolated item leaves it isolated; its owner clears it first.
  s.r.unregisterItem(&vslice);
  // Unregistering leaves the pointer in isolated, so clearIsolation(nullptr) is what resets it.
  EXPECT_EQ(s.r.isolated, &vslice);
  s.r.clearIsolation(nullptr);
  EXPECT_EQ(s.r.isolated, nullptr);
}

TEST(DrawRegistry, HudLines) {
  vlxtest::glTestContext gl(320, 120);
  ASSERT_TRUE(gl.ok());
  gl.hudProjection();
  registryScope s;
  std::vector<const probe_t*> drawn;
  // On channel 1 there are two SS items (a, b) and one VS item (v); t is the only T item and sits
  // on channel 2.
  probe_t a(32, 1, &drawn), b(32, 1, &drawn), v(4, 1, &drawn), t(8, 2, &drawn);
  for (probe_t* p : {&a, &b, &v, &t}) s.r.registerItem(p);

  // Bit 8 shows the help lines; clearing the ss, vs or tri bit marks that type [MUTED] while its
  // count is still shown.
  const uint64_t help = uint64_t{1} << 8, ss = uint64_t{1} << 5, vs = uint64_t{1} << 2, tri = uint64_t{1} << 3;
  // 0xFF sets bits 0 to 7, so every type is on and help is off.
  const uint64_t defaults = 0xFF;
  const struct {
    uint64_t mask;
    int64_t channel;
    probe_t* isolate;
    const char* line1;
    const char* line2;
  } cases[] = {
      {defaults, 1, nullptr, "Help=F1; Current DrawChannel:1", "Registered items: SS=2; VS=1; T=0"},
      {defaults & ~ss, 1, nullptr, "Help=F1; Current DrawChannel:1", "Registered items: SS[MUTED]=2; VS=1; T=0"},
      {defaults & ~vs & ~tri, 2, nullptr, "Help=F1; Current DrawChannel:2",
       "Registered items: SS=0; VS[MUTED]=0; T[MUTED]=1"},
      {defaults | help, 1, &v, "Help=F1; Current DrawChannel:1; Isolated mode ", "Registered items: SS=0; VS=1; T=0"},
  };
  for (const auto& c : cases) {
    s.r.isolated = c.isolate;
    auto tokens = gl.feedback([&] { s.r.hudText(c.mask, c.channel); });
    EXPECT_EQ(s.r.hudLabel.lines.front().text.str(), c.line1);
    EXPECT_EQ(s.r.hudLabel.lines.back().text.str(), c.line2);
    // The help lines are drawn only with the help flag: one leader line per label line.
    const size_t leaders = vlxtest::tokensOf(tokens, GL_LINE_TOKEN).size();
    EXPECT_EQ(leaders, (c.mask & help) ? 4u : 2u) << c.line2;
  }
}
