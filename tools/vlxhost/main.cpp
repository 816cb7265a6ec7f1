// vlxhost: the command-line host. It loads plug-ins with the host SDK stand-in, lists what
// they register, runs their commands, and evaluates node graphs described by scene files.
//
// Scene file (JSON; full description in README.md beside this file):
//   { "plugins": ["SoftimageVortalis"],                     names, file names or paths
//     "frames": {"start": 1, "end": 48, "rate": 24},
//     "nodes": { "<name>": {"type": "<node type>", "ports": {"<input>": <value>, ...}}, ... },
//     "connections": [["<src>", "<output>", "<dst>", "<input>"], ...],
//     "evaluate": [["<node>", "<output>"], ...] }                   pulled every frame
// A value is a boolean, number, string, [x, y, z], [r, g, b, a], 16 numbers (matrix), an
// array of these, {"obj": "mesh.obj", "transform": [16 numbers]}, {"per_point": [...]}, or
// {"keys": [[frame, value], ...]} (linear in between). Paths are relative to the scene file.
#include <xsi/host_runtime.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core_system/shown_text.h"
#include "scene.h"
#include "start_limits.h"
#include "tools/command_line/command_line.h"
#include "tools/load_guard/load_guard.h"
#include "tools/tool_start/library_folder.h"
#include "tools/tool_start/library_path.h"
#include "tools/tool_start/tool_start.h"
#include "ui_session.h"
#include "win32gl/inspect.h"

namespace {

using namespace XSI;

constexpr int kExitOk = 0, kExitUsage = 1, kExitRefused = 2, kExitFailures = 3,
              kExitErrorLogged = 4;

// The usage on `to`: stdout when asked for, stderr after a bad command line.
void usage(FILE* to = stderr) {
  std::fprintf(
      to,
      "usage:\n"
      "  vlxhost info [PLUGIN...]                  list what the plug-ins register\n"
      "  vlxhost run SCENE.json [--frames A-B] [--print-values] [--keep-going]\n"
      "                                            evaluate a scene frame by frame\n"
      "  vlxhost command [PLUGIN] COMMAND [--window-dump DIR]\n"
      "                                            run a command, print its return value\n"
      "run and command: --window-dump DIR writes each open view as DIR/viewK_NNNN.png\n"
      "(run: after every frame, or every N with --dump-every N; command: once, after it).\n"
      "PLUGIN is a name (lib<NAME>.so) or a file name in the lib folder beside bin/, or a path;\n"
      "info defaults to SoftimageVortalis. Log lines go to stdout as \"[severity] text\".\n"
      "Frames are 32-bit integers. Exit status: 0 done; 1 usage; 2 refused (a plug-in that\n"
      "cannot load, a scene that does not check out, too few threads left under the user's\n"
      "limit to load the plug-ins); 3 ran, but a callback failed, an assertion failed, the host\n"
      "caught a plug-in fault, or the views could not open (no window or rendering context,\n"
      "no UI thread: the rest of the scene ran); 4 ran, but a line of error or fatal severity\n"
      "was logged (a node could not read or write a file, for instance). --keep-going: error\n"
      "lines alone leave the status 0. -h, --help: this text.\n");
}

std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%X", v);
  return buf;
}

// Host diagnostics seen during this run.
struct Problems {
  int callbackFailures = 0;
  bool any() const {
    return callbackFailures > 0 || Host::GetAssertRecord().failures > 0 ||
           !Host::GetFaults().empty();
  }
};

// True when the user may still start the threads the plug-ins' libraries start while they load,
// else false after one line.
bool enoughThreadsToLoad() {
  return vlxtools::enoughThreadsToLoad("vlxhost", "the plug-ins' libraries");
}

