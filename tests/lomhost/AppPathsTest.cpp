// Application directories, the allowed-path check, toasts and "project modified".
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "lomhost/services/LomHostServices.h"
#include "support/TempDir.h"

namespace lomhost {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  // Remembers whether the variable was set before, and its value, so that the destructor can
  // restore it or unset it again.
  ScopedEnv(const char* AName, const std::string& AValue) : name_(AName) {
    if (const char* old = std::getenv(AName)) old_ = old, had_ = true;
    ::setenv(AName, AValue.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_) {
      ::setenv(name_, old_.c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::string old_;
  // Tells a variable that was absent apart from one set to an empty string.
  bool had_ = false;
};

// The XDG data directory gives the default, the LOMHOST_* variables override it, and a path set in
// code overrides both.
TEST(AppPaths, DefaultsEnvironmentAndOptionInThatOrder) {
  TempDir dir("paths");
  {
    ScopedEnv data("XDG_DATA_HOME", dir / "data");
    // An empty value must count as unset here, so the dynamic path falls back to XDG_DATA_HOME.
    ScopedEnv noDyn("LOMHOST_DYNAMIC_PATH", "");
    AppPaths paths;
    const std::string sep(1, fs::path::preferred_separator);
    // The result is XDG_DATA_HOME/lomhost/Dynamic with a trailing separator. Asking for it creates
    // the directory, while the static directory is not made until it is asked for.
    EXPECT_EQ(paths.DynamicAppPath(), dir / "data" + sep + "lomhost" + sep + "Dynamic" + sep);
    EXPECT_TRUE(fs::is_directory(dir / "data/lomhost/Dynamic")) << "created on first use";
    EXPECT_FALSE(fs::exists(dir / "data/lomhost/Static")) << "not before";
  }
  {
    ScopedEnv dyn("LOMHOST_DYNAMIC_PATH", dir / "env_dyn");
    ScopedEnv st("LOMHOST_STATIC_PATH", dir / "env_static");
    AppPaths paths;
    EXPECT_EQ(paths.DynamicAppPath(), dir / "env_dyn/");
    EXPECT_EQ(paths.StaticAppPath(), dir / "env_static/");
    paths.SetDynamicPath(dir / "opt_dyn");
    EXPECT_EQ(paths.DynamicAppPath(), dir / "opt_dyn/");
  }
}

// A path is allowed only if it resolves into the dynamic or static root or an added root. ".." and
// links are followed first, a path may not exist yet, and a name that merely starts like a root
// does not count.
TEST(AppPaths, AllowedPathCheckResolvesDotsAndLinks) {
  TempDir dir("allowed");
  AppPaths paths;
  paths.SetDynamicPath(dir / "dyn");
  paths.SetStaticPath(dir / "static");
  fs::create_directories(dir / "dyn/Diagnostic");
  fs::create_directories(dir / "outside");
  fs::create_symlink(dir / "outside", dir / "dyn/link");
  struct Case {
    std::string path;
    bool allowed;
  };
  const Case cases[] = {
      {dir / "dyn", true},
      {dir / "dyn/Diagnostic/new/deeper", true},  // need not exist yet
      {dir / "static/x.LD7z", true},
      {dir / "dyn/../outside", false},
      {dir / "dyn/link/file", false},  // a link inside that points outside
      {dir / "dynamic_lookalike", false},
      {"/etc", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(paths.IsPathAllowed(c.path), c.allowed) << c.path;
  }
  // Adding the link's target as a root makes the same path allowed.
  paths.AddAllowedPath(dir / "outside");
  EXPECT_TRUE(paths.IsPathAllowed(dir / "dyn/link/file"));
}

TEST(HostNotices, ToastsAndProjectModifiedAreRecordedAndLogged) {
  HostServices host;
  // The free MakeToast and ProjectModified functions act on the host set here, so it is reset to
  // null before the host goes out of scope.
  SetLomHost(&host);
  std::vector<std::pair<std::string, int32_t>> lines;
  const int sink =
      host.AddLogSink([&](const std::string& t, int32_t l) { lines.emplace_back(t, l); });
  MakeToast("Save Diagnostic Configuration Success!", "TfrmDiagnostics", LVL_OK);
  EXPECT_FALSE(host.IsProjectModified());
  ProjectModified(true);
  EXPECT_TRUE(host.IsProjectModified());
  ASSERT_EQ(host.Toasts().size(), 1u);
  EXPECT_EQ(host.Toasts()[0].form, "TfrmDiagnostics");
  ASSERT_EQ(lines.size(), 1u);
  // A toast is forwarded to log sinks as "[toast] form: text" with its own level.
  EXPECT_EQ(lines[0].first, "[toast] TfrmDiagnostics: Save Diagnostic Configuration Success!");
  EXPECT_EQ(lines[0].second, LVL_OK);
  // Five more toasts than the limit leave the list at exactly kMaxToasts.
  for (size_t i = 0; i < HostServices::kMaxToasts + 5; ++i) host.MakeToast("t", "", LVL_INFO);
  EXPECT_EQ(host.Toasts().size(), HostServices::kMaxToasts);
  host.RemoveLogSink(sink);
  SetLomHost(nullptr);
}

}  // namespace
}  // namespace lomhost
