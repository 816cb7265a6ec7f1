// Path templates shared by every library that writes or reads frame files, so that
// a template that names a written file also finds it when read back.
//
//  - "$F" followed by a digit d is the frame number zero-padded to at least d
//    characters (the padding goes in front of the sign: -5 with "$F3" is "0-5");
//    "$F" without a digit is the unpadded frame number. Only the first "$F" is replaced.
//  - "$FIELDNAME" is the name of the field; the substituted name cannot leave the
//    folder: "/", "\" and ".." segments in it become "_".
//  - "/" is the separator; "\" is read as "/". A folder gets a closing "/".
#pragma once

#include <cstdint>
#include <string>

#include "core_system/file_failure.h"
#include "core_system/garray.h"

namespace dravcore {

// The frame-token rule on a standard string.
std::string substituteFrameToken(const std::string& text, int32_t frame);
// The frame-token rule in place on a text (grid names); an empty text stays empty.
bool substituteFrame(text_t& text, int32_t frame);

// Replaces the first `token` in `text` by the field name made safe for a path.
bool substituteFieldNameToken(const text_t& token, const text_t& fieldName, text_t& text);
// The field name as it may appear inside a path: separators and ".." segments become "_".
std::string safePathComponent(const std::string& name);

// Folder rule: frame token, "\" read as "/", closing "/" added. An empty folder stays
// empty (the current directory).
bool appendFrameNumber(text_t& folder, int32_t frame);
inline bool buildFramedFolder(text_t& folder, int32_t frame) { return appendFrameNumber(folder, frame); }

// File-name rule: when both texts are non-empty, the name's frame token is replaced,
// then "." (unless the extension starts with one) and the extension are appended.
bool setExtension(const text_t& extension, text_t& name, int32_t frame);
inline bool buildFramePath(const text_t& extension, text_t& name, int32_t frame) {
  return setExtension(extension, name, frame);
}

// Creates the folder and its missing parents. True when it exists as a directory
// afterwards; false when a part of the path is a file or a folder cannot be made, with the
// failure in `failure` when given: step kFolder and the system's reason (ENOTDIR when the path,
// or a part of it, names something that is not a folder). failure->text(folder) is its line's
// "<folder> (<reason>)".
bool ensureDirectory(const text_t& path, fileFailure_t* failure = nullptr);
inline bool createDirectories(const text_t& folder, fileFailure_t* failure = nullptr) {
  return ensureDirectory(folder, failure);
}

}  // namespace dravcore
