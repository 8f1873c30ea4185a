/*
 * Builds a file version by finding the newest whole content at or before it, checking each content
 * of the chain against its digest, and replaying each patch onto a VersionLayout whose runs name a
 * source, an offset and a length. VersionContent keeps only the digests and sizes of its sources
 * and reopens them while Send walks the layout, so no more than one read is held at a time.
 * PatchApplies and RebuildVersion are both built on ComposeVersion. The store passed in must
 * outlive any VersionContent made from it, which keeps a pointer to it.
 */
#include "server/content_rebuild.h"

#include <algorithm>

#include "server/patch_apply.h"

namespace zarn::refserver {
namespace {

// Always returns false, so callers can return its result; `why` may be null.
bool Fail(std::string* why, const std::string& text) {
  if (why != nullptr) *why = text;
  return false;
}

PatchBytes ReadFrom(ContentReader& reader) {
  // The lambda holds a reference to reader and is usable only while that reader lives; here it
  // goes straight into ApplyPatch.
  return [&reader](int64_t offset, int64_t length) { return reader.Read(offset, length); };
}

}  // namespace

std::optional<ContentReader> OpenCheckedContent(AccountStore& store, const std::string& user_hash,
                                                const std::string& digest, int64_t stored_size,
                                                std::string* why) {
  auto stored = store.OpenContent(user_hash, digest);
  if (!stored) {
    Fail(why, "content " + digest + " is not stored");
    return std::nullopt;
  }
  auto reader = ContentReader::Open(std::move(*stored), stored_size);
  if (!reader) {
    Fail(why, "fewer than nine usable fragments of " + digest);
    return std::nullopt;
  }
  // Reads the whole content once, so the check costs a full pass over it.
  if (!reader->HasDigest(digest)) {
    Fail(why, "fragments of " + digest + " do not rebuild it");
    return std::nullopt;
  }
  return reader;
}

int VersionContent::AddSource(const VersionRecord& version) {
  sources_.push_back({version.digest, version.stored_size});
  return static_cast<int>(sources_.size() - 1);
}

std::optional<ContentReader> VersionContent::OpenSource(int source) const {
  const Source& s = sources_[static_cast<size_t>(source)];
  auto stored = store_->OpenContent(user_hash_, s.digest);
  if (!stored) return std::nullopt;
  // Not checked against its digest again; that check was made when the version was composed.
  return ContentReader::Open(std::move(*stored), s.stored_size);
}

bool VersionContent::Send(const std::function<bool(std::string_view)>& sink) const {
  // The last two contents read stay open: a patched version alternates between its base and
  // the patches' blocks.
  struct Open {
    int source;
    ContentReader reader;
  };
  std::vector<Open> open;
  std::string zeros;
  for (const auto& [start, run] : layout_.runs()) {
    ContentReader* reader = nullptr;
    if (run.source == VersionLayout::kZeros) {
      // One zero buffer of at most 64 KiB serves every zero run, handed out in slices.
      zeros.resize(static_cast<size_t>(std::min<int64_t>(run.length, 64 * 1024)), '\0');
    } else {
      auto found = std::find_if(open.begin(), open.end(),
                                [&](const Open& o) { return o.source == run.source; });
      if (found == open.end()) {
        auto opened = OpenSource(run.source);
        if (!opened) return false;
        // Evicts the least recently used of the two; the one just used is always moved to the
        // back.
        if (open.size() == 2) open.erase(open.begin());
        open.push_back({run.source, std::move(*opened)});
        found = std::prev(open.end());
      } else if (found != std::prev(open.end())) {
        std::rotate(found, found + 1, open.end());
        found = std::prev(open.end());
      }
      reader = &found->reader;
    }
    for (int64_t done = 0; done < run.length;) {
      std::string_view piece;
      if (reader == nullptr) {
        piece = std::string_view(zeros).substr(0, static_cast<size_t>(run.length - done));
      } else {
        const int64_t length = std::min(ContentReader::kMaxRead, run.length - done);
        const uint8_t* bytes = reader->Read(run.offset + done, length);
        if (bytes == nullptr) return false;
        piece = std::string_view(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
      }
      if (!sink(piece)) return false;
      // Advances by what was handed out, which for zeros may be less than kMaxRead.
      done += static_cast<int64_t>(piece.size());
    }
  }
  return true;
}

std::optional<VersionContent> ComposeVersion(AccountStore& store, const std::string& user_hash,
                                             const ServerManifest& manifest,
                                             const std::string& path, size_t index,
                                             std::string* why) {
  const auto* versions = manifest.Versions(path);
  if (versions == nullptr || index >= versions->size()) {
    Fail(why, "no such version of " + path);
    return std::nullopt;
  }
  size_t first = index;
  // Walks back to the nearest whole content. Example: whole, patch, patch with index 2 stops at 0,
  // then applies versions 1 and 2 in order; a deletion met on the way, the requested version
  // included, fails.
  for (;;) {
    const VersionRecord& v = (*versions)[first];
    if (v.IsDeletion()) {
      Fail(why, "a patch of " + path + " follows a deletion");
      return std::nullopt;
    }
    if (!v.IsPatch()) break;
    if (first == 0) {
      Fail(why, "the first version of " + path + " is a patch");
      return std::nullopt;
    }
    --first;
  }
  VersionContent version;
  version.store_ = &store;
  version.user_hash_ = user_hash;
  for (size_t i = first; i <= index; ++i) {
    const VersionRecord& v = (*versions)[i];
    // One content at a time is open; one that recurs in the chain is read (and checked) again.
    auto reader = OpenCheckedContent(store, user_hash, v.digest, v.stored_size, why);
    if (!reader) return std::nullopt;
    const int source = version.AddSource(v);
    // The chain's first content starts the layout; each later one is a patch, applied with v.size,
    // the size its record states.
    if (i == first) {
      version.layout_ = VersionLayout(source, reader->size());
    } else if (!ApplyPatch(version.layout_, source, reader->size(), ReadFrom(*reader), v.size,
                           why)) {
      return std::nullopt;
    }
  }
  return version;
}

bool PatchApplies(AccountStore& store, const std::string& user_hash,
                  const ServerManifest& manifest, const std::string& path,
                  const VersionRecord& patch, std::string* why) {
  const auto* versions = manifest.Versions(path);
  // The patch is applied to a composed copy of the newest version, which is then discarded;
  // nothing is stored.
  if (versions == nullptr || versions->empty() || versions->back().IsDeletion()) {
    return Fail(why, "no live version of " + path + " to patch");
  }
  auto latest = ComposeVersion(store, user_hash, manifest, path, versions->size() - 1, why);
  if (!latest) return false;
  auto reader = OpenCheckedContent(store, user_hash, patch.digest, patch.stored_size, why);
  return reader && ApplyPatch(latest->layout_, latest->AddSource(patch), reader->size(),
                              ReadFrom(*reader), patch.size, why);
}

std::optional<std::string> RebuildVersion(AccountStore& store, const std::string& user_hash,
                                          const ServerManifest& manifest, const std::string& path,
                                          size_t index, std::string* why) {
  auto version = ComposeVersion(store, user_hash, manifest, path, index, why);
  if (!version) return std::nullopt;
  std::string bytes;
  // Reserved from the composed size so that appending never reallocates.
  bytes.reserve(static_cast<size_t>(version->size()));
  if (!version->Send([&bytes](std::string_view piece) {
        bytes.append(piece);
        return true;
      })) {
    Fail(why, "the contents of " + path + " cannot be read again");
    return std::nullopt;
  }
  return bytes;
}

}  // namespace zarn::refserver
