// Self-installation's parts on real files: the copy that never replaces an installation and
// never leaves its temporary file, the shortcut script and its run, the desktop entries.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "common/text.h"
#include "desktop/install.h"
#include "desktop/window.h"
#include "tests/support/test_util.h"

namespace ov {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;
using test::writeFile;

// Gathers paths rather than a yes or no, so a failed comparison with the empty list prints the
// very files left behind. A folder that is missing or can't be read gives an empty list.
std::vector<std::string> installTemps(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code forms of the constructor and of increment end the walk on an error where the
  // plain forms would throw and cut the test short.
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with(".install-") || name.ends_with(".tmp")) out.push_back(it->path().string());
  }
  return out;
}

// Masking with perms::all keeps the set-id and sticky bits in the comparison, so a mode equals
// owner_all only when it is exactly 0700.
fs::perms modeOf(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }

// Each row sets up a destination, copies the same source to it and checks the result, the message
// and what the destination then holds. The dangling link matters because fs::exists follows links
// and would call that name free, while the copy has to treat it as taken.
TEST(CopyExecutable, CopiesOnlyWhereNothingIsAndNeverLeavesItsTemporaryCopy) {
  TempDir dir;
  // The literal is split after \x7f because a hex escape takes in every hex digit that follows,
  // and the E of ELF is one. The body is 3,145,728 bytes between a distinct head and tail, so a
  // copy that is cut short or out of order differs from the source.
  std::string bytes = "\x7f" "ELF" + std::string(3 << 20, 'x') + "end";
  writeFile(dir / "setup", bytes);
  struct Case {
    const char* what;
    std::function<void(const fs::path& dest)> before;   // the state before the copy
    std::function<void(const fs::path& dest)> during;   // between the copy and the rename
    std::optional<std::string> error;                   // nullopt: copied
    std::optional<std::string> leftThere;               // what the destination holds after
  } cases[] = {
      {"nothing installed", {}, {}, std::nullopt, bytes},
      {"installed already", [](const fs::path& d) { writeFile(d, "old"); }, {},
       "il programma è già installato: usa Aggiornamenti app", "old"},
      {"a link under the name", [](const fs::path& d) { fs::create_symlink("/nonexistent/target", d); }, {},
       "il programma è già installato: usa Aggiornamenti app", std::nullopt},
      {"a folder under the name", [](const fs::path& d) { fs::create_directories(d); }, {},
       "il programma è già installato: usa Aggiornamenti app", std::nullopt},
      {"installed while the copy ran", {}, [](const fs::path& d) { writeFile(d, "newcomer"); },
       "il programma è già installato", "newcomer"},
  };
  for (const auto& c : cases) {
    // A random folder for each row keeps one row's destination out of the next. The folder is
    // created here only for rows with a `before` step; in the others copyExecutable has to make
    // it, which is why its mode is checked too.
    fs::path folder = dir / randomToken(6) / "Programma";
    fs::path dest = folder / "Orvanta";
    if (c.before) {
      fs::create_directories(folder);
      c.before(dest);
    }
    // The hook is wrapped in a lambda because `during` is empty in most rows, and calling an empty
    // std::function throws. In the last row it creates the destination after the first check has
    // passed, so only a final step that refuses to replace a file can keep "newcomer" there.
    Status s = copyExecutable(dir / "setup", dest, [&] {
      if (c.during) c.during(dest);
    });
    if (!c.error) {
      EXPECT_TRUE(s) << c.what << ": " << s.error().message();
      EXPECT_EQ(modeOf(dest), fs::perms::owner_all) << c.what;
      EXPECT_EQ(modeOf(folder), fs::perms::owner_all) << c.what;
    } else {
      ASSERT_FALSE(s) << c.what;
      EXPECT_EQ(s.error().message(), *c.error) << c.what;
    }
    if (c.leftThere) {
      EXPECT_EQ(readFile(dest), *c.leftThere) << c.what;
    }
    // The search starts at the top folder, so it covers the folders of the earlier rows as well.
    EXPECT_EQ(installTemps(dir.path()), std::vector<std::string>{}) << c.what;
  }

  // A source that cannot be read: nothing is made.
  fs::path dest = dir / "none" / "Programma" / "Orvanta";
  EXPECT_FALSE(copyExecutable(dir / "missing", dest));
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_EQ(installTemps(dir.path()), std::vector<std::string>{});
}