// Loaded plug-ins, unloaded in reverse load order.
class PluginSet {
 public:
  ~PluginSet() {
    while (!mPlugins.empty()) mPlugins.pop_back();
  }
  // Opens and loads; "" on success, else why not, naming the plug-in: "cannot load plug-in
  // <path>: <why>" (vlxtools::cannotLoadText).
  std::string Add(const std::string& path) {
    if (vlxtools::holdsNulByte(path)) return vlxtools::nulByteText("plug-in", path);
    vlxtools::CLoadGuard guard("vlxhost", path, "a library of the plug-in", kExitRefused);
    std::string error;
    std::unique_ptr<Host::Plugin> p = Host::Plugin::Open(path, error);
    if (!p) return vlxtools::cannotLoadText("plug-in", path, error);
    if (!p->Load().Succeeded())
      return vlxtools::cannotLoadText("plug-in", path, "XSILoadPlugin failed or is missing");
    mPlugins.push_back(std::move(p));
    return "";
  }
  std::vector<Host::Plugin*> All() const {
    std::vector<Host::Plugin*> out;
    for (const auto& p : mPlugins) out.push_back(p.get());
    return out;
  }

 private:
  std::vector<std::unique_ptr<Host::Plugin>> mPlugins;
};

// Lines of error or fatal severity logged so far.
std::atomic<int> errorLines{0};

void echoLogToStdout() {
  Host::SetLogCapture(false);
  Host::SetLogEcho([](int32_t severity, const std::string& text) {
    if (severity == SeverityFatal || severity == SeverityError) ++errorLines;
    std::printf("[%d] %s\n", severity, text.c_str());
    std::fflush(stdout);
  });
}

// An argument no verb takes: named, then the usage.
int refuseArgument(const std::string& arg) {
  vlxtools::sayUnexpectedArgument("vlxhost", arg.c_str());
  usage();
  return kExitUsage;
}

// ----------------------------------------------------------------------------------- info

std::string typeText(const Host::PortDesc& p) {
  switch (p.dataType) {
    case DataBool:
      return "bool(1)";
    case DataLong:
      return "long(2)";
    case DataFloat:
      return "float(4)";
    case DataVector3:
      return "vector3(16)";
    case DataMatrix44:
      return "matrix44(256)";
    case DataColor4:
      return "color4(512)";
    case DataGeometry:
      return "geometry(1024)";
    case DataString:
      return "string(131072)";
    case DataCustomType: {
      std::string names;
      for (const std::string& n : p.customTypes) names += (names.empty() ? "" : ", ") + n;
      return "custom(65536){" + names + "}";
    }
    default:
      return "?(" + std::to_string(p.dataType) + ")";
  }
}

std::string refText(uint32_t ref) { return ref == kNoPortGroupRef ? "-" : std::to_string(ref); }

void printPort(const Host::PortDesc& p) {
  static const char* kStructure[] = {"?", "single(1)", "array(2)", "any(3)"};
  static const char* kContext[] = {"?", "singleton(1)", "per-point(2)"};
  std::printf("    %s %u \"%s\"%s: %s %s %s, group %u", p.isOutput ? "output" : "input", p.id,
              p.name.c_str(),
              p.uniqueName != p.name ? (" (unique \"" + p.uniqueName + "\")").c_str() : "",
              typeText(p).c_str(), kStructure[p.structure <= 3 ? p.structure : 0],
              kContext[p.context <= 2 ? p.context : 0], p.group);
  if (p.typeConstraint != kNoPortGroupRef || p.structureConstraint != kNoPortGroupRef ||
      p.contextConstraint != kNoPortGroupRef)
    std::printf(", refs (type %s, structure %s, context %s)", refText(p.typeConstraint).c_str(),
                refText(p.structureConstraint).c_str(), refText(p.contextConstraint).c_str());
  if (!p.isOutput) {
    if (p.defaultValue.IsEmpty())
      std::printf(", no default");
    else
      std::printf(", default %s", p.defaultValue.GetAsText().GetAsciiString());
    if (!p.minValue.IsEmpty() || !p.maxValue.IsEmpty())
      std::printf(", range %s..%s", p.minValue.GetAsText().GetAsciiString(),
                  p.maxValue.GetAsText().GetAsciiString());
  }
  std::printf("\n");
}

