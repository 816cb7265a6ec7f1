// The renderer stand-in's renderer: loads the shader library, initialises, calls and exits
// its shaders, and traces the scene's rays on many threads.
#include "mray_renderer.h"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include "mray_internal.h"

namespace mray {

Renderer::Renderer() = default;

Renderer::~Renderer() {
  // Every context made by makeState is freed only here, so states handed out stay usable for the
  // Renderer's lifetime. The library is closed after them.
  for (void* c : contexts_) delete static_cast<ThreadContext*>(c);
  if (lib_) dlclose(lib_);
}

bool Renderer::loadLibrary(const std::string& path, std::string& error) {
  // RTLD_NOW resolves every symbol at load, so an unresolved mi_* name fails here with dlerror's
  // text. RTLD_LOCAL keeps the library's symbols out of the global scope.
  lib_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib_) {
    const char* e = dlerror();
    error = "cannot load shader library " + path + ": " + (e ? e : "unknown error");
    return false;
  }
  auto set = reinterpret_cast<miSetModuleHandleFn>(dlsym(lib_, "miSetModuleHandle"));
  // Without miSetModuleHandle the library is closed and lib_ reset, so entry() then returns null.
  if (!set) {
    error = path + ": not a shader library (no miSetModuleHandle)";
    dlclose(lib_);
    lib_ = nullptr;
    return false;
  }
  set(moduleHandle());
  return true;
}

void* Renderer::entry(const std::string& symbol) const { return lib_ ? dlsym(lib_, symbol.c_str()) : nullptr; }

// Looks up the cache first, so each decl is resolved and reported at most once. A shader that
// lacks any of the four symbols, or whose version is not 1, is still cached but with ok false.
Renderer::ShaderEntry* Renderer::entryFor(const ShaderDecl* decl) {
  for (ShaderEntry& e : shaders_)
    if (e.decl == decl) return &e;
  const std::string base = decl->symbol;
  ShaderEntry e{decl, reinterpret_cast<miShaderMain>(entry(base + "_mi")),
                reinterpret_cast<miShaderInit>(entry(base + "_mi_init")),
                reinterpret_cast<miShaderExit>(entry(base + "_mi_exit")), false};
  auto version = reinterpret_cast<miShaderVersion>(entry(base + "_mi_version"));
  if (!e.main || !e.init || !e.exit || !version) {
    std::fprintf(stderr,
                 "vlxrender: shader %s: the library does not export %s_mi, _mi_init, _mi_exit and _mi_version\n",
                 decl->name, decl->symbol);
  } else if (version() != 1) {
    std::fprintf(stderr, "vlxrender: shader %s: version %d is not 1\n", decl->name, version());
  } else {
    e.ok = true;
  }
  // initShaders reserves room for every declared shader, so entries added here leave earlier
  // returned pointers valid.
  shaders_.push_back(e);
  return &shaders_.back();
}

miState Renderer::makeState(Scene& scene, const Object* object) {
  // Each state gets its own context with one four-float buffer per binding, so evalBound results
  // from different states never share storage. The push is unlocked; render's workers go through
  // makeStateLocked.
  auto* ctx = new ThreadContext{&scene, std::vector<std::array<float, 4>>(scene.bindings.size())};
  contexts_.push_back(ctx);
  miState s{};
  s.renderer = ctx;
  s.object = object;
  return s;
}

