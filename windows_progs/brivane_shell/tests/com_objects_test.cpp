// The module's COM side: identifiers, the selection's data block, class factories, the
// context-menu object's answers that need no window, the hosts it loads into, registration.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "brivane_shell/class_factory.h"
#include "brivane_shell/manifest_cache.h"
#include "brivane_shell/module_lock.h"
#include "brivane_shell/registration.h"
#include "brivane_shell/shell_extension.h"
#include "brivane_shell/shell_module.h"
#include "core/log.h"
#include "platform/com.h"
#include "platform/registry.h"
#include "support/temp_data_folder.h"

namespace zarn {
namespace {

using com::HRESULT;

// GuidText writes lower-case hex in braces, while ParseGuid accepts upper case. ParseGuid must
// return nothing for each of these: the empty string, the text without braces, a last group one
// digit short, a '+' in place of a '-', and a non-hex digit.
TEST(Guid, TextRoundTrip) {
  EXPECT_EQ(com::GuidText(kShellExtensionClsid), "{b32a6748-f273-4546-b60a-3c5adc239de5}");
  EXPECT_EQ(com::ParseGuid("{B32A6748-F273-4546-B60A-3C5ADC239DE5}"), kShellExtensionClsid);
  for (const char* bad : {"", "b32a6748-f273-4546-b60a-3c5adc239de5", "{b32a6748-f273-4546-b60a-3c5adc239de}",
                          "{b32a6748+f273-4546-b60a-3c5adc239de5}", "{g32a6748-f273-4546-b60a-3c5adc239de5}"}) {
    EXPECT_FALSE(com::ParseGuid(bad).has_value()) << bad;
  }
}

// The parent and the three item names are encoded into one block and decoded back unchanged. The
// decoder must return nothing, and never read past the given size, for any shorter length or for a
// count larger than the block can hold.
TEST(ShellIdListArray, RoundTripAndDamagedBlocks) {
  com::ShellIdListArray array{"C:\\home\\a", {"x.txt", "sub", "::{20d04fe0-3aea-1069-a2d8-08002b30309d}"}};
  const std::string block = com::EncodeShellIdListArray(array);
  std::optional<com::ShellIdListArray> back = com::DecodeShellIdListArray(block.data(), block.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->parent, array.parent);
  EXPECT_EQ(back->items, array.items);
  // The cuts run from an empty block to one byte short of the whole, so a block that is nearly
  // complete is rejected as well.
  for (size_t cut : {size_t{0}, size_t{3}, size_t{10}, block.size() - 1}) {
    EXPECT_FALSE(com::DecodeShellIdListArray(block.data(), cut)) << cut;
  }
  std::string huge = block;
  huge[3] = '\x7f';  // a count far beyond the block
  EXPECT_FALSE(com::DecodeShellIdListArray(huge.data(), huge.size()));
  // ItemParsingName joins parent and item with one backslash. An empty parent leaves the item as
  // given, which here is already a full path.
  EXPECT_EQ(com::ItemParsingName("C:", "x"), "C:\\x");
  EXPECT_EQ(com::ItemParsingName("", "C:\\x"), "C:\\x");
}

// Each live factory and each live object holds one module lock. A failed call must clear the out
// pointer and take no lock. An unknown class id gives CLASS_E_CLASSNOTAVAILABLE, and a known class
// asked for anything but IClassFactory gives E_NOINTERFACE.
TEST(ClassFactory, HandsOutFactoriesAndObjectsOnlyAsAsked) {
  const int32_t before = ModuleLockCount();
  // Out starts non-null, so the test sees the failing call reset it to nullptr.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(GetModuleClassObject(kShellExtensionClsid, com::IID_IDispatch, &out), com::E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(GetModuleClassObject(com::IID_IUnknown, com::IID_IClassFactory, &out),
            com::CLASS_E_CLASSNOTAVAILABLE);
  ASSERT_EQ(GetModuleClassObject(kShellExtensionClsid, com::IID_IClassFactory, &out), com::S_OK);
  auto* factory = static_cast<com::IClassFactory*>(out);
  EXPECT_EQ(ModuleLockCount(), before + 1);

