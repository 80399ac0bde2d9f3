# Linux: GTK 3 + WebKitGTK 4.1 window, the browser through xdg-open.
find_package(PkgConfig REQUIRED)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
pkg_check_modules(SYSLIBS REQUIRED IMPORTED_TARGET libcurl libsodium libsecret-1)
find_package(Threads REQUIRED)

target_sources(tolvane_core PRIVATE
  platform/linux/files.cpp
  platform/linux/http.cpp
  platform/linux/install.cpp
  platform/linux/instance.cpp
  platform/linux/net.cpp
  platform/linux/os.cpp
  platform/linux/protect.cpp
  platform/linux/remote.cpp
  platform/linux/window.cpp)
target_link_libraries(tolvane_core PUBLIC PkgConfig::WEBKIT PkgConfig::SYSLIBS Threads::Threads)

add_executable(tolvanevd platform/linux/main.cpp)
target_link_libraries(tolvanevd PRIVATE tolvane_core)