void Renderer::initShaders(Scene& scene) {
  // Published before any init, so shaders may already resolve tags during init.
  g_dbScene.store(&scene, std::memory_order_release);
  shaders_.reserve(shaderDecls().size());
  for (Instance& inst : scene.instances) {
    inst.record = miFunction{};
    inst.record.param_words = static_cast<miInteger>(inst.block.size());
    // The record points into inst.block and inst.bindings, so those vectors must keep their
    // storage until exit.
    inst.record.params = inst.block.data();
    inst.record.bindings = inst.bindings.data();
    // params_bound ends as 1 when any word of the instance is bound.
    for (miInteger b : inst.bindings) inst.record.params_bound |= (b > 0) ? 1 : 0;
    inst.record.renderer = &inst;
  }
  // Once per shader, in the order the scene first uses them.
  std::vector<ShaderEntry*> perShader;
  // Per-shader init gets null parameters and a scratch record. A shader that does not set request
  // to 1 is marked not ok, and every one of its instances is skipped.
  for (int i : scene.initOrder) {
    ShaderEntry* e = entryFor(scene.instances[i].decl);
    if (std::find(perShader.begin(), perShader.end(), e) != perShader.end()) continue;
    perShader.push_back(e);
    if (!e->ok) continue;
    miState s = makeState(scene, nullptr);
    miFunction shaderRecord{};
    s.shader = &shaderRecord;
    miBoolean request = 0;
    e->init(&s, nullptr, &request);
    if (request != 1) {
      std::fprintf(stderr, "vlxrender: shader %s asked for no instance initialisation; its instances are left out\n",
                   e->decl->name);
      e->ok = false;
    }
  }
  // Per-instance init follows initOrder, so bound instances start before the ones that bind them.
  // Success means the shader stored a user pointer, normally through mi_query.
  for (int i : scene.initOrder) {
    Instance& inst = scene.instances[i];
    ShaderEntry* e = entryFor(inst.decl);
    if (!e->ok) {
      std::fprintf(stderr, "vlxrender: shader instance \"%s\" (%s) is left out of the render\n", inst.name.c_str(),
                   inst.decl->name);
      continue;
    }
    miState s = makeState(scene, nullptr);
    s.shader = &inst.record;
    miBoolean unused = 0;
    e->init(&s, inst.block.data(), &unused);
    // Set whatever the outcome, so exitShaders calls exit for every instance init that ran.
    inst.initCalled = true;
    // main is set even when init failed; evalBound and raySegments check ok, while callMain checks
    // only main.
    inst.main = e->main;
    inst.ok = inst.record.user_ptr != nullptr;
    if (!inst.ok)
      std::fprintf(stderr,
                   "vlxrender: shader instance \"%s\" (%s): init failed (no instance data); "
                   "the render goes on without it\n",
                   inst.name.c_str(), inst.decl->name);
  }
}

miBoolean Renderer::callMain(Scene& scene, int instance, void* result, miState& state) {
  Instance& inst = scene.instances[instance];
  if (!inst.main) return 0;
  state.shader = &inst.record;
  return inst.main(result, &state, inst.block.data());
}

