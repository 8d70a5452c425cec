#include "pkg/audio/device/library.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <vector>

namespace tessavox::device::detail {

base::Result<Library> Library::Open(std::initializer_list<const char*> names) {
  std::vector<std::string> failures;
  for (const char* name : names) {
    // Lazy: binding every function of the library and its dependencies up
    // front costs more than the player's first minute of audio. What this
    // layer calls is looked up by Bind anyway, and fails there.
    if (void* handle = dlopen(name, RTLD_LAZY | RTLD_LOCAL)) return Library(handle, name);
    const char* why = dlerror();
    failures.push_back(why != nullptr ? why : name);
  }
  return base::Fail(fmt::format("load {}", fmt::join(failures, "; ")));
}

void* Library::find(const char* symbol) const { return dlsym(handle_, symbol); }

base::Error Library::missing(const char* symbol) const {
  return base::Error(fmt::format("{}: missing symbol {}", name_, symbol));
}

}  // namespace tessavox::device::detail
