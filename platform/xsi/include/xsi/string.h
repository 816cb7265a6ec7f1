// CString (host text) and CStringArray.
//
// Text is UTF-8 inside. Wide text (wchar_t, UTF-32 on Linux) converts to and from it;
// invalid code points and malformed UTF-8 become U+FFFD.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "xsi/export.h"

namespace XSI {

class XSI_API CString {
 public:
  CString() = default;
  CString(const char* utf8);  // null gives the empty text
  CString(const std::string& utf8) : mText(utf8) {}
  CString(const wchar_t* wide);  // null gives the empty text
  CString(const std::wstring& wide);

  // The UTF-8 bytes, NUL-terminated; plain ASCII when the text is ASCII. Valid while the
  // CString lives and is not modified.
  const char* GetAsciiString() const { return mText.c_str(); }
  const std::string& GetUtf8() const { return mText; }
  std::wstring GetWideString() const;

  // Length in bytes of the UTF-8 form.
  uint32_t Length() const { return static_cast<uint32_t>(mText.size()); }
  bool IsEmpty() const { return mText.empty(); }
  void Clear() { mText.clear(); }

  CString& operator+=(const CString& o) {
    mText += o.mText;
    return *this;
  }
  friend CString operator+(const CString& a, const CString& b) {
    return CString(a.mText + b.mText);
  }

  bool operator==(const CString& o) const { return mText == o.mText; }
  bool operator!=(const CString& o) const { return mText != o.mText; }
  bool operator<(const CString& o) const { return mText < o.mText; }

 private:
  std::string mText;
};

class XSI_API CStringArray {
 public:
  CStringArray() = default;
  CStringArray(std::initializer_list<CString> items) : mItems(items) {}

  void Add(const CString& s) { mItems.push_back(s); }
  uint32_t GetCount() const { return static_cast<uint32_t>(mItems.size()); }
  const CString& operator[](uint32_t i) const { return mItems[i]; }
  CString& operator[](uint32_t i) { return mItems[i]; }
  void Clear() { mItems.clear(); }

  std::vector<CString>::const_iterator begin() const { return mItems.begin(); }
  std::vector<CString>::const_iterator end() const { return mItems.end(); }

 private:
  std::vector<CString> mItems;
};

}  // namespace XSI
