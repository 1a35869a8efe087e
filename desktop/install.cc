/*
 * Turns a freshly started executable into an installed program. Control enters at
 * autoInstallWindows, which compares the running path with the installed one and, when they
 * differ, takes a lock file, copies the executable, creates the launcher and starts the copy, in
 * that order. Files are built under a temporary name in their final folder and then renamed,
 * except the shortcut script, which is written under a fixed name and deleted after its run. Scope
 * guards delete the temporary files and release the lock on each return path. The helpers report
 * failure through Status, and autoInstallWindows decides which failures end the installation and
 * which are only logged.
 */
#include "desktop/install.h"

#include <system_error>
#include <vector>

#include "common/assets.h"
#include "common/log.h"
#include "common/text.h"
#include "desktop/window.h"
#include "platform/file_system.h"
#include "platform/platform.h"
#include "practice/settings.h"

namespace fs = std::filesystem;

namespace ov {

namespace {

constexpr std::string_view kCaption = "Orvanta";
constexpr size_t kCopyChunk = 1 << 20;

void report(const std::string& text) {
  logLine(cat("Installazione: ", text));
  windowsMessage(std::string(kCaption), text);
}

// Looks at the name itself without following a symbolic link, so a dangling link counts as
// present. A missing file may come back as an error code or as a not_found type, and both give
// true with ec clear. False with ec set means the look itself failed, which callers must tell
// apart from "present".
bool absent(const fs::path& p, std::error_code& ec) {
  auto st = fs::symlink_status(p, ec);
  if (ec == std::errc::no_such_file_or_directory) {
    ec.clear();
    return true;
  }
  return !ec && st.type() == fs::file_type::not_found;
}

// Reduces a path to a comparable text. weakly_canonical resolves links in the part that exists and
// accepts a missing tail, so it works before the program is installed. When it fails, the absolute
// path is only tidied textually, without consulting the disk.
std::string clean(const fs::path& p) {
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  if (ec) a = p;
  fs::path c = fs::weakly_canonical(a, ec);
  return pathText(ec ? a.lexically_normal() : c.lexically_normal());
}

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// VBScript writes a double quote inside a string literal as two: a"b becomes a""b.
std::string doubledQuotes(std::string_view s) {
  std::string out;
  for (char c : s) {
    out.push_back(c);
    if (c == '"') out.push_back('"');
  }
  return out;
}

// A complete file under its final name: written beside it, flushed, renamed over it.
Status writeFileAtomically(const fs::path& path, std::string_view bytes, fs::perms mode) {
  // The temporary file shares the target's folder so that the rename stays within one file system.
  // The random part keeps two writers of the same file apart.
  fs::path temp = path.parent_path() / cat(".", pathText(path.filename()), ".", randomToken(6), ".tmp");
  auto f = platform::File::createNew(temp, static_cast<unsigned>(mode));
  if (!f) return fail(f.error());
  // Declared only after createNew succeeded, so a file this call did not create is not deleted.
  // After a successful rename the temporary name is gone and the removal finds nothing.
  struct RemoveOnExit {
    const fs::path& p;
    ~RemoveOnExit() {
      std::error_code ec;
      fs::remove(p, ec);
    }
  } removeOnExit{temp};
  Status s = f->writeAll(bytes);
  // The bytes are flushed before the rename, otherwise a crash could leave the final name on
  // incomplete contents. The file is closed even after a failed write, and the earlier error is
  // the one returned.
  if (s) s = f->sync();
  Status closed = f->close();
  if (!s) return s;
  if (!closed) return closed;
  // The mode asked for, whatever the process's file-creation mask took from it.
  std::error_code ec;
  fs::permissions(temp, mode, fs::perm_options::replace, ec);
  if (ec) return fail(cat("permessi ", pathText(temp), ": ", ec.message()));
  return platform::renameReplace(temp, path);
}

// Reports only whether the process could be started; it does not wait for it. autoInstallWindows
// recognizes the installed copy by its path, not by the argument passed here.
Status startInstalled(const fs::path& installed) {
  // In the program's own folder: the folder it was started from (a USB stick) stays free
  // to be removed.
  auto p = platform::startProcess(installed, {"--installed"}, installed.parent_path());
  if (!p) return fail(p.error());
  return ok();
}

}  // namespace

bool isInstalledCopy(const fs::path& running, const fs::path& installed, bool ignoreCase) {
  std::string a = clean(running), b = clean(installed);
  // Lowering ASCII letters keeps the byte count, so different lengths settle the answer in both
  // modes. With ignoreCase, accented letters must still match byte for byte.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ignoreCase ? lowerASCII(a[i]) != lowerASCII(b[i]) : a[i] != b[i]) return false;
  }
  return true;
}

