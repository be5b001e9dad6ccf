// XML utility layer: CSAsnXMLAdapter reads a configuration file into a three-level tree of
// areas, descriptions and parameters.
//
// File form (element and attribute names are fixed; other attributes are ignored):
//   <commini>
//     <area name="...">
//       <desc name="...">
//         <para name="17" value="text of code 17"/>
//       </desc>
//     </area>
//   </commini>
// Comments, text and processing instructions between elements are skipped. A child element of
// the wrong name, or a <para> without a name attribute, still counts at its index but is given
// as null, so readers see exactly where the file is malformed. No DTD is read and no entity is
// expanded (only the five predefined ones and character references); files over 16 MiB are
// refused.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "fm_trapfaultapi/platform/export.h"

class OVIX_API CSPara {
public:
  CSPara(std::string name, std::string value) : m_name(std::move(name)), m_value(std::move(value)) {}
  // Zero-terminated, valid while the tree lives.
  const char* GetName() const { return m_name.c_str(); }
  const char* GetValue() const { return m_value.c_str(); }

private:
  std::string m_name;
  std::string m_value;
};

class OVIX_API CSDesc {
public:
  explicit CSDesc(std::string name) : m_name(std::move(name)) {}
  const char* GetName() const { return m_name.c_str(); }
  int GetParaCount() const { return static_cast<int>(m_paras.size()); }
  // Null for an index out of range or a malformed element.
  CSPara* GetParaByIndex(int index) const;
  std::vector<std::unique_ptr<CSPara>>& paras() { return m_paras; }

private:
  std::string m_name;
  std::vector<std::unique_ptr<CSPara>> m_paras;
};

class OVIX_API CSAreaDesc {
public:
  explicit CSAreaDesc(std::string name) : m_name(std::move(name)) {}
  const char* GetName() const { return m_name.c_str(); }
  int GetDescCount() const { return static_cast<int>(m_descs.size()); }
  CSDesc* GetDescByIndex(int index) const;
  std::vector<std::unique_ptr<CSDesc>>& descs() { return m_descs; }

private:
  std::string m_name;
  std::vector<std::unique_ptr<CSDesc>> m_descs;
};

// The parsed tree. Freed with Delete() by whoever owns it (see GetCppWrap).
class OVIX_API CSCommIniWrap {
public:
  CSCommIniWrap() = default;
  CSCommIniWrap(const CSCommIniWrap&) = delete;
  CSCommIniWrap& operator=(const CSCommIniWrap&) = delete;

  int GetAreaCount() const { return static_cast<int>(m_areas.size()); }
  CSAreaDesc* GetAreaByIndex(int index) const;
  std::vector<std::unique_ptr<CSAreaDesc>>& areas() { return m_areas; }
  void Delete() { delete this; }

private:
  friend struct std::default_delete<CSCommIniWrap>;
  ~CSCommIniWrap() = default;
  std::vector<std::unique_ptr<CSAreaDesc>> m_areas;
};

class OVIX_API CSAsnXMLAdapter {
public:
  // Relative file names given to HandleXML are taken inside `directory`.
  explicit CSAsnXMLAdapter(const std::string& directory);
  ~CSAsnXMLAdapter();
  CSAsnXMLAdapter(const CSAsnXMLAdapter&) = delete;
  CSAsnXMLAdapter& operator=(const CSAsnXMLAdapter&) = delete;

  // Mode 1 reads `file` into the tree (replacing one read before). 0 when read; -1 for an
  // unknown mode or a file that cannot be read, is too large or is no such tree (any tree read
  // before is dropped). When `log` is given, a failure's reason is written to it.
  int HandleXML(int mode, const char* file, std::ostream* log);
  // The tree of the last successful read, or null. With `detach` true the caller owns it (and
  // frees it with Delete()); later calls give null until the next read. With false the adapter
  // keeps it, valid until the next read or the adapter's end.
  CSCommIniWrap* GetCppWrap(bool detach);

private:
  std::string m_directory;
  std::unique_ptr<CSCommIniWrap> m_tree;
};
