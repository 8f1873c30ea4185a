/*
 * Hashes with OpenSSL's EVP SHA-256 and holds one manifest together with the digest of its stored
 * row. TakeFor moves the manifest out under the mutex, hashes the row outside it, and returns the
 * manifest only on an exact match.
 */
#include "core/kept_manifest.h"

#include <openssl/evp.h>

#include <optional>

namespace zarn {
namespace {

class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    // A failed allocation or init leaves ok_ false, so every later Add and Finish fails without
    // using the context.
    ok_ = context_ && EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) == 1;
  }
  void Add(const void* data, size_t size) {
    ok_ = ok_ && EVP_DigestUpdate(context_.get(), data, size) == 1;
  }
  std::optional<StoredRowDigest> Finish() {
    StoredRowDigest digest{};
    unsigned int length = 0;
    if (!ok_ || EVP_DigestFinal_ex(context_.get(), digest.data(), &length) != 1 ||
        length != digest.size()) {
      return std::nullopt;
    }
    return digest;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
  bool ok_ = false;
};

}  // namespace

std::optional<StoredRowDigest> DigestStoredRow(const std::vector<std::string>& pieces) {
  Sha256 sha;
  for (const std::string& piece : pieces) sha.Add(piece.data(), piece.size());
  return sha.Finish();
}

void KeptManifest::Keep(std::unique_ptr<Manifest> manifest, const StoredRowDigest& stored_as) {
  std::lock_guard<std::mutex> hold(lock_);
  manifest_ = std::move(manifest);
  stored_as_ = stored_as;
}

std::unique_ptr<Manifest> KeptManifest::TakeFor(std::span<const unsigned char> row) {
  std::unique_ptr<Manifest> kept;
  StoredRowDigest stored_as;
  {
    std::lock_guard<std::mutex> hold(lock_);
    kept = std::move(manifest_);
    stored_as = stored_as_;
  }
  if (!kept) return nullptr;
  Sha256 sha;
  sha.Add(row.data(), row.size());
  const std::optional<StoredRowDigest> digest = sha.Finish();
  // On a mismatch the manifest, already moved out, is dropped here.
  if (!digest || *digest != stored_as) return nullptr;
  return kept;
}

void KeptManifest::Forget() {
  std::unique_ptr<Manifest> dropped;
  // dropped is declared before the guard, so the manifest is freed after the lock is released.
  std::lock_guard<std::mutex> hold(lock_);
  dropped = std::move(manifest_);
}

}  // namespace zarn
