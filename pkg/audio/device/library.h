#pragma once

#include <initializer_list>
#include <string>

#include "pkg/base/error.h"

namespace tessavox::device::detail {

// A shared library opened with dlopen and kept for the rest of the process:
// the sound libraries start threads and register exit handlers of their own,
// so unloading one is never safe.
class Library {
 public:
  // The first of `names` that loads; the error names each one that failed.
  static base::Result<Library> Open(std::initializer_list<const char*> names);

  const std::string& name() const { return name_; }

  // Resolves `symbol` into `fn`, a function pointer of the symbol's own type.
  template <class F>
  base::Status Bind(F*& fn, const char* symbol) const {
    void* p = find(symbol);
    if (p == nullptr) return base::Fail(missing(symbol));
    fn = reinterpret_cast<F*>(p);
    return {};
  }

  // For a symbol that older versions of the library lack: `fn` stays null
  // without it, and the caller does without.
  template <class F>
  void BindIfPresent(F*& fn, const char* symbol) const {
    fn = reinterpret_cast<F*>(find(symbol));
  }

 private:
  Library(void* handle, std::string name) : handle_(handle), name_(std::move(name)) {}
  void* find(const char* symbol) const;
  base::Error missing(const char* symbol) const;

  void* handle_;
  std::string name_;
};

// A library's functions, bound on first use and kept for the process: `bind`
// fills an Api (a record of function pointers) from the first of `names` that
// loads. Each Api type is loaded once; a failure is kept too.
template <class Api>
base::Result<const Api*> LoadApi(std::initializer_list<const char*> names,
                                 base::Status (*bind)(const Library&, Api&)) {
  static const base::Result<Api> loaded = [&]() -> base::Result<Api> {
    auto lib = Library::Open(names);
    if (!lib) return base::Fail(lib.error());
    Api api;
    if (auto ok = bind(*lib, api); !ok) return base::Fail(ok.error());
    return api;
  }();
  if (!loaded) return base::Fail(loaded.error());
  return &*loaded;
}

}  // namespace tessavox::device::detail

// Declares one function-pointer member per name, typed from the library's own
// prototype (the headers serve for types only; nothing calls the prototypes).
#define TESSAVOX_DEVICE_DECLARE_FN(fn) decltype(&::fn) fn = nullptr;
// Binds one member inside a function returning base::Status.
#define TESSAVOX_DEVICE_BIND_FN(fn) \
  if (auto bound = lib.Bind(api.fn, #fn); !bound) return bound;
// Binds one member that may stay null (Library::BindIfPresent).
#define TESSAVOX_DEVICE_BIND_OPTIONAL_FN(fn) lib.BindIfPresent(api.fn, #fn);
