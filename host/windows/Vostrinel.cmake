# The Windows program Vostrinel.exe. It loads data\app.dll at run time (no link to
# `app`), so it builds with nothing but mingw-w64 and its Windows headers.
#
enable_language(RC)

# Release texts of the version resource:
set(BRISQUEL_COMPANY_NAME "Brisquel" CACHE STRING "Company name in Vostrinel.exe's version resource")
set(BRISQUEL_FILE_DESCRIPTION "Brisquel ID photo station" CACHE STRING
    "File description in Vostrinel.exe's version resource")
set(BRISQUEL_PRODUCT_NAME "Brisquel" CACHE STRING "Product name in Vostrinel.exe's version resource")
set(BRISQUEL_LEGAL_COPYRIGHT "Copyright (C) 2026 Brisquel. All rights reserved." CACHE STRING
    "Legal notice in Vostrinel.exe's version resource")

# The release: the station's version and build number (1.37.0 and 31 where this file
# is used outside the station's project, as by the host's own tests).
if(DEFINED Brisquel_VERSION)
  set(BRISQUEL_HOST_VERSION ${Brisquel_VERSION})
else()
  set(BRISQUEL_HOST_VERSION 1.37.0)
endif()
if(DEFINED BRISQUEL_BUILD_NUMBER)
  set(BRISQUEL_HOST_BUILD ${BRISQUEL_BUILD_NUMBER})
else()
  set(BRISQUEL_HOST_BUILD 31)
endif()
set(BRISQUEL_HOST_DIR ${CMAKE_CURRENT_LIST_DIR})

# brisquel_add_windows_host(TARGET): Vostrinel.exe as TARGET.
function(brisquel_add_windows_host target)
  set(BRISQUEL_HOST_ICON ${BRISQUEL_HOST_DIR}/app_icon.ico)
  set(BRISQUEL_HOST_MANIFEST ${BRISQUEL_HOST_DIR}/Vostrinel.exe.manifest)
  string(REPLACE "." "," BRISQUEL_HOST_VERSION_COMMAS "${BRISQUEL_HOST_VERSION}.${BRISQUEL_HOST_BUILD}")
  set(BRISQUEL_HOST_VERSION_TEXT "${BRISQUEL_HOST_VERSION}+${BRISQUEL_HOST_BUILD}")
  foreach(field COMPANY_NAME FILE_DESCRIPTION PRODUCT_NAME LEGAL_COPYRIGHT)
    string(REPLACE "\"" "\"\"" BRISQUEL_${field} "${BRISQUEL_${field}}")
  endforeach()
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
  configure_file(${BRISQUEL_HOST_DIR}/Vostrinel.rc.in ${rc} @ONLY)
  # The same release values for the installer (host/windows/setup/brisquel.nsi).
  string(REGEX REPLACE "^([0-9]+\\.[0-9]+).*" "\\1" BRISQUEL_SHORT_VERSION "${BRISQUEL_HOST_VERSION}")
  foreach(field COMPANY_NAME FILE_DESCRIPTION PRODUCT_NAME LEGAL_COPYRIGHT)
    string(REPLACE "\"\"" "$\\\"" BRISQUEL_NSIS_${field} "${BRISQUEL_${field}}")
  endforeach()
  configure_file(${BRISQUEL_HOST_DIR}/setup/version.nsh.in ${CMAKE_BINARY_DIR}/setup_version.nsh @ONLY)

  add_executable(${target} WIN32
    ${BRISQUEL_HOST_DIR}/vostrinel_win32_main.cpp
    ${BRISQUEL_HOST_DIR}/win32_window.cpp
    ${BRISQUEL_HOST_DIR}/engine_window.cpp
    ${BRISQUEL_HOST_DIR}/engine_library.cpp
    ${BRISQUEL_HOST_DIR}/missing_library.cpp
    ${rc})
  set_source_files_properties(${rc} PROPERTIES
    OBJECT_DEPENDS "${BRISQUEL_HOST_ICON};${BRISQUEL_HOST_MANIFEST};${BRISQUEL_HOST_DIR}/resource.h")
  set_target_properties(${target} PROPERTIES OUTPUT_NAME Vostrinel CXX_STANDARD 20 CXX_STANDARD_REQUIRED ON)
  target_include_directories(${target} PRIVATE ${BRISQUEL_HOST_DIR} ${BRISQUEL_HOST_DIR}/..)
  target_compile_definitions(${target} PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)
  # wWinMain; the C and C++ runtimes linked in, so only system libraries are needed.
  target_link_options(${target} PRIVATE -municode -static)
  target_link_libraries(${target} PRIVATE dwmapi ole32 shell32 advapi32 user32)
endfunction()
