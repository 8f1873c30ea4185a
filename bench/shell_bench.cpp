// The file-manager extension with a stored manifest of 1,000,000 files: the refresher's reload
// (load, parse, folder index), the time from the engine's store to the new copy in memory, a
// context menu (Initialize + QueryContextMenu, which never wait for the database), the items of a
// folder of 10,000 files, and opening the versions dialog for a file of 100 versions and for that
// folder. Needs a display: run it through bench/shell_bench.sh (Xvfb).
//
// BM_ReloadParts times the parts of one reload and, in the same run, a plain zlib inflate of the
// stored blob into a buffer of the text's exact size ("zlib_inflate_ms"): the floor of what
// decompressing can cost on this machine at this moment.
#include <benchmark/benchmark.h>
#include <wx/app.h>
#include <wx/init.h>

#include <malloc.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "brivane_shell/host/path_data_object.h"
#include "brivane_shell/manifest_cache.h"
#include "brivane_shell/restore_dialog.h"
#include "brivane_shell/restore_items.h"
#include "brivane_shell/shell_extension.h"
#include "core/log.h"
#include "core/manifest.h"
#include "core/sql_database.h"
#include "core/state_database.h"
#include "core/stored_manifest.h"
#include "gui/testing/gui_test.h"
#include "support/temp_data_folder.h"

namespace {

constexpr int kFiles = 1000000;
constexpr int kFolderFiles = 10000;  // the files of folder 0
constexpr int kVersions = 100;       // of the one file with many versions

std::string Path(int i) {
  char path[96];
  std::snprintf(path, sizeof path, "C:\\home\\user%d\\Documents\\project%03d\\report-%07d.docx",
                i % 100 == 0 ? 0 : 1 + i % 7, i % 100 == 0 ? 0 : 1 + i % 500, i);
  return path;
}

std::string Digest(int i) {
  char d[41];
  std::snprintf(d, sizeof d, "%040x", i);
  return d;
}

std::string MakeText(const std::string& extra) {
  zarn::Manifest m;
  for (int i = 0; i < kFiles; ++i) {
    const int64_t size = 1000 + i % 9000;
    const int versions = i == 1 ? kVersions : 2;
    for (int v = 0; v < versions; ++v) {
      m.AddVersion(Path(i), zarn::FileVersion(1700000000 + v * 3600, 1699990000 + v * 3600, 0,
                                              size, -1, Digest(i), size, 040));
    }
  }
  for (int v = 0; v < 30; ++v) {
    m.AddVersion("simple.map", zarn::FileVersion(1700000000 + v * 3600, 0, 0, 100, -1, Digest(v), 100, 0));
  }
  if (!extra.empty()) m.AddVersion(extra, zarn::FileVersion(1800000000, 0, 0, 1, -1, Digest(0), 1, 0));
  return m.Write();
}

struct Fixture {
  zarn::testing::TempDataFolder data;
  Fixture() {
    zarn::ScopedLogSuppressor quiet;
    zarn::CreateStateDatabase();
    zarn::StoreManifestText(MakeText(""));
  }
};

Fixture& TheFixture() {
  static Fixture fixture;
  return fixture;
}

zarn::ManifestRef Loaded() {
  static zarn::ManifestRef m = [] {
    TheFixture();
    return zarn::LoadCachedManifest();
  }();
  return m;
}

// The heap in use (small and large blocks).
double HeapMB() {
  struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd) / 1e6;
}

// A line of /proc/self/status, in MB.
double StatusMB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(std::strlen(field))) / 1024.0;
  }
  return -1;
}

// What the work adds at its peak to the resident size before it.
template <typename Fn>
double PeakGrowthMB(Fn&& work) {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  const double before = StatusMB("VmRSS:");
  work();
  return StatusMB("VmHWM:") - before;
}

