// Wavefront OBJ: vertices and faces.
#include "obj_reader.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/scene_json/checked_json.h"

namespace vlxhost {
namespace {

// The whole token must be consumed and the result finite, so "1.5x", "nan", "inf" and an
// overflowing "1e999" (which sets errno) are all refused.
bool ParseDouble(const std::string& token, double& out) {
  if (token.empty()) return false;
  char* end = nullptr;
  errno = 0;
  out = std::strtod(token.c_str(), &end);
  return *end == '\0' && errno == 0 && std::isfinite(out);
}

// The vertex index of a face corner ("i", "i/t", "i//n", "i/t/n"), made 0-based.
bool ParseCorner(const std::string& token, size_t vertexCount, int32_t& out, std::string& why) {
  // Only the text before the first '/' is read, or the whole token when it has none: "12/3/4" and
  // "12//4" both give "12".
  std::string first = token.substr(0, token.find('/'));
  char* end = nullptr;
  errno = 0;
  long long i = std::strtoll(first.c_str(), &end, 10);
  if (first.empty() || *end != '\0' || errno != 0) {
    why = "bad face corner \"" + token + "\"";
    return false;
  }
  // Positive indices are 1-based, and negative ones count back: with 5 vertices, 2 gives 1, -1
  // gives 4, -5 gives 0, and -6 gives -1, which is refused. Zero is refused on its own below.
  long long index = i > 0 ? i - 1 : static_cast<long long>(vertexCount) + i;
  if (i == 0 || index < 0 || index >= static_cast<long long>(vertexCount)) {
    why = "face index " + first + " out of range (" + std::to_string(vertexCount) + " vertices)";
    return false;
  }
  out = static_cast<int32_t>(index);
  return true;
}

}  // namespace

bool ParseObj(std::istream& in, ObjMesh& mesh, std::string& error) {
  mesh = ObjMesh();
  std::string line;
  for (size_t lineNo = 1; std::getline(in, line); ++lineNo) {
    if (line.find('\0') != std::string::npos) {
      error = "line " + std::to_string(lineNo) + ": binary data, not OBJ text";
      return false;
    }
    std::istringstream words(line);
    std::string tag;
    words >> tag;
    std::vector<std::string> args;
    for (std::string w; words >> w;) args.push_back(w);
    std::string why;

    if (tag == "v") {
      double xyz[3];
      // A fourth value (w) is allowed but never parsed or kept.
      bool ok = args.size() >= 3 && args.size() <= 4;
      for (int k = 0; ok && k < 3; ++k) ok = ParseDouble(args[k], xyz[k]);
      if (!ok)
        why = "expected \"v x y z\"";
      else
        mesh.points.insert(mesh.points.end(), xyz, xyz + 3);
    } else if (tag == "f") {
      // Only vertices read above this line count, so a face cannot refer forward to a later
      // vertex.
      size_t vertexCount = mesh.points.size() / 3;
      std::vector<int32_t> corners(args.size());
      bool ok = args.size() >= 3;
      if (!ok) why = "a face needs at least 3 corners";
      for (size_t k = 0; ok && k < args.size(); ++k)
        ok = ParseCorner(args[k], vertexCount, corners[k], why);
      // Triangles are added only after every corner parsed, so a bad face adds none; corners a b c
      // d give (a,b,c) and (a,c,d).
      for (size_t k = 1; ok && k + 1 < corners.size(); ++k)
        mesh.triangles.insert(mesh.triangles.end(), {corners[0], corners[k], corners[k + 1]});
    }
    // Lines with any other tag leave `why` empty and are skipped; the first bad line ends the
    // parse.
    if (!why.empty()) {
      error = "line " + std::to_string(lineNo) + ": " + why;
      return false;
    }
  }
  return true;
}

bool ReadObjFile(const std::string& path, ObjMesh& mesh, std::string& error) {
  std::string text;
  // The file is read whole first, and its own error text is passed on unchanged.
  if (!vlxjson::readRegularFile(path, text, error)) return false;
  std::istringstream in(text);
  return ParseObj(in, mesh, error);
}

}  // namespace vlxhost