// The copy runs in a child process because the file size limit applies to the whole process, and a
// lowered hard limit can't normally be raised again. Parent and child share the file system, so
// the parent can check what the failed copy left.
TEST(CopyExecutable, AFullDiskLeavesNothingHalfInstalled) {
  TempDir dir;
  writeFile(dir / "setup", std::string(4 << 20, 'x'));
  fs::path dest = dir / "Programma" / "Orvanta";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The disk is full after 1 MiB: every write beyond it fails.
    std::signal(SIGXFSZ, SIG_IGN);
    // The limit is 1,048,576 bytes against a source of 4,194,304, so the copy fails partway, with
    // data already written. SIGXFSZ has to be ignored first: by default it would kill the child,
    // and the write would not return the error that copyExecutable must handle.
    struct rlimit rl {1 << 20, 1 << 20};
    ::setrlimit(RLIMIT_FSIZE, &rl);
    Status s = copyExecutable(dir / "setup", dest);
    // _Exit skips destructors and exit handlers. A normal return would run TempDir's cleanup in
    // the child and the rest of the test program a second time. The code 7 stands for a refused
    // copy, 0 for a reported success.
    std::_Exit(s ? 0 : 7);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The exit code has a meaning only if the child ended by itself, so a death by signal stops the
  // test here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7) << "the copy reported success on a full disk";
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_EQ(installTemps(dir.path()), std::vector<std::string>{});
}

// The test creates none of these paths, so the answer has to come from their text. In the second
// row "Programma/../Programma/./Orvanta" reduces to "Programma/Orvanta" and matches; "Orvanta2"
// shows that a shared beginning is not enough.
TEST(InstalledCopy, IsRecognisedByItsCleanedPath) {
  struct Case {
    const char* running;
    const char* installed;
    bool ignoreCase;
    bool same;
  } cases[] = {
      {"/d/Taldor/OrvantaPWA/Programma/Orvanta", "/d/Taldor/OrvantaPWA/Programma/Orvanta", false, true},
      {"/d/Taldor/OrvantaPWA/Programma/../Programma/./Orvanta", "/d/Taldor/OrvantaPWA/Programma/Orvanta", false, true},
      {"/d/taldor/orvantapwa/PROGRAMMA/orvanta", "/d/Taldor/OrvantaPWA/Programma/Orvanta", true, true},
      {"/d/taldor/orvantapwa/PROGRAMMA/orvanta", "/d/Taldor/OrvantaPWA/Programma/Orvanta", false, false},
      {"/home/u/Scaricati/Orvanta", "/d/Taldor/OrvantaPWA/Programma/Orvanta", true, false},
      {"/d/Taldor/OrvantaPWA/Programma/Orvanta2", "/d/Taldor/OrvantaPWA/Programma/Orvanta", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isInstalledCopy(c.running, c.installed, c.ignoreCase), c.same) << c.running << " / " << c.installed;
  }
}

// A quote inside a VBScript string literal is written twice, hence the separate expected texts for
// target and folder. The expected file bytes need an explicit length because they contain zeros: 2
// for the mark, 2 each for A, ò, CR, LF and €, and 4 for the clef, a surrogate pair, make 16.
TEST(ShortcutScript, SevenLinesWithCrLfAndDoubledQuotes) {
  struct Case {
    fs::path installed;
    std::string target;  // the path as the script's string literal holds it
    std::string folder;
  } cases[] = {
      {"/dati/Taldor/OrvantaPWA/Programma/Orvanta.exe", "/dati/Taldor/OrvantaPWA/Programma/Orvanta.exe",
       "/dati/Taldor/OrvantaPWA/Programma"},
      {"/dati/Mario \"Super\" Rossi/Programma/Orvanta.exe", "/dati/Mario \"\"Super\"\" Rossi/Programma/Orvanta.exe",
       "/dati/Mario \"\"Super\"\" Rossi/Programma"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shortcutScript(c.installed),
              "Set shell = CreateObject(\"WScript.Shell\")\r\n"
              "Set link = shell.CreateShortcut(shell.SpecialFolders(\"Desktop\") & \"\\Orvanta - Vazazovav.lnk\")\r\n"
              "link.TargetPath = \"" + c.target + "\"\r\n"
              "link.WorkingDirectory = \"" + c.folder + "\"\r\n"
              "link.IconLocation = \"" + c.target + ",0\"\r\n"
              "link.Description = \"Orvanta - Foto e firma - Taldor\"\r\n"
              "link.Save\r\n");
  }
  // The file: UTF-16LE after its byte-order mark, a user name with an accent included.
  EXPECT_EQ(shortcutScriptFileBytes("Aò\r\n€𝄞"),
            std::string("\xFF\xFE" "A\0" "\xF2\0" "\r\0\n\0" "\xAC\x20" "\x34\xD8\x1E\xDD", 16));
}

