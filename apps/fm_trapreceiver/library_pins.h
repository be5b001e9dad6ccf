// What keeps a shared library in the process after dlclose, read from its ELF file: glibc
// unmaps a library only when nothing pins it, and three things in the file do (or may):
//   - the nodelete flag (linked with -z nodelete, or opened with RTLD_NODELETE);
//   - unique symbols (STB_GNU_UNIQUE: g++ gives them to inline and template static data of
//     default visibility), which glibc never lets go of;
//   - thread_local objects with destructors (__cxa_thread_atexit): every thread that ran such
//     code holds the library until the thread ends.
#pragma once

#include <string>

namespace fmrecv {

// What in `path` keeps it loaded, as a text for the run log ("thread_local objects with
// destructors (it calls __cxa_thread_atexit)", several joined by "; "); "" when nothing does or
// the file is no 64-bit ELF library that can be read.
std::string unloadBlockers(const std::string& path);

// True while a library opened from `path` is still mapped in this process (dlopen with
// RTLD_NOLOAD, which loads nothing).
bool stillLoaded(const std::string& path);

}  // namespace fmrecv
