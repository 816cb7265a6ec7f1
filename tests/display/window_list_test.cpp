// The window list: handle order, lookup and redrawAll.
#include <gtest/gtest.h>

#include <vector>

#include "display/window_list.h"

using namespace dravcore;

namespace {

struct fakeWindow_t final : COpenGLWindow {
  HWND handle;
  std::vector<HWND>* order;
  bool lastGL = false, lastRay = false;
  fakeWindow_t(uintptr_t h, std::vector<HWND>* o) : handle(reinterpret_cast<HWND>(h)), order(o) {}
  HWND hwnd() const override { return handle; }
  HWND parent() const override { return nullptr; }
  void begin3D() override {}
  void begin2D() override {}
  void endFrame() override {}
  void setTitle(const text_t&) override {}
  bool pumpMessages() override { return true; }
  void redraw(bool gl, bool ray) override {
    order->push_back(handle);
    lastGL = gl;
    lastRay = ray;
  }
};

}  // namespace

TEST(WindowList, RedrawsEveryWindowInHandleOrderAndFindsTheFirst) {
  // instance returns the same object every time, so the test checks that the list starts empty and
  // clears it at the end.
  CWindowsRefArray& list = CWindowsRefArray::instance();
  ASSERT_EQ(&list, &CWindowsRefArray::instance());
  ASSERT_TRUE(list.windows.empty());
  EXPECT_EQ(list.first(), nullptr);
  list.redrawAll(true, true);  // nothing open: nothing happens

  std::vector<HWND> order;
  // The window with the larger handle is added first, so the checks show that handle order, not
  // insertion order, decides. first returns the window with handle 3.
  fakeWindow_t late(9, &order), early(3, &order);
  list.windows[late.hwnd()] = &late;
  list.windows[early.hwnd()] = &early;
  EXPECT_EQ(list.first(), &early);
  EXPECT_EQ(list.find(late.hwnd()), &late);
  EXPECT_EQ(list.find(reinterpret_cast<HWND>(4)), nullptr);

  // redrawAll visits windows in ascending handle order and passes both flags to each one.
  list.redrawAll(false, true);
  EXPECT_EQ(order, (std::vector<HWND>{early.hwnd(), late.hwnd()}));
  EXPECT_FALSE(early.lastGL);
  EXPECT_TRUE(late.lastRay);
  list.windows.clear();
}
