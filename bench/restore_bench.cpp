// Restore throughput against single-core Blowfish-ECB deciphering.
//   BM_DecipherBlocks / BM_EcbCallPerBlock: deciphering alone, in cache (the reference speed).
//   BM_RestorePipeline: RestoreFiles receiving one 1 GiB file over plain loopback TCP from a
//     server thread that only streams bytes: receive, decipher, write, padding, placing.
//   BM_RestoreEndToEnd: the same through TLS against the reference server (which rebuilds the
//     content from its fragments first), 64 MiB.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/blowfish.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "brivane/blowfish_ecb.h"
#include "brivane/restore_files.h"
#include "brivane/server_connection.h"
#include "brivane/ssl_socket.h"
#include "core/log.h"
#include "core/result_codes.h"
#include "core/text_helpers.h"
#include "platform/windows_path.h"
#include "server/digest.h"
#include "server/reference_server.h"
#include "support/temp_root.h"

namespace zarn {
namespace {

// Builds the Blowfish key schedule once, on first call, and hands out the same key everywhere. The
// test data is enciphered and RestoreFiles deciphers with this one key, so the restored bytes can
// match.
const BF_KEY& Key() {
  static const BF_KEY key = [] {
    BF_KEY k;
    const std::string secret = "restore bench key";
    BF_set_key(&k, static_cast<int>(secret.size()),
               reinterpret_cast<const unsigned char*>(secret.data()));
    return k;
  }();
  return key;
}

// Enciphers each whole 8-byte block in place on the copy and leaves a shorter tail plain. For
// example, with 20 bytes the blocks at 0 and 8 are enciphered and the last 4 bytes stay as they
// were.
std::string Encipher(std::string data) {
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    auto* p = reinterpret_cast<unsigned char*>(data.data() + i);
    BF_ecb_encrypt(p, p, &Key(), BF_ENCRYPT);
  }
  return data;
}

// The fixed seed gives the same bytes on every call. Bytes past the last whole 8-byte block stay
// zero.
std::string RandomBytes(size_t size) {
  std::mt19937_64 random(42);
  std::string out(size, '\0');
  for (size_t i = 0; i + 8 <= size; i += 8) {
    uint64_t v = random();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

// Deciphers the same 1 MiB buffer in place on every pass, so it stays in cache. The speed does not
// depend on what the bytes turn into.
void BM_DecipherBlocks(benchmark::State& state) {
  std::string data = RandomBytes(1 << 20);
  for (auto _ : state) {
    auto* bytes = reinterpret_cast<uint8_t*>(data.data());
    DecipherBlocks(Key(), bytes, bytes, data.size());
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_DecipherBlocks)->UseRealTime();

// Makes one library call per 8-byte block, so the cost per call can be set beside DecipherBlocks
// on the same buffer.
void BM_EcbCallPerBlock(benchmark::State& state) {
  std::string data = RandomBytes(1 << 20);
  for (auto _ : state) {
    for (size_t i = 0; i < data.size(); i += 8) {
      auto* p = reinterpret_cast<unsigned char*>(data.data() + i);
      BF_ecb_encrypt(p, p, &Key(), BF_DECRYPT);
    }
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_EcbCallPerBlock)->UseRealTime();

// Streams one file of `total` enciphered bytes (random blocks, valid padding at the end).
void ServeOneFile(int listen_fd, int64_t total) {
  // Takes a single connection; if accept fails, the thread returns without sending anything.
  int fd = accept(listen_fd, nullptr, nullptr);
  if (fd < 0) return;
  std::string request;
  char buffer[4096];
  // Reads until the request names the file. If the peer closes or the read fails first, the loop
  // stops and the reply is still sent.
  while (request.find("C:\\bench\\big.bin") == std::string::npos) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    request.append(buffer, static_cast<size_t>(n));
  }
  std::string header = "C:\\bench\\big.bin|1600000000\n" + std::to_string(total) + "\n";
  send(fd, header.data(), header.size(), MSG_NOSIGNAL);
  // Built once and shared by every call, so enciphering the 1 MiB chunk is never part of the timed
  // stream.
  static const std::string chunk = Encipher(RandomBytes(1 << 20));
  static const std::string last = Encipher(std::string(8, '\x08'));
  // Holds back 8 bytes for the padding block sent afterwards. For total = 1 GiB, 1024 sends go out
  // and the last one carries 1 MiB - 8 bytes.
  int64_t left = total - 8;
  while (left > 0) {
    size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(chunk.size())));
    // A short or failed send ends the streaming, but the padding block and the end marker are
    // still sent.
    if (send(fd, chunk.data(), n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;
    left -= static_cast<int64_t>(n);
  }
  send(fd, last.data(), last.size(), MSG_NOSIGNAL);
  send(fd, "DONE\n", 5, MSG_NOSIGNAL);
  // Wait for the client to finish with the stream.
  while (read(fd, buffer, sizeof buffer) > 0) {
  }
  close(fd);
}

void BM_RestorePipeline(benchmark::State& state) {
  const int64_t total = state.range(0);
  testing::TempRoot root;
  ScopedLogSuppressor quiet;
  const std::string target = root.Under("restored/big.bin");
  for (auto _ : state) {
    // The address is zeroed, so port 0 is bound and the system picks a free port. getsockname then
    // reads that port back for the client.
    int listen_fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listen_fd, 1);
    socklen_t length = sizeof address;
    getsockname(listen_fd, reinterpret_cast<sockaddr*>(&address), &length);
    // The thread starts only after listen, so the client's connect finds the socket already
    // listening.
    std::thread server(ServeOneFile, listen_fd, total);
    int32_t result;
    {
      ServerConnection connection("localhost", ntohs(address.sin_port), false, "localhost", 0,
                                  false, true);
      // The size given is total, which includes the 8-byte padding block the server sends.
      RestoreItemArray items = {RestoreItem("C:\\bench\\big.bin", *platform::ToWindowsPath(target),
                                            total, true, 0, 0, 0)};
      result = RestoreFiles(connection, "user", "pw", "M", items, Key(), nullptr);
    }
    server.join();
    close(listen_fd);
    if (result != RESULT_OK) state.SkipWithError("restore failed");
    // Removing the target is kept out of the timing, so each iteration writes a new file.
    state.PauseTiming();
    std::filesystem::remove(target);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * total);
}
BENCHMARK(BM_RestorePipeline)->Arg(int64_t{1} << 30)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// Nine plain pieces per 4608-byte block make fragments 0..8; the server rebuilds from those.
std::map<int, std::string> PlainFragments(const std::string& content) {
  std::map<int, std::string> fragments;
  for (size_t offset = 0; offset < content.size(); offset += 4608) {
    std::string block = content.substr(offset, 4608);
    size_t piece = (block.size() + 8) / 9;
    block.resize(piece * 9, '\0');
    for (int d = 0; d < 9; ++d) fragments[d] += block.substr(static_cast<size_t>(d) * piece, piece);
  }
  return fragments;
}

void BM_RestoreEndToEnd(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  testing::TempRoot root;
  ScopedLogSuppressor quiet;
  // Random content plus one padding block, enciphered: the stored form is exactly size bytes.
  std::string stored = Encipher(RandomBytes(size - 8) + std::string(8, '\x08'));
  refserver::ServerOptions options;
  options.data_dir = root.Under("refserver/data");
  options.cert_dir = root.Under("refserver/certs");
  options.log = nullptr;
  refserver::ReferenceServer server(options);
  std::string error;
  if (!server.Start(&error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  InitNetwork();
  // The CA that the started server wrote is read (up to 64 KiB) and trusted before any TLS
  // connection is made.
  FILE* ca = std::fopen((options.cert_dir + "/ca.pem").c_str(), "rb");
  std::string pem(1 << 16, '\0');
  pem.resize(std::fread(pem.data(), 1, pem.size(), ca));
  std::fclose(ca);
  SetTrustedCaBundle(pem);
  refserver::AccountStore& store = server.store();
  store.AddAccount("user", "pw", -1, 1);
  // The store keys the account's machines, fragments and manifests by this hash of the user name.
  const std::string user = Sha1Hex("user");
  store.PutMachine(user, refserver::Machine{"M", "pc", 1});
  // The digest of the enciphered bytes ties the stored fragments to the manifest's version record.
  const std::string digest = refserver::Sha0Hex(stored);
  store.StoreFragments(user, digest, static_cast<int64_t>(stored.size()), PlainFragments(stored));
  refserver::ServerManifest manifest;
  refserver::VersionRecord v;
  v.backup_time = 1;
  v.modified_time = 1600000000;
  // The version's size is the plain content without the padding block; stored_size counts the
  // padding too.
  v.size = static_cast<int64_t>(size - 8);
  v.digest = digest;
  v.stored_size = static_cast<int64_t>(stored.size());
  manifest.AddVersion("C:\\bench\\big.bin", v);
  store.SaveManifest(user, "M", manifest);

  const std::string target = root.Under("restored/big.bin");
  // A single connection object serves every iteration.
  ServerConnection connection("localhost", server.data_port(), true, "localhost", 0, true, true);
  for (auto _ : state) {
    RestoreItemArray items = {RestoreItem("C:\\bench\\big.bin", *platform::ToWindowsPath(target),
                                          static_cast<int64_t>(stored.size()), true, 0, 0, 0)};
    if (RestoreFiles(connection, "user", "pw", "M", items, Key(), nullptr) != RESULT_OK) {
      state.SkipWithError("restore failed");
    }
  }
  // Throughput counts the stored bytes, padding block included.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(stored.size()));
  server.Stop();
}
BENCHMARK(BM_RestoreEndToEnd)->Arg(64 << 20)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zarn

BENCHMARK_MAIN();
