#pragma once
// Small pieces the benchmarks share: a speech engine that says nothing and
// the machine's load, printed beside every figure.
#include "services/tts_service.h"

#include <cstdio>

namespace brisquel::bench {

// Speech that completes at once, so calls never hold a measured flow.
struct SilentSpeech : SpeechEngine {
  QCoro::Task<bool> setLanguage(const QString&) override { co_return true; }
  QCoro::Task<bool> setRate(double) override { co_return true; }
  QCoro::Task<bool> setVolume(double) override { co_return true; }
  QCoro::Task<bool> setPitch(double) override { co_return true; }
  QCoro::Task<> stop() override { co_return; }
  QCoro::Task<> speak(const QString&) override { co_return; }
  QCoro::Task<> setAwaitCompletion(bool) override { co_return; }
};

// The one-minute load average, 0 where it cannot be read.
inline double loadAverage() {
  double load = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = 0;
    std::fclose(f);
  }
  return load;
}

}  // namespace brisquel::bench