TEST(ShortcutScript, RunsTheScriptHostInBatchModeAndAlwaysDeletesTheScript) {
  TempDir dir;
  fs::path data = dir / "data";
  fs::create_directories(data);
  fs::path installed = data / "Programma" / "Orvanta.exe";
  // Builds a small shell program that takes the place of the script host; it needs the execute
  // permission to be started directly.
  auto host = [&](const std::string& name, const std::string& body) {
    fs::path p = dir / name;
    writeFile(p, "#!/bin/sh\n" + body);
    fs::permissions(p, fs::perms::owner_all);
    return p;
  };
  // The stand-in keeps its arguments and a copy of the script it was given.
  std::string keep = cat("printf '%s\\n' \"$@\" > '", (dir / "args").string(), "'; cp \"$2\" '",
                         (dir / "seen.vbs").string(), "'; stat -c %a \"$2\" > '", (dir / "mode").string(), "'\n");
  struct Case {
    const char* what;
    fs::path host;
    std::optional<std::string> error;  // part of the error; nullopt: ok
  } cases[] = {
      {"script ran", host("wscript-ok", keep + "exit 0\n"), std::nullopt},
      {"script failed", host("wscript-fails", keep + "exit 1\n"), "codice di uscita 1"},
      {"no script host", dir / "wscript.exe", "wscript.exe"},
  };
  for (const auto& c : cases) {
    // Without this, the arguments kept by an earlier row would still be there in the row whose
    // host doesn't exist, and the checks below would take them for its own.
    fs::remove(dir / "args");
    Status s = createShortcutWithScript(installed, data, c.host);
    if (!c.error) {
      EXPECT_TRUE(s) << c.what << ": " << s.error().message();
    } else {
      ASSERT_FALSE(s) << c.what;
      EXPECT_NE(s.error().message().find(*c.error), std::string::npos) << c.what << ": " << s.error().message();
    }
    EXPECT_FALSE(fs::exists(data / "create_shortcut.vbs")) << c.what;
    // The file exists only if a host really ran. The script itself is gone by now, so its content
    // and mode are checked from what the host kept while running.
    if (fs::exists(dir / "args")) {
      EXPECT_EQ(readFile(dir / "args"), cat("//B\n", (data / "create_shortcut.vbs").string(), "\n")) << c.what;
      EXPECT_EQ(readFile(dir / "seen.vbs"), shortcutScriptFileBytes(shortcutScript(installed))) << c.what;
      EXPECT_EQ(readFile(dir / "mode"), "600\n") << c.what;
    }
  }
}

