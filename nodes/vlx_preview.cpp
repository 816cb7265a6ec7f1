// VLX_Preview: hands the colour mediums of a frame to the preview ray-marcher. Each evaluation
// builds an absorption/emission integrator (scattered light folded into the emission by the
// incandescence collector), sets the render settings decoded from the parameter arrays, aims
// the first preview window's camera, redraws the windows, and on request renders a picture
// and writes it as TGA or OpenEXR with the frame number in its name.
//
// "Status" is 1, with an error line, when a requested picture could not be written (no
// folder or name, a refused size, a failed write) or the parameter arrays are too short;
// 0 otherwise.
#include <cfloat>
#include <cmath>
#include <new>

#include "core_system/logging.h"
#include "core_system/memory_budget.h"
#include "core_system/thread_pool.h"
#include "display/incand_collector.h"
#include "display/raymarcher.h"
#include "display/window_list.h"
#include "math/clamp.h"
#include "mediums/mediums.h"
#include "node_support/node_helpers.h"
#include "node_support/node_skeleton.h"
#include "nodes/node_ports.h"
#include "nodes/node_registry.h"

using namespace XSI;
using namespace vlx::previewPorts;
using dravcore::camera_t;
using dravcore::CRaymarcher;
using dravcore::CWindowsRefArray;
using dravcore::mediumStream_t;
using dravcore::raymarchSettings_t;
using dravcore::text_t;
using dravcore::vec3_t;
using namespace dravcore::mediums;

