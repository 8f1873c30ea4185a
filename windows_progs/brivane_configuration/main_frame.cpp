#include "brivane_configuration/main_frame.h"

#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/sizer.h>

#include "brivane_configuration/backup_sets_page.h"
#include "brivane_configuration/model/selection_sync.h"
#include "core/configuration_store.h"
#include "gui/art.h"
#include "gui/wx_support.h"

namespace zarn {

MainFrame::MainFrame(std::unique_ptr<ConfigurationStore> store, std::unique_ptr<SelectionSync> sync)
    : wxFrame(nullptr, wxID_ANY, WxTr("Zarn Remote Backup (1.6.4.6) - Configuration")),
      store_(std::move(store)),
      sync_(std::move(sync)) {
  SetIcons(ArtIconBundle(ArtId::kAppIcon));
  auto* panel = new wxPanel(this);
  auto* notebook = new wxNotebook(panel, 100);
  sets_page_ = new BackupSetsPage(notebook, wxID_ANY, *sync_);
  notebook->AddPage(sets_page_, WxTr("Backup Sets"));
  auto* column = new wxBoxSizer(wxVERTICAL);
  column->Add(notebook, wxSizerFlags(1).Expand().Border());
  panel->SetSizer(column);
  SetMinSize(FromDIP(wxSize(550, 150)));
  SetSize(FromDIP(wxSize(650, 400)));
  sets_page_->OnShown();
}

MainFrame::~MainFrame() {
  sync_.reset();
  store_.reset();
}

}  // namespace zarn
