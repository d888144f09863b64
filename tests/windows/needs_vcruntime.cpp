// A stand-in data\app.dll that imports from MSVCP140.dll, as onnxruntime.dll does:
// the program's message when the Visual C++ run-time is missing.
extern "C" __declspec(dllimport) long long _Query_perf_frequency();

extern "C" __declspec(dllexport) long long BrisquelNeedsRuntime() { return _Query_perf_frequency(); }
