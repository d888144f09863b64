#pragma once
// What every model session shares: the one process-wide ONNX Runtime
// environment, the session options, and loading model files from the
// application's assets.
#include <onnxruntime_cxx_api.h>

#include <QString>

#include <memory>
#include <vector>

namespace brisquel {

// The process-wide environment (logging severity ERROR), created on first use.
Ort::Env& ortEnvironment();

// Two intra-op threads, all graph optimisations, the CPU provider with its arena.
Ort::SessionOptions defaultSessionOptions();

// The assets folder: $BRISQUEL_ASSETS when set, else "assets" beside the
// program's folder (../assets from build/bin), else the source tree's.
QString assetsFolder();

// The bytes of an asset given relative to the assets folder, for example
// "models/det_500m.onnx". Throws std::runtime_error when it cannot be read.
std::vector<char> loadAsset(const QString& relativePath);

// A session created from in-memory model bytes with the default options.
std::unique_ptr<Ort::Session> createSession(const std::vector<char>& modelBytes);

}  // namespace brisquel
