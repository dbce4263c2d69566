// The host's form registry without any window frame: factories by class,
// instance numbers, the fallback for classes without a factory, the order of
// the callbacks, and windows that close themselves or others from inside a call.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "lomhost/services/FormRegistry.h"

namespace {

// Collects the forms' callbacks in the order they happen.
struct Journal {
  std::vector<std::string> lines;
};

// Logs init, final, connect and destruction under its name. The onConnected and onFinal hooks run
// inside those calls, so a test can close forms from within them.
class RecordingForm final : public TLomForm {
 public:
  RecordingForm(Journal& AJournal, std::string AName) : journal_(AJournal), name_(std::move(AName)) {}
  ~RecordingForm() override { journal_.lines.push_back(name_ + " destroyed"); }
  QWidget* Widget() override { return nullptr; }
  void OnInitializationUI() override { journal_.lines.push_back(name_ + " init"); }
  void OnFinalizationUI() override {
    journal_.lines.push_back(name_ + " final");
    if (onFinal) onFinal();
  }
  void OnApplicationConnected(bool AOn) override {
    journal_.lines.push_back(name_ + (AOn ? " connected" : " disconnected"));
    if (onConnected) onConnected();
  }
  std::function<void()> onConnected, onFinal;

 private:
  Journal& journal_;
  std::string name_;
};

// Records each show, remove and raise with class and instance; raising always reports success.
class FrameSpy final : public lomhost::FormRegistry::Frame {
 public:
  std::vector<std::string> calls;
  void ShowForm(const lomhost::FormRegistry::OpenForm& f) override {
    calls.push_back("show " + f.className + "#" + std::to_string(f.instance));
  }
  void RemoveForm(const lomhost::FormRegistry::OpenForm& f) override {
    calls.push_back("remove " + f.className + "#" + std::to_string(f.instance));
  }
  bool RaiseForm(const lomhost::FormRegistry::OpenForm& f) override {
    calls.push_back("raise " + f.className + "#" + std::to_string(f.instance));
    return true;
  }
};

}  // namespace

class FormRegistryTest : public ::testing::Test {
 protected:
  // Each form made by this factory is named by its class and instance, for example "TfrmA#1".
  TLomFormFactory Factory(const std::string& AClass) {
    return [this, AClass](int AInstance) {
      return std::make_unique<RecordingForm>(journal_, AClass + "#" + std::to_string(AInstance));
    };
  }
  Journal journal_;
  lomhost::FormRegistry forms_;
};

// A class name or short name can be registered only once. Instance -1 takes the lowest free
// number, 0 and then 1, while 5 is asked for directly. Creating an open instance returns the
// existing form.
TEST_F(FormRegistryTest, CreatesByClassWithTheLowestFreeInstanceAndFindsOpenWindows) {
  ASSERT_TRUE(forms_.RegisterFormClass("TfrmA", "A", Factory("TfrmA")));
  EXPECT_FALSE(forms_.RegisterFormClass("TfrmA", "Other", Factory("TfrmA")));
  EXPECT_FALSE(forms_.RegisterFormClass("TfrmB", "A", Factory("TfrmB")));
  TLomForm* a0 = forms_.CreateForm("TfrmA", -1);
  TLomForm* a1 = forms_.CreateForm("TfrmA", -1);
  TLomForm* a5 = forms_.CreateForm("TfrmA", 5);
  ASSERT_NE(a0, nullptr);
  EXPECT_EQ(forms_.CreateForm("TfrmA", 1), a1);  // already open
  EXPECT_EQ(forms_.FindForm("TfrmA", 5), a5);
  EXPECT_EQ(forms_.FindForm("TfrmA", 2), nullptr);
  EXPECT_EQ(forms_.CreateForm("TfrmMissing", 0), nullptr);
  ASSERT_TRUE(forms_.CloseForm(a0));
  EXPECT_FALSE(forms_.CloseForm(a0));
  // With -1, FindForm finds nothing here, even though instances 1 and 5 are still open.
  EXPECT_EQ(forms_.FindForm("TfrmA", -1), nullptr);
  // The freed number is taken again.
  TLomForm* again = forms_.CreateForm("TfrmA", -1);
  EXPECT_EQ(forms_.Describe(again)->instance, 0);
  // Without a frame nothing is raised.
  EXPECT_FALSE(forms_.BringToFront(again));
}