// A reload as the refresher makes it. "cached_MB": the heap the loaded copy holds;
// "peak_growth_MB": how far a load raises the resident size at its peak.
void BM_RefresherReload(benchmark::State& state) {
  TheFixture();
  for (auto _ : state) benchmark::DoNotOptimize(zarn::LoadCachedManifest());
  const double before = HeapMB();
  zarn::ManifestRef held = zarn::LoadCachedManifest();
  state.counters["cached_MB"] = HeapMB() - before;
  held.reset();
  state.counters["peak_growth_MB"] = PeakGrowthMB([] { zarn::LoadCachedManifest(); });
  state.counters["text_route_peak_growth_MB"] = PeakGrowthMB([] {
    std::string text = zarn::LoadManifestText();
    auto cached = std::make_shared<const zarn::CachedManifest>(zarn::ParseManifest(text));
  });
}
BENCHMARK(BM_RefresherReload)->Unit(benchmark::kMillisecond)->Iterations(3);

// The stored blob, read as the load reads it.
std::vector<unsigned char> StoredBlob() {
  zarn::SqlDatabase db;
  zarn::OpenStateDatabaseConnection(db);
  zarn::SqlResultSet rows = db.Query("SELECT contents FROM manifest LIMIT 1");
  if (!rows.Next()) return {};
  int length = 0;
  const unsigned char* blob = rows.GetBlob(0, length);
  return std::vector<unsigned char>(blob, blob + length);
}