namespace {

struct previewNodeState_t {
  int unused = 0;
};

// "IntegerParameters" by position (0 and 5 are not read).
enum intParam : uint32_t {
  kLevel = 1,
  kCoarseSkip,
  kRender,
  kFrame,
  kPrepareNow = 6,
  kWidth,
  kHeight,
  kSizeSource,  // 0: the window's size
  kFormat,
  kMinInts
};
// "ScalarParameters" by position (2 and 3 are not read); a vector takes three places. The
// gamma is optional.
enum floatParam : uint32_t {
  kStep,
  kStepGrowthBias,
  kBlurOffset = 4,
  kBlurScale,
  kBlurDensity,
  kBackground,
  kEye = kBackground + 3,
  kTarget = kEye + 3,
  kUp = kTarget + 3,
  kFov = kUp + 3,
  kMinScalars,
  kGamma = kMinScalars
};
constexpr int32_t kMaxPictureSize = 65535;  // the TGA header's limit

// What the parameter arrays ask for.
struct previewRequest_t {
  raymarchSettings_t settings;
  bool render = false;
  int32_t frame = 0;
  bool prepareNow = false;
  int32_t width = 0, height = 0;
  bool windowSize = false;
  uint64_t format = 0;
  bool aim = false;  // eye, target and up given
  vec3_t<double> eye, target, up;
  double fov = 45.0;
};

previewRequest_t decode(const vlx::parameterPacks_t& p) {
  const auto i = [&](uint32_t k) { return p.ints[k]; };
  const auto f = [&](uint32_t k) { return p.floats[k]; };
  previewRequest_t r;
  raymarchSettings_t& s = r.settings;
  s.level = i(kLevel) < 0 ? 0 : (i(kLevel) > 3 ? 3 : i(kLevel));
  s.coarseSkip = i(kCoarseSkip) != 0;
  r.render = i(kRender) != 0;
  r.frame = i(kFrame);
  r.prepareNow = i(kPrepareNow) != 0;
  r.width = i(kWidth);
  r.height = i(kHeight);
  r.windowSize = i(kSizeSource) == 0;
  r.format = static_cast<uint64_t>(i(kFormat) < 0 ? 0 : (i(kFormat) > 2 ? 2 : i(kFormat)));
  s.step = dravcore::clampTo(f(kStep), 0.01f, FLT_MAX);
  const float c = dravcore::clampTo(1.0f - f(kStepGrowthBias), 0.0f, 1.0f);
  s.stepGrowth = 1.0f + c * c * c;
  s.blurOffset = (dravcore::clampTo(f(kBlurOffset), -1.0f, 1.0f) + 1.0f) * 0.5f;
  s.blurScale = f(kBlurScale);
  s.blurDensity = 1.0f / f(kBlurDensity);
  s.background = {f(kBackground), f(kBackground + 1), f(kBackground + 2)};
  s.gamma = p.floats.GetCount() > kGamma ? f(kGamma) : 1.0f;
  r.eye = {f(kEye), f(kEye + 1), f(kEye + 2)};
  r.target = {f(kTarget), f(kTarget + 1), f(kTarget + 2)};
  r.up = {f(kUp), f(kUp + 1), f(kUp + 2)};
  r.aim = !(r.up.x == 0.0 && r.up.y == 0.0 && r.up.z == 0.0);
  if (r.aim) r.up = r.up / dravcore::length(r.up);
  // A field of view of 0 (the all-zero arrays a graph starts with) or 180 and beyond gives no image.
  const double fov = f(kFov);
  r.fov = std::isnan(fov) ? 1.0 : (fov < 1.0 ? 1.0 : (fov > 179.0 ? 179.0 : fov));
  return r;
}

void aimCamera(camera_t& camera, const previewRequest_t& r) {
  if (r.aim) {
    camera.up = r.up;
    camera.eye = r.eye;
    camera.target = r.target;
  }
  camera.fov = r.fov;
}

bool sameView(const camera_t& a, const camera_t& b) {
  return a.width == b.width && a.height == b.height && a.eye == b.eye && a.target == b.target && a.up == b.up &&
         a.fov == b.fov;
}

// The root of the first colour stream on `port`; null when none or when its root is empty.
const mdVectorBase_t* firstRoot(const ICENodeContext& ctx, uint32_t port) {
  const dravcore::GArray<mediumStream_t*> streams = vlx::getColorMediumInputs(ctx, port);
  return streams.size > 0 ? streams[0]->colourRoot() : nullptr;
}

// Renders (or takes the first window's frame) and saves the picture; false when it could not be written.
bool writePicture(CRaymarcher& rm, const previewRequest_t& r, dravcore::COpenGLWindow* window, const text_t& folder,
                  const text_t& name) {
  camera_t camera;
  camera.width = r.width;
  camera.height = r.height;
  if (window && r.windowSize) {
    camera.width = window->camera.width;
    camera.height = window->camera.height;
  }
  aimCamera(camera, r);
  if (camera.width < 1 || camera.width > kMaxPictureSize || camera.height < 1 || camera.height > kMaxPictureSize) {
    dravcore::logError("[Node:Preview]: Invalid picture size, no picture written!");
    CWindowsRefArray::instance().redrawAll(false, true);
    return false;
  }
  // The ray-marcher's two images at the size padded to 32, and the picture the writer encodes.
  const int64_t padded = int64_t((camera.width + 31) / 32 * 32) * ((camera.height + 31) / 32 * 32);
  if (!dravcore::memoryEstimate_t()
           .add(1, padded, sizeof(dravcore::vec3_t<float>) + sizeof(dravcore::rgba_t))
           .add(1, int64_t(camera.width) * camera.height, 4 * sizeof(float))
           .check("[Node:Preview]")) {
    CWindowsRefArray::instance().redrawAll(false, true);
    return false;
  }
  bool redrawn = false;
  if (window && window->camera.width == camera.width && window->camera.height == camera.height) {
    // The first window's redraw renders the picture only when it is in the ray-march view and
    // not muted, and only the last window redrawn leaves its frame in the images.
    const uint64_t before = rm.framesRendered;
    CWindowsRefArray::instance().redrawAll(false, true);
    if (rm.framesRendered > before && sameView(rm.camera, window->camera))
      return dravcore::saveImage(rm, folder, name, r.frame, r.format);
    redrawn = true;  // the windows show this frame already: only the picture is left to render
  }
  const bool ok = rm.render(camera) && dravcore::saveImage(rm, folder, name, r.frame, r.format);
  if (!redrawn) CWindowsRefArray::instance().redrawAll(false, true);
  return ok;
}

const vlx::nodeLife_t kLife{"Preview", vlx::kFatalTextsWideTerm, vlx::kStopPoolOnTerm};

}  // namespace

CStatus VLX_Preview_Register(PluginRegistrar& reg) {
  ICENodeDef def;
  vlx::createIceNodeDef(def, "VLX_Preview", true);
  vlx::addInputPort(def, kPortBypass, DataBool, StructSingle, ContextSingleton, "Bypass", CValue(false));
  vlx::addInputPort(def, kPortIntegers, DataLong, StructAny, ContextSingleton, "IntegerParameters", CValue(int32_t(0)));
  vlx::addInputPort(def, kPortScalars, DataFloat, StructAny, ContextSingleton, "ScalarParameters", CValue(0.0f));
  const char* mediums[] = {"Emission", "EyeAbs", "LhtAbs", "Scatt", "Lht", "Mscattered", "Velocity"};
  for (uint32_t k = 0; k < 7; ++k)
    vlx::addCustomInputPort(def, kPortEmission + k, vlx::kColorMediumType, StructSingle, ContextSingleton, mediums[k],
                            mediums[k]);
  vlx::addInputPort(def, kPortPictureFolder, DataString, StructSingle, ContextSingleton, "PictureFolder", CValue(""));
  vlx::addInputPort(def, kPortPictureName, DataString, StructSingle, ContextSingleton, "PictureName", CValue(""));
  vlx::addStatusOutput(def);
  return vlx::registerNode(reg, def);
}

