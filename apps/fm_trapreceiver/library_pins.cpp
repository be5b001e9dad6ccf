// Reading an ELF library for what keeps it from being unloaded.
#include "library_pins.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace fmrecv {

namespace {

// A read-only map of a whole file; empty when it cannot be had.
class MappedFile {
public:
  // The descriptor is needed only until mmap has returned: the mapping outlives the close. Each
  // failure leaves m_data null and m_size 0, which at() and text() test first, so a caller needs
  // no check of its own.
  explicit MappedFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    // mmap refuses a length of 0, so an empty file stays unmapped like a missing one.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (p != MAP_FAILED) {
        m_data = static_cast<const unsigned char*>(p);
        m_size = static_cast<std::size_t>(st.st_size);
      }
    }
    ::close(fd);
  }
  ~MappedFile() {
    if (m_data != nullptr) ::munmap(const_cast<unsigned char*>(m_data), m_size);
  }
  // A copy would hold the same pointer, and the second destructor would unmap the range again.
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // `count` objects of T at `offset`, or null when they do not lie inside the file.
  template <typename T>
  const T* at(std::uint64_t offset, std::uint64_t count = 1) const {
    // Dividing the room left, instead of multiplying count by the size, keeps a huge count read
    // from the file from overflowing. With 100 bytes, offset 40 and 24-byte symbols, 60 / 24 = 2,
    // so a count of 3 gives null.
    if (m_data == nullptr || offset > m_size || count > (m_size - offset) / sizeof(T)) return nullptr;
    // The map begins on a page boundary, so the offset alone decides whether the pointer is
    // aligned for T.
    if (offset % alignof(T) != 0) return nullptr;
    return reinterpret_cast<const T*>(m_data + offset);
  }
  // The NUL-ended text at `offset` of a string table of `size` bytes at `table`.
  std::string text(std::uint64_t table, std::uint64_t size, std::uint64_t offset) const {
    if (m_data == nullptr || table > m_size || size > m_size - table || offset >= size) return std::string();
    const char* begin = reinterpret_cast<const char*>(m_data + table + offset);
    // The search ends with the table; a name without its NUL there comes back empty instead of
    // running on into other bytes.
    const void* end = std::memchr(begin, '\0', static_cast<std::size_t>(size - offset));
    return end == nullptr ? std::string() : std::string(begin, static_cast<const char*>(end));
  }

private:
  const unsigned char* m_data = nullptr;
  std::size_t m_size = 0;
};

constexpr std::size_t kUniqueNamesShown = 3;

}  // namespace

// Walks the section headers once, gathering flags and names, and joins the findings at the end. A
// file stripped of its section headers therefore yields "".
std::string unloadBlockers(const std::string& path) {
  const MappedFile f(path);
  const auto* eh = f.at<Elf64_Ehdr>(0);
  // The section table is indexed below as an array of Elf64_Shdr, so both the 64-bit class and the
  // entry size have to match that type.
  if (eh == nullptr || std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64 ||
      eh->e_shentsize != sizeof(Elf64_Shdr)) {
    return std::string();
  }
  const auto* sections = f.at<Elf64_Shdr>(eh->e_shoff, eh->e_shnum);
  if (sections == nullptr) return std::string();
  bool nodelete = false, threadDestructors = false;
  std::vector<std::string> unique;
  std::size_t uniqueCount = 0;
  for (std::size_t i = 0; i < eh->e_shnum; ++i) {
    const Elf64_Shdr& s = sections[i];
    if (s.sh_type == SHT_DYNAMIC && s.sh_entsize == sizeof(Elf64_Dyn)) {
      const auto* dyn = f.at<Elf64_Dyn>(s.sh_offset, s.sh_size / sizeof(Elf64_Dyn));
      // DT_NULL ends the dynamic entries; what follows it in the section is padding. A section
      // outside the file leaves dyn null and is passed over.
      for (std::size_t d = 0; dyn != nullptr && d < s.sh_size / sizeof(Elf64_Dyn) && dyn[d].d_tag != DT_NULL; ++d) {
        if (dyn[d].d_tag == DT_FLAGS_1 && (dyn[d].d_un.d_val & DF_1_NODELETE) != 0) nodelete = true;
      }
    }
    // The sh_link of a dynamic symbol table is the index of its string table; it is checked here
    // before it indexes sections.
    if (s.sh_type != SHT_DYNSYM || s.sh_entsize != sizeof(Elf64_Sym) || s.sh_link >= eh->e_shnum) continue;
    const Elf64_Shdr& strings = sections[s.sh_link];
    const std::uint64_t n = s.sh_size / sizeof(Elf64_Sym);
    const auto* syms = f.at<Elf64_Sym>(s.sh_offset, n);
    for (std::uint64_t k = 0; syms != nullptr && k < n; ++k) {
      const Elf64_Sym& sym = syms[k];
      const std::string name = f.text(strings.sh_offset, strings.sh_size, sym.st_name);
      // An undefined symbol is one the library imports, which shows that it uses the function. A
      // library that defines __cxa_thread_atexit itself is not counted for it, and a unique symbol
      // counts only where it is defined.
      if (sym.st_shndx == SHN_UNDEF) {
        if (name == "__cxa_thread_atexit" || name == "__cxa_thread_atexit_impl") threadDestructors = true;
      } else if (ELF64_ST_BIND(sym.st_info) == STB_GNU_UNIQUE) {
        if (unique.size() < kUniqueNamesShown) unique.push_back(name);
        ++uniqueCount;
      }
    }
  }
  std::string out;
  const auto add = [&out](const std::string& part) { out += (out.empty() ? "" : "; ") + part; };
  if (nodelete) add("it is marked nodelete (linked with -z nodelete)");
  if (uniqueCount > 0) {
    std::string names;
    for (const std::string& u : unique) names += (names.empty() ? "" : ", ") + u;
    // The total goes on counting after the list is full: five unique symbols give "5 unique
    // symbols", three names and then ", ...".
    if (uniqueCount > unique.size()) names += ", ...";
    add(std::to_string(uniqueCount) + " unique symbol" + (uniqueCount == 1 ? "" : "s") +
        " (STB_GNU_UNIQUE: inline or template static data of default visibility; build with "
        "-fvisibility=hidden or -fno-gnu-unique): " + names);
  }
  if (threadDestructors) {
    add("thread_local objects with destructors (it calls __cxa_thread_atexit): each thread that ran them holds it "
        "until the thread ends");
  }
  return out;
}

// The caller has to drop its own handle first, since that handle alone would keep the library
// mapped and the answer true.
bool stillLoaded(const std::string& path) {
  void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  ::dlclose(handle);  // the reference RTLD_NOLOAD took
  return true;
}

}  // namespace fmrecv
