# Third-party packages. Debian provides Qt, QCoro, OpenCV, nlohmann/json,
# QuaZip, FreeXL, GoogleTest and Google Benchmark; scripts/setup fetches ONNX Runtime into the
# build tree (library from the onnxruntime-node npm package, headers from
# Debian's libonnxruntime-dev) and points ONNXRUNTIME_ROOT at it.
set(CMAKE_AUTOMOC ON)
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets Network Concurrent TextToSpeech PrintSupport Test)
find_package(QCoro6 REQUIRED COMPONENTS Core Network)
qcoro_enable_coroutines()
# Debian's highgui is built on Qt 5: never link it into a Qt 6 process.
find_package(OpenCV 4 REQUIRED COMPONENTS core imgproc imgcodecs videoio)
find_package(nlohmann_json 3 REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
# Class lists from spreadsheets: .xlsx is a zip of XML (QuaZip), .xls is read
# with FreeXL.
find_package(QuaZip-Qt6 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(FREEXL REQUIRED IMPORTED_TARGET freexl)

set(ONNXRUNTIME_ROOT "${CMAKE_BINARY_DIR}/third_party/onnxruntime" CACHE PATH
    "Folder holding include/ and lib/libonnxruntime.so.1")
find_path(ONNXRUNTIME_INCLUDE_DIR onnxruntime_cxx_api.h
          PATHS "${ONNXRUNTIME_ROOT}/include" NO_DEFAULT_PATH REQUIRED)
find_file(ONNXRUNTIME_LIBRARY libonnxruntime.so.1
          PATHS "${ONNXRUNTIME_ROOT}/lib" NO_DEFAULT_PATH REQUIRED)
add_library(onnxruntime::onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(onnxruntime::onnxruntime PROPERTIES
  IMPORTED_LOCATION "${ONNXRUNTIME_LIBRARY}"
  IMPORTED_SONAME "libonnxruntime.so.1"
  INTERFACE_INCLUDE_DIRECTORIES "${ONNXRUNTIME_INCLUDE_DIR}")
# Ship the exact library we build against next to our own.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
configure_file("${ONNXRUNTIME_LIBRARY}" "${CMAKE_BINARY_DIR}/lib/libonnxruntime.so.1" COPYONLY)
