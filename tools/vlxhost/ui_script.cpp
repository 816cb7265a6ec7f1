// A scene's UI part: its commands, input and window dumps, checked before anything runs.
#include "ui_script.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <new>

#include "image_write.h"
#include "win32gl/inspect.h"
#include "win32gl/windows.h"

namespace vlxhost {
namespace {

// Accepts only JSON integers within lo..hi; floats, strings and booleans fail. nlohmann keeps a
// non-negative integer read from the file as unsigned, so that branch compares in uint64_t, and
// any lo of 0 or below lets every unsigned value pass the lower bound: with lo -32768 and hi
// 32767, 40000 fails only on hi.
bool IsInt(const Json& j, int64_t lo, int64_t hi) {
  if (j.is_number_unsigned())
    return j.get<uint64_t>() <= static_cast<uint64_t>(hi) &&
           (lo <= 0 || j.get<uint64_t>() >= static_cast<uint64_t>(lo));
  return j.is_number_integer() && j.get<int64_t>() >= lo && j.get<int64_t>() <= hi;
}

// Both coordinates stay in the 16-bit range, so the later get<int32_t>() fits and MAKELPARAM in
// SendUiEvent packs them into its two 16-bit halves without losing bits.
bool IsPoint(const Json& j) {
  return j.is_array() && j.size() == 2 && IsInt(j[0], -32768, 32767) && IsInt(j[1], -32768, 32767);
}

// Key names: "0".."9", "A".."Z", "F1".."F12", "Esc".
bool KeyCode(const std::string& name, uint32_t& code) {
  // A digit or upper-case letter is its own virtual-key code ('7' gives 0x37). Lower-case letters
  // are rejected rather than mapped.
  if (name.size() == 1 &&
      ((name[0] >= '0' && name[0] <= '9') || (name[0] >= 'A' && name[0] <= 'Z'))) {
    code = static_cast<uint32_t>(name[0]);
    return true;
  }
  if (name == "Esc") {
    code = VK_ESCAPE;
    return true;
  }
  // Takes "F" followed by one or two digits, so std::stoi always sees digits only. The name[1]
  // check rejects "F0" and "F01", and n <= 12 rejects "F13"; "F12" gives VK_F1 + 11.
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'F' &&
      std::all_of(name.begin() + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    const int n = std::stoi(name.substr(1));
    if (n >= 1 && n <= 12 && name[1] != '0') {
      code = VK_F1 + static_cast<uint32_t>(n - 1);
      return true;
    }
  }
  return false;
}

// Reported when the event is not a non-empty object or when its first key names no known kind.
const char* const kEventHelp =
    "expected one of {\"key\": NAME}, {\"drag\": \"left\"|\"right\"|\"middle\", \"from\": [x, y], "
    "\"steps\": [[x, y], ...]}, {\"wheel\": DELTA}, {\"resize\": [w, h]}, {\"notify\": CODE}, "
    "{\"close\": true}";

// The kind is the object's first key in file order (ordered_json), so {"from": [0, 0], "drag":
// "left"} is rejected as an unknown kind. Returns false after adding one error; e may then be
// partly filled.
bool ReadEvent(const Json& j, UiEvent& e, const std::string& place, SceneErrors& errors) {
  if (!j.is_object() || j.empty()) {
    errors.Add(place, kEventHelp);
    return false;
  }
  const std::string kind = j.begin().key();
  // Reports only the first key outside the allowed set and stops there.
  auto only = [&](std::initializer_list<const char*> keys) {
    for (auto it = j.begin(); it != j.end(); ++it)
      if (std::find_if(keys.begin(), keys.end(), [&](const char* k) { return it.key() == k; }) ==
          keys.end()) {
        errors.Add(place + "." + it.key(), "unknown key for a \"" + kind + "\" event");
        return false;
      }
    return true;
  };
  const Json& v = j.begin().value();
  if (kind == "key") {
    e.kind = UiEvent::Key;
    if (!only({"key"})) return false;
    if (!v.is_string() || !KeyCode(v.get<std::string>(), e.key)) {
      errors.Add(place + ".key",
                 "unknown key " + v.dump() +
                     " (keys: \"0\"..\"9\", \"A\"..\"Z\", \"F1\"..\"F12\", \"Esc\")");
      return false;
    }
    return true;
  }
  if (kind == "drag") {
    e.kind = UiEvent::Drag;
    if (!only({"drag", "from", "steps"})) return false;
    // The MK_ flag chosen here goes out as the wParam of every drag message, and SendUiEvent also
    // uses it to pick the button-down message.
    static const std::map<std::string, uint32_t> kButtons = {
        {"left", MK_LBUTTON}, {"right", MK_RBUTTON}, {"middle", MK_MBUTTON}};
    auto b = v.is_string() ? kButtons.find(v.get<std::string>()) : kButtons.end();
    if (b == kButtons.end()) {
      errors.Add(place + ".drag", "expected \"left\", \"right\" or \"middle\"");
      return false;
    }
    e.button = b->second;
    if (!j.contains("from") || !IsPoint(j["from"])) {
      errors.Add(place + ".from", "expected the press point [x, y]");
      return false;
    }
    if (!j.contains("steps") || !j["steps"].is_array() || j["steps"].empty()) {
      errors.Add(place + ".steps", "a drag needs at least one step [x, y]");
      return false;
    }
    // The press point comes first, so a valid drag always holds at least two points: the press and
    // one or more steps.
    e.points.push_back({j["from"][0].get<int32_t>(), j["from"][1].get<int32_t>()});
    for (size_t i = 0; i < j["steps"].size(); ++i) {
      const Json& s = j["steps"][i];
      if (!IsPoint(s)) {
        errors.Add(place + ".steps[" + std::to_string(i) + "]", "expected [x, y], integers");
        return false;
      }
      e.points.push_back({s[0].get<int32_t>(), s[1].get<int32_t>()});
    }
    return true;
  }
  if (kind == "wheel" || kind == "notify") {
    e.kind = kind == "wheel" ? UiEvent::Wheel : UiEvent::Notify;
    if (!only({kind == "wheel" ? "wheel" : "notify"})) return false;
    const bool wheel = kind == "wheel";
    // A wheel delta is limited to 16 bits because SendUiEvent packs it into the high word of
    // wParam; a notification code may use the full int32 range.
    if (!IsInt(v, wheel ? -32768 : INT32_MIN, wheel ? 32767 : INT32_MAX)) {
      errors.Add(place + "." + kind, wheel ? "expected a wheel delta, an integer in -32768..32767"
                                           : "expected a notification code, a 32-bit integer");
      return false;
    }
    e.value = v.get<int32_t>();
    return true;
  }
  if (kind == "resize") {
    e.kind = UiEvent::Resize;
    if (!only({"resize"})) return false;
    // Zero is allowed for either side; the upper limit is the win32gl surface maximum.
    if (!v.is_array() || v.size() != 2 || !IsInt(v[0], 0, win32gl::kMaxSurfaceSide) ||
        !IsInt(v[1], 0, win32gl::kMaxSurfaceSide)) {
      errors.Add(place + ".resize", "expected [width, height], integers in 0.." +
                                        std::to_string(win32gl::kMaxSurfaceSide));
      return false;
    }
    e.width = v[0].get<int32_t>();
    e.height = v[1].get<int32_t>();
    return true;
  }
  if (kind == "close") {
    e.kind = UiEvent::Close;
    if (!only({"close"})) return false;
    // Only the literal true is accepted; false or 1 is an error.
    if (!v.is_boolean() || !v.get<bool>()) {
      errors.Add(place + ".close", "expected true");
      return false;
    }
    return true;
  }
  errors.Add(place, kEventHelp);
  return false;
}

}  // namespace

// Only "VLX_openwin" opens a view, one per run. The same count drives both the kMaxViews cap and
// the view numbering in the replay below.
int ViewsOpenedBy(const std::string& command) { return command == "VLX_openwin" ? 1 : 0; }

// Reports every malformed entry instead of stopping at the first, so ok is false if any error was
// added. Commands and events come back sorted by frame.
bool ReadUiScript(const Json& doc, UiScript& script, SceneErrors& errors) {
  bool ok = true;
  int views = 0;
  if (doc.contains("commands")) {
    const Json& list = doc["commands"];
    if (!list.is_array()) {
      errors.Add("commands", "expected an array of [frame, command name]");
      ok = false;
    } else {
      for (size_t i = 0; i < list.size(); ++i) {
        const Json& c = list[i];
        const std::string place = "commands[" + std::to_string(i) + "]";
        if (!c.is_array() || c.size() != 2 || !IsInt(c[0], INT32_MIN, INT32_MAX) ||
            !c[1].is_string()) {
          errors.Add(place, "expected [frame, command name], the frame a 32-bit integer");
          ok = false;
          continue;
        }
        // The plug-in stays null until ResolveCommands finds one.
        script.commands.push_back({c[0].get<int64_t>(), c[1].get<std::string>(), nullptr});
        views += ViewsOpenedBy(script.commands.back().name);
        // Stops reading commands at the first one that goes over kMaxViews, so later entries are
        // neither checked nor kept.
        if (views > kMaxViews) {
          errors.Add(place, "a scene opens at most " + std::to_string(kMaxViews) + " views");
          ok = false;
          break;
        }
      }
    }
  }
  // Runs parallel to script.events, so a replay error can name the entry's original place in
  // "input".
  std::vector<std::string> places;
  if (doc.contains("input")) {
    const Json& list = doc["input"];
    if (!list.is_array()) {
      errors.Add("input", "expected an array of [frame, view, event]");
      ok = false;
    } else {
      for (size_t i = 0; i < list.size(); ++i) {
        const Json& in = list[i];
        const std::string place = "input[" + std::to_string(i) + "]";
        if (!in.is_array() || in.size() != 3 || !IsInt(in[0], INT32_MIN, INT32_MAX) ||
            !IsInt(in[1], 1, UINT32_MAX)) {
          errors.Add(place,
                     "expected [frame, view, event], the frame a 32-bit integer, views from 1");
          ok = false;
          continue;
        }
        UiEvent e;
        e.frame = in[0].get<int64_t>();
        e.view = in[1].get<uint32_t>();
        if (!ReadEvent(in[2], e, place + "[2]", errors)) {
          ok = false;
          continue;
        }
        script.events.push_back(std::move(e));
        places.push_back(place);
      }
    }
  }
  // Both sorts are stable, so entries on the same frame keep their file order. Events are sorted
  // through indices so that places[k] still matches events[k].
  auto byFrame = [](const auto& a, const auto& b) { return a.frame < b.frame; };
  std::stable_sort(script.commands.begin(), script.commands.end(), byFrame);
  std::vector<size_t> order(script.events.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return script.events[a].frame < script.events[b].frame;
  });

