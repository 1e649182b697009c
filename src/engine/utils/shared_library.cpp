#include "engine/utils/shared_library.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace vantrel::engine::utils {

namespace {

std::string last_error() {
#ifdef _WIN32
  return "system error " + std::to_string(GetLastError());
#else
  const char* reason = dlerror();
  return reason ? reason : "unknown reason";
#endif
}

}  // namespace

SharedLibrary::SharedLibrary(const std::string& file_name, const std::string& what)
    : file_name_(file_name), what_(what) {
#ifdef _WIN32
  // The program's folder and the system's, never the current folder: a library planted where
  // the program happens to run is not loaded.
  handle_ = LoadLibraryExA(file_name.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
#else
  // Global: a library loaded after it (Tk after Tcl) finds its symbols.
  handle_ = dlopen(file_name.c_str(), RTLD_NOW | RTLD_GLOBAL);
#endif
  if (handle_ == nullptr) throw SharedLibraryError("cannot load " + what_ + " (" + file_name_ + "): " + last_error());
}

void* SharedLibrary::symbol(const char* name) const {
#ifdef _WIN32
  void* found = reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
#else
  dlerror();
  void* found = dlsym(handle_, name);
#endif
  if (found == nullptr)
    throw SharedLibraryError(what_ + " (" + file_name_ + ") has no function " + name + ": " + last_error());
  return found;
}

}  // namespace vantrel::engine::utils
