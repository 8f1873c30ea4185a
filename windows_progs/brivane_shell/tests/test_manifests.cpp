/*
 * Builds manifest texts for the shell extension's tests and parses them into a cached manifest.
 * FileBlock writes a path, its version lines and a closing blank line. ManifestText puts a fixed
 * USER header and a FILES heading before the blocks. CachedFrom parses the text and wraps the
 * result in a shared CachedManifest.
 */
#include "test_manifests.h"

#include <gtest/gtest.h>

namespace zarn::testing {

std::string FileBlock(const std::string& path, const std::vector<std::string>& versions) {
  std::string block = path + "\n";
  for (const std::string& v : versions) block += v + "\n";
  return block + "\n";
}

std::string ManifestText(const std::vector<std::string>& blocks) {
  std::string text = "USER\n_hash|da39a3ee5e6b4b0d3255bfef95601890afd80709\n\n\nFILES\n";
  for (const std::string& b : blocks) text += b;
  return text;
}

// With size 5 and backup time 100 the line is "100:90:0:5:-1:" plus 40 'b' plus ":5:40", so the
// stored size equals the size. A negative size gives a deletion line with size -1, 40 'a' and zero
// stored bytes.
std::string Version(uint32_t backup_time, int64_t size, uint32_t created) {
  const std::string digest(40, size < 0 ? 'a' : 'b');
  if (size < 0) return std::to_string(backup_time) + ":" + std::to_string(backup_time) + ":0:-1:0:" + digest + ":0:0";
  return std::to_string(backup_time) + ":" + std::to_string(backup_time - 10) + ":" +
         std::to_string(created) + ":" + std::to_string(size) + ":-1:" + digest + ":" +
         std::to_string(size) + ":40";
}

// A parse failure is recorded as a non-fatal test failure and returns null, so the test goes on
// and fails later on its own checks.
ManifestRef CachedFrom(const std::string& text) {
  std::unique_ptr<Manifest> manifest = ParseManifest(text);
  EXPECT_NE(manifest, nullptr);
  return manifest ? std::make_shared<const CachedManifest>(std::move(manifest)) : nullptr;
}

}  // namespace zarn::testing