  // Replays the script: views open as commands run (before their frame's input), close on
  // "close"; an event must find its view open.
  std::vector<bool> open;
  size_t next = 0;
  std::vector<UiEvent> sorted;
  for (size_t k : order) {
    const UiEvent& e = script.events[k];
    // Runs every command whose frame is at or before the event's frame, so a view opened at frame
    // 5 already takes input at frame 5. Views are numbered in opening order, and a closed view
    // never reopens: with two opens and "close" on view 1, a third open becomes view 3.
    for (; next < script.commands.size() && script.commands[next].frame <= e.frame; ++next)
      open.resize(open.size() + ViewsOpenedBy(script.commands[next].name), true);
    // IsInt already required view >= 1, so e.view - 1 cannot wrap.
    if (e.view > open.size() || !open[e.view - 1]) {
      errors.Add(places[k], "view " + std::to_string(e.view) + " is not open at frame " +
                                std::to_string(e.frame));
      ok = false;
    } else if (e.kind == UiEvent::Close) {
      open[e.view - 1] = false;
    }
    // An event is kept even if its view check failed; the result is in frame order and replaces
    // the original list.
    sorted.push_back(e);
  }
  script.events = std::move(sorted);
  return ok;
}

// Takes the first plug-in in list order that both registers the command and exports
// "<name>_Execute". Every command with no match adds its own error.
bool ResolveCommands(UiScript& script, const std::vector<XSI::Host::Plugin*>& plugins,
                     SceneErrors& errors) {
  bool ok = true;
  for (UiCommand& c : script.commands) {
    for (XSI::Host::Plugin* p : plugins)
      if (p->Registrations().FindCommand(c.name) && p->Symbol(c.name + "_Execute")) {
        c.plugin = p;
        break;
      }
    if (!c.plugin) {
      errors.Add("commands", "no loaded plug-in runs the command \"" + c.name + "\"");
      ok = false;
    }
  }
  return ok;
}

