// The data object a host hands its handlers: the selected items as a "Shell IDList Array" (their
// parent folder and their names relative to it). Reference-counted; created with one reference.
#pragma once

#include <string>
#include <vector>

#include "platform/com.h"

namespace zarn {

class PathDataObject final : public com::IDataObject {
 public:
  // The items' full Windows-form paths. Items that share one folder are given relative to it;
  // otherwise every item is given whole, below the desktop.
  static PathDataObject* Create(const std::vector<std::string>& paths);

  com::HRESULT QueryInterface(const com::GUID& iid, void** out) override;
  uint32_t AddRef() override { return ++references_; }
  uint32_t Release() override;
  com::HRESULT GetData(const com::FORMATETC& format, com::STGMEDIUM* medium) override;
  com::HRESULT QueryGetData(const com::FORMATETC& format) override;

  const com::ShellIdListArray& array() const { return array_; }

 private:
  explicit PathDataObject(com::ShellIdListArray array) : array_(std::move(array)) {}
  ~PathDataObject() = default;

  uint32_t references_ = 1;
  com::ShellIdListArray array_;
};

}  // namespace zarn
