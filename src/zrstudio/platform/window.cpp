// The program's side of the window: the window module is opened on first need, and every call
// goes through its table.
#include "zrstudio/platform/window.h"

#include <iostream>

#include "zrstudio/base/module.h"
#include "zrstudio/platform/message_box.h"
#include "zrstudio/platform/window_module.h"

namespace zrstudio::platform {

namespace {

const window_module::Table& table() {
  return module::open_table<window_module::Table>(window_module::FILE_NAME, window_module::ENTRY,
                                                  window_module::ABI);
}

const window_module::Table* table_or_null() {
  try {
    return &table();
  } catch (const std::exception&) {
    return nullptr;  // no module, no window: the caller falls back as without a display
  }
}

}  // namespace

bool display_available() {
  const auto* t = table_or_null();
  return t && t->display_available();
}

Window::Window(WindowOptions opts) {
  const window_module::Table* t = nullptr;
  try {
    t = &table();
  } catch (const std::exception& e) {
    throw WindowError(e.what());
  }
  std::string error;
  view_.reset(t->make_window(opts, error));
  if (!view_) throw WindowError(error.empty() ? "không tạo được cửa sổ" : error);
}

Window::~Window() = default;

void Window::run() { view_->run(); }
void Window::close() { view_->close(); }
void Window::maximize() { view_->maximize(); }
std::string Window::title() const { return view_->title(); }
std::optional<std::string> Window::pick_folder() { return view_->pick_folder(); }
std::vector<std::string> Window::pick_files(bool video) { return view_->pick_files(video); }
std::optional<std::string> Window::pick_save(const std::string& filename) { return view_->pick_save(filename); }

void message(const std::string& text, const std::string& title) {
  try {
    if (display_available() && table().message(text, title)) return;
  } catch (...) {
  }
  std::cout << text << "\n" << std::flush;
}

// Finding another process's window portably needs the window manager's cooperation (and does
// not exist at all on Wayland), so the caller shows its message.
bool focus_existing(const std::string&) { return false; }

}  // namespace zrstudio::platform
