// Preview camera: mouse operations against hand-computed positions.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "display/preview_camera.h"

namespace {

using dravcore::camera_t;
using vec3d = dravcore::vec3_t<double>;

// A tolerance of 0 asks for exact equality, component by component.
void expectVec(const vec3d& got, const vec3d& want, double tol, const std::string& what) {
  EXPECT_NEAR(got.x, want.x, tol) << what;
  EXPECT_NEAR(got.y, want.y, tol) << what;
  EXPECT_NEAR(got.z, want.z, tol) << what;
}

// From the default camera: eye (0, 20.2, 80), target (0, 10.1, 0), so eye - target is
// (0, 10.1, 80), of length 80.63504201.
TEST(PreviewCamera, MouseOperationsMoveTheEyeAsWorkedOutByHand) {
  struct Case {
    const char* what;
    std::function<void(camera_t&)> act;
    vec3d eye, target, up;
  };
  // The frame case ends with eye - target = (0, 1.2526, 9.9212). That offset is of length 10 and
  // points the same way as the home offset (0, 10.1, 80).
  const vec3d home(0, 20.2, 80), homeTarget(0, 10.1, 0), yUp(0, 1, 0);
  // The wheel cases step by a seventh of the distance. Moving in gives 80 × 6/7 = 68.571 and a
  // height of 10.1 × 6/7 + 10.1 = 18.757, and moving out scales by 8/7. A delta of 0.001 moves as
  // far as 120, so only the sign of the delta counts.
  const std::vector<Case> cases = {
      // 150 px left: 90 degrees about up, taken as 1.57 rad.
      {"orbit horizontally",
       [](camera_t& c) {
         c.beginOrbit(200, 100);
         // 150 px left turns (0, 10.1, 80) by 1.57 rad about up: x = 80 sin 1.57 = 79.99997 and z
         // = 80 cos 1.57 = 0.0637, with the height unchanged.
         c.orbit(50, 100);
       },
       {79.99997463, 20.2, 0.06370614},
       homeTarget,
       yUp},
      // 50 px down: -30 degrees about the right axis (1, 0, 0), the eye rises.
      {"orbit up",
       [](camera_t& c) {
         c.beginOrbit(0, 0);
         // 50 px giving 30 degrees is 0.6 degree per pixel, the same rate by which 200 px gives
         // 120 degrees.
         c.orbit(0, 50);
       },
       {0, 58.82980496, 64.24496952},
       homeTarget,
       yUp},
      // 200 px up: 120 degrees, over the lower pole: up flips.
      {"orbit past the pole",
       [](camera_t& c) {
         c.beginOrbit(0, 0);
         // Past the pole the eye sits below and behind the target, and up is kept as exactly (0,
         // -1, 0).
         c.orbit(0, -200);
       },
       {0, -64.26517402, -31.17420237},
       homeTarget,
       vec3d(0, -1, 0)},
      {"zoom clamps at 99.9 %",
       [](camera_t& c) {
         c.beginZoom(0, 0);
         // A zoom of 1000 px would cross the target, so it stops with eye - target at 0.001 × (0,
         // 10.1, 80).
         c.zoom(1000, 0);
       },
       {0, 20.2 - 10.1 * 0.999, 80 * 0.001},
       homeTarget,
       yUp},
      {"zoom out without limit",
       [](camera_t& c) {
         c.beginZoom(0, 0);
         // Zooming out has no clamp: eye - target grows 1.5 times to (0, 15.15, 120), which added
         // to the target gives (0, 25.25, 120).
         c.zoom(-100, -150);
       },
       {0, 25.25, 120},
       homeTarget,
       yUp},
      // |dragEye| = 82.51084778, speed 40.84695434; right is (1, 0, 0).
      {"pan sideways",
       [](camera_t& c) {
         c.beginPan(0, 0);
         // A pan moves the eye and the target by the same vector, so the view direction is kept.
         c.pan(-100, 0);
       },
       {40.84695434, 20.2, 80},
       {40.84695434, 10.1, 0},
       yUp},
      // Down is (0, -80, 10.1) / 80.63504201.
      {"pan vertically",
       [](camera_t& c) {
         c.beginPan(0, 0);
         // The vertical pan moves 40.52526378 along down: y falls by 40.525 and z rises by 40.525
         // × 10.1 / 80.635 = 5.116, for the eye and the target alike.
         c.pan(0, -100);
       },
       {0, 20.2 - 40.52526378, 80 + 5.11631455},
       {0, 10.1 - 40.52526378, 5.11631455},
       yUp},
      {"wheel in", [](camera_t& c) { c.wheel(120.0f); }, {0, 18.75714286, 68.57142857}, homeTarget, yUp},
      {"wheel in, tiny delta", [](camera_t& c) { c.wheel(0.001f); }, {0, 18.75714286, 68.57142857}, homeTarget, yUp},
      {"wheel out", [](camera_t& c) { c.wheel(-1.0f); }, {0, 21.64285714, 91.42857143}, homeTarget, yUp},
      {"frame", [](camera_t& c) { c.frame(vec3d(1, 2, 3), 10.0); }, {1, 3.25255717, 12.92124491}, {1, 2, 3}, yUp},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh default camera, so no case sees another's moves.
    camera_t cam;
    c.act(cam);
    expectVec(cam.eye, c.eye, 1e-6, c.what);
    expectVec(cam.target, c.target, 1e-6, c.what);
    // Up is compared exactly, since it is expected as an exact unit vector.
    expectVec(cam.up, c.up, 0.0, c.what);
  }
}

TEST(PreviewCamera, WheelStepsDependOnTheDistance) {
  struct Case {
    double distance;
    float delta;
    double expected;
  };
  // At distance 1000 a step is 0.01 × 1000 + 50 = 60. Times 10 in that gives 400, and times 5 out
  // it gives 1300. At 750 and below the step is d / 7. At 0.001 the eye does not move in, but it
  // still moves out.
  const Case cases[] = {
      {1000, 1, 400},           // (0.01 d + 50) x 10 in
      {1000, -1, 1300},         // (0.01 d + 50) x 5 out
      {750, 1, 750.0 * 6 / 7},  // up to 750 a seventh of d
      {750, -1, 750.0 * 8 / 7},
      {0.001, 1, 0.001},           // too close to move in
      {0.001, -1, 0.001 * 8 / 7},  // but it can move out
  };
  for (const Case& c : cases) {
    camera_t cam;
    cam.target = vec3d(0, 0, 0);
    cam.eye = vec3d(0, 0, c.distance);
    cam.wheel(c.delta);
    expectVec(cam.eye, vec3d(0, 0, c.expected), 1e-9, "distance " + std::to_string(c.distance));
  }
}

TEST(PreviewCamera, OrbitKeepsTheDistanceEvenLookingAlongUp) {
  camera_t cam;
  cam.target = vec3d(1, 2, 3);
  // With the eye straight above, eye - target is parallel to up, so there is no right axis, and
  // the orbit leaves the eye and up as they were.
  cam.eye = vec3d(1, 52, 3);  // straight above: no right axis
  cam.beginOrbit(0, 0);
  cam.orbit(40, 70);
  expectVec(cam.eye, vec3d(1, 52, 3), 1e-9, "looking down");
  expectVec(cam.up, vec3d(0, 1, 0), 0.0, "looking down");

  cam.eye = vec3d(20, 30, -10);
  cam.up = vec3d(0, 3, 0);  // a longer up turns by the same angles
  const double d = dravcore::length(cam.eye - cam.target);
  cam.beginOrbit(0, 0);
  for (int step = 1; step <= 5; ++step) {
    // Every step orbits from the same begin point by a growing offset, and the distance to the
    // target must stay d within 1e-9.
    cam.orbit(37 * step, -61 * step);
    EXPECT_NEAR(dravcore::length(cam.eye - cam.target), d, 1e-9) << "step " << step;
  }

  cam.eye = cam.target + vec3d(0, 0, 0.0005);
  cam.beginZoom(0, 0);
  // At 0.0005 from the target the zoom in leaves the eye where it is. The zoom out that follows
  // still lengthens that distance to 0.00051.
  cam.zoom(10, 0);  // closer than 0.001: no further in
  expectVec(cam.eye, vec3d(1, 2, 3.0005), 1e-12, "zoom in at the target");
  cam.zoom(-10, 0);
  expectVec(cam.eye, vec3d(1, 2, 3.00051), 1e-12, "zoom out at the target");
}

TEST(PreviewCamera, ResetKeepsTheViewportAndTheAxesFollowTheEye) {
  camera_t cam;
  cam.width = 640;
  cam.height = 480;
  cam.fov = 90;
  cam.eye = vec3d(0, 0, 10);
  cam.target = vec3d(0, 0, 0);
  cam.nearPlane = 5;
  cam.farPlane = 6;

  double axes[9], origin[3];
  cam.basis(axes);
  const double expectedAxes[9] = {1, 0, 0, 0, 1, 0, 0, 0, -1};
  // basis gives right, up, and the direction from the eye to the target, which here is (0, 0, -1).
  for (int i = 0; i < 9; ++i) EXPECT_EQ(axes[i], expectedAxes[i]) << i;
  cam.imagePlaneOrigin(origin);
  EXPECT_NEAR(origin[2], 10.5, 1e-6);  // 0.5 / tan(45 degrees) behind the eye
  cam.fov = 45;
  cam.imagePlaneOrigin(origin);
  // 0.5 / tan(22.5 degrees) = 1.20710678 behind the eye.
  EXPECT_NEAR(origin[2], 10 + 1.20710678, 1e-6);
  EXPECT_EQ(origin[0], 0);
  EXPECT_EQ(origin[1], 0);

  cam.fov = 90;
  cam.up = vec3d(0, -1, 0);
  // reset restores the home eye, target and up, fov 45 and the clip planes, but keeps the
  // viewport's width and height.
  cam.reset();
  EXPECT_EQ(cam.width, 640);
  EXPECT_EQ(cam.height, 480);
  EXPECT_EQ(cam.fov, 45);
  expectVec(cam.up, vec3d(0, 1, 0), 0.0, "reset up");
  expectVec(cam.eye, vec3d(0, 20.2, 80), 0.0, "reset eye");
  expectVec(cam.target, vec3d(0, 10.1, 0), 0.0, "reset target");
  EXPECT_EQ(cam.nearPlane, 0.1f);
  EXPECT_EQ(cam.farPlane, 32768.0f);
}

}  // namespace
