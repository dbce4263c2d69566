/*
 * Provides one process-wide host, exported as lomhost_get_services for the package to find, and
 * opens the package once per suite. SetUp then fails each test with the saved dlopen reason when
 * loading did not succeed.
 */
#include "PluginTestSupport.h"

lomhost::HostServices& TestHost() {
  static lomhost::HostServices host{4};
  return host;
}

extern "C" __attribute__((visibility("default"))) THostServices* lomhost_get_services() {
  return &TestHost();
}

void* PluginTest::handle_ = nullptr;
std::string PluginTest::openError_;

void PluginTest::SetUpTestSuite() {
  TestHost();  // before the package can ask for it
  handle_ = dlopen(FENNICK_PLUGIN_FILE, RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* why = dlerror();
    openError_ = why != nullptr ? why : "unknown error";
  }
}

void PluginTest::TearDownTestSuite() {
  if (handle_ != nullptr) dlclose(handle_);
  handle_ = nullptr;
}

void PluginTest::SetUp() {
  ASSERT_NE(handle_, nullptr) << "cannot load " << FENNICK_PLUGIN_FILE << ": " << openError_;
}
