# The desktop platform layer: window, dialogs, message box, opener, browser window (Linux files only).
add_library(zr_platform STATIC
  src/zrstudio/platform/dialogs.cpp
  src/zrstudio/platform/scripted_dialogs.cpp
  src/zrstudio/platform/window_linux.cpp
  src/zrstudio/platform/message_box_linux.cpp
  src/zrstudio/platform/opener_linux.cpp
  src/zrstudio/platform/browser_window.cpp
)
target_link_libraries(zr_platform PUBLIC zr_base PkgConfig::GTK PkgConfig::WEBKIT)

zr_add_test(NAME test_platform_browser LABEL unit SOURCES tests/unit/test_platform_browser.cpp LIBS zr_platform)
zr_add_test(NAME test_platform_dialogs LABEL unit SOURCES tests/unit/test_platform_dialogs.cpp LIBS zr_platform)
# Drives a real window and its dialogs on the X display (WebKit starts helper processes).
zr_add_test(NAME test_platform_window LABEL e2e SOURCES tests/unit/test_platform_window.cpp LIBS zr_platform)
