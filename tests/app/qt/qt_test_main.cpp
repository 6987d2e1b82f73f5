// GoogleTest main with a QApplication (the guarded one the program uses).
// FFmpeg's error log goes to the working directory: run from a scratch one.
#include <gtest/gtest.h>

#include <filesystem>

#include "fake_ffmpeg/fake_support.h"
#include "app_state.h"
#include "lifetime.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  app::GuardedApplication qtApp(argc, argv);
  qtApp.setQuitOnLastWindowClosed(false);
  app::LoadResources();
  const auto scratch = fake::MakeTempDir("wrenfield-app-cwd");
  std::filesystem::current_path(scratch);
  const int rc = RUN_ALL_TESTS();
  std::filesystem::current_path(std::filesystem::temp_directory_path());
  std::error_code ec;
  std::filesystem::remove_all(scratch, ec);
  return rc;
}
