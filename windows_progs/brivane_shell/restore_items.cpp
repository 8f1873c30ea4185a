#include "brivane_shell/restore_items.h"

#include <algorithm>

#include "core/free_name.h"
#include "platform/windows_path.h"

namespace zarn {

namespace {

std::vector<std::string_view> Components(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// True when path lies below folder (a folder path ending in "\").
bool IsBelow(std::string_view path, std::string_view folder) {
  return path.size() > folder.size() && platform::SamePath(path.substr(0, folder.size()), folder);
}

// The version that stands at the chosen time: going back from the newest, the first backed up at
// or before it that is not a deletion.
const FileVersion* VersionAt(const FileVersionArray& versions, int64_t chosen_time) {
  for (auto it = versions.rbegin(); it != versions.rend(); ++it) {
    if (static_cast<int64_t>(it->GetBackupTime()) > chosen_time) continue;
    if (!IsDeletedAt(versions, it->GetBackupTime())) return &*it;
  }
  return nullptr;
}

// The files a selected path stands for: a folder (ending "\") every entry below it, in path
// order; any other path its own entry.
std::vector<const ManifestFile*> FilesOf(const CachedManifest& manifest, const std::string& selected) {
  std::vector<const ManifestFile*> files;
  if (selected.empty()) return files;
  if (selected.back() != '\\') {
    if (const ManifestFile* file = manifest.GetFile(selected)) files.push_back(file);
    return files;
  }
  manifest.manifest().ForEachFile([&](const ManifestFile& file) {
    if (IsBelow(file.GetPath(), selected)) files.push_back(&file);
  });
  std::sort(files.begin(), files.end(), [](const ManifestFile* a, const ManifestFile* b) {
    return a->GetPath() < b->GetPath();
  });
  return files;
}

// The folder holding path (a folder path ends with "\"), with its final "\"; a root is its own.
std::string ParentFolder(std::string path) {
  while (!path.empty() && path.back() == '\\') path.pop_back();
  const size_t slash = path.rfind('\\');
  return slash == std::string::npos ? path + '\\' : path.substr(0, slash + 1);
}

// prefix + the relative path with its first component given a free name.
std::string FreeTarget(const std::string& prefix, const std::string& relative,
                       const ExistsTest& exists) {
  size_t slash = relative.find('\\');
  if (slash == std::string::npos) {
    // A file right below the prefix: numbered the way the engine numbers it.
    for (int n = 1; n < kMaxFreeNames; ++n) {
      std::string candidate = prefix + NumberedName(relative, n);
      if (!exists(candidate)) return candidate;
    }
    return prefix + NumberedName(relative, kMaxFreeNames);
  }
  // A folder: the whole tree below it goes to one new folder.
  const std::string head = relative.substr(0, slash);
  const std::string tail = relative.substr(slash);
  for (int n = 1; n < kMaxFreeNames; ++n) {
    std::string folder = prefix + head + " (" + std::to_string(n) + ")";
    if (!exists(folder)) return folder + tail;
  }
  return prefix + head + " (" + std::to_string(kMaxFreeNames) + ")" + tail;
}

}  // namespace

std::string CommonParentFolder(const std::vector<std::string>& selection) {
  if (selection.empty()) return std::string();
  std::vector<std::string_view> common = Components(selection.front());
  for (const std::string& path : selection) {
    std::vector<std::string_view> parts = Components(path);
    size_t n = 0;
    while (n < common.size() && n < parts.size() && platform::SamePath(common[n], parts[n])) ++n;
    if (n == 0) break;
    common.resize(n);
  }
  std::string folder;
  for (std::string_view part : common) {
    folder.append(part);
    folder.push_back('\\');
  }
  return folder;
}

RestoreItemArray BuildRestoreItems(const CachedManifest& manifest,
                                   const std::vector<std::string>& selection, int64_t chosen_time,
                                   const std::string& base, const std::string& target,
                                   bool overwrite, const ExistsTest& exists) {
  RestoreItemArray items;
  auto add = [&](const ManifestFile& file) {
    const FileVersion* version = VersionAt(file.GetVersions(), chosen_time);
    if (!version) return;
    const std::string path(file.GetPath());
    const std::string relative =
        IsBelow(path, base) ? path.substr(base.size()) : std::string();
    std::string destination = path;
    if (!base.empty() && !target.empty()) {
      destination = target + relative;
      if (!overwrite && !relative.empty() && exists(destination)) {
        destination = FreeTarget(target, relative, exists);
      }
    } else if (!base.empty() && !overwrite && !relative.empty() && exists(path)) {
      destination = FreeTarget(base, relative, exists);
    }
    items.emplace_back(path, destination, version->GetSize(), overwrite,
                       version->GetCreationTime(), version->GetBackupTime(),
                       version->GetAttributes());
  };
  for (const std::string& selected : selection) {
    for (const ManifestFile* file : FilesOf(manifest, selected)) add(*file);
  }
  return items;
}

std::string CopyToBase(const std::vector<std::string>& selection) {
  std::vector<std::string> parents;
  for (const std::string& path : selection) parents.push_back(ParentFolder(path));
  return CommonParentFolder(parents);
}

std::unordered_set<uint32_t> BackupTimesSelectionExisted(const CachedManifest& manifest,
                                                         const std::vector<std::string>& selection,
                                                         const FileVersionArray& runs) {
  std::vector<uint32_t> times;
  for (const FileVersion& run : runs) times.push_back(run.GetBackupTime());
  std::sort(times.begin(), times.end());
  times.erase(std::unique(times.begin(), times.end()), times.end());
  // Each file adds the stretches of time in which it was there: +1 at the first run in one, -1
  // at the first run after it; a run is offered where the running sum is above 0.
  std::vector<int64_t> changes(times.size() + 1, 0);
  auto first_run_from = [&](uint32_t time) {
    return static_cast<size_t>(std::lower_bound(times.begin(), times.end(), time) - times.begin());
  };
  for (const std::string& selected : selection) {
    for (const ManifestFile* file : FilesOf(manifest, selected)) {
      const FileVersionArray& versions = file->GetVersions();
      for (size_t i = 0; i < versions.size();) {
        // Of versions backed up at the same time the last decides, as a restore picks it.
        size_t last = i;
        while (last + 1 < versions.size() &&
               versions[last + 1].GetBackupTime() == versions[i].GetBackupTime()) {
          ++last;
        }
        if (versions[last].IsLive()) {
          const size_t from = first_run_from(versions[i].GetBackupTime());
          const size_t to = last + 1 < versions.size()
                                ? first_run_from(versions[last + 1].GetBackupTime())
                                : times.size();
          if (from < to) {
            ++changes[from];
            --changes[to];
          }
        }
        i = last + 1;
      }
    }
  }
  std::unordered_set<uint32_t> existed;
  int64_t there = 0;
  for (size_t k = 0; k < times.size(); ++k) {
    there += changes[k];
    if (there > 0) existed.insert(times[k]);
  }
  return existed;
}

bool WouldReplaceAny(const RestoreItemArray& items, const ExistsTest& exists) {
  return std::any_of(items.begin(), items.end(),
                     [&](const RestoreItem& item) { return exists(item.GetTargetPath()); });
}

}  // namespace zarn
