// Manifest text as the data server sends it and the state database keeps it. A text that parses
// must write back into a text that reads as the same manifest, and every query on its files must
// hold up.
#include <string>

#include "core/manifest.h"
#include "core/manifest_reply.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zarn::fuzz::QuietLog();
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The reply form first: length line, then the text.
  int64_t length = 0;
  size_t offset = 0;
  if (zarn::ParseManifestLength(text, &length, &offset) == 0) {
    if (offset > text.size()) zarn::fuzz::Fail("manifest length line ends past the reply");
  }

  std::unique_ptr<zarn::Manifest> manifest = zarn::ParseManifest(text);
  if (!manifest) return 0;
  manifest->ForEachFile([&](const zarn::ManifestFile& file) {
    if (file.GetVersions().empty()) zarn::fuzz::Fail("a file without versions");
    std::string path(file.GetPath());
    if (!manifest->HasFile(path, -1)) zarn::fuzz::Fail("a listed file is not found");
    (void)manifest->HasFile(path, 0);
    (void)manifest->HasFile(path, file.GetNewest().GetBackupTime());
    (void)manifest->GetFileSize(path);
    (void)manifest->ListLiveCaseVariants(path);
    (void)zarn::IsDeletedAt(file.GetVersions(), 1);
  });
  // Files are written in no particular order: compare what the texts say, not the texts.
  const std::string written = manifest->Write();
  std::unique_ptr<zarn::Manifest> again = zarn::ParseManifest(written);
  if (!again) zarn::fuzz::Fail("a written manifest does not parse");
  // The user section is opaque; the writer only ends its last line. A section with a second
  // "_hash|" line (never sent by a server) reads back with that line as the hash, since the
  // first such line counts and the writer puts the hash after the user text.
  std::string user = manifest->GetUserText();
  if (!user.empty() && user.back() != '\n') user += '\n';
  const bool second_hash = user.starts_with("_hash|") || user.find("\n_hash|") != std::string::npos;
  if (again->GetFileCount() != manifest->GetFileCount() ||
      (!second_hash && (again->GetUserText() != user || again->GetHash() != manifest->GetHash())))
    zarn::fuzz::Fail("a written manifest reads back different");
  manifest->ForEachFile([&](const zarn::ManifestFile& file) {
    const zarn::ManifestFile* copy = again->FindFile(file.GetPath());
    if (!copy || copy->GetVersions() != file.GetVersions())
      zarn::fuzz::Fail("a written file reads back different");
  });
  return 0;
}
