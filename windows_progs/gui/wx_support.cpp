/*
 * Glue between the toolkit and the process. It provides a catalogue-backed translator, plus a log
 * target and assert handler that write into the process log. It also converts paths between
 * Windows form and the bytes the file dialogs hold. InstallToolkitSupport wires in the first
 * three, and PrepareToolkitEnvironment must run before wx starts.
 */
#include "gui/wx_support.h"

#include <cstdlib>

#include <wx/intl.h>
#include <wx/log.h>
#include <wx/translation.h>

#include "core/log.h"
#include "core/translation.h"
#include "platform/windows_path.h"

namespace zarn {
namespace {

class CatalogueTranslator : public TextTranslator {
 public:
  std::string Translate(const std::string& text) override {
    // With no wxTranslations instance the text comes back untranslated.
    return wxTranslations::Get() ? Utf8(wxGetTranslation(Wx(text))) : text;
  }
  std::string TranslatePlural(const std::string& singular, const std::string& plural,
                              uint64_t n) override {
    // With no catalogue the plain English rule applies: n == 1 gives singular, and 0 or 2 give
    // plural.
    if (!wxTranslations::Get()) return n == 1 ? singular : plural;
    return Utf8(wxGetTranslation(Wx(singular), Wx(plural), static_cast<unsigned>(n)));
  }
};

// wx buffers records of other threads until the GUI thread flushes them; this target writes
// each at once through the process log, which is thread-safe.
class ProcessLogTarget : public wxLog {
 protected:
  void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&) override {
    const std::string text = Utf8(msg);
    // wx levels are lower for more severe records, so a fatal error is logged as an error.
    // Anything above Message, such as status, info or debug, is logged as info.
    if (level <= wxLOG_Error) LogError("%s", text.c_str());
    else if (level == wxLOG_Warning) LogWarning("%s", text.c_str());
    else if (level <= wxLOG_Message) LogMessage("%s", text.c_str());
    else LogInfo("%s", text.c_str());
  }
};

void OnAssert(const wxString& file, int line, const wxString& func, const wxString& cond,
              const wxString& msg) {
  LogWarning("Assertion \"%s\" failed in %s (%s:%d): %s", Utf8(cond).c_str(), Utf8(func).c_str(),
             Utf8(file).c_str(), line, Utf8(msg).c_str());
}

}  // namespace

void PrepareToolkitEnvironment() { setenv("GDK_GL", "disable", /*overwrite=*/0); }

void InstallToolkitSupport() {
  // Static, so the pointer handed to SetTextTranslator stays valid for the whole process.
  static CatalogueTranslator translator;
  SetTextTranslator(&translator);
  wxSetAssertHandler(&OnAssert);
  // SetActiveTarget returns the previous target, which nothing else owns once it is replaced.
  delete wxLog::SetActiveTarget(new ProcessLogTarget);
}

wxString WxTr(const char* text) { return Wx(Tr(text)); }

wxString FileDialogPath(const std::string& windows_path) {
  const std::optional<std::string> posix = platform::ToPosixPath(windows_path);
  // wxConvFileName keeps the path's raw bytes; a path that ToPosixPath rejects gives an empty
  // string.
  return posix ? wxString(posix->c_str(), *wxConvFileName) : wxString();
}

std::optional<std::string> WindowsPathOfDialog(const wxString& dialog_path) {
  const wxCharBuffer bytes = dialog_path.fn_str();
  // A null buffer means the name could not be converted to the file-name encoding.
  if (!bytes.data()) return std::nullopt;
  return platform::ToWindowsPath(std::string(bytes.data(), bytes.length()));
}

}  // namespace zarn
