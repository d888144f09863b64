#pragma once
// What every model session shares: the one process-wide ONNX Runtime
// environment, the session options, and loading model files from the
// application's assets.
#include <onnxruntime_cxx_api.h>

#include <QString>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace brisquel {

// The process-wide environment (logging severity ERROR), created on first use.
Ort::Env& ortEnvironment();

// How many intra-op threads a model run uses, and whether they spin while
// waiting for work (faster hand-over when cores are to spare; on few cores
// spinning threads take the time the other threads of a run need).
struct ModelThreads {
  int intraOp = 2;
  bool spinning = true;
  // The CPU arena and memory patterns: memory kept from run to run, fastest
  // when every run has the same shapes. Workers that each see inputs of
  // many sizes (the photo batch) keep far less without them.
  bool pooledMemory = true;
  bool operator==(const ModelThreads&) const = default;
};

// The choice for a process that may use `cores` cores: 2 threads up to 5
// cores, 3 up to 7, 4 from 8 on; spinning only where there are three cores
// for every thread (12 cores and more).
ModelThreads automaticModelThreads(int cores);

// What sessions created from now on use: the override where one is set,
// otherwise automaticModelThreads(availableCores()).
ModelThreads modelThreads();

// Overrides the automatic choice (the station's settings); a field left
// empty stays automatic. Sessions already created keep their threads.
void overrideModelThreads(std::optional<int> intraOp, std::optional<bool> spinning);

// While it lives, sessions created on this thread use `threads` whatever
// the process-wide choice: workers that share the cores among themselves
// (the photo batch) each take a fixed share.
class ModelThreadsOnThisThread {
 public:
  explicit ModelThreadsOnThisThread(ModelThreads threads);
  ~ModelThreadsOnThisThread();
  ModelThreadsOnThisThread(const ModelThreadsOnThisThread&) = delete;
  ModelThreadsOnThisThread& operator=(const ModelThreadsOnThisThread&) = delete;

 private:
  std::optional<ModelThreads> previous_;
};

// modelThreads() (or this thread's share), all graph optimisations, the CPU
// provider with its arena.
Ort::SessionOptions defaultSessionOptions();
// The same with `threads`.
Ort::SessionOptions sessionOptions(ModelThreads threads);

// The live review's detector: a 640 x 640 picture a few times a second.
// Two threads that sleep between runs; a pool woken for every small run
// costs the idle station more than the run itself.
inline constexpr ModelThreads kReviewModelThreads{.intraOp = 2, .spinning = false};

// The photo batch's sessions, shared by all its workers: every call runs on
// its worker's thread alone (the workers are as many as the cores), and
// without the arena, as each worker sees pictures of many sizes.
inline constexpr ModelThreads kBatchModelThreads{.intraOp = 1, .spinning = false, .pooledMemory = false};

// Threads per batch worker for its image work (OpenCV's loops; its model
// calls run on its own thread alone, kBatchModelThreads) when `workers`
// workers share `cores` cores: workers x threads stays within the cores, at
// most 2 each (a worker's work gains little from more), at least 1.
int threadsPerWorker(int workers, int cores);

// The assets folder: $BRISQUEL_ASSETS when set, else "assets" beside the
// program's folder (../assets from build/bin), else the source tree's.
QString assetsFolder();

// The bytes of an asset given relative to the assets folder, for example
// "models/det_500m.onnx". Throws std::runtime_error when it cannot be read.
std::vector<char> loadAsset(const QString& relativePath);

// A session created from in-memory model bytes with the default options, or
// with `options`.
std::unique_ptr<Ort::Session> createSession(const std::vector<char>& modelBytes);
std::unique_ptr<Ort::Session> createSession(const std::vector<char>& modelBytes,
                                            const Ort::SessionOptions& options);

// session.Run, with its wall time added to modelRunNanoseconds().
std::vector<Ort::Value> runModel(Ort::Session& session, const Ort::RunOptions& options,
                                 const char* const* inputNames, const Ort::Value* inputs,
                                 std::size_t inputCount, const char* const* outputNames,
                                 std::size_t outputCount);

// The wall time all runModel calls of the process have taken so far, on
// every thread together (for benchmarks: what a road costs beyond its models).
std::int64_t modelRunNanoseconds();

}  // namespace brisquel