// Script views count from 1 and host views from 0. Close, notify and resize go through host calls,
// and success is reported as error staying empty.
bool SendUiEvent(const UiEvent& e, std::string& error) {
  const uint32_t view = e.view - 1;
  if (e.kind == UiEvent::Close) {
    if (!XSI::Host::CloseView(view).Succeeded())
      error = "view " + std::to_string(e.view) + " is not open";
    return error.empty();
  }
  if (e.kind == UiEvent::Notify) {
    if (!XSI::Host::NotifyView(view, e.value).Succeeded())
      error = "view " + std::to_string(e.view) + " shows no display";
    return error.empty();
  }
  if (e.kind == UiEvent::Resize) {
    if (!XSI::Host::ResizeView(view, e.width, e.height).Succeeded())
      error = "view " + std::to_string(e.view) + " cannot be resized to " +
              std::to_string(e.width) + "x" + std::to_string(e.height) +
              " (not open, or not enough memory)";
    return error.empty();
  }
  // Key, drag and wheel events go synchronously with SendMessageW to the view's first content
  // window.
  const std::vector<void*> windows = XSI::Host::ViewContentWindows(view);
  if (windows.empty()) {
    error = "view " + std::to_string(e.view) + " has no window";
    return false;
  }
  HWND w = static_cast<HWND>(windows.front());
  auto at = [](const DragStep& p) { return MAKELPARAM(p.x, p.y); };
  switch (e.kind) {
    case UiEvent::Key:
      SendMessageW(w, WM_KEYDOWN, e.key, 0);
      SendMessageW(w, WM_KEYUP, e.key, 0);
      break;
    case UiEvent::Drag: {
      // The matching button-up message is the down message plus one for all three buttons. It is
      // sent at the last point with no buttons held.
      const UINT down = e.button == MK_LBUTTON   ? WM_LBUTTONDOWN
                        : e.button == MK_RBUTTON ? WM_RBUTTONDOWN
                                                 : WM_MBUTTONDOWN;
      SendMessageW(w, down, e.button, at(e.points.front()));
      for (size_t i = 1; i < e.points.size(); ++i)
        SendMessageW(w, WM_MOUSEMOVE, e.button, at(e.points[i]));
      SendMessageW(w, down + 1, 0, at(e.points.back()));
      break;
    }
    case UiEvent::Wheel:
      // The delta goes into the high word of wParam as a 16-bit two's-complement value, for
      // example -120 becomes 0xFF88. lParam, the cursor position, is left at 0.
      SendMessageW(w, WM_MOUSEWHEEL,
                   MAKEWPARAM(0, static_cast<uint16_t>(static_cast<int16_t>(e.value))), 0);
      break;
    default:
      break;
  }
  return true;
}

