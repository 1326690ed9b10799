# Parts of the program opened only when first needed, from shared modules beside the executable
# (src/zrstudio/base/module.h), and the first of them: the image work on libvips.
target_sources(zr_base PRIVATE src/zrstudio/base/module.cpp)

add_library(zr_images STATIC src/zrstudio/images/images.cpp)
target_link_libraries(zr_images PUBLIC zr_base)

# The image module, built into the folder of the executables, where the program looks for it.
add_library(zr_images_module MODULE src/zrstudio/images/images_vips.cpp)
set_target_properties(zr_images_module PROPERTIES PREFIX "" OUTPUT_NAME "tarvo-images" SUFFIX ".so"
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR} CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
target_include_directories(zr_images_module PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(zr_images_module PRIVATE PkgConfig::VIPS)
add_dependencies(zr_images zr_images_module)
# Sanitizer builds: LeakSanitizer (LLVM 16, glibc 2.36) crashes at exit scanning the thread-local
# storage of libraries that came in through dlopen (libvips's GLib, GTK, WebKit), so there the
# programs also name those libraries as needed, and the module finds them loaded already. The
# module is still opened the same way; only the moment its libraries are mapped differs.
if(ZR_SANITIZE)
  target_link_libraries(zr_images PUBLIC PkgConfig::VIPS)
endif()

zr_add_test(NAME test_images LABEL unit SOURCES tests/unit/test_images.cpp LIBS zr_images)
target_link_libraries(test_images PRIVATE PkgConfig::VIPS)

# libcurl and libarchive, opened at their first call (src/zrstudio/base/curl_lazy.cpp and
# archive_lazy.cpp). The programs link with --as-needed, so that with every function they call
# defined by those files their start loads none of those libraries' forty-odd dependencies.
target_sources(zr_base PRIVATE src/zrstudio/base/curl_lazy.cpp src/zrstudio/base/archive_lazy.cpp)
