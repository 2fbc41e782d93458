// The system libraries the modules open at run time, never link: the CUDA
// driver and NVML. A machine without them still loads every module, and the
// module says what is missing. This is the one place that knows how each
// system names and finds them (system_library_posix.cc: dlopen of the
// driver's .so; system_library_win.cc: LoadLibrary of the DLL from the
// folder the driver installs it in). The OpenCL ICD loader is linked by name
// instead (libOpenCL.so.1, OpenCL.dll): without it the module does not load,
// and lib/load-addon.js says what to install.
#ifndef NONCESIEVE_SYSTEM_LIBRARY_H
#define NONCESIEVE_SYSTEM_LIBRARY_H

#include <string>

struct SystemLibrary {
  void* handle = nullptr;  // null when it could not be opened
  std::string name;        // the file as the messages name it
  std::string error;       // why it could not be opened
};

// The CUDA driver; `file`, when not empty, is opened in its place (a path or
// a name, NVSIEVE_LIBCUDA).
SystemLibrary open_cuda_driver(const std::string& file);

// NVML, the NVIDIA management library the driver installs.
SystemLibrary open_nvml();

// The entry point `name` of an opened library, or null.
void* library_symbol(const SystemLibrary& lib, const char* name);

#endif  // NONCESIEVE_SYSTEM_LIBRARY_H