// Plain zlib: the whole blob in one call into a buffer of the text's size; the bytes produced.
size_t ZlibInflate(const std::vector<unsigned char>& blob, std::string& out) {
  z_stream z{};
  inflateInit(&z);
  z.next_in = const_cast<unsigned char*>(blob.data());
  z.avail_in = static_cast<uInt>(blob.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int status = inflate(&z, Z_FINISH);
  size_t produced = z.total_out;
  inflateEnd(&z);
  return status == Z_STREAM_END ? produced : 0;
}

// Its parts: the stored manifest parsed as it is decompressed (what a reload does) and the folder
// index; with the zlib reference. Averages.
void BM_ReloadParts(benchmark::State& state) {
  TheFixture();
  const std::vector<unsigned char> blob = StoredBlob();
  std::string reference(zarn::LoadManifestText().size(), '\0');
  auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
  double zlib_ms = 0, streamed_ms = 0, index_ms = 0;
  for (auto _ : state) {
    auto r0 = std::chrono::steady_clock::now();
    if (ZlibInflate(blob, reference) != reference.size()) state.SkipWithError("reference inflate failed");
    auto s0 = std::chrono::steady_clock::now();
    std::unique_ptr<zarn::Manifest> streamed = zarn::LoadStoredManifest();
    auto s1 = std::chrono::steady_clock::now();
    zarn::CachedManifest cached(std::move(streamed));
    auto s2 = std::chrono::steady_clock::now();
    zlib_ms += ms(r0, s0);
    streamed_ms += ms(s0, s1);
    index_ms += ms(s1, s2);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["zlib_inflate_ms"] = zlib_ms / n;
  state.counters["streamed_parse_ms"] = streamed_ms / n;
  state.counters["index_ms"] = index_ms / n;
  state.counters["text_MB"] = static_cast<double>(reference.size()) / 1e6;
  state.counters["blob_MB"] = static_cast<double>(blob.size()) / 1e6;
}
BENCHMARK(BM_ReloadParts)->Unit(benchmark::kMillisecond)->Iterations(3);

// The engine's route: the stored text whole, then its parse; with the zlib reference.
void BM_StoredTextThenParse(benchmark::State& state) {
  TheFixture();
  const std::vector<unsigned char> blob = StoredBlob();
  std::string reference(zarn::LoadManifestText().size(), '\0');
  auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
  double zlib_ms = 0, load_ms = 0, parse_ms = 0;
  for (auto _ : state) {
    auto r0 = std::chrono::steady_clock::now();
    if (ZlibInflate(blob, reference) != reference.size()) state.SkipWithError("reference inflate failed");
    auto t0 = std::chrono::steady_clock::now();
    std::string text = zarn::LoadManifestText();
    auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(zarn::ParseManifest(text));
    auto t2 = std::chrono::steady_clock::now();
    zlib_ms += ms(r0, t0);
    load_ms += ms(t0, t1);
    parse_ms += ms(t1, t2);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["zlib_inflate_ms"] = zlib_ms / n;
  state.counters["load_ms"] = load_ms / n;
  state.counters["parse_ms"] = parse_ms / n;
}
BENCHMARK(BM_StoredTextThenParse)->Unit(benchmark::kMillisecond)->Iterations(3);

// From the end of the engine's store (text and stamp) to the new copy in the cache.
void BM_StoreToCache(benchmark::State& state) {
  TheFixture();
  zarn::ManifestCache cache;
  cache.Get();
  while (cache.Get() == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string marker = "C:\\marker" + std::to_string(round++);
    const std::string text = MakeText(marker);
    // Stamps are whole seconds: a new one needs the next second.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    zarn::StoreManifestText(text);  // the engine's own work: not counted
    state.ResumeTiming();
    while (!cache.Get()->HasFile(marker)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The process's resident size while it holds the last copy (the one before has gone).
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  state.counters["resident_MB"] = StatusMB("VmRSS:");
  cache.Stop();
}
BENCHMARK(BM_StoreToCache)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

class NoMenu : public zarn::com::ShellMenu {
 public:
  virtual ~NoMenu() = default;
  bool InsertSeparator(uint32_t) override { return true; }
  bool InsertString(uint32_t, uint32_t, const char*) override { return true; }
  bool SetItemBitmaps(uint32_t, const zarn::com::MenuBitmap*, const zarn::com::MenuBitmap*) override {
    return true;
  }
  int32_t CheckMarkSize() const override { return 16; }
  uint32_t BackgroundColour() const override { return 0xFFFFFF; }
};

void ContextMenu(benchmark::State& state, const std::string& path) {
  TheFixture();
  while (zarn::GetCachedManifest() == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  zarn::PathDataObject* data = zarn::PathDataObject::Create({path});
  NoMenu menu;
  for (auto _ : state) {
    auto* object = new zarn::ShellExtension();
    object->AddRef();
    object->Initialize(nullptr, data, nullptr);
    benchmark::DoNotOptimize(object->QueryContextMenu(&menu, 0, 1, 100, 0));
    object->Release();
  }
  data->Release();
}
void BM_ContextMenuFile(benchmark::State& state) { ContextMenu(state, Path(1)); }
void BM_ContextMenuFolder(benchmark::State& state) { ContextMenu(state, "C:\\home\\user0\\Documents"); }
BENCHMARK(BM_ContextMenuFile)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ContextMenuFolder)->Unit(benchmark::kMicrosecond);

void BM_ItemsOfAFolderOf10000(benchmark::State& state) {
  zarn::ManifestRef m = Loaded();
  for (auto _ : state) {
    zarn::RestoreItemArray items = zarn::BuildRestoreItems(
        *m, {"C:\\home\\user0\\Documents\\project000\\"}, 1800000000, "", "", true,
        [](const std::string&) { return false; });
    if (items.size() != static_cast<size_t>(kFolderFiles)) state.SkipWithError("wrong count");
  }
}
BENCHMARK(BM_ItemsOfAFolderOf10000)->Unit(benchmark::kMillisecond);

void OpenDialog(benchmark::State& state, zarn::RestoreJob job) {
  for (auto _ : state) {
    zarn::RestoreVersionsDialog* dialog = zarn::StartRestoreDialog(job);
    zarn::testing::FlushEvents();  // drawn
    // The runs of a folder come from a worker: the time to their rows.
    zarn::testing::WaitFor([&] { return !dialog->listing(); });
    state.PauseTiming();
    dialog->Destroy();
    zarn::testing::FlushEvents();
    state.ResumeTiming();
  }
}
void BM_DialogFileOf100Versions(benchmark::State& state) {
  OpenDialog(state, {{Path(1)}, Loaded(), 1, false, "report-0000001.docx"});
}
void BM_DialogFolderOf10000Files(benchmark::State& state) {
  OpenDialog(state, {{"C:\\home\\user0\\Documents\\project000\\"}, Loaded(), 1, true, "project000"});
}
BENCHMARK(BM_DialogFileOf100Versions)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_DialogFolderOf10000Files)->Unit(benchmark::kMillisecond)->Iterations(20);

class BenchApp : public wxApp {
 public:
  bool OnInit() override {
    SetExitOnFrameDelete(false);
    CallAfter([this] {
      benchmark::RunSpecifiedBenchmarks();
      zarn::ProcessManifestCache().Stop();
      ExitMainLoop();
    });
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  wxApp::SetInstance(new BenchApp);
  return wxEntry(argc, argv);
}
