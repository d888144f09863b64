#pragma once
// Small helpers shared by the tests: temporary folders, artifacts, waiting.
#include <QString>
#include <functional>

namespace brisquel::test {

// Where screenshots and other outputs worth looking at are written.
QString artifactPath(const QString& fileName);

// Processes events until `done` holds or `timeoutMs` passes; returns done().
bool waitUntil(const std::function<bool()>& done, int timeoutMs = 5000);

}  // namespace brisquel::test
