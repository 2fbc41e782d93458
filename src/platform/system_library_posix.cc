/*
 * Opens the CUDA driver and NVML with dlopen, keeping dlerror's text when opening fails; entry
 * points are then looked up by name.
 */
#include "system_library.h"

#include <dlfcn.h>

namespace {

SystemLibrary open_library(const std::string& file) {
  SystemLibrary lib;
  lib.name = file;
  // RTLD_NOW binds every symbol at open time.
  lib.handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib.handle) {
    const char* why = dlerror();
    lib.error = why ? why : "unknown reason";
  }
  return lib;
}

}  // namespace

SystemLibrary open_cuda_driver(const std::string& file) {
  return open_library(file.empty() ? "libcuda.so.1" : file);
}

SystemLibrary open_nvml() { return open_library("libnvidia-ml.so.1"); }

void* library_symbol(const SystemLibrary& lib, const char* name) { return dlsym(lib.handle, name); }