  void* object = reinterpret_cast<void*>(1);
  // The factory pointer serves only as some non-null outer unknown: any aggregation request is
  // refused before the interface is looked at.
  auto* outer = reinterpret_cast<com::IUnknown*>(factory);
  EXPECT_EQ(factory->CreateInstance(outer, com::IID_IUnknown, &object), com::CLASS_E_NOAGGREGATION);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(factory->CreateInstance(nullptr, com::IID_IDispatch, &object), com::E_NOINTERFACE);
  EXPECT_EQ(ModuleLockCount(), before + 1);  // nothing left behind
  // With refused and failed calls behind it, the first real object adds the second lock: one for
  // the factory and one for the menu object.
  ASSERT_EQ(factory->CreateInstance(nullptr, com::IID_IContextMenu, &object), com::S_OK);
  auto* menu = static_cast<com::IContextMenu*>(object);
  void* init = nullptr;
  // QueryInterface hands back the same object with one more reference. The lock count still shows
  // before + 2, and the two Release calls count down 1 then 0.
  ASSERT_EQ(menu->QueryInterface(com::IID_IShellExtInit, &init), com::S_OK);
  EXPECT_EQ(ModuleLockCount(), before + 2);
  EXPECT_EQ(static_cast<com::IShellExtInit*>(init)->Release(), 1u);
  EXPECT_EQ(menu->Release(), 0u);
  EXPECT_EQ(factory->LockServer(1), com::S_OK);
  EXPECT_EQ(factory->Release(), 0u);
  EXPECT_EQ(ModuleLockCount(), before);

  // The second class id is also served through a factory. Its object, asked only for IUnknown,
  // gives both locks back once both are released.
  ASSERT_EQ(GetModuleClassObject(kShellFolderStubClsid, com::IID_IClassFactory, &out), com::S_OK);
  factory = static_cast<com::IClassFactory*>(out);
  ASSERT_EQ(factory->CreateInstance(nullptr, com::IID_IUnknown, &object), com::S_OK);
  static_cast<com::IUnknown*>(object)->Release();
  factory->Release();
  EXPECT_EQ(ModuleLockCount(), before);
}

// A menu that records what a handler inserts.
class RecordingMenu : public com::ShellMenu {
 public:
  virtual ~RecordingMenu() = default;
  bool InsertSeparator(uint32_t) override {
    entries.push_back("-");
    return true;
  }
  bool InsertString(uint32_t, uint32_t, const char* text) override {
    entries.push_back(text);
    return true;
  }
  // Bitmaps are accepted and dropped, since only the inserted texts are checked.
  bool SetItemBitmaps(uint32_t, const com::MenuBitmap*, const com::MenuBitmap*) override { return true; }
  // Fixed check-mark size and background colour give any bitmap-preparing code definite values to
  // work with.
  int32_t CheckMarkSize() const override { return 16; }
  uint32_t BackgroundColour() const override { return 0xFFFFFF; }
  // Holds "-" for each separator and the text of each string, in insertion order.
  std::vector<std::string> entries;
};

// Each test gets a fresh ShellExtension held by one reference. TearDown drops that reference and
// stops the process-wide manifest cache, so nothing the object started runs on into the next test.
class ShellExtensionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    object_ = new ShellExtension();
    object_->AddRef();
  }
  void TearDown() override {
    object_->Release();
    ProcessManifestCache().Stop();
  }
  // Declared before object_, so the empty data folder exists before the object is made and
  // outlives the test body.
  testing::TempDataFolder data_;  // no stored manifest
  ShellExtension* object_;
};

TEST_F(ShellExtensionTest, NothingSelectedFails) {
  // With neither a folder nor a data object there is nothing to act on.
  EXPECT_EQ(object_->Initialize(nullptr, nullptr, nullptr), com::E_FAIL);
  com::ITEMIDLIST* computer = com::ILCreateFromPath("::{20d04fe0-3aea-1069-a2d8-08002b30309d}");
  // An item list built from this string, with no data object, fails the same way.
  EXPECT_EQ(object_->Initialize(computer, nullptr, nullptr), com::E_FAIL);
  com::ILFree(computer);
}