void printNode(const Host::NodeDesc& n) {
  std::printf(
      "  node %s\n    display name \"%s\", threading %u, colour %d %d %d, categories \"%s\"\n",
      n.name.c_str(), n.displayName.c_str(), n.threadingModel, n.color[0], n.color[1], n.color[2],
      n.categories.c_str());
  for (const Host::CustomTypeDesc& t : n.customTypes)
    std::printf("    custom type \"%s\": display \"%s\", description \"%s\", colour %d %d %d\n",
                t.name.c_str(), t.displayName.c_str(), t.description.c_str(), t.r, t.g, t.b);
  for (const Host::PortGroupDesc& g : n.groups)
    std::printf("    port group %u: instances %u..%u, name \"%s\"\n", g.id, g.minInstances,
                g.maxInstances, g.name.c_str());
  for (const Host::PortDesc& p : n.inputs) printPort(p);
  for (const Host::PortDesc& p : n.outputs) printPort(p);
}

void printCommand(const Host::CommandDesc& c) {
  std::printf("  command %s: script \"%s\", description \"%s\", return value %s, arguments %zu",
              c.name.c_str(), c.scriptName.c_str(), c.description.c_str(),
              c.returnValueEnabled ? "on" : "off", c.arguments.size());
  for (const auto& [flag, on] : c.flags)
    std::printf(", flag %s %s", hex(flag).c_str(), on ? "on" : "off");
  std::printf(", categories \"%s\"\n", c.categories.c_str());
}

void printRegistrations(const Host::Plugin& plugin) {
  const Host::Registrar& r = plugin.Registrations();
  std::printf(
      "plugin %s\n  name \"%s\", version %d.%d, author \"%s\", email \"%s\", url \"%s\", origin "
      "\"%s\"\n",
      plugin.Path().c_str(), r.Name().c_str(), r.VersionMajor(), r.VersionMinor(),
      r.Author().c_str(), r.Email().c_str(), r.Url().c_str(), r.OriginPath().c_str());
  for (const Host::RegisteredItem& item : r.Order()) {
    if (item.kind == Host::RegisteredItem::Node)
      printNode(r.Nodes()[item.index]);
    else if (item.kind == Host::RegisteredItem::Display)
      std::printf("  display %s, categories \"%s\"\n", r.Displays()[item.index].name.c_str(),
                  r.Displays()[item.index].categories.c_str());
    else
      printCommand(r.Commands()[item.index]);
  }
  std::fflush(stdout);
}

int info(std::vector<std::string> names) {
  if (names.empty()) names.push_back("SoftimageVortalis");
  echoLogToStdout();
  int status = kExitOk;
  if (!enoughThreadsToLoad()) return kExitRefused;
  {
    PluginSet plugins;
    for (const std::string& name : names) {
      const std::string path = vlxtools::findLibrary("vlxhost", name, "");
      if (path.empty()) return kExitRefused;
      std::string error = plugins.Add(path);
      if (!error.empty()) {
        std::fprintf(stderr, "vlxhost: %s\n", error.c_str());
        return kExitRefused;
      }
      printRegistrations(*plugins.All().back());
    }
  }
  Host::AssertRecord asserts = Host::GetAssertRecord();
  std::printf("assertion failures: %llu\n", static_cast<unsigned long long>(asserts.failures));
  if (Problems().any()) status = kExitFailures;
  return status;
}

// -------------------------------------------------------------------------------- command