Status copyExecutable(const fs::path& source, const fs::path& destination) {
  return copyExecutable(source, destination, {});
}

Status copyExecutable(const fs::path& source, const fs::path& destination, const std::function<void()>& beforeRename) {
  auto in = platform::File::openRead(source);
  if (!in) return fail(in.error());
  fs::path folder = destination.parent_path();
  if (auto made = platform::makeOwnerDirs(folder); !made) return made;
  std::error_code ec;
  // This early look avoids copying a whole executable for nothing. A look that fails is refused
  // like an existing file, with its cause added to the message.
  if (!absent(destination, ec)) {
    if (ec) return fail(cat("il programma è già installato: usa Aggiornamenti app (", ec.message(), ")"));
    return fail("il programma è già installato: usa Aggiornamenti app");
  }
  fs::path temp = folder / cat(".install-", randomToken(9), ".exe");
  auto out = platform::File::createNew(temp, 0700);
  if (!out) return fail(out.error());
  // This guard is destroyed before `out`, being declared later, so the file is closed explicitly
  // below rather than left open while its name is removed.
  struct RemoveOnExit {
    const fs::path& p;
    ~RemoveOnExit() {
      std::error_code e;
      fs::remove(p, e);
    }
  } removeOnExit{temp};

  Status copied = ok();
  std::vector<char> buf(kCopyChunk);
  for (;;) {
    auto n = in->read(buf.data(), buf.size());
    if (!n) {
      copied = fail(n.error());
      break;
    }
    // A read of zero bytes is the end of the source; a shorter read than the buffer is normal, and
    // only the n bytes received are written.
    if (*n == 0) break;
    if (auto w = out->writeAll(std::string_view(buf.data(), *n)); !w) {
      copied = w;
      break;
    }
  }
  if (copied) copied = out->sync();
  Status closed = out->close();
  (void)in->close();
  if (!copied) return copied;
  if (!closed) return closed;

  // An empty std::function throws when called, and the two-argument overload passes one.
  if (beforeRename) beforeRename();
  if (!absent(destination, ec)) return fail("il programma è già installato");
  // The rename itself refuses a destination that appeared after that look.
  auto moved = platform::moveNoReplace(temp, destination);
  // Losing the race at the rename gives the same message as the look above; other failures keep
  // their own error.
  if (!moved && moved.error().is(errFileExists)) return fail("il programma è già installato");
  return moved;
}

std::string shortcutScript(const fs::path& installed) {
  std::string exe = doubledQuotes(pathText(installed));
  std::string dir = doubledQuotes(pathText(installed.parent_path()));
  const std::string lines[] = {
      R"(Set shell = CreateObject("WScript.Shell"))",
      R"(Set link = shell.CreateShortcut(shell.SpecialFolders("Desktop") & "\Orvanta - Vazazovav.lnk"))",
      cat("link.TargetPath = \"", exe, "\""),
      cat("link.WorkingDirectory = \"", dir, "\""),
      cat("link.IconLocation = \"", exe, ",0\""),
      cat("link.Description = \"", kShortcutDescription, "\""),
      "link.Save",
  };
  std::string out;
  for (const auto& l : lines) out += l + "\r\n";
  return out;
}

