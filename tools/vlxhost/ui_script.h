// The UI part of a scene: "commands" run before a frame and "input" sent to the views, both
// on the host's UI thread, and the window dumps taken after a frame. Everything is checked
// before anything runs; each problem names its place in the file.
#pragma once

#include <xsi/host_runtime.h>

#include <cstdint>
#include <string>
#include <vector>

#include "scene.h"

namespace vlxhost {

struct UiCommand {
  int64_t frame = 0;
  std::string name;
  XSI::Host::Plugin* plugin = nullptr;  // set by ResolveCommands
};

struct DragStep {
  int32_t x = 0, y = 0;
};

struct UiEvent {
  enum Kind { Key, Drag, Wheel, Resize, Notify, Close };
  int64_t frame = 0;
  uint32_t view = 0;  // 1 for the first view opened
  Kind kind = Key;
  uint32_t key = 0;               // virtual-key code
  uint32_t button = 0;            // Drag: MK_LBUTTON, MK_RBUTTON or MK_MBUTTON
  std::vector<DragStep> points;   // Drag: the press point, then each step
  int32_t value = 0;              // Wheel: delta; Notify: code
  int32_t width = 0, height = 0;  // Resize
};

struct UiScript {
  std::vector<UiCommand> commands;  // in frame order, file order within a frame
  std::vector<UiEvent> events;      // likewise
  bool Empty() const { return commands.empty() && events.empty(); }
};

// Views opened by one run of a command, as far as the host knows it before running it.
int ViewsOpenedBy(const std::string& command);
// The views one scene may open in all (each holds its window surfaces and a display's
// buffers, some tens of megabytes); a scene whose commands open more is refused.
constexpr int kMaxViews = 64;

// Reads "commands" and "input" and checks every event against the views open at its frame.
bool ReadUiScript(const Json& doc, UiScript& script, SceneErrors& errors);
// Finds the plug-in of each command (the first, in load order, that registers it).
bool ResolveCommands(UiScript& script, const std::vector<XSI::Host::Plugin*>& plugins,
                     SceneErrors& errors);

// Sends one event to the first window of its view (on the UI thread); false with a
// message when the view is gone.
bool SendUiEvent(const UiEvent& event, std::string& error);

// Writes the front buffer of every open view's window as DIR/viewK_NNNN.png (K from 1 in
// creation order, NNNN the frame). Returns the files written; failures go to `errors`.
std::vector<std::string> DumpViews(const std::string& dir, int64_t frame,
                                   std::vector<std::string>& errors);

}  // namespace vlxhost
