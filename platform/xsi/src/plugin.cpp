// Plugin: loading a plug-in file, its entry points and its commands.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include "internal.h"

namespace XSI {
namespace Host {
namespace {

using LoadEntry = CStatus (*)(PluginRegistrar&);
using UnloadEntry = CStatus (*)(const PluginRegistrar&);
using CommandCallback = CStatus (*)(CRef&);

// Runs a command callback with the command as its context's source.
CStatus CallCommand(CommandCallback fn, const Registrar& reg, const std::string& name,
                    const std::string& label, CValue* returnValue) {
  // The label handed to RunCallback reads like `command "Foo", Execute`, naming both the command
  // and which of its callbacks is running.
  return detail::RunCallback("command \"" + name + "\", " + label, [&] {
    detail::ContextState st;
    // The context's source is the command object that CommandRef finds under this name, so a
    // Command built from the CRef inside the callback edits this command's description.
    st.source = reg.CommandRef(name).GetObject();
    // The CRef points at `st`, a local of this lambda, so it is valid only for the duration of
    // `fn`.
    CRef ref(&st);
    CStatus s = fn(ref);
    if (returnValue) {
      // A callback reports a result by storing a "ReturnValue" attribute in its context; if it
      // stores none, the caller gets an empty CValue.
      auto it = st.attributes.find("ReturnValue");
      *returnValue = it == st.attributes.end() ? CValue() : it->second;
    }
    // The callback's own status is returned whether or not a return value was read.
    return s;
  });
}

}  // namespace

// Returns the directory of `path` with its trailing slash. When realpath fails, a relative path is
// prefixed with the current directory and an absolute one is used as given. For example,
// "lib/x.so" from /home/u gives "/home/u/lib/".
std::string FolderOf(const std::string& path) {
  std::string absolute = path;
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved)) {
    absolute = resolved;
  } else if (path.empty() || path[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd)) absolute = std::string(cwd) + "/" + path;
  }
  // Keeps everything up to and including the last '/'. For example, "/a/b/x.so" gives "/a/b/". A
  // path without any slash, such as "x.so" after getcwd fails, gives "/".
  size_t slash = absolute.rfind('/');
  return slash == std::string::npos ? std::string("/") : absolute.substr(0, slash + 1);
}

// The registrar's origin path is the plug-in's folder, which commands later report as their
// OriginPath.
Plugin::Plugin(const std::string& path, SymbolLookup lookup)
    : mPath(path),
      mLookup(std::move(lookup)),
      mRegistrar(std::make_unique<Registrar>(FolderOf(path))) {}

std::unique_ptr<Plugin> Plugin::Open(const std::string& path, std::string& error) {
  // RTLD_NOW resolves every symbol at open, so a missing dependency fails here rather than inside
  // a later callback. RTLD_LOCAL keeps each plug-in's exports apart, so several plug-ins can all
  // export XSILoadPlugin.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // dlerror may return null, hence the fallback message.
    const char* why = dlerror();
    error = why ? why : "cannot open " + path;
    return nullptr;
  }
  // Built with no lookup, because Symbol prefers the dlopen handle whenever one is set.
  auto plugin = std::make_unique<Plugin>(path, nullptr);
  plugin->mHandle = handle;
  return plugin;
}

// Order matters: Unload runs the plug-in's unload and display Term code while the library is still
// mapped, and dlclose comes last.
Plugin::~Plugin() {
  Unload();
  mRegistrar.reset();
  if (mHandle) dlclose(mHandle);
}

// Resolves through dlsym when a handle exists, otherwise through the lookup given at construction.
// It yields null when neither is present.
void* Plugin::Symbol(const std::string& name) const {
  if (mHandle) return dlsym(mHandle, name.c_str());
  return mLookup ? mLookup(name) : nullptr;
}

CStatus Plugin::Load() {
  // A second Load without an Unload in between fails.
  if (mLoaded) return CStatus::Fail;
  auto load = reinterpret_cast<LoadEntry>(Symbol("XSILoadPlugin"));
  if (!load) {
    detail::EchoDiagnostic(mPath + ": exports no XSILoadPlugin");
    return CStatus::Fail;
  }
  CStatus status =
      detail::RunCallback(mPath + ", XSILoadPlugin", [&] { return load(mRegistrar->Sdk()); });
  // When XSILoadPlugin fails, mLoaded stays false and no display or command is set up, though
  // anything it registered stays recorded in the registrar.
  if (!status.Succeeded()) return status;
  // Set before displays and commands are set up, so a later Unload tears them down.
  mLoaded = true;

  for (const DisplayDesc& d : mRegistrar->Displays()) {
    detail::DisplayCallbacks cb;
    // Display callbacks are found by the convention <name>_Init, _Notify and _Term. An export that
    // is missing leaves that callback null, and callDisplay then skips it.
    cb.init = reinterpret_cast<detail::DisplayCallback>(Symbol(d.name + "_Init"));
    cb.notify = reinterpret_cast<detail::DisplayCallback>(Symbol(d.name + "_Notify"));
    cb.term = reinterpret_cast<detail::DisplayCallback>(Symbol(d.name + "_Term"));
    detail::RegisterDisplay(d.name, cb);
  }

  // Commands are defined (their Init run) as soon as the plug-in is loaded.
  for (const CommandDesc& c : mRegistrar->Commands()) {
    // A command's _Init export is optional; when it is present, its failure is passed to
    // AssertSucceeded with the command's name.
    auto init = reinterpret_cast<CommandCallback>(Symbol(c.name + "_Init"));
    if (init)
      CallCommand(init, *mRegistrar, c.name, "Init", nullptr)
          .AssertSucceeded("command Init: " + c.name);
  }
  // The result is XSILoadPlugin's status.
  return status;
}

CStatus Plugin::Unload() {
  // Unloading something that is not loaded succeeds and does nothing. Clearing the flag first
  // makes a nested Unload return at once.
  if (!mLoaded) return CStatus::OK;
  mLoaded = false;
  // Views showing this plug-in's displays close first (their Term runs while the code is there).
  for (const DisplayDesc& d : mRegistrar->Displays()) detail::UnregisterDisplay(d.name);
  auto unload = reinterpret_cast<UnloadEntry>(Symbol("XSIUnloadPlugin"));
  // A plug-in without XSIUnloadPlugin still unloads successfully.
  if (!unload) return CStatus::OK;
  return detail::RunCallback(mPath + ", XSIUnloadPlugin",
                             [&] { return unload(mRegistrar->Sdk()); });
}

// Looked up by naming convention on every call; any of the three callbacks may come back null.
NodeCallbacks Plugin::CallbacksOf(const std::string& nodeType) const {
  NodeCallbacks cb;
  cb.init = reinterpret_cast<InitCallback>(Symbol(nodeType + "_Init"));
  cb.evaluate = reinterpret_cast<EvaluateCallback>(Symbol(nodeType + "_Evaluate"));
  cb.term = reinterpret_cast<TermCallback>(Symbol(nodeType + "_Term"));
  return cb;
}

CStatus Plugin::RunCommand(const std::string& name, CValue& returnValue) {
  // Cleared first, so every failure path leaves an empty return value.
  returnValue = CValue();
  // Only registered commands run, even if a matching _Execute symbol is exported.
  if (!mRegistrar->FindCommand(name)) return CStatus::Fail;
  auto execute = reinterpret_cast<CommandCallback>(Symbol(name + "_Execute"));
  if (!execute) return CStatus::Fail;
  return CallCommand(execute, *mRegistrar, name, "Execute", &returnValue);
}

}  // namespace Host
}  // namespace XSI
