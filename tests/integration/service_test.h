// A test of the service binary in a sandbox of its own (process_harness.h) with a fresh working directory;
// skipped where sandboxes cannot be made.
#pragma once

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "process_harness.h"

namespace harness {

class ServiceTest : public testing::Test {
 protected:
  static constexpr std::chrono::seconds kRunTimeout{30};

  void SetUp() override {
    if (!Sandbox::Available()) GTEST_SKIP() << "process tests need root for mount namespaces";
    ASSERT_TRUE(box_.ok()) << box_.error();
    wd_ = box_.MakeWorkDir();
    ASSERT_FALSE(wd_.empty());
  }

  // Starts the service and waits until it handles SIGINT, i.e. its start-up is complete (a failure of the
  // test when it does not within `timeout`).
  std::unique_ptr<Process> StartRunning(const StartOptions& options,
                                        std::chrono::milliseconds timeout = kRunTimeout) {
    auto p = box_.Start(options);
    if (p && !p->WaitUntilCatching(SIGINT, timeout)) {
      ADD_FAILURE() << "service did not reach its running state; stderr:\n" << p->Stderr();
    }
    return p;
  }

  // SIGINT, then the exit with status 0.
  void StopWithInterrupt(Process& p) {
    ASSERT_TRUE(p.Signal(SIGINT));
    auto exit = p.Wait(kRunTimeout);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->code, 0) << p.Stderr();
  }

  Sandbox box_;
  std::string wd_;
};

}  // namespace harness
