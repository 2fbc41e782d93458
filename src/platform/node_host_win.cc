// Every Windows module imports Node-API from "node.exe" through a delay-load
// import (scripts/cross-win.js): the first call binds it. A host of another
// name (a renamed node.exe, Electron, Bun) has no module called node.exe, so
// the binding asks for the host's own executable instead, which exports the
// same Node-API.
#include <windows.h>
#include <delayimp.h>

namespace {

FARPROC WINAPI bind_to_host(unsigned event, PDelayLoadInfo info) {
  if (event == dliNotePreLoadLibrary && lstrcmpiA(info->szDll, "node.exe") == 0) {
    return reinterpret_cast<FARPROC>(GetModuleHandleA(nullptr));
  }
  return nullptr;
}

// Set when the module is attached, before the host's first call into it.
// (The C runtime's delay-load helper owns the variable.)
const struct InstallHook {
  InstallHook() { __pfnDliNotifyHook2 = bind_to_host; }
} install_hook;

}  // namespace
