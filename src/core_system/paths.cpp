// The path templates of frame files, shared by every library that writes or reads them.
#include "core_system/paths.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

namespace dravcore {
namespace {

void toForwardSlashes(std::string& s) { std::replace(s.begin(), s.end(), '\\', '/'); }

bool assignText(text_t& text, const std::string& s) { return text.assign(s.data(), static_cast<int64_t>(s.size())); }

}  // namespace

std::string substituteFrameToken(const std::string& text, int32_t frame) {
  const size_t at = text.find("$F");
  if (at == std::string::npos) return text;
  std::string number = std::to_string(frame);
  size_t tokenLength = 2;
  if (at + 2 < text.size() && text[at + 2] >= '0' && text[at + 2] <= '9') {
    const size_t width = static_cast<size_t>(text[at + 2] - '0');
    if (number.size() < width) number.insert(0, width - number.size(), '0');
    tokenLength = 3;
  }
  std::string out = text;
  out.replace(at, tokenLength, number);
  return out;
}

bool substituteFrame(text_t& text, int32_t frame) {
  if (text.length() == 0) return true;
  return assignText(text, substituteFrameToken(text.str(), frame));
}

std::string safePathComponent(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  size_t segmentStart = 0;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/' || name[i] == '\\') {
      const std::string segment = name.substr(segmentStart, i - segmentStart);
      out += segment == ".." ? std::string("_") : segment;
      if (i < name.size()) out += '_';
      segmentStart = i + 1;
    }
  }
  return out;
}

bool substituteFieldNameToken(const text_t& token, const text_t& fieldName, text_t& text) {
  const std::string t = token.str();
  std::string s = text.str();
  if (t.empty()) return true;
  const size_t at = s.find(t);
  if (at == std::string::npos) return true;
  // The field's name is the text up to its first zero byte.
  const std::string name(fieldName.c_str());
  s.replace(at, t.size(), safePathComponent(name));
  return assignText(text, s);
}

bool appendFrameNumber(text_t& folder, int32_t frame) {
  if (folder.length() == 0) return true;
  std::string s = substituteFrameToken(folder.str(), frame);
  toForwardSlashes(s);
  if (!s.empty() && s.back() != '/') s += '/';
  return assignText(folder, s);
}

bool setExtension(const text_t& extension, text_t& name, int32_t frame) {
  if (extension.length() == 0 || name.length() == 0) return true;
  std::string s = substituteFrameToken(name.str(), frame);
  toForwardSlashes(s);
  const std::string ext = extension.str();
  if (ext[0] != '.') s += '.';
  s += ext;
  return assignText(name, s);
}

bool ensureDirectory(const text_t& path, fileFailure_t* failure) {
  std::string p = path.str();
  if (p.empty()) return true;
  toForwardSlashes(p);
  std::error_code ec;
  std::filesystem::create_directories(p, ec);
  if (!ec && std::filesystem::is_directory(p, ec)) return true;
  if (failure) {
    failure->step = fileFailure_t::step_t::kFolder;
    // The folder itself named by a file is "exists" to the system; to the user it is, as a file
    // on the way is, something that is not a folder.
    failure->error = !ec || ec == std::errc::file_exists ? ENOTDIR : ec.value();
  }
  return false;
}

}  // namespace dravcore