// Writes one PNG for each open view whose front buffer can be read. Files are named by view number
// from 1 and frame padded to four digits: view 2 at frame 7 gives dir + "/view2_0007.png". Views
// that show nothing are skipped without an error. Returns the written paths, and adds write or
// memory failures to errors.
std::vector<std::string> DumpViews(const std::string& dir, int64_t frame,
                                   std::vector<std::string>& errors) {
  std::vector<std::string> written;
  const std::vector<XSI::Host::ViewRecord> views = XSI::Host::Views();
  for (uint32_t k = 0; k < views.size(); ++k) {
    if (!views[k].open) continue;
    char name[64];
    std::snprintf(name, sizeof name, "/view%u_%04lld.png", k + 1, static_cast<long long>(frame));
    const std::vector<void*> windows = XSI::Host::ViewContentWindows(k);
    try {
      std::vector<uint8_t> rgba;
      int width = 0, height = 0;
      if (windows.empty() ||
          !win32gl::readFrontBuffer(static_cast<HWND>(windows.front()), rgba, width, height) ||
          width <= 0 || height <= 0)
        continue;  // nothing shown in the view
      // Row 0 of the front buffer is the bottom; PNG rows go top first.
      const size_t row = static_cast<size_t>(width) * 4;
      std::vector<uint8_t> top(rgba.size());
      // Output row y takes buffer row height - 1 - y; with height 3, rows 2, 1 and 0 become rows
      // 0, 1 and 2.
      for (int y = 0; y < height; ++y)
        std::copy(rgba.begin() + (height - 1 - y) * row, rgba.begin() + (height - y) * row,
                  top.begin() + y * row);
      std::string error;
      if (vlxrender::writePng8(dir + name, top, width, height, error))
        written.push_back(dir + name);
      else
        errors.push_back(error);
    } catch (const std::bad_alloc&) {
      // The failed allocation may come before the buffer size is known, so the message gives the
      // view record's own size.
      errors.push_back(dir + name + ": not enough memory to read back the view's " +
                       std::to_string(views[k].width) + "x" + std::to_string(views[k].height) +
                       " pixels");
    }
  }
  return written;
}

}  // namespace vlxhost