// Decodes UTF-8 one code point at a time and writes each UTF-16 unit low byte first. For example à
// (C3 A0) gives U+00E0, written E0 00. A stray continuation byte, or a lead byte whose sequence
// runs past the end of the text, becomes U+FFFD and consumes one byte, so the loop always
// advances.
std::string shortcutScriptFileBytes(std::string_view text) {
  std::string out = "\xFF\xFE";
  auto put = [&out](std::uint32_t u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>((u >> 8) & 0xFF));
  };
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    std::uint32_t cp = 0xFFFD;
    size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0 && i + 1 < text.size()) {
      cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
      len = 2;
    } else if ((c & 0xF0) == 0xE0 && i + 2 < text.size()) {
      cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
      len = 3;
    } else if ((c & 0xF8) == 0xF0 && i + 3 < text.size()) {
      cp = ((c & 0x07u) << 18) | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 12) |
           ((static_cast<unsigned char>(text[i + 2]) & 0x3Fu) << 6) | (static_cast<unsigned char>(text[i + 3]) & 0x3Fu);
      len = 4;
    }
    // Code points above FFFF need a surrogate pair. U+1F600 leaves F600 after the subtraction; its
    // upper bits 3D give D83D and its lower ten bits 200 give DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(0xD800 + (cp >> 10));
      put(0xDC00 + (cp & 0x3FF));
    } else {
      put(cp);
    }
    i += len;
  }
  return out;
}

Status createShortcutWithScript(const fs::path& installed, const fs::path& dataDir, const fs::path& scriptHost) {
  fs::path script = dataDir / "create_shortcut.vbs";
  std::error_code ec;
  fs::remove(script, ec);  // one left by an installation that was cut short
  auto f = platform::File::createNew(script, 0600);
  if (!f) return fail(f.error());
  struct RemoveOnExit {
    const fs::path& p;
    ~RemoveOnExit() {
      std::error_code e;
      fs::remove(p, e);
    }
  } removeOnExit{script};
  Status written = f->writeAll(shortcutScriptFileBytes(shortcutScript(installed)));
  // Closed before the script host starts, so that the host finds the complete file.
  Status closed = f->close();
  if (!written) return written;
  if (!closed) return closed;
  auto host = platform::startProcess(scriptHost, {"//B", pathText(script)});
  if (!host) return fail(host.error());
  // The wait must end before this function returns, because the guard then deletes the script the
  // host is reading.
  if (auto s = (*host)->wait(); !s) return fail(Error::wrap(cat(pathText(scriptHost.filename()), ": "), s.error()));
  return ok();
}

// Escaping line breaks keeps a path containing one on its own line, where the rest could otherwise
// be read as another key.
std::string desktopStringValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Two layers of escaping, and their order matters: the quoting adds backslashes that the
// string-value layer then doubles. A dollar becomes \$ and then \\$, and a single backslash ends
// up as four. A percent sign is doubled because Exec uses it to introduce field codes.
std::string desktopExecArgument(std::string_view arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    if (c == '%') quoted.push_back('%');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return desktopStringValue(quoted);
}

std::string desktopEntry(const fs::path& installed, const fs::path& icon) {
  return cat("[Desktop Entry]\n",
             "Type=Application\n",
             "Version=1.0\n",
             "Name=Orvanta\n",
             "Comment=", kShortcutDescription, "\n",
             "Exec=", desktopExecArgument(pathText(installed)), "\n",
             "Path=", desktopStringValue(pathText(installed.parent_path())), "\n",
             "Icon=", desktopStringValue(pathText(icon)), "\n",
             "Terminal=false\n",
             "Categories=Office;\n");
}

