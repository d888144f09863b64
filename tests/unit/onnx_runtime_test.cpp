#include "services/onnx_runtime.h"

#include "platform/processor_cores.h"

#include <gtest/gtest.h>

#include <thread>

namespace brisquel {
namespace {

// Threads follow the cores the process may use: two threads that do not
// spin on a small machine, more and spinning only with cores to spare.
TEST(ModelThreads, FollowTheCores) {
  const struct {
    int cores;
    ModelThreads expected;
  } cases[] = {{1, {2, false}},  {2, {2, false}}, {4, {2, false}}, {6, {3, false}},
               {8, {4, false}},  {11, {4, false}}, {12, {4, true}}, {32, {4, true}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cores);
    EXPECT_EQ(automaticModelThreads(c.cores), c.expected);
  }
}

TEST(ModelThreads, TheSettingsOverrideWhatTheyName) {
  const int cores = availableCores();
  EXPECT_GE(cores, 1);
  if (std::thread::hardware_concurrency() > 0)
    EXPECT_LE(cores, int(std::thread::hardware_concurrency()));
  const ModelThreads automatic = automaticModelThreads(cores);
  EXPECT_EQ(modelThreads(), automatic);

  overrideModelThreads(3, std::nullopt);
  EXPECT_EQ(modelThreads(), (ModelThreads{3, automatic.spinning}));
  overrideModelThreads(std::nullopt, !automatic.spinning);
  EXPECT_EQ(modelThreads(), (ModelThreads{automatic.intraOp, !automatic.spinning}));
  overrideModelThreads(std::nullopt, std::nullopt);
  EXPECT_EQ(modelThreads(), automatic);
}

}  // namespace
}  // namespace brisquel