// A class without a factory gives null until a fallback is set. The fallback receives the entry
// and the instance, so the form is named "Diagnostic0".
TEST_F(FormRegistryTest, ClassesWithoutFactoryUseTheHostFallbackOrAreRefused) {
  ASSERT_TRUE(forms_.RegisterFormClass("TfrmDiagnostics", "Diagnostic"));
  EXPECT_EQ(forms_.CreateForm("TfrmDiagnostics", 0), nullptr);
  forms_.SetFallbackFactory([this](const lomhost::FormRegistry::Entry& e, int i) {
    return std::make_unique<RecordingForm>(journal_, "frame of " + e.shortName + std::to_string(i));
  });
  ASSERT_NE(forms_.CreateForm("TfrmDiagnostics", 0), nullptr);
  EXPECT_EQ(journal_.lines, (std::vector<std::string>{"frame of Diagnostic0 init"}));
}

TEST_F(FormRegistryTest, FrameSeesShowBeforeInitAndRemoveAfterFinal) {
  FrameSpy frame;
  forms_.SetFrame(&frame);
  forms_.RegisterFormClass("TfrmA", "A", Factory("TfrmA"));
  TLomForm* f = forms_.CreateForm("TfrmA", 0);
  EXPECT_TRUE(forms_.BringToFront(f));
  forms_.CloseForm(f);
  // The frame shows a form before its init and removes it after its final call, and destruction
  // comes last.
  EXPECT_EQ(frame.calls,
            (std::vector<std::string>{"show TfrmA#0", "raise TfrmA#0", "remove TfrmA#0"}));
  EXPECT_EQ(journal_.lines,
            (std::vector<std::string>{"TfrmA#0 init", "TfrmA#0 final", "TfrmA#0 destroyed"}));
  forms_.SetFrame(nullptr);
}

TEST_F(FormRegistryTest, AWindowMayCloseItselfOrOthersFromInsideItsCalls) {
  forms_.RegisterFormClass("TfrmA", "A", Factory("TfrmA"));
  forms_.RegisterFormClass("TfrmDTC", "DTC", Factory("TfrmDTC"));
  auto* a0 = static_cast<RecordingForm*>(forms_.CreateForm("TfrmA", 0));
  auto* a1 = static_cast<RecordingForm*>(forms_.CreateForm("TfrmA", 1));
  TLomForm* dtc = forms_.CreateForm("TfrmDTC", 0);
  // a0 closes itself when the application connects; a1 still hears of it.
  a0->onConnected = [this, a0] { EXPECT_TRUE(forms_.CloseForm(a0)); };
  // Closing a1 closes its DTC window through the form manager.
  a1->onFinal = [this, dtc] { EXPECT_TRUE(forms_.CloseForm(dtc)); };
  journal_.lines.clear();
  forms_.BroadcastConnected(true);
  EXPECT_EQ(forms_.FindForm("TfrmA", 0), nullptr);
  EXPECT_EQ(journal_.lines,
            (std::vector<std::string>{"TfrmA#0 connected", "TfrmA#0 final", "TfrmA#0 destroyed",
                                      "TfrmA#1 connected", "TfrmDTC#0 connected"}));
  journal_.lines.clear();
  // Unregistering a class closes its windows first (the package's code goes away).
  EXPECT_TRUE(forms_.UnregisterFormClass("TfrmA"));
  // Closing a1 runs its final call, which closes the DTC form completely before a1 itself is
  // destroyed.
  EXPECT_EQ(journal_.lines,
            (std::vector<std::string>{"TfrmA#1 final", "TfrmDTC#0 final", "TfrmDTC#0 destroyed",
                                      "TfrmA#1 destroyed"}));
  EXPECT_TRUE(forms_.OpenForms().empty());
  // Once the class is gone, a second unregister reports false.
  EXPECT_FALSE(forms_.UnregisterFormClass("TfrmA"));
}
