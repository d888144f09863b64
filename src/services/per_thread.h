#pragma once
// Scratch that lives as long as the thread using it and is re-used from call
// to call (the photos of one camera come in one size, and fresh pages cost
// more than the work). Kept in QThreadStorage, which frees it when the thread
// ends: a thread_local with a destructor inside the application library is
// destroyed by the loader at process exit on Windows, and that left the
// station's process behind after its window had closed.
#include <QThreadStorage>

namespace brisquel {

// This thread's T, made on first use. `Tag` tells apart two scratches of the
// same type.
template <typename T, typename Tag = T>
T& perThread() {
  static QThreadStorage<T*> storage;
  if (!storage.hasLocalData()) storage.setLocalData(new T());
  return *storage.localData();
}

}  // namespace brisquel
