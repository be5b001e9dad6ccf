// CSAsnXMLAdapter on pugixml: the file is read whole (bounded), parsed without DTD processing,
// and copied into the area/description/parameter tree.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <pugixml.hpp>

#include "fm_trapfaultapi/platform/xml_adapter.h"

namespace {

// Turns one XML document into a tree of areas, descriptions and parameters and hands it out whole
// or by index. HandleXML resolves the path, reads the file through readBounded, parses the buffer
// and copies it level by level with makeArea, makeDesc and makePara. The result reaches m_tree as
// the last step, so GetCppWrap gives null until a call has succeeded.
constexpr long kMaxFileBytes = 16L * 1024 * 1024;

template <class T>
T* atIndex(const std::vector<std::unique_ptr<T>>& items, int index) {
  // With three items, -1 and 3 both give null. A valid index can give null too, because an element
  // of the wrong name keeps its slot as a null entry.
  if (index < 0 || static_cast<std::size_t>(index) >= items.size()) return nullptr;
  return items[static_cast<std::size_t>(index)].get();
}

bool isNamed(const pugi::xml_node& node, const char* name) { return std::strcmp(node.name(), name) == 0; }

std::unique_ptr<CSPara> makePara(const pugi::xml_node& node) {
  const pugi::xml_attribute name = node.attribute("name");
  // An absent name attribute refuses the element, while name="" is present and passes. An absent
  // value reads as an empty string.
  if (!isNamed(node, "para") || name.empty()) return nullptr;
  return std::make_unique<CSPara>(name.value(), node.attribute("value").value());
}

std::unique_ptr<CSDesc> makeDesc(const pugi::xml_node& node) {
  if (!isNamed(node, "desc")) return nullptr;
  auto desc = std::make_unique<CSDesc>(node.attribute("name").value());
  for (const pugi::xml_node& child : node.children()) {
    // Text and comment nodes take no index, but a rejected element does: after para, other, para,
    // index 2 is the second para.
    if (child.type() == pugi::node_element) desc->paras().push_back(makePara(child));
  }
  return desc;
}

std::unique_ptr<CSAreaDesc> makeArea(const pugi::xml_node& node) {
  if (!isNamed(node, "area")) return nullptr;
  auto area = std::make_unique<CSAreaDesc>(node.attribute("name").value());
  for (const pugi::xml_node& child : node.children()) {
    if (child.type() == pugi::node_element) area->descs().push_back(makeDesc(child));
  }
  return area;
}

// Reads a whole regular file of at most kMaxFileBytes; false with `why` set otherwise.
bool readBounded(const std::string& path, std::string& content, const char*& why) {
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (f == nullptr) {
    why = "cannot open the file";
    return false;
  }
  // The open descriptor is checked, not the path, so the answer concerns the file that is read.
  struct stat st {};
  bool ok = ::fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);
  if (!ok) why = "not a regular file";
  // Checked before the buffer is sized; exactly 16777216 bytes still pass.
  if (ok && st.st_size > kMaxFileBytes) {
    why = "file too large";
    ok = false;
  }
  if (ok) {
    content.resize(static_cast<std::size_t>(st.st_size));
    const std::size_t n = content.empty() ? 0 : std::fread(&content[0], 1, content.size(), f);
    // A file that grew after fstat is cut at the size seen, never read past the buffer.
    content.resize(n);
    ok = std::ferror(f) == 0;
    if (!ok) why = "read error";
  }
  std::fclose(f);
  return ok;
}

}  // namespace

CSPara* CSDesc::GetParaByIndex(int index) const { return atIndex(m_paras, index); }
CSDesc* CSAreaDesc::GetDescByIndex(int index) const { return atIndex(m_descs, index); }
CSAreaDesc* CSCommIniWrap::GetAreaByIndex(int index) const { return atIndex(m_areas, index); }

CSAsnXMLAdapter::CSAsnXMLAdapter(const std::string& directory) : m_directory(directory) {}
CSAsnXMLAdapter::~CSAsnXMLAdapter() = default;

int CSAsnXMLAdapter::HandleXML(int mode, const char* file, std::ostream* log) {
  // Dropped before any check, so a failed call leaves no old tree, and pointers got without
  // detaching die here.
  m_tree.reset();
  auto fail = [log, file](const char* why) {
    if (log != nullptr) *log << "CSAsnXMLAdapter::HandleXML: " << why << ": " << (file != nullptr ? file : "") << "\n";
    return -1;
  };
  if (mode != 1) return fail("unknown mode");
  if (file == nullptr || *file == '\0') return fail("no file");
  std::string path = file;
  // With directory "conf", "a.xml" becomes "conf/a.xml"; "/a.xml" stays as it is.
  if (path[0] != '/' && !m_directory.empty()) path = m_directory + "/" + path;

  std::string content;
  const char* why = "";
  if (!readBounded(path, content, why)) return fail(why);
  pugi::xml_document doc;
  // Default parsing: DOCTYPE skipped, only predefined entities and character references.
  const pugi::xml_parse_result parsed = doc.load_buffer(content.data(), content.size(), pugi::parse_default);
  if (!parsed) return fail(parsed.description());
  const pugi::xml_node root = doc.document_element();
  if (!isNamed(root, "commini")) return fail("root element is not <commini>");

  std::unique_ptr<CSCommIniWrap> tree(new CSCommIniWrap());
  for (const pugi::xml_node& child : root.children()) {
    if (child.type() == pugi::node_element) tree->areas().push_back(makeArea(child));
  }
  m_tree = std::move(tree);
  return 0;
}

// Detaching passes ownership to the caller and leaves null behind until the next successful
// HandleXML.
CSCommIniWrap* CSAsnXMLAdapter::GetCppWrap(bool detach) {
  return detach ? m_tree.release() : m_tree.get();
}