int command(const std::string& name, const std::string& commandName,
            const vlxhost::DumpOptions& dump) {
  echoLogToStdout();
  const std::string path = vlxtools::findLibrary("vlxhost", name, "");
  if (path.empty() || !enoughThreadsToLoad()) return kExitRefused;
  PluginSet plugins;
  std::string error = plugins.Add(path);
  if (!error.empty()) {
    std::fprintf(stderr, "vlxhost: %s\n", error.c_str());
    return kExitRefused;
  }
  Host::Plugin& plugin = *plugins.All().back();
  const std::string shownCommand = vlxtools::shownArgument(commandName);
  if (!plugin.Registrations().FindCommand(commandName)) {
    std::fprintf(stderr, "vlxhost: %s registers no command \"%s\"\n",
                 vlxtools::shownLibraryPath(path).c_str(), shownCommand.c_str());
    return kExitRefused;
  }
  if (!plugin.Symbol(commandName + "_Execute")) {
    std::fprintf(stderr, "vlxhost: command \"%s\" has no Execute callback\n", shownCommand.c_str());
    return kExitRefused;
  }
  CValue result;
  CStatus st;
  // Views a command opens belong to the UI thread; they close before the plug-in unloads.
  vlxhost::UiSession ui({}, dump);
  if (std::string uiError; !ui.Start(uiError, true)) {
    std::fprintf(stderr, "vlxhost: %s\n", uiError.c_str());
    return kExitRefused;
  }
  if (!ui.RunCommand(plugin, commandName, result, st)) st = plugin.RunCommand(commandName, result);
  ui.Dump(0);
  ui.CloseViews();
  std::printf("ReturnValue: %s\n", result.GetType() == CValue::String
                                       ? result.GetString().GetAsciiString()
                                       : result.GetAsText().GetAsciiString());
  if (!st.Succeeded()) {
    std::fprintf(stderr, "vlxhost: command \"%s\" returned %s\n", shownCommand.c_str(),
                 hex(st.GetCode()).c_str());
    return kExitFailures;
  }
  return Problems().any() || ui.Failures() ? kExitFailures : kExitOk;
}

// ------------------------------------------------------------------------------------ run

// One frame number: a whole decimal number within the 32-bit range.
bool parseFrame(const std::string& text, int64_t& out) {
  long long v = 0;
  if (!vlxtools::readWholeNumber(text.c_str(), INT32_MIN, INT32_MAX, v)) return false;
  out = v;
  return true;
}

// "A-B" or "A"; A and B may be negative ("-5--1").
bool parseFrames(const std::string& text, int64_t& start, int64_t& end) {
  for (size_t dash = 1; dash < text.size(); ++dash)
    if (text[dash] == '-' && text[dash - 1] != '-' && parseFrame(text.substr(0, dash), start) &&
        parseFrame(text.substr(dash + 1), end))
      return true;
  if (parseFrame(text, start)) {
    end = start;
    return true;
  }
  return false;
}

void report(const std::vector<std::string>& lines) {
  for (const std::string& l : lines) std::fprintf(stderr, "%s\n", l.c_str());
}

// The scene file's header and UI script, with the frames of --frames (when given) in place of the
// scene's: kExitOk, or the exit code after the messages.
int readScene(const std::string& file, const vlxhost::FrameRange* frames, vlxhost::Json& doc,
              vlxhost::SceneHeader& header, vlxhost::UiScript& uiScript,
              vlxhost::SceneErrors& errors) {
  const std::string dir = vlxtools::libraryFolder("vlxhost");
  if (dir.empty()) return kExitRefused;
  if (!vlxhost::ReadSceneHeader(file, dir, doc, header, errors) ||
      !vlxhost::ReadUiScript(doc, uiScript, errors)) {
    report(errors.Lines());
    return kExitRefused;
  }
  if (frames) {
    header.frames.start = frames->start;
    header.frames.end = frames->end;
  }
  return kExitOk;
}

// Loads the scene's plug-ins in order, when the user's thread limit leaves enough threads to
// load them; false after reporting every one that failed.
bool loadPlugins(const vlxhost::SceneHeader& header, PluginSet& plugins,
                 vlxhost::SceneErrors& errors) {
  if (!enoughThreadsToLoad()) return false;
  for (size_t i = 0; i < header.pluginPaths.size(); ++i) {
    std::string error = plugins.Add(header.pluginPaths[i]);
    if (!error.empty()) errors.Add("plugins[" + std::to_string(i) + "]", error);
  }
  if (errors.Empty()) return true;
  report(errors.Lines());
  return false;
}