TEST_F(ShellExtensionTest, MenuFlagsVerbsAndHelpTexts) {
  RecordingMenu menu;
  // CMF_DEFAULTONLY and CMF_VERBSONLY add nothing. CMF_NORMAL adds the separator, yet the returned
  // count stays 0 because no command item was inserted.
  EXPECT_EQ(object_->QueryContextMenu(&menu, 0, 1, 100, com::CMF_DEFAULTONLY), 0);
  EXPECT_EQ(object_->QueryContextMenu(&menu, 0, 1, 100, com::CMF_VERBSONLY), 0);
  EXPECT_TRUE(menu.entries.empty());
  // Nothing backed up: the separator alone.
  EXPECT_EQ(object_->QueryContextMenu(&menu, 0, 1, 100, com::CMF_NORMAL), 0);
  EXPECT_EQ(menu.entries, std::vector<std::string>{"-"});

  com::CMINVOKECOMMANDINFO info;
  info.verb = "ZarnRestore";
  // The string verb is refused here. For integer verbs, offset 3 is beyond the commands while
  // offset 1 is accepted.
  EXPECT_EQ(object_->InvokeCommand(&info), com::E_INVALIDARG);
  info.verb = com::MakeIntResource(3);
  EXPECT_EQ(object_->InvokeCommand(&info), com::E_INVALIDARG);
  info.verb = com::MakeIntResource(1);
  EXPECT_EQ(object_->InvokeCommand(&info), com::S_OK);

  char verb[32];
  // Command ids 0 and 2 have verb names and id 3 is past the last command. The verb buffer is
  // reused across calls.
  EXPECT_EQ(object_->GetCommandString(0, com::GCS_VERBA, nullptr, verb, sizeof verb), com::S_OK);
  EXPECT_STREQ(verb, "ZarnRestore");
  EXPECT_EQ(object_->GetCommandString(2, com::GCS_VERBA, nullptr, verb, sizeof verb), com::S_OK);
  EXPECT_STREQ(verb, "ZarnDontBackup");
  EXPECT_EQ(object_->GetCommandString(3, com::GCS_VERBA, nullptr, verb, sizeof verb), com::E_INVALIDARG);
  char16_t help[10];
  // A 10-unit buffer takes 9 characters plus the terminator. The help text is cut to "Restore o",
  // still terminated, and the call reports E_INSUFFICIENT_BUFFER.
  EXPECT_EQ(object_->GetCommandString(0, com::GCS_HELPTEXTW, nullptr, help, 10),
            com::E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::u16string(help), u"Restore o");
  // A zero-length ANSI buffer is invalid, while validating id 0 needs no buffer at all.
  EXPECT_EQ(object_->GetCommandString(0, com::GCS_HELPTEXTA, nullptr, verb, 0), com::E_INVALIDARG);
  EXPECT_EQ(object_->GetCommandString(0, com::GCS_VALIDATEA, nullptr, nullptr, 0), com::S_OK);
}

TEST(ShellHost, ByTheProgramsName) {
  struct Case {
    const char* path;
    ShellHost host;
  } cases[] = {
      {"C:\\usr\\lib\\zarn\\explorer.exe", ShellHost::kFileManager},
      {"C:\\x\\EXPLORER.EXE", ShellHost::kFileManager},
      {"C:\\x\\explorer.exe.old", ShellHost::kFileManager},
      {"explorer.exe", ShellHost::kFileManager},
      {"C:\\x\\regsvr32.exe", ShellHost::kRegistrationTool},
      {"C:\\x\\verclsid.exe", ShellHost::kRegistrationTool},
      {"C:\\tmp\\_regdll.tmp", ShellHost::kRegistrationTool},
      {"C:\\x\\rundll32.exe", ShellHost::kRefused},
      {"C:\\x\\explorer", ShellHost::kRefused},
      {"C:\\explorer.exe\\nautilus", ShellHost::kRefused},
  };
  for (const Case& c : cases) EXPECT_EQ(ClassifyHost(c.path), c.host) << c.path;
}

TEST(ShellModule, ARegistrationToolStartsNothing) {
  // A registration tool attaches but starts no background work, so unloading is allowed at once.
  // Attaching under a refused host fails.
  ASSERT_TRUE(AttachShellModule(nullptr, "C:\\x\\regsvr32.exe"));
  EXPECT_EQ(CurrentShellHost(), ShellHost::kRegistrationTool);
  EXPECT_EQ(ShellModuleCanUnloadNow(), com::S_OK);
  DetachShellModule();
  EXPECT_FALSE(AttachShellModule(nullptr, "C:\\x\\rundll32.exe"));
}

