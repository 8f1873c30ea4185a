/*
 * When a test override is installed it runs instead. Otherwise wx's MIME manager supplies the
 * type's open command, which is started asynchronously. The override is a function-local static
 * that each ScopedLinkOpenerOverride swaps in and restores, so nested overrides unwind in order.
 */
#include "gui/link_opener.h"

#include <memory>

#include <wx/mimetype.h>
#include <wx/utils.h>

#include "gui/wx_support.h"

namespace zarn {
namespace {

ScopedLinkOpenerOverride::Opener& Override() {
  static ScopedLinkOpenerOverride::Opener opener;
  return opener;
}

}  // namespace

bool OpenWithAssociatedProgram(const std::string& mime_type, const std::string& target) {
  if (Override()) return Override()(mime_type, target);
  std::unique_ptr<wxFileType> type(wxTheMimeTypesManager->GetFileTypeFromMimeType(Wx(mime_type)));
  if (!type) return false;
  wxString command = type->GetOpenCommand(Wx(target));
  if (command.empty()) return false;
  command.Replace("file://", "");
  return wxExecute(command, wxEXEC_ASYNC | wxEXEC_NOEVENTS) != 0;
}

ScopedLinkOpenerOverride::ScopedLinkOpenerOverride(Opener opener) : previous_(Override()) {
  Override() = std::move(opener);
}

ScopedLinkOpenerOverride::~ScopedLinkOpenerOverride() { Override() = std::move(previous_); }

}  // namespace zarn