// A node callback that did not succeed: counted and reported.
void nodeFailed(Problems& problems, const Host::NodeInstance& n, const std::string& what,
                CStatus st) {
  ++problems.callbackFailures;
  std::fprintf(stderr, "vlxhost: node \"%s\": %s returned %s\n",
               dravcore::shownText(n.Name(), dravcore::kLongestShownName).c_str(), what.c_str(),
               hex(st.GetCode()).c_str());
}

// Init of every node in one UI batch, then the inputs that do not change over the frames.
void initNodes(vlxhost::Scene& scene, vlxhost::UiSession& ui, Problems& problems) {
  {
    auto batch = ui.Batch();
    for (Host::NodeInstance* n : scene.graph.Nodes())
      if (CStatus st = n->Init(); !st.Succeeded()) nodeFailed(problems, *n, "Init", st);
  }
  for (const vlxhost::PortAssignment& a : scene.values)
    if (!a.source->IsAnimated()) a.node->SetInput(a.port, a.source->At(0.0));
}

// One frame: the time and animated inputs set, every target pulled (and printed), its time
// reported.
void runFrame(vlxhost::Scene& scene, vlxhost::UiSession& ui, const vlxhost::FrameRange& frames,
              int64_t frame, bool printValues) {
  ui.BeforeFrame(frame);
  auto batch = ui.Batch();
  auto begin = std::chrono::steady_clock::now();
  scene.graph.SetTime(CTime(static_cast<double>(frame), frames.rate));
  for (const vlxhost::PortAssignment& a : scene.values)
    if (a.source->IsAnimated()) a.node->SetInput(a.port, a.source->At(static_cast<double>(frame)));
  for (const vlxhost::EvaluateTarget& t : scene.targets) {
    scene.graph.Pull(*t.node, t.port);
    if (printValues)
      std::printf("value frame %lld %s = %s\n", static_cast<long long>(frame), t.label.c_str(),
                  Host::Describe(t.node->GetOutput(t.port)).c_str());
  }
  std::fflush(stdout);
  double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
  std::fprintf(stderr, "vlxhost: frame %lld (%lld/%lld) in %.1f ms\n",
               static_cast<long long>(frame), static_cast<long long>(frame - frames.start + 1),
               static_cast<long long>(frames.end - frames.start + 1), ms);
  batch.unlock();
  ui.AfterFrame(frame, frames.start);
}

// Open views close (their displays' Term) before the nodes' Term, in reverse order.
void termNodes(vlxhost::Scene& scene, vlxhost::UiSession& ui, Problems& problems) {
  ui.CloseViews();
  problems.callbackFailures += ui.Failures();
  auto batch = ui.Batch();
  const auto& nodes = scene.graph.Nodes();
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it)
    if (CStatus st = (*it)->Term(); !st.Succeeded()) nodeFailed(problems, **it, "Term", st);
}

// Builds the scene on the loaded plug-ins and runs its frames between the nodes' Init and Term:
// kExitOk, or the exit code after the messages.
int runScene(vlxhost::Json& doc, const vlxhost::SceneHeader& header, vlxhost::UiScript uiScript,
             const PluginSet& plugins, bool printValues, const vlxhost::DumpOptions& dump,
             vlxhost::SceneErrors& errors, Problems& problems) {
  vlxhost::Scene scene;
  if (!vlxhost::BuildScene(doc, header, plugins.All(), scene, errors) ||
      !vlxhost::ResolveCommands(uiScript, plugins.All(), errors)) {
    report(errors.Lines());
    return kExitRefused;
  }
  vlxhost::UiSession ui(std::move(uiScript), dump);
  if (std::string uiError; !ui.Start(uiError)) {
    std::fprintf(stderr, "vlxhost: %s\n", uiError.c_str());
    return kExitRefused;
  }
  scene.graph.SetEvaluateObserver([&](const Host::NodeInstance& n, uint32_t port, CStatus st) {
    if (!st.Succeeded()) nodeFailed(problems, n, "Evaluate of port " + std::to_string(port), st);
  });
  initNodes(scene, ui, problems);
  for (int64_t frame = header.frames.start; frame <= header.frames.end; ++frame)
    runFrame(scene, ui, header.frames, frame, printValues);
  termNodes(scene, ui, problems);
  return kExitOk;
}