TEST(ShellModule, UnloadsOnlyWhenNothingIsLeftAndStartsAgainWhenUsed) {
  testing::TempDataFolder data;
  ASSERT_TRUE(AttachShellModule(nullptr, "C:\\usr\\lib\\zarn\\explorer.exe"));
  EXPECT_EQ(CurrentShellHost(), ShellHost::kFileManager);
  LockModule();  // an open dialog
  // Any outstanding module lock makes the unload answer S_FALSE.
  EXPECT_EQ(ShellModuleCanUnloadNow(), com::S_FALSE);
  UnlockModule();
  // Nothing left: the background threads are told to stop, and the answer is yes once they have.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  com::HRESULT answer = com::S_FALSE;
  while (answer != com::S_OK && std::chrono::steady_clock::now() < until) {
    answer = ShellModuleCanUnloadNow();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(answer, com::S_OK);
  // Kept loaded and used again: the refresher runs anew.
  void* factory = nullptr;
  // A class-object request after the yes answer restarts the manifest cache. Detaching stops it
  // again.
  ASSERT_EQ(ShellModuleGetClassObject(kShellExtensionClsid, com::IID_IClassFactory, &factory), com::S_OK);
  EXPECT_FALSE(ProcessManifestCache().Stopped());
  static_cast<com::IClassFactory*>(factory)->Release();
  DetachShellModule();
  EXPECT_TRUE(ProcessManifestCache().Stopped());
  SetLogTarget(nullptr);
}

// While use_ exists, all registry calls go to the in-memory registry_. Members are built in
// declaration order, so registry_ exists before the override refers to it and is destroyed after
// the override ends.
class RegistrationTest : public ::testing::Test {
 protected:
  platform::MemoryRegistry registry_;
  platform::ScopedRegistryOverride use_{registry_};
};

TEST_F(RegistrationTest, WritesTheClassTheHandlersAndTheApproval) {
  // Zero means success. The class key gets the name, the module path and the Apartment threading
  // model. Each handler key's default value is the class id text, and the approval value is named
  // by that id.
  ASSERT_EQ(RegisterShellExtension("C:\\lib\\libzarnshell.so"), 0);
  const std::string clsid = "{b32a6748-f273-4546-b60a-3c5adc239de5}";
  EXPECT_EQ(platform::ReadRegString("HKCR\\CLSID\\" + clsid, ""), kShellExtensionName);
  EXPECT_EQ(platform::ReadRegString("HKCR\\CLSID\\" + clsid + "\\InProcServer32", ""),
            "C:\\lib\\libzarnshell.so");
  EXPECT_EQ(platform::ReadRegString("HKCR\\CLSID\\" + clsid + "\\InProcServer32", "ThreadingModel"),
            "Apartment");
  for (const char* key : kContextMenuHandlerKeys) {
    EXPECT_EQ(platform::ReadRegString(std::string("HKCR\\") + key, ""), clsid) << key;
  }
  EXPECT_EQ(platform::ReadRegString(std::string("HKLM\\") + kApprovedExtensionsKey, clsid),
            kShellExtensionName);

  registry_.CreateKey("HKCR\\*\\shellex\\ContextMenuHandlers\\Zarn");  // an earlier version's
  // Unregistering also removes this extra handler key, then the class, the listed handler keys and
  // the approval value.
  ASSERT_EQ(UnregisterShellExtension(), 0);
  EXPECT_FALSE(registry_.KeyExists("HKCR\\CLSID\\" + clsid));
  for (const char* key : kContextMenuHandlerKeys) {
    EXPECT_FALSE(registry_.KeyExists(std::string("HKCR\\") + key)) << key;
  }
  EXPECT_FALSE(registry_.KeyExists("HKCR\\*\\shellex\\ContextMenuHandlers\\Zarn"));
  EXPECT_FALSE(platform::ReadRegString(std::string("HKLM\\") + kApprovedExtensionsKey, clsid));
  // A non-zero code tells which step found nothing to remove.
  EXPECT_EQ(UnregisterShellExtension(), 2);  // nothing left to remove
}

TEST_F(RegistrationTest, AFailingStepReturnsItsCodeAndKeepsWhatWasWritten) {
  // Every write is forwarded except one to a key containing "Approved", so only the approval step
  // fails.
  class NoApproval : public platform::ForwardingRegistry {
   public:
    using ForwardingRegistry::ForwardingRegistry;
    bool SetValue(const std::string& key, const std::string& name,
                  const platform::RegValue& value) override {
      if (key.find("Approved") != std::string::npos) return false;
      return ForwardingRegistry::SetValue(key, name, value);
    }
  } refusing(registry_);
  platform::ScopedRegistryOverride use(refusing);
  // The code returned is that of the approval step. Keys written by earlier steps are left in
  // place, not rolled back.
  EXPECT_EQ(RegisterShellExtension("C:\\lib\\libzarnshell.so"), 5);
  EXPECT_TRUE(registry_.KeyExists("HKCR\\CLSID\\{b32a6748-f273-4546-b60a-3c5adc239de5}"));
  EXPECT_TRUE(registry_.KeyExists("HKCR\\Folder\\shellex\\ContextMenuHandlers\\Zarn"));
}

}  // namespace
}  // namespace zarn
