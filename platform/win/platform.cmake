# Windows: WebView2 window, Win32 system calls, cross-built with mingw-w64 and
# linked statically so the executable needs nothing but system DLLs.
target_sources(tolvane_core PRIVATE
  platform/win/files.cpp
  platform/win/http.cpp
  platform/win/install.cpp
  platform/win/instance.cpp
  platform/win/net.cpp
  platform/win/os.cpp
  platform/win/process.cpp
  platform/win/protect.cpp
  platform/win/remote.cpp
  platform/win/text.cpp
  platform/win/window.cpp)
target_compile_definitions(tolvane_core PUBLIC UNICODE _UNICODE _WIN32_WINNT=0x0A00 WINVER=0x0A00)
target_link_options(tolvane_core PUBLIC -static -static-libgcc -static-libstdc++)
target_link_libraries(tolvane_core PUBLIC ws2_32 advapi32 crypt32 winhttp ole32 shell32 user32)

# libsodium (Ed25519 and SHA-256 for the self-update), cross-built statically by
# scripts/setup from Debian's source package; scripts/lib.sh passes its folder.
set(TOLVANE_WIN_SODIUM "" CACHE PATH "Prefix of libsodium built for x86_64-w64-mingw32")
if(NOT EXISTS "${TOLVANE_WIN_SODIUM}/include/sodium.h" OR NOT EXISTS "${TOLVANE_WIN_SODIUM}/lib/libsodium.a")
  message(FATAL_ERROR "TOLVANE_WIN_SODIUM must name the libsodium that scripts/setup cross-builds")
endif()
target_include_directories(tolvane_core SYSTEM PUBLIC ${TOLVANE_WIN_SODIUM}/include)
target_compile_definitions(tolvane_core PUBLIC SODIUM_STATIC)
target_link_libraries(tolvane_core PUBLIC ${TOLVANE_WIN_SODIUM}/lib/libsodium.a)

# The icon group is made from the page's icon at build time; Pillow is Debian's,
# so /usr/bin comes first (another python on PATH may lack it).
find_program(TOLVANE_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT TOLVANE_PYTHON)
  find_program(TOLVANE_PYTHON NAMES python3 REQUIRED)
endif()
set(TOLVANE_ICON ${CMAKE_BINARY_DIR}/generated/app.ico)
set(TOLVANE_MANIFEST ${CMAKE_SOURCE_DIR}/res/app.manifest)
add_custom_command(
  OUTPUT ${TOLVANE_ICON}
  COMMAND ${TOLVANE_PYTHON} ${CMAKE_SOURCE_DIR}/tools/make_ico.py ${CMAKE_SOURCE_DIR}/ui/icon.png ${TOLVANE_ICON}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/make_ico.py ${CMAKE_SOURCE_DIR}/ui/icon.png
  COMMENT "Building the icon group from ui/icon.png")
configure_file(res/app.rc.in ${CMAKE_BINARY_DIR}/generated/app.rc @ONLY)
set_source_files_properties(${CMAKE_BINARY_DIR}/generated/app.rc PROPERTIES
  OBJECT_DEPENDS "${TOLVANE_ICON};${TOLVANE_MANIFEST}")

add_executable(TolvaneVD WIN32 platform/win/main.cpp ${CMAKE_BINARY_DIR}/generated/app.rc)
set_target_properties(TolvaneVD PROPERTIES OUTPUT_NAME TolvaneVD)
target_link_libraries(TolvaneVD PRIVATE tolvane_core)
# Wide-character entry point (wWinMain): the command line arrives as UTF-16.
target_compile_options(TolvaneVD PRIVATE -municode)
target_link_options(TolvaneVD PRIVATE -municode)