namespace {

void normalize3(float v[3]) {
  const float l = std::sqrt(dot3(v, v));
  v[0] /= l, v[1] /= l, v[2] /= l;
}

// The pinhole camera's frame: forward, right and up unit vectors, and the image-plane
// half extents per unit of distance.
struct CameraFrame {
  float f[3], r[3], u[3];
  float tanHalf, aspect;
};

CameraFrame cameraFrame(const Camera& cam, int w, int h) {
  CameraFrame c;
  for (int a = 0; a < 3; ++a) c.f[a] = cam.lookAt[a] - cam.position[a];
  normalize3(c.f);
  // r = f x up and u = r x f. With f = (0,0,-1) and up = (0,1,0) this gives r = (1,0,0) and u =
  // (0,1,0).
  c.r[0] = c.f[1] * cam.up[2] - c.f[2] * cam.up[1];
  c.r[1] = c.f[2] * cam.up[0] - c.f[0] * cam.up[2];
  c.r[2] = c.f[0] * cam.up[1] - c.f[1] * cam.up[0];
  normalize3(c.r);
  c.u[0] = c.r[1] * c.f[2] - c.r[2] * c.f[1];
  c.u[1] = c.r[2] * c.f[0] - c.r[0] * c.f[2];
  c.u[2] = c.r[0] * c.f[1] - c.r[1] * c.f[0];
  // Converts the vertical fov from degrees to the tangent of its half angle; 90 degrees gives 1.
  c.tanHalf = std::tan(cam.fov * 0.5f * 3.14159265f / 180.0f);
  c.aspect = static_cast<float>(w) / static_cast<float>(h);
  return c;
}

// The unit direction of the eye ray through sub-sample (sx, sy) of pixel (x, y), with ss
// sub-samples per pixel and axis.
void eyeDirection(const CameraFrame& c, int w, int h, int ss, int x, int y, int sx, int sy, float d[3]) {
  // Maps the sub-sample centre to [-1, 1], with y flipped so that row 0 is the top. With w = 320,
  // ss = 1 and x = sx = 0, this gives 2*0.5/320 - 1 = -0.996875 before scaling.
  const float px = (2.0f * (x + (sx + 0.5f) / ss) / w - 1.0f) * c.tanHalf * c.aspect;
  const float py = (1.0f - 2.0f * (y + (sy + 0.5f) / ss) / h) * c.tanHalf;
  for (int a = 0; a < 3; ++a) d[a] = c.f[a] + c.r[a] * px + c.u[a] * py;
  normalize3(d);
}

struct Box {
  float lo[3], hi[3];
};

// The stretch [t0, t1] of a ray inside one object's box.
struct Segment {
  float t0, t1;
  int object;
};

// The stretches of the ray from `origin` along d through the boxes of the objects whose
// volume shader may be called, farthest first.
void raySegments(const Scene& scene, const std::vector<Box>& boxes, const float origin[3], const float d[3],
                 std::vector<Segment>& segs) {
  segs.clear();
  for (size_t o = 0; o < boxes.size(); ++o) {
    // Only objects whose volume instance is ok yield segments.
    if (!scene.instances[scene.objects[o].volume].ok) continue;
    // t0 starts at 0, so the part of the box behind the origin is dropped, and an origin inside
    // the box gives t0 = 0.
    float t0 = 0.0f, t1 = 1e30f;
    for (int a = 0; a < 3; ++a) {
      if (d[a] == 0.0f) {
        // A ray parallel to this axis misses when the origin lies outside the slab; t0 = 1e30 then
        // makes t0 < t1 false.
        if (origin[a] < boxes[o].lo[a] || origin[a] > boxes[o].hi[a]) t0 = 1e30f;
        continue;
      }
      float ta = (boxes[o].lo[a] - origin[a]) / d[a];
      float tb = (boxes[o].hi[a] - origin[a]) / d[a];
      if (ta > tb) std::swap(ta, tb);
      t0 = std::max(t0, ta);
      t1 = std::min(t1, tb);
    }
    // The strict test drops rays that only graze a box.
    if (t0 < t1) segs.push_back({t0, t1, static_cast<int>(o)});
  }
  // Back to front: each volume changes the colour from behind it.
  std::sort(segs.begin(), segs.end(), [](const Segment& a, const Segment& b) { return a.t0 > b.t0; });
}

// The colour of one eye ray: the background, changed by the volume shader of each segment
// in turn.
miColor shadeRay(Scene& scene, miState& state, const float origin[3], const float d[3],
                 const std::vector<Segment>& segs) {
  // Starts from the background, and each volume shader changes c in place, so the segment order
  // decides the result.
  miColor c = {scene.background[0], scene.background[1], scene.background[2], scene.background[3]};
  for (const Segment& s : segs) {
    const Object& obj = scene.objects[s.object];
    Instance& vol = scene.instances[obj.volume];
    state.type = scene.rayType;
    state.org = {origin[0] + d[0] * s.t0, origin[1] + d[1] * s.t0, origin[2] + d[2] * s.t0};
    state.dir = {d[0], d[1], d[2]};
    // The segment's length, computed in double.
    state.dist = static_cast<double>(s.t1) - static_cast<double>(s.t0);
    state.point = state.org;
    // pri and object name the box's object, so mi_point_to_object and mi_sample_light use its
    // placement and its volume.
    state.pri = const_cast<Object*>(&obj);
    state.object = &obj;
    state.shader = &vol.record;
    vol.main(&c, &state, vol.block.data());
  }
  return c;
}

constexpr int kTile = 16;

// Renders tile `tile` (row-major, kTile pixels square): each pixel the mean of its
// samples^2 eye rays.
void renderTile(Scene& scene, miState& state, const CameraFrame& cam, const std::vector<Box>& boxes,
                std::vector<Segment>& segs, int tile, int tilesX, float* rgba) {
  const int w = scene.width, h = scene.height, ss = scene.samples;
  const float* origin = scene.camera.position;
  // Tiles are numbered row-major. With w = 40, tilesX is 3; tile 5 gives tx = 2 and ty = 1, and x
  // runs from 32 to 39 because it is clipped at w.
  const int tx = tile % tilesX, ty = tile / tilesX;
  for (int y = ty * kTile; y < std::min(h, (ty + 1) * kTile); ++y) {
    for (int x = tx * kTile; x < std::min(w, (tx + 1) * kTile); ++x) {
      float acc[4] = {0, 0, 0, 0};
      for (int sy = 0; sy < ss; ++sy) {
        for (int sx = 0; sx < ss; ++sx) {
          float d[3];
          eyeDirection(cam, w, h, ss, x, y, sx, sy, d);
          raySegments(scene, boxes, origin, d, segs);
          const miColor c = shadeRay(scene, state, origin, d, segs);
          acc[0] += c.r, acc[1] += c.g, acc[2] += c.b, acc[3] += c.a;
        }
      }
      // Each pixel belongs to exactly one tile, so threads write disjoint parts of rgba without
      // locking.
      float* px = rgba + (static_cast<size_t>(y) * w + x) * 4;
      // With samples = 2, the four rays' sum is divided by 4.
      for (int k = 0; k < 4; ++k) px[k] = acc[k] / static_cast<float>(ss * ss);
    }
  }
}

}  // namespace