VLX_EXPORT CStatus VLX_Preview_Init(CRef& in_ctxt) { return vlx::initState<previewNodeState_t>(in_ctxt, kLife); }

VLX_EXPORT CStatus VLX_Preview_Evaluate(ICENodeContext& in_ctxt) {
  if (!vlx::beginStatusEvaluation(in_ctxt, vlx::kNoBypassPort)) return CStatus::OK;
  if (!vlx::stateOnEval<previewNodeState_t>(in_ctxt, kLife)) return CStatus::Fail;

  CRaymarcher& rm = CRaymarcher::instance();
  if (vlx::readBool(in_ctxt, kPortBypass, false)) {
    rm.releaseIntegrator();
    return CStatus::OK;
  }
  if (!vlx::arrayPorts(in_ctxt, {kPortIntegers, kPortScalars}, kLife.tag)) {
    rm.releaseIntegrator();
    return CStatus::OK;
  }
  vlx::parameterPacks_t packs;
  if (!vlx::readParameterPacks(in_ctxt, kPortIntegers, kPortScalars, packs) || packs.ints.GetCount() < kMinInts ||
      packs.floats.GetCount() < kMinScalars) {
    // The ray-marcher keeps its integrator and settings; the evaluation did nothing it was asked.
    dravcore::logError("[Node:Preview]: Too few parameters passed, nothing updated!");
    vlx::writeStatus(in_ctxt, 1);
    return CStatus::OK;
  }
  const previewRequest_t request = decode(packs);

  text_t folder, name;
  if (request.render) {
    const auto resolve = [&](uint32_t port) {
      const CString text = vlx::readString(in_ctxt, port);
      return text_t(CUtils::ResolveTokenString(text, CTime(), false, CStringArray(), CStringArray()).GetAsciiString());
    };
    folder = resolve(kPortPictureFolder);
    name = resolve(kPortPictureName);
  }

  dravcore::COpenGLWindow* window = CWindowsRefArray::instance().first();
  if (window) aimCamera(window->camera, request);

  // Absent inputs and empty roots read as the Null medium.
  const mdVectorNull_t none;
  const auto orNone = [&](const mdVectorBase_t* m) { return m ? m : &none; };
  const mdVectorBase_t* emission = firstRoot(in_ctxt, kPortEmission);
  const mdVectorBase_t* eyeAbs = firstRoot(in_ctxt, kPortEyeAbs);
  const mdVectorBase_t* scatt = firstRoot(in_ctxt, kPortScatt);
  const mdVectorBase_t* lht = firstRoot(in_ctxt, kPortLht);
  const mdVectorBase_t* mscattered = firstRoot(in_ctxt, kPortMscattered);
  const mdVectorBase_t* velocity = request.settings.blurScale != 0.0f ? firstRoot(in_ctxt, kPortVelocity) : nullptr;

  colourInput_t collector;
  if (scatt && (lht || mscattered)) {
    collector.reset(create<mdIncandCollector>(orNone(lht), scatt, orNone(mscattered), orNone(emission)));
    if (!collector) {
      dravcore::logError("[Node:Preview]: Unable to allocate the incandescence collector!");
      rm.releaseIntegrator();
      return CStatus::OK;
    }
  }
  dravcore::CIntegrator_AbsEmiss* integrator =
      dravcore::createIntegrator(orNone(eyeAbs), collector ? collector.get() : orNone(emission), orNone(velocity));
  if (!integrator || !integrator->complete()) {
    dravcore::destroyIntegrator(integrator);
    dravcore::logError("[Node:Preview]: Unable to allocate the volume integrator!");
    rm.releaseIntegrator();
    return CStatus::OK;
  }
  if (request.prepareNow) {
    dravcore::CThreadPool& pool = dravcore::globalThreadPool();
    pool.resize(0);
    pool.runOnAllThreads([&] { integrator->prepare(); });
  }
  rm.setIntegrator(integrator);
  rm.setSettings(request.settings);

  if (!request.render) {
    CWindowsRefArray::instance().redrawAll(false, true);
    return CStatus::OK;
  }
  if (folder.length() == 0 || name.length() == 0) {
    dravcore::logError("[Node:Preview]: No picture folder or name, no picture written!");
    CWindowsRefArray::instance().redrawAll(false, true);
    vlx::writeStatus(in_ctxt, 1);
    return CStatus::OK;
  }
  if (!writePicture(rm, request, window, folder, name)) vlx::writeStatus(in_ctxt, 1);
  return CStatus::OK;
}

VLX_EXPORT CStatus VLX_Preview_Term(CRef& in_ctxt) {
  return vlx::termState<previewNodeState_t>(in_ctxt, kLife, [](previewNodeState_t* state) {
    CRaymarcher::instance().releaseIntegrator();
    delete state;
  });
}