int run(const std::string& file, const vlxhost::FrameRange* frames, bool printValues,
        bool keepGoing, const vlxhost::DumpOptions& dump) {
  echoLogToStdout();
  vlxhost::SceneErrors errors(file);
  vlxhost::Json doc;
  vlxhost::SceneHeader header;
  vlxhost::UiScript uiScript;
  if (int code = readScene(file, frames, doc, header, uiScript, errors); code != kExitOk)
    return code;
  PluginSet plugins;
  if (!loadPlugins(header, plugins, errors)) return kExitRefused;
  Problems problems;
  if (int code =
          runScene(doc, header, std::move(uiScript), plugins, printValues, dump, errors, problems);
      code != kExitOk)
    return code;
  if (problems.any()) return kExitFailures;
  if (errorLines > 0 && !keepGoing) {
    std::fprintf(stderr, "vlxhost: %d line(s) of error severity were logged\n", errorLines.load());
    return kExitErrorLogged;
  }
  return kExitOk;
}

// ---------------------------------------------------------------------------- command line

// What run and command read from their command line.
struct CommandLine {
  vlxtools::ValueOption frames{"--frames", "A-B (32-bit integers)", false};
  vlxtools::ValueOption windowDump{"--window-dump", "a folder", true};
  vlxtools::ValueOption dumpEvery{"--dump-every", "a whole number from 1", false};
  bool printValues = false, keepGoing = false;
  std::vector<std::string> operands;  // run: SCENE; command: [PLUGIN] COMMAND
  vlxhost::FrameRange range;          // of --frames
  int64_t every = 1;                  // of --dump-every
};

// A command line refused after its line: the usage, and the usage status.
int refuseCommandLine() {
  usage();
  return kExitUsage;
}

// The values of --frames and --dump-every, and --dump-every beside --window-dump: kExitOk, or the
// usage status after the line and the usage.
int checkValues(CommandLine& line) {
  if (line.frames.given()) {
    const std::string& text = line.frames.value();
    if (!parseFrames(text, line.range.start, line.range.end)) {
      std::fprintf(stderr, "vlxhost: --frames: expected A-B (32-bit integers), found \"%s\"\n",
                   vlxtools::shownArgument(text).c_str());
      return refuseCommandLine();
    }
    if (line.range.start > line.range.end) {
      std::fprintf(stderr, "vlxhost: --frames: start %lld is after end %lld\n",
                   static_cast<long long>(line.range.start),
                   static_cast<long long>(line.range.end));
      return refuseCommandLine();
    }
  }
  if (line.dumpEvery.given()) {
    long long every = 0;
    if (!vlxtools::readWholeNumber(line.dumpEvery.value().c_str(), 1, 1000000, every)) {
      std::fprintf(stderr, "vlxhost: --dump-every: expected a whole number from 1, found \"%s\"\n",
                   vlxtools::shownArgument(line.dumpEvery.value()).c_str());
      return refuseCommandLine();
    }
    line.every = every;
  }
  if (vlxtools::refuseIdleOption("vlxhost", line.dumpEvery, line.windowDump))
    return refuseCommandLine();
  return kExitOk;
}

// True when command's operands name the command: PLUGIN COMMAND, or COMMAND alone (of the main
// plug-in), which is no path ("/") nor a library's file name (".so").
bool namesCommand(const std::vector<std::string>& operands) {
  return operands.size() == 2 ||
         (operands.size() == 1 && operands[0].find('/') == std::string::npos &&
          operands[0].find(".so") == std::string::npos);
}

