// Win32 implementation of opening a folder in the file manager: ShellExecuteW "open".
#include <windows.h>
#include <shellapi.h>

#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace ov::platform {

Status openFolder(const std::filesystem::path& folder) {
  std::wstring wide;
  try {
    wide = folder.wstring();
  } catch (const std::exception&) {
    return fail(cat("Percorso non convertibile in UTF-16: ", pathText(folder)));
  }
  // ShellExecuteW reads only up to the first NUL, so a path with one inside would open a
  // different, shorter path.
  if (wide.find(L'\0') != std::wstring::npos) return fail("Percorso non valido: contiene il carattere NUL");
  HINSTANCE h = ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  auto code = reinterpret_cast<std::intptr_t>(h);
  // The returned HINSTANCE is really a number: above 32 means success, while lower values are
  // error codes, such as 2 for a file not found.
  if (code > 32) return ok();
  return fail(cat("Windows non riesce ad aprire la cartella (codice ", static_cast<long long>(code),
                  "). Controlla accesso e percorso."));
}

}  // namespace ov::platform