// Two layers of escaping add up. The quoted argument puts a backslash before a quote, backtick,
// dollar or backslash, then the entry file's string rules double each backslash: a"b becomes a\"b
// and then a\\"b, and a single backslash ends as four. A percent sign is doubled because it would
// otherwise start a field code.
TEST(DesktopEntry, ExecQuotesThePathByTheDesktopEntryRules) {
  struct Case {
    std::string arg;
    std::string exec;
  } cases[] = {
      {"/home/anna/Orvanta", R"("/home/anna/Orvanta")"},
      {"/home/anna maria/Orvanta", R"("/home/anna maria/Orvanta")"},
      {"/home/a\"b/Orvanta", R"("/home/a\\"b/Orvanta")"},
      {"/home/a`b$c/Orvanta", R"("/home/a\\`b\\$c/Orvanta")"},
      {"/home/a\\b/Orvanta", R"("/home/a\\\\b/Orvanta")"},
      {"/home/100%/Orvanta", R"("/home/100%%/Orvanta")"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktopExecArgument(c.arg), c.exec) << c.arg;
}

// The rows share their folders and depend on their order: the second overwrites what the first
// wrote. The failing rows empty the applications folder first, so the entry found there afterwards
// proves that trouble on the desktop doesn't stop the other one.
TEST(DesktopEntry, WrittenWholeIntoBothFoldersOrTheReasonReturned) {
  TempDir dir;
  fs::path installed = dir / "data" / "Programma" / "Orvanta";
  fs::create_directories(installed.parent_path());
  fs::path desktop = dir / "Scrivania";
  fs::path apps = dir / "share" / "applications";
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::optional<std::string> error;  // part of the error; nullopt: ok
    bool onDesktop;
  } cases[] = {
      {"both folders", [&] { fs::create_directories(desktop); }, std::nullopt, true},
      {"again, over the earlier entries", [] {}, std::nullopt, true},
      {"no desktop folder", [&] { fs::remove_all(desktop); fs::remove_all(apps); },
       cat("cartella Scrivania non trovata: ", desktop.string()), false},
      {"the entry's name taken on the desktop",
       [&] {
         // A folder with something in it can't be replaced by a file, so writing the desktop entry
         // has to fail although the desktop exists.
         fs::create_directories(desktop / kDesktopEntryName / "x");
         fs::remove_all(apps);
       },
       "Scrivania: ", false},
  };
  for (const auto& c : cases) {
    c.prepare();
    Status s = writeDesktopEntries(installed, desktop, apps);
    if (!c.error) {
      EXPECT_TRUE(s) << c.what << ": " << s.error().message();
    } else {
      ASSERT_FALSE(s) << c.what;
      EXPECT_NE(s.error().message().find(*c.error), std::string::npos) << c.what << ": " << s.error().message();
    }
    std::vector<fs::path> entries = {apps / kDesktopEntryName};
    if (c.onDesktop) entries.push_back(desktop / kDesktopEntryName);
    for (const auto& e : entries) {
      ASSERT_TRUE(fs::is_regular_file(e)) << c.what << ": " << e;
      EXPECT_EQ(readFile(e), desktopEntry(installed, installed.parent_path() / "Orvanta.png")) << c.what;
      EXPECT_EQ(fs::status(e).permissions() & fs::perms::all, static_cast<fs::perms>(0755)) << c.what;
      if (test::haveCommand("desktop-file-validate")) {
        auto v = test::runProcess({"desktop-file-validate", e.string()});
        EXPECT_EQ(v.exitCode, 0) << c.what << ": " << v.out << v.err;
        // The validator can print warnings and still exit with 0, so its output must be empty too.
        EXPECT_EQ(v.out + v.err, "") << c.what;
      }
    }
    EXPECT_TRUE(fs::is_regular_file(installed.parent_path() / "Orvanta.png")) << c.what;
    EXPECT_EQ(installTemps(dir.path()), std::vector<std::string>{}) << c.what;
  }
  // Only Exec is read as a command line, so only there is the quote escaped; Path and Icon hold
  // the same path as it is.
  std::string entry = desktopEntry("/home/a\"b/Programma/Orvanta", "/home/a\"b/Programma/Orvanta.png");
  EXPECT_EQ(entry,
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Orvanta\nComment=Orvanta - Foto e firma - Taldor\n"
            "Exec=\"/home/a\\\\\"b/Programma/Orvanta\"\nPath=/home/a\"b/Programma\n"
            "Icon=/home/a\"b/Programma/Orvanta.png\nTerminal=false\nCategories=Office;\n");
}

// The `windows` flag lets both path styles be tested on one system. Backslashes become slashes, a
// drive path gets a third slash after "file:", and a network path turns its server into the URL's
// host. Other characters are encoded byte by byte in UTF-8, so ò gives %C3%B2.
TEST(LaunchPage, SendsTheWindowOnWithoutTheKeyOnTheCommandLine) {
  struct Case {
    fs::path path;
    bool windows;
    std::string url;
  } cases[] = {
      {"/home/anna/AppData/Local/Taldor/OrvantaPWA/DesktopLaunch/avvio-x.html", false,
       "file:///home/anna/AppData/Local/Taldor/OrvantaPWA/DesktopLaunch/avvio-x.html"},
      {"/home/anna maria/100%/a#b?c\"ò.html", false, "file:///home/anna%20maria/100%25/a%23b%3Fc%22%C3%B2.html"},
      {"C:\\Users\\Niccolò\\AppData\\avvio.html", true, "file:///C:/Users/Niccol%C3%B2/AppData/avvio.html"},
      {"\\\\server\\share\\avvio.html", true, "file://server/share/avvio.html"},
  };
  for (const auto& c : cases) EXPECT_EQ(fileURL(c.path, c.windows), c.url) << c.path;

  EXPECT_EQ(launchPage("http://127.0.0.1:18885/?ovwin=Ab3_x-Yz901#admin=K-e_y"),
            "<!doctype html>\n<html lang=\"it\"><head><meta charset=\"utf-8\"><title>Orvanta</title>"
            "<meta name=\"color-scheme\" content=\"dark\"><style>html,body{margin:0;background:#111d2d}</style></head>\n"
            "<body><script>location.replace(\"http://127.0.0.1:18885/?ovwin=Ab3_x-Yz901#admin=K-e_y\");</script>"
            "</body></html>\n");
  // Nothing in the address can end the script or the string.
  std::string page = launchPage("http://x/#a=\"</script><b>\\");
  EXPECT_EQ(page.find("</script><b>"), std::string::npos);
  EXPECT_NE(page.find(R"("http://x/#a=\"\u003c/script\u003e\u003cb\u003e\\")"), std::string::npos) << page;
}

}  // namespace
}  // namespace ov