// Each step runs whatever happened to the previous ones, so a failed icon still leaves usable
// launchers. An empty desktop folder counts as a failure, while an empty applications folder is
// skipped silently.
Status writeDesktopEntries(const fs::path& installed, const fs::path& desktopFolder,
                           const fs::path& applicationsFolder) {
  std::vector<std::string> failures;
  fs::path icon = installed.parent_path() / "Orvanta.png";
  if (const AssetFile* a = findAsset("web/icons/icon-192.png")) {
    if (auto s = writeFileAtomically(icon, a->data, fs::perms::owner_read | fs::perms::owner_write); !s) {
      failures.push_back(cat("icona: ", s.error().message()));
    }
  }
  std::string entry = desktopEntry(installed, icon);
  constexpr fs::perms kEntryMode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec;
  std::error_code ec;
  if (desktopFolder.empty()) {
    failures.push_back("cartella Scrivania sconosciuta: nessuna cartella utente");
  } else if (!fs::is_directory(desktopFolder, ec)) {
    failures.push_back(cat("cartella Scrivania non trovata: ", pathText(desktopFolder)));
  } else if (auto s = writeFileAtomically(desktopFolder / kDesktopEntryName, entry, kEntryMode); !s) {
    failures.push_back(cat("Scrivania: ", s.error().message()));
  }
  if (!applicationsFolder.empty()) {
    Status s = platform::makeOwnerDirs(applicationsFolder);
    if (s) s = writeFileAtomically(applicationsFolder / kDesktopEntryName, entry, kEntryMode);
    if (!s) failures.push_back(cat("menu applicazioni: ", s.error().message()));
  }
  if (failures.empty()) return ok();
  std::string text;
  // Joins with a separator only between items, as in "icona: x; Scrivania: y".
  for (const auto& f : failures) text += (text.empty() ? "" : "; ") + f;
  return fail(text);
}

Status createDesktopShortcut(const fs::path& installed) {
  if (platform::desktopShortcutKind() == platform::ShortcutKind::windowsScript) {
    // The script goes into the data folder, two levels above the executable: the parent of the
    // program's own folder.
    return createShortcutWithScript(installed, installed.parent_path().parent_path(),
                                    platform::systemProgram("wscript.exe"));
  }
  return writeDesktopEntries(installed, platform::userDesktopFolder(), platform::userApplicationsFolder());
}

bool autoInstallWindows() {
  auto running = platform::executablePath();
  if (!running) {
    report(cat("Impossibile leggere l'eseguibile: ", running.error().message()));
    return true;
  }
  fs::path root = appRoot();
  fs::path installed = installedExecutable(root);
  // This comparison comes before the lock. The copy started below may run while this process still
  // holds the lock, and must pass here without needing it.
  if (isInstalledCopy(*running, installed, platform::fileNamesIgnoreCase())) return false;

  if (auto made = platform::makeOwnerDirs(root); !made) {
    report(cat("Cartella programma non accessibile: ", made.error().message()));
    return true;
  }
  auto lock = platform::lockFile(root / "bootstrap.lock");
  if (!lock) {
    report("Installazione già in corso o cartella non accessibile");
    return true;
  }
  // The lock is held until return, covering the check for an installed file, the copy, the
  // launcher and the start.
  struct ReleaseOnExit {
    platform::FileLock& l;
    ~ReleaseOnExit() { l.release(); }
  } releaseOnExit{**lock};

  std::error_code ec;
  // Checked under the lock, so a copy just finished by another process is found and started
  // instead. A symbolic link under this name is not a regular file; it goes on to copyExecutable,
  // which refuses it as already present.
  if (fs::is_regular_file(fs::symlink_status(installed, ec))) {
    // An installation is never overwritten here: newer versions come as updates.
    if (auto s = startInstalled(installed); !s) {
      report(cat("Impossibile aprire il programma installato: ", s.error().message()));
    }
    return true;
  }
  if (auto s = copyExecutable(*running, installed); !s) {
    report(cat("Installazione non riuscita: ", s.error().message()));
    return true;
  }
  logLine(cat("Installazione: programma installato in ", pathText(installed)));
  // A missing launcher does not undo the installation: the reason goes to the log and to
  // shortcut_error.txt, no message box appears, and the installed copy is started all the same.
  if (auto s = createDesktopShortcut(installed); !s) {
    logLine(cat("Installazione: collegamento sul desktop non creato: ", s.error().message()));
    if (auto w = writeFileAtomically(root / "shortcut_error.txt", s.error().message(),
                                     fs::perms::owner_read | fs::perms::owner_write);
        !w) {
      logLine(cat("Installazione: shortcut_error.txt non scritto: ", w.error().message()));
    }
  }
  if (auto s = startInstalled(installed); !s) {
    report(cat("Programma installato, ma non avviato: ", s.error().message()));
  }
  return true;
}

}  // namespace ov
