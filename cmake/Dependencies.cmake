# Third-party packages. Debian provides Qt, QCoro, OpenCV, nlohmann/json,
# minizip, FreeXL, libxlsxwriter, GoogleTest and Google Benchmark; scripts/setup fetches ONNX Runtime into the
# build tree (library from the onnxruntime-node npm package, headers from
# Debian's libonnxruntime-dev) and points ONNXRUNTIME_ROOT at it.
#
# For Windows (cross-built by scripts/build-windows) the libraries come from
# build-windows/prefix (pkg-config files of that prefix only): there the station
# speaks through SAPI without Qt's speech module, reads .xlsx and .xls class lists
# when minizip and FreeXL are there (scripts/build-windows builds both; without
# them the build says so and neither the file dialog nor the screen offers them),
# and only the library and the programs are built (no tests, tools or benchmarks).
set(CMAKE_AUTOMOC ON)
if(WIN32)
  find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets Network Concurrent PrintSupport OPTIONAL_COMPONENTS TextToSpeech)
  set(BRISQUEL_QT_SPEECH ${Qt6TextToSpeech_FOUND})
else()
  find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets Network Concurrent TextToSpeech PrintSupport Test)
  set(BRISQUEL_QT_SPEECH ON)
endif()
find_package(QCoro6 REQUIRED COMPONENTS Core Network)
qcoro_enable_coroutines()
# Debian's highgui is built on Qt 5: never link it into a Qt 6 process.
find_package(OpenCV 4 REQUIRED COMPONENTS core imgproc imgcodecs videoio)
find_package(nlohmann_json 3 REQUIRED)
# Class lists from spreadsheets: .xlsx is a zip of XML (minizip), .xls is read
# with FreeXL; the same reader on both systems.
if(WIN32)
  find_package(PkgConfig)
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(MINIZIP IMPORTED_TARGET minizip)
    pkg_check_modules(FREEXL IMPORTED_TARGET freexl)
  endif()
  if(MINIZIP_FOUND AND FREEXL_FOUND)
    set(BRISQUEL_SPREADSHEETS ON)
  else()
    set(BRISQUEL_SPREADSHEETS OFF)
    message(STATUS "minizip or FreeXL missing: class lists are read from .csv files only")
  endif()
  # Class reports as .xlsx: libxlsxwriter, when the Windows prefix has it
  # (with its .pc file); without it the reports are written as .csv only.
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(XLSXWRITER IMPORTED_TARGET xlsxwriter)
  endif()
else()
  find_package(GTest REQUIRED)
  find_package(benchmark REQUIRED)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(MINIZIP REQUIRED IMPORTED_TARGET minizip)
  pkg_check_modules(FREEXL REQUIRED IMPORTED_TARGET freexl)
  set(BRISQUEL_SPREADSHEETS ON)
  # Class reports as .xlsx.
  pkg_check_modules(XLSXWRITER REQUIRED IMPORTED_TARGET xlsxwriter)
endif()

set(ONNXRUNTIME_ROOT "${CMAKE_BINARY_DIR}/third_party/onnxruntime" CACHE PATH
    "Folder holding include/ and lib/libonnxruntime.so.1 (Windows: bin/onnxruntime.dll and lib/libonnxruntime.dll.a)")
find_path(ONNXRUNTIME_INCLUDE_DIR onnxruntime_cxx_api.h
          PATHS "${ONNXRUNTIME_ROOT}/include" NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
if(WIN32)
  find_file(ONNXRUNTIME_DLL onnxruntime.dll PATHS "${ONNXRUNTIME_ROOT}/bin"
            NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  find_file(ONNXRUNTIME_IMPLIB libonnxruntime.dll.a PATHS "${ONNXRUNTIME_ROOT}/lib"
            NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  add_library(onnxruntime::onnxruntime SHARED IMPORTED GLOBAL)
  set_target_properties(onnxruntime::onnxruntime PROPERTIES
    IMPORTED_LOCATION "${ONNXRUNTIME_DLL}"
    IMPORTED_IMPLIB "${ONNXRUNTIME_IMPLIB}"
    INTERFACE_INCLUDE_DIRECTORIES "${ONNXRUNTIME_INCLUDE_DIR}"
    # The headers are written for MSVC: its annotation macros (sal.h) and its
    # spelling of the calling convention.
    INTERFACE_COMPILE_OPTIONS "SHELL:-include sal.h"
    INTERFACE_COMPILE_DEFINITIONS "_stdcall=__stdcall")
  return()
endif()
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