// The arguments after run or command, each option by the tools' one rule: kExitOk, or the usage
// status after a line and the usage.
int readCommandLine(const std::string& verb, const std::vector<std::string>& args,
                    CommandLine& line) {
  const bool run = verb == "run";
  // Every option vlxhost takes, run's and command's: a value equal to one of them is missing.
  const vlxtools::ToolOptions tool{
      "vlxhost", {"--frames", "--window-dump", "--dump-every", "--print-values", "--keep-going"}};
  for (size_t i = 0; i < args.size(); ++i) {
    const vlxtools::OptionRead read =
        run ? vlxtools::readValueOption(tool, args, i,
                                        {&line.frames, &line.windowDump, &line.dumpEvery})
            : vlxtools::readValueOption(tool, args, i, {&line.windowDump});
    if (read == vlxtools::OptionRead::Refused) return refuseCommandLine();
    if (read == vlxtools::OptionRead::Taken) continue;
    const std::string& a = args[i];
    if (!run && a == line.dumpEvery.name) {
      // A command's views are written once, after it: refused as an idle option is.
      std::fprintf(stderr,
                   "vlxhost: %s does nothing in command, whose views are written once: "
                   "leave it out\n",
                   line.dumpEvery.name);
      return refuseCommandLine();
    }
    if (run && a == "--print-values") {
      line.printValues = true;
    } else if (run && a == "--keep-going") {
      line.keepGoing = true;
    } else if ((!a.empty() && a[0] == '-') || line.operands.size() == (run ? 1u : 2u)) {
      return refuseArgument(a);
    } else if (a.empty()) {
      std::fprintf(stderr, run ? "vlxhost: SCENE.json needs a file name, not \"\"\n"
                               : "vlxhost: PLUGIN and COMMAND need names, not \"\"\n");
      return refuseCommandLine();
    } else {
      line.operands.push_back(a);
    }
  }
  if (run ? line.operands.empty() : !namesCommand(line.operands)) {
    std::fprintf(stderr, run ? "vlxhost: no SCENE.json: name the scene to run\n"
                             : "vlxhost: no COMMAND: name the command to run\n");
    return refuseCommandLine();
  }
  return checkValues(line);
}

}  // namespace

int main(int argc, char** argv) {
  // No write's temporary stays after a signal or a write past the file-size limit.
  vlxtools::startTool();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::fprintf(stderr, "vlxhost: no info, run or command: name what to do\n");
    return refuseCommandLine();
  }
  if (vlxtools::asksForHelp(argc, argv)) {
    usage(stdout);
    return kExitOk;
  }
  vlxhost::applyStartLimits();
  // A view whose GL threads the system refused would hang its first draw: it does not open.
  win32gl::setRefusedThreadStarts(vlxtools::refusedThreadStarts);
  const std::string verb = args[0];
  args.erase(args.begin());
  if (verb == "info") {
    for (const std::string& a : args) {
      if (!a.empty() && a[0] == '-') return refuseArgument(a);
      if (a.empty()) {
        std::fprintf(stderr, "vlxhost: PLUGIN needs a name, not \"\"\n");
        return refuseCommandLine();
      }
    }
    return info(args);
  }
  if (verb != "run" && verb != "command") return refuseArgument(verb);
  CommandLine line;
  if (int code = readCommandLine(verb, args, line); code != kExitOk) return code;
  vlxhost::DumpOptions dump;
  if (line.windowDump.given()) dump.dir = line.windowDump.value();
  dump.every = line.dumpEvery.given() ? line.every : 1;
  // "command COMMAND" runs a command of the main plug-in; a lone path is a plug-in, not a command.
  const std::vector<std::string>& operands = line.operands;
  if (verb == "command")
    return command(operands.size() == 2 ? operands[0] : "SoftimageVortalis", operands.back(), dump);
  return run(operands[0], line.frames.given() ? &line.range : nullptr, line.printValues,
             line.keepGoing, dump);
}
