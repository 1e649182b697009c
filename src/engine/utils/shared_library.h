#pragma once
// A shared library opened by name when first needed, for libraries that only some commands
// use (the windows' toolkit, HTTP, the system bus): the program starts without them, so a
// backup, a restore or a server process does not pay for loading and relocating them.
//
// A library stays loaded until the process exits: its threads, handlers and the pointers
// taken from it may outlive any one user.
#include <stdexcept>
#include <string>

namespace vantrel::engine::utils {

// A library that cannot be loaded, or lacks a function. The text names the library, the
// function and the system's reason.
class SharedLibraryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SharedLibrary {
 public:
  // Loads `file_name` (the library's run-time name, "libcurl.so.4"). `what` says what it is
  // for in errors ("the HTTP library"). Throws SharedLibraryError.
  SharedLibrary(const std::string& file_name, const std::string& what);

  // The function `name` of the library, as a function pointer of type F. Throws
  // SharedLibraryError when the library has no such symbol.
  template <typename F>
  F function(const char* name) const {
    return reinterpret_cast<F>(symbol(name));
  }
  void* symbol(const char* name) const;

  const std::string& file_name() const { return file_name_; }

 private:
  std::string file_name_;
  std::string what_;
  void* handle_ = nullptr;
};

}  // namespace vantrel::engine::utils

// The library's function `fn` typed as its own declaration: VANTREL_FUNCTION(lib, curl_easy_init).
#define VANTREL_FUNCTION(library, fn) (library).function<decltype(&::fn)>(#fn)
