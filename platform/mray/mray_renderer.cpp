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
#include <mutex>
#include <thread>

#include "mray_internal.h"

namespace mray {

Renderer::Renderer() = default;

Renderer::~Renderer() {
  for (void* c : contexts_) delete static_cast<ThreadContext*>(c);
  if (lib_) dlclose(lib_);
}

bool Renderer::loadLibrary(const std::string& path, std::string& error) {
  std::string candidate = path;
  if (path.find('/') == std::string::npos) {
    const std::string beside = moduleDir() + path;
    if (FILE* f = std::fopen(beside.c_str(), "rb")) {
      std::fclose(f);
      candidate = beside;
    }
  }
  lib_ = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib_) {
    const char* e = dlerror();
    error = "cannot load shader library " + path + ": " + (e ? e : "unknown error");
    return false;
  }
  auto set = reinterpret_cast<miSetModuleHandleFn>(dlsym(lib_, "miSetModuleHandle"));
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

Renderer::ShaderEntry* Renderer::entryFor(const ShaderDecl* decl) {
  for (ShaderEntry& e : shaders_)
    if (e.decl == decl) return &e;
  const std::string base = decl->symbol;
  ShaderEntry e{decl, reinterpret_cast<miShaderMain>(entry(base + "_mi")),
                reinterpret_cast<miShaderInit>(entry(base + "_mi_init")),
                reinterpret_cast<miShaderExit>(entry(base + "_mi_exit")), false};
  auto version = reinterpret_cast<miShaderVersion>(entry(base + "_mi_version"));
  if (!e.main || !e.init || !e.exit || !version) {
    std::fprintf(stderr, "vlxrender: shader %s: the library does not export %s_mi, _mi_init, _mi_exit and _mi_version\n",
                 decl->name, decl->symbol);
  } else if (version() != 1) {
    std::fprintf(stderr, "vlxrender: shader %s: version %d is not 1\n", decl->name, version());
  } else {
    e.ok = true;
  }
  shaders_.push_back(e);
  return &shaders_.back();
}

miState Renderer::makeState(Scene& scene, const Object* object) {
  auto* ctx = new ThreadContext{&scene, std::vector<std::array<float, 4>>(scene.bindings.size())};
  contexts_.push_back(ctx);
  miState s{};
  s.renderer = ctx;
  s.object = object;
  return s;
}

void Renderer::initShaders(Scene& scene) {
  g_dbScene.store(&scene, std::memory_order_release);
  shaders_.reserve(shaderDecls().size());
  for (Instance& inst : scene.instances) {
    inst.record = miFunction{};
    inst.record.param_words = static_cast<miInteger>(inst.block.size());
    inst.record.params = inst.block.data();
    inst.record.bindings = inst.bindings.data();
    for (miInteger b : inst.bindings) inst.record.params_bound |= (b > 0) ? 1 : 0;
    inst.record.renderer = &inst;
  }
  // Once per shader, in the order the scene first uses them.
  std::vector<ShaderEntry*> perShader;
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
    inst.initCalled = true;
    inst.main = e->main;
    inst.ok = inst.record.user_ptr != nullptr;
    if (!inst.ok)
      std::fprintf(stderr, "vlxrender: shader instance \"%s\" (%s): init failed (no instance data); "
                   "the render goes on without it\n", inst.name.c_str(), inst.decl->name);
  }
}

miBoolean Renderer::callMain(Scene& scene, int instance, void* result, miState& state) {
  Instance& inst = scene.instances[instance];
  if (!inst.main) return 0;
  state.shader = &inst.record;
  return inst.main(result, &state, inst.block.data());
}

