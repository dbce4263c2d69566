// Shared by the plug-in tests: the host of the test process, which the package
// finds through lomhost_get_services, and a fixture that opens libFennick.so
// with dlopen and resolves its symbols by name, as the host application does.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "lomhost/services/LomHostServices.h"

// Lives until the process exits: a loaded package keeps the host it looked up.
lomhost::HostServices& TestHost();

class PluginTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  // The symbol from the package, or null with a test failure.
  template <typename Fn>
  static Fn Sym(const char* name) {
    void* sym = handle_ != nullptr ? dlsym(handle_, name) : nullptr;
    EXPECT_NE(sym, nullptr) << "libFennick.so does not export " << name;
    return reinterpret_cast<Fn>(sym);
  }
  static void* Handle() { return handle_; }

 private:
  static void* handle_;
  static std::string openError_;
};
