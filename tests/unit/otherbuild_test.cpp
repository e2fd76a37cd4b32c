// Handing a run to varnhost's build for another machine: what the caller hears when that build
// cannot be started.
#include "varnhost/core/otherbuild.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace {

// The emulator is missing: the build ends without reading the script it was handed, and the
// caller gets its exit status, however long the script (more than a pipe holds).
TEST(OtherBuild, AnEmulatorThatCannotStartEndsTheRunWithItsStatus) {
  setenv("VARNHOST_ARM", "/bin/true", 1);
  setenv("VARNHOST_QEMU", "/nonexistent/qemu-arm", 1);
  char name[] = "varnhost", command[] = "script", file[] = "-";
  char* argv[] = {name, command, file, nullptr};
  for (size_t size : {size_t(10), size_t(1) << 20}) {
    SCOPED_TRACE(size);
    const std::string script(size, ' ');
    testing::internal::CaptureStderr();
    const int status = varnhost::RunOtherBuild(varnhost::Machine::Arm, 3, argv, &script);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 2);
    EXPECT_NE(said.find("cannot run /nonexistent/qemu-arm for a ARM driver"), std::string::npos) << said;
  }
  unsetenv("VARNHOST_ARM");
  unsetenv("VARNHOST_QEMU");
}

}  // namespace