void Renderer::render(Scene& scene, std::vector<float>& rgba, int threads,
                      const std::function<void(double)>& progress) {
  const int w = scene.width, h = scene.height;
  rgba.assign(static_cast<size_t>(w) * h * 4, 0.0f);
  int n = threads > 0 ? threads : static_cast<int>(std::thread::hardware_concurrency());
  if (n < 1) n = 1;

  const Camera& cam = scene.camera;
  float f[3], r[3], u[3];
  for (int a = 0; a < 3; ++a) f[a] = cam.lookAt[a] - cam.position[a];
  auto normalize = [](float v[3]) {
    const float l = std::sqrt(dot3(v, v));
    v[0] /= l, v[1] /= l, v[2] /= l;
  };
  normalize(f);
  r[0] = f[1] * cam.up[2] - f[2] * cam.up[1];
  r[1] = f[2] * cam.up[0] - f[0] * cam.up[2];
  r[2] = f[0] * cam.up[1] - f[1] * cam.up[0];
  normalize(r);
  u[0] = r[1] * f[2] - r[2] * f[1];
  u[1] = r[2] * f[0] - r[0] * f[2];
  u[2] = r[0] * f[1] - r[1] * f[0];
  const float tanHalf = std::tan(cam.fov * 0.5f * 3.14159265f / 180.0f);
  const float aspect = static_cast<float>(w) / static_cast<float>(h);

  struct Box {
    float lo[3], hi[3];
  };
  std::vector<Box> boxes(scene.objects.size());
  for (size_t i = 0; i < scene.objects.size(); ++i) scene.objects[i].worldBox(boxes[i].lo, boxes[i].hi);

  constexpr int kTile = 16;
  const int tilesX = (w + kTile - 1) / kTile, tilesY = (h + kTile - 1) / kTile;
  const int tiles = tilesX * tilesY;
  std::atomic<int> next{0}, done{0};
  std::mutex progressLock;
  int reported = 0;

  auto worker = [&]() {
    miState state = makeStateLocked(scene);
    struct Seg {
      float t0, t1;
      int object;
    };
    std::vector<Seg> segs;
    segs.reserve(scene.objects.size());
    const int ss = scene.samples;
    for (int tile; (tile = next.fetch_add(1)) < tiles;) {
      const int tx = tile % tilesX, ty = tile / tilesX;
      for (int y = ty * kTile; y < std::min(h, (ty + 1) * kTile); ++y) {
        for (int x = tx * kTile; x < std::min(w, (tx + 1) * kTile); ++x) {
          float acc[4] = {0, 0, 0, 0};
          for (int sy = 0; sy < ss; ++sy) {
            for (int sx = 0; sx < ss; ++sx) {
              const float px = (2.0f * (x + (sx + 0.5f) / ss) / w - 1.0f) * tanHalf * aspect;
              const float py = (1.0f - 2.0f * (y + (sy + 0.5f) / ss) / h) * tanHalf;
              float d[3];
              for (int a = 0; a < 3; ++a) d[a] = f[a] + r[a] * px + u[a] * py;
              normalize(d);
              segs.clear();
              for (size_t o = 0; o < boxes.size(); ++o) {
                if (!scene.instances[scene.objects[o].volume].ok) continue;
                float t0 = 0.0f, t1 = 1e30f;
                for (int a = 0; a < 3; ++a) {
                  if (d[a] == 0.0f) {
                    if (cam.position[a] < boxes[o].lo[a] || cam.position[a] > boxes[o].hi[a]) t0 = 1e30f;
                    continue;
                  }
                  float ta = (boxes[o].lo[a] - cam.position[a]) / d[a];
                  float tb = (boxes[o].hi[a] - cam.position[a]) / d[a];
                  if (ta > tb) std::swap(ta, tb);
                  t0 = std::max(t0, ta);
                  t1 = std::min(t1, tb);
                }
                if (t0 < t1) segs.push_back({t0, t1, static_cast<int>(o)});
              }
              // Back to front: each volume changes the colour from behind it.
              std::sort(segs.begin(), segs.end(), [](const Seg& a, const Seg& b) { return a.t0 > b.t0; });
              miColor c = {scene.background[0], scene.background[1], scene.background[2], scene.background[3]};
              for (const Seg& s : segs) {
                const Object& obj = scene.objects[s.object];
                Instance& vol = scene.instances[obj.volume];
                state.type = scene.rayType;
                state.org = {cam.position[0] + d[0] * s.t0, cam.position[1] + d[1] * s.t0,
                             cam.position[2] + d[2] * s.t0};
                state.dir = {d[0], d[1], d[2]};
                state.dist = static_cast<double>(s.t1) - static_cast<double>(s.t0);
                state.point = state.org;
                state.pri = const_cast<Object*>(&obj);
                state.object = &obj;
                state.shader = &vol.record;
                vol.main(&c, &state, vol.block.data());
              }
              acc[0] += c.r, acc[1] += c.g, acc[2] += c.b, acc[3] += c.a;
            }
          }
          float* px = rgba.data() + (static_cast<size_t>(y) * w + x) * 4;
          for (int k = 0; k < 4; ++k) px[k] = acc[k] / static_cast<float>(ss * ss);
        }
      }
      const int d = done.fetch_add(1) + 1;
      if (progress) {
        std::lock_guard<std::mutex> lock(progressLock);
        const int step = d * 20 / tiles;
        if (step > reported) {
          reported = step;
          progress(static_cast<double>(d) / tiles);
        }
      }
    }
  };
  std::vector<std::thread> pool;
  for (int i = 1; i < n; ++i) pool.emplace_back(worker);
  worker();
  for (std::thread& t : pool) t.join();
}

miState Renderer::makeStateLocked(Scene& scene) {
  std::lock_guard<std::mutex> lock(contextLock_);
  return makeState(scene, nullptr);
}

void Renderer::exitShaders(Scene& scene) {
  for (auto it = scene.initOrder.rbegin(); it != scene.initOrder.rend(); ++it) {
    Instance& inst = scene.instances[*it];
    if (!inst.initCalled) continue;
    ShaderEntry* e = entryFor(inst.decl);
    miState s = makeState(scene, nullptr);
    s.shader = &inst.record;
    e->exit(&s, inst.block.data());
    inst.initCalled = false;
    inst.ok = false;
  }
  for (ShaderEntry& e : shaders_) {
    if (!e.ok) continue;
    miState s = makeState(scene, nullptr);
    miFunction shaderRecord{};
    s.shader = &shaderRecord;
    e.exit(&s, nullptr);
  }
  g_dbScene.store(nullptr, std::memory_order_release);
}

}  // namespace mray