int Renderer::render(Scene& scene, std::vector<float>& rgba, int threads, const std::function<void(double)>& progress) {
  const int w = scene.width, h = scene.height;
  rgba.assign(static_cast<size_t>(w) * h * 4, 0.0f);
  // 0 asks for hardware_concurrency, which may itself be 0; the floor makes it 1.
  int n = threads > 0 ? threads : static_cast<int>(std::thread::hardware_concurrency());
  if (n < 1) n = 1;

  const CameraFrame cam = cameraFrame(scene.camera, w, h);
  std::vector<Box> boxes(scene.objects.size());
  // World boxes are computed once and then shared read-only by every worker.
  for (size_t i = 0; i < scene.objects.size(); ++i) scene.objects[i].worldBox(boxes[i].lo, boxes[i].hi);

  // Tiles are claimed one at a time; the progress callback hears of every 5% done.
  const int tilesX = (w + kTile - 1) / kTile, tilesY = (h + kTile - 1) / kTile;
  const int tiles = tilesX * tilesY;
  std::atomic<int> next{0}, done{0};
  std::mutex progressLock;
  int reported = 0;
  auto worker = [&]() {
    // Each worker gets its own context through the lock, since contexts_ grows from many threads.
    miState state = makeStateLocked(scene);
    std::vector<Segment> segs;
    segs.reserve(scene.objects.size());
    // fetch_add hands each tile to exactly one worker, whatever the thread count.
    for (int tile; (tile = next.fetch_add(1)) < tiles;) {
      renderTile(scene, state, cam, boxes, segs, tile, tilesX, rgba.data());
      const int d = done.fetch_add(1) + 1;
      if (progress) {
        std::lock_guard<std::mutex> lock(progressLock);
        // step runs from 0 to 20, and the callback fires only when it rises, under the lock. With
        // 300 tiles, the calls come at 15, 30, 45 and so on, up to 300 done tiles.
        const int step = d * 20 / tiles;
        if (step > reported) {
          reported = step;
          progress(static_cast<double>(d) / tiles);
        }
      }
    }
  };
  // A thread the system cannot start (the user's thread limit, the address space for its stack)
  // leaves the tiles to those that started: tiles are claimed, so the picture is the same.
  std::vector<std::thread> pool;
  try {
    // A throw from reserve or from a thread start leaves the threads already started in pool, and
    // they are joined below.
    pool.reserve(static_cast<size_t>(n - 1));
    for (int i = 1; i < n; ++i) pool.emplace_back(worker);
  } catch (const std::exception& e) {
    const size_t started = pool.size() + 1;
    std::fprintf(stderr, "vlxrender: a render thread could not start (%s); the render runs on %zu thread%s\n", e.what(),
                 started, started == 1 ? "" : "s");
  }
  // The calling thread works as well, so the picture is rendered even when no thread starts.
  worker();
  for (std::thread& t : pool) t.join();
  // Counts the started threads plus the caller.
  return static_cast<int>(pool.size()) + 1;
}

miState Renderer::makeStateLocked(Scene& scene) {
  // Serialises the push into contexts_ made by makeState.
  std::lock_guard<std::mutex> lock(contextLock_);
  return makeState(scene, nullptr);
}

void Renderer::exitShaders(Scene& scene) {
  // Reverse initOrder, so instances that bind others exit before the instances they bind.
  for (auto it = scene.initOrder.rbegin(); it != scene.initOrder.rend(); ++it) {
    Instance& inst = scene.instances[*it];
    if (!inst.initCalled) continue;
    ShaderEntry* e = entryFor(inst.decl);
    miState s = makeState(scene, nullptr);
    s.shader = &inst.record;
    // Runs for every instance whose init ran, failed or not. Clearing ok afterwards makes
    // evalBound and raySegments pass it over.
    e->exit(&s, inst.block.data());
    inst.initCalled = false;
    inst.ok = false;
  }
  for (ShaderEntry& e : shaders_) {
    // Shaders marked not ok, including those whose per-shader init asked for no instance init, get
    // no per-shader exit.
    if (!e.ok) continue;
    miState s = makeState(scene, nullptr);
    miFunction shaderRecord{};
    s.shader = &shaderRecord;
    e.exit(&s, nullptr);
  }
  // Unpublished only after every exit, so exit code may still resolve tags.
  g_dbScene.store(nullptr, std::memory_order_release);
}

}  // namespace mray
