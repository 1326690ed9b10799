# The desktop platform layer: window, dialogs, message box, opener, browser window (Linux files only).
# The program itself links no toolkit: the window and the message box are the window module
# (tarvo-window.so beside the executable), opened when a window or a message box is first needed.
add_library(zr_platform STATIC
  src/zrstudio/platform/dialogs.cpp
  src/zrstudio/platform/scripted_dialogs.cpp
  src/zrstudio/platform/window.cpp
  src/zrstudio/platform/opener_linux.cpp
  src/zrstudio/platform/browser_window.cpp
)
target_link_libraries(zr_platform PUBLIC zr_base)

# The window module. Built with everything that builds the program or a test that makes a window,
# into the same folder as the executables, where the program looks for it.
add_library(zr_window_module MODULE
  src/zrstudio/platform/window_linux.cpp
  src/zrstudio/platform/dialogs.cpp
)
set_target_properties(zr_window_module PROPERTIES PREFIX "" OUTPUT_NAME "tarvo-window" SUFFIX ".so"
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR} CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
target_include_directories(zr_window_module PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(zr_window_module PRIVATE PkgConfig::GTK PkgConfig::WEBKIT)
add_dependencies(zr_platform zr_window_module)
if(ZR_SANITIZE)  # see cmake/parts/15-images.cmake
  target_link_libraries(zr_platform PUBLIC PkgConfig::GTK PkgConfig::WEBKIT)
endif()

zr_add_test(NAME test_platform_browser LABEL unit SOURCES tests/unit/test_platform_browser.cpp LIBS zr_platform)
zr_add_test(NAME test_platform_dialogs LABEL unit SOURCES tests/unit/test_platform_dialogs.cpp LIBS zr_platform)
# Drives a real window and its dialogs on the X display (WebKit starts helper processes).
zr_add_test(NAME test_platform_window LABEL e2e SOURCES tests/unit/test_platform_window.cpp LIBS zr_platform)
target_link_libraries(test_platform_window PRIVATE PkgConfig::GTK)
