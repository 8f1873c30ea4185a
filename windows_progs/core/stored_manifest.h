// The last manifest the engine worked with, kept compressed in the StateDatabase's manifest
// table (one row: the UTF-8 text as a zlib stream), so that a run can compare its hash with the
// server's without downloading it, the filter-log updater can ask which files the server holds,
// and the shell extension can list versions offline. Each store stamps "options.manifestmtime"
// (local time), which the shell extension polls.
//
// Each call opens its own connection; any thread. SQLite's locking with the busy time-out
// orders the engine's stores and the shell extension's loads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/manifest.h"

namespace zarn {

// The stored manifest text; empty when there is none or it cannot be read. A row whose data is
// damaged (not a complete zlib or gzip stream, not UTF-8, or holding a zero byte) reads as none,
// with a warning, so that the caller fetches the server's copy instead of trusting a fragment.
std::string LoadManifestText();

// ParseManifest(LoadManifestText()) with the same messages, parsed as it is decompressed (on a
// thread of its own, joined before this returns): the text is never held whole.
std::unique_ptr<Manifest> LoadStoredManifest();

// LoadStoredManifest, but null when nothing is stored, the row is damaged or its text is empty:
// what a run takes for "no manifest" (fetched from the server instead).
std::unique_ptr<Manifest> LoadStoredManifestIfAny();

// Replaces the stored manifest with the text and stamps "options.manifestmtime". False when it
// could not be stored (logged as a warning); the previous row then stays.
bool StoreManifestText(std::string_view text);
// StoreManifestText(manifest.Write()), compressed as it is written: the text is never held whole.
bool StoreManifest(Manifest& manifest);

}  // namespace zarn
