// The last manifest the engine worked with, kept compressed in the StateDatabase's manifest
// table (one row: the UTF-8 text as a zlib stream), so that a run can compare its hash with the
// server's without downloading it, the filter-log updater can ask which files the server holds,
// and the shell extension can list versions offline. Each store stamps "options.manifestmtime"
// (local time), which the shell extension polls.
//
// Each call opens its own connection; any thread. SQLite's locking with the busy time-out
// orders the engine's stores and the shell extension's loads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/manifest.h"
#include "core/manifest_reply.h"
#include "core/stored_manifest_layout.h"

namespace zarn {

// What a stored row may inflate to. The row lies in a database that members of the group may
// write, so it is checked as it is decompressed, never trusted for a size: past any bound it is
// damaged. A real manifest of a million files is about 250-350 MB of text in 3-4 million
// entries, at most 40 times smaller compressed (13 times for typical digests).
struct StoredManifestBounds {
  // The text: the largest manifest the engine takes from the server.
  uint64_t text_bytes = static_cast<uint64_t>(kMaxManifestLength);
  // Lines that are not empty (paths and versions): what the parsed form costs, up to about
  // 100 bytes each however short the line.
  uint64_t entries = uint64_t{16} << 20;
  // One line; a path is at most some tens of kilobytes.
  uint64_t line_bytes = uint64_t{16} << 20;
  // Text bytes per byte of the row, once the text is past ratio_from bytes: a real manifest
  // compresses at most about 40:1, a crafted stream a thousandfold, found long before the
  // other bounds.
  uint64_t ratio = 128;
  uint64_t ratio_from = uint64_t{1} << 20;
};

// The stored manifest text; empty when there is none or it cannot be read. A row whose data is
// damaged (not a complete zlib or gzip stream, not UTF-8, holding a zero byte, or past the
// bounds) reads as none, with a warning, so that the caller fetches the server's copy instead
// of trusting a fragment.
std::string LoadManifestText(const StoredManifestBounds& bounds = {});

// ParseManifest(LoadManifestText()) with the same messages, parsed as it is decompressed (on a
// thread of its own, joined before this returns): the text is never held whole. A damaged row
// gives the empty manifest.
std::unique_ptr<Manifest> LoadStoredManifest(const StoredManifestBounds& bounds = {});

// LoadStoredManifest, but null when nothing is stored, the row is damaged or its text is empty:
// what a run takes for "no manifest" (fetched from the server instead).
std::unique_ptr<Manifest> LoadStoredManifestIfAny(const StoredManifestBounds& bounds = {});
// The same for the engine's run: layout (may be null) is what the engine knows of the row it
// last stored. When the row is still that one, the files read from its sealed units are marked
// so that the next store keeps those units; otherwise the layout is forgotten.
std::unique_ptr<Manifest> LoadStoredManifestIfAny(StoredManifestLayout* layout,
                                                  const StoredManifestBounds& bounds = {});

// Replaces the stored manifest with the text and stamps "options.manifestmtime". False when it
// could not be stored (logged as a warning); the previous row then stays.
bool StoreManifestText(std::string_view text);
// Stores the manifest's text (its files in another order than Write's when deleted files fill
// sealed units), compressed by units as it is written: the text is never held whole. layout
// (may be null): what the engine knows of the row it last stored; the units it still holds
// unchanged are kept, and the rest is written over the row in place when it fits. On return it
// describes the new row (known false when the store failed).
bool StoreManifest(Manifest& manifest, StoredManifestLayout* layout = nullptr);

}  // namespace zarn
