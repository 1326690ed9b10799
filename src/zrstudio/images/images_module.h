// The table between the program and its image module (images_vips.cpp, a shared module opened on
// first use; see base/module.h). Both sides compile this header; a change to it must raise ABI.
#pragma once

#include <string>

namespace zrstudio::images::module_table {

inline constexpr const char* FILE_NAME = "tarvo-images.so";
inline constexpr const char* ENTRY = "zr_images_module";
inline constexpr int ABI = 1;

// Each call gives true with its result in `out`, or false with the reason in `error`: nothing
// thrown crosses the module's edge.
struct Table {
  int abi;
  bool (*png_of)(const std::string& data, std::string& out, std::string& error);
  bool (*jpeg_of)(const std::string& path, int side, int quality, std::string& out, std::string& error);
  bool (*thumbnail)(const std::string& src, int width, const std::string& out, std::string& error);
};

}  // namespace zrstudio::images::module_table
