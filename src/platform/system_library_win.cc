#include "system_library.h"

#include <windows.h>

#include <cstdlib>

namespace {

// The system's text for error `code`, on one line.
std::string error_text(DWORD code) {
  char buf[512] = "";
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf,
                           sizeof(buf), nullptr);
  std::string text(buf, n);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                           text.back() == '.'))
    text.pop_back();
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

// `file` from System32 only: the driver installs its DLLs there, and a DLL of
// the same name in the current or the program's folder must not stand in.
SystemLibrary open_from_system32(const char* file) {
  SystemLibrary lib;
  lib.name = file;
  lib.handle = LoadLibraryExA(file, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!lib.handle) lib.error = error_text(GetLastError());
  return lib;
}

}  // namespace

SystemLibrary open_cuda_driver(const std::string& file) {
  if (file.empty()) return open_from_system32("nvcuda.dll");
  SystemLibrary lib;
  lib.name = file;
  lib.handle = LoadLibraryA(file.c_str());
  if (!lib.handle) lib.error = error_text(GetLastError());
  return lib;
}

// NVSMI's folder under Program Files (older drivers), else System32 (newer ones).
SystemLibrary open_nvml() {
  const char* program_files = getenv("ProgramW6432");
  if (program_files && program_files[0]) {
    const std::string nvsmi = std::string(program_files) + "\\NVIDIA Corporation\\NVSMI\\nvml.dll";
    SystemLibrary lib;
    lib.name = nvsmi;
    lib.handle = LoadLibraryExA(nvsmi.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (lib.handle) return lib;
  }
  return open_from_system32("nvml.dll");
}

void* library_symbol(const SystemLibrary& lib, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(lib.handle), name));
}
