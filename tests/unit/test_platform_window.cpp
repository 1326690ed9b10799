// The native window and its dialogs, driven for real on the X display (the suite runs under Xvfb).
// Dialog calls come from worker threads, as the HTTP routes make them; the test answers the
// dialog on the window's thread the way a user would (choose or cancel).
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>

#include "zrstudio/platform/window.h"

namespace fs = std::filesystem;
using namespace zrstudio::platform;
using namespace std::chrono_literals;

namespace {

// Exercises a GTK window from two sides: a worker thread blocks in a pick call while a timer
// callback on the main loop finds the visible chooser, inspects it and answers it. Atomic flags
// set by the worker after each pick tell the callback which step has been reached. Once the last
// answer is in, the callback closes the window, run() returns, and the test joins the worker
// before reading its results. The icon test needs no loop: it builds windows and looks at their
// icon and at the logged warnings.
WindowOptions test_options() {
  WindowOptions o;
  o.title = "Cửa sổ thử";
  o.url = "about:blank";
  return o;
}

// Calls `step` on the window's thread every 50 ms until it returns true; gives up (closing the
// window) after 20 s so a broken dialog cannot hang the suite.
void drive(Window& w, std::function<bool()> step) {
  // Lives on the heap because drive() returns before the loop has run the first tick.
  struct Ctx {
    std::function<bool()> step;
    Window* w;
    int ticks = 0;
  };
  auto* ctx = new Ctx{std::move(step), &w};
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 50,
      [](gpointer d) -> gboolean {
        auto* c = static_cast<Ctx*>(d);
        // 400 ticks of 50 ms make up the 20 s; the next tick reports the failure.
        if (++c->ticks > 400) {
          ADD_FAILURE() << "the window test did not finish";
          c->w->close();
          return G_SOURCE_REMOVE;
        }
        return c->step() ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
      },
      ctx, [](gpointer d) { delete static_cast<Ctx*>(d); });
}

// The file chooser dialog that is currently shown, if any.
GtkFileChooser* open_chooser() {
  GtkFileChooser* found = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* it = tops; it; it = it->next) {
    GtkWidget* wdg = GTK_WIDGET(it->data);
    // The visibility check passes over a chooser that is hidden but not yet destroyed.
    if (GTK_IS_FILE_CHOOSER_DIALOG(wdg) && gtk_widget_get_visible(wdg)) found = GTK_FILE_CHOOSER(wdg);
  }
  // Frees the list only; the windows in it still belong to GTK.
  g_list_free(tops);
  return found;
}

// Presses the dialog's button for `response`, as a user's click would.
void press(GtkFileChooser* c, int response) {
  GtkWidget* b = gtk_dialog_get_widget_for_response(GTK_DIALOG(c), response);
  // A null result means no button carries this response, so the response is emitted directly
  // instead.
  if (b) gtk_button_clicked(GTK_BUTTON(b));
  else gtk_dialog_response(GTK_DIALOG(c), response);
}

std::vector<std::string> filter_names(GtkFileChooser* c) {
  std::vector<std::string> out;
  GSList* fl = gtk_file_chooser_list_filters(c);
  for (GSList* it = fl; it; it = it->next) out.emplace_back(gtk_file_filter_get_name(GTK_FILE_FILTER(it->data)));
  g_slist_free(fl);
  return out;
}

// Toolkit warnings and criticals ("domain: message") logged since the capture began; each one is
// still written out as usual.
std::mutex g_logged_mu;
std::vector<std::string> g_logged;
void capture_toolkit_warnings() {
  static std::once_flag once;
  // GLib accepts a log writer only once per process, so a repeated call must not install it again.
  std::call_once(once, [] {
    g_log_set_writer_func(
        [](GLogLevelFlags level, const GLogField* fields, gsize n, gpointer) {
          if (level & (G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL)) {
            std::string domain, text;
            for (gsize i = 0; i < n; ++i) {
              // A length of -1 marks a nul-terminated string; fields with a byte count may lack
              // the terminator and cannot be read as text.
              if (fields[i].length >= 0) continue;  // only the text fields
              const std::string_view key = fields[i].key;
              if (key == "GLIB_DOMAIN") domain = static_cast<const char*>(fields[i].value);
              if (key == "MESSAGE") text = static_cast<const char*>(fields[i].value);
            }
            // GLib may call the writer from whichever thread logs, hence the lock.
            std::lock_guard lk(g_logged_mu);
            g_logged.push_back(domain + ": " + text);
          }
          return g_log_writer_default(level, fields, n, nullptr);
        },
        nullptr, nullptr);
  });
}

// A square PNG of the given size.
std::string png_of(int size) {
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
  // A new pixbuf holds uninitialised memory, so it is filled before saving. The colour is RGBA;
  // its last byte ff makes it opaque.
  gdk_pixbuf_fill(pb, 0xe040fbff);
  gchar* buf = nullptr;
  gsize len = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pb, &buf, &len, "png", nullptr, nullptr));
  // The length is passed because PNG data contains zero bytes.
  std::string out(buf, len);
  g_free(buf);
  g_object_unref(pb);
  return out;
}

GtkWindow* toplevel_titled(const std::string& title) {
  GtkWindow* found = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* it = tops; it; it = it->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(it->data));
    if (t && title == t) found = GTK_WINDOW(it->data);
  }
  g_list_free(tops);
  return found;
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no Window is built without a
    // display.
    if (!display_available()) GTEST_SKIP() << "no display";
  }
};

}  // namespace

TEST_F(WindowTest, CloseFromAnotherThreadEndsTheLoopAndShownRunsOnce) {
  std::atomic<int> shown{0};
  auto o = test_options();
  o.on_shown = [&] { ++shown; };
  Window w(o);
  EXPECT_EQ(w.title(), "Cửa sổ thử");
  std::thread closer;
  drive(w, [&] {
    // Waiting for on_shown makes sure that the close request reaches a loop that is already
    // running.
    if (shown == 0) return false;
    closer = std::thread([&] { w.close(); });
    return true;
  });
  w.run();
  closer.join();
  EXPECT_EQ(shown.load(), 1);
  // Once gone, every dialog answers "no choice" at once and closing again is harmless.
  EXPECT_EQ(w.pick_folder(), std::nullopt);
  EXPECT_TRUE(w.pick_files(true).empty());
  EXPECT_EQ(w.pick_save("a.mp4"), std::nullopt);
  w.close();
}

TEST_F(WindowTest, FolderDialogChosenThenCancelled) {
  std::string t = (fs::temp_directory_path() / "zr-pick-XXXXXX").string();
  fs::path chosen = ::mkdtemp(t.data());
  Window w(test_options());
  std::optional<std::string> first, second;
  std::atomic<int> phase{0};
  std::thread worker([&] {
    first = w.pick_folder();
    phase = 1;
    second = w.pick_folder();
    phase = 2;
  });
  // Plain variables suffice here: only the timer callback touches them, on the window's thread.
  int ticks_since_open = 0;
  bool cancelled = false;
  drive(w, [&] {
    GtkFileChooser* c = open_chooser();
    if (phase == 0 && c) {
      // The chooser lists folders in the background: point it at the folder, let it settle,
      // then press the accept button.
      if (ticks_since_open == 0) {
        EXPECT_EQ(gtk_file_chooser_get_action(c), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
        gtk_file_chooser_set_current_folder(c, chosen.parent_path().c_str());
      }
      // Ticks 10 and 20 fall about 500 ms and 1 s after the dialog was first seen.
      if (ticks_since_open == 10) gtk_file_chooser_select_filename(c, chosen.c_str());
      if (ticks_since_open == 20) press(c, GTK_RESPONSE_ACCEPT);
      ++ticks_since_open;
    } else if (phase == 1 && c && !cancelled) {
      press(c, GTK_RESPONSE_CANCEL);
      // The chooser may still be visible on the next tick, before the worker sets phase to 2; the
      // flag prevents a second press.
      cancelled = true;
    } else if (phase == 2) {
      w.close();
      return true;
    }
    return false;
  });
  w.run();
  // The worker writes first and second without a lock, so they may be read only after the join.
  worker.join();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(fs::path(*first), chosen);
  EXPECT_EQ(second, std::nullopt);
  fs::remove_all(chosen);
}

TEST_F(WindowTest, FileDialogsOfferTheirFiltersAndCancelToAnEmptyList) {
  Window w(test_options());
  // The "x" entries show that the empty lists checked later really came from the pick calls.
  std::vector<std::string> images{"x"}, videos{"x"};
  std::atomic<int> phase{0};
  std::vector<std::vector<std::string>> seen_filters;
  std::vector<bool> multiple;
  std::thread worker([&] {
    images = w.pick_files(false);
    phase = 1;
    videos = w.pick_files(true);
    phase = 2;
  });
  int answered = 0;
  drive(w, [&] {
    GtkFileChooser* c = open_chooser();
    // Each dialog is answered once: after the first press answered is 1 while phase is still 0, so
    // nothing is pressed until the worker moves on and phase becomes 1 as well.
    if (c && answered == phase) {
      seen_filters.push_back(filter_names(c));
      multiple.push_back(gtk_file_chooser_get_select_multiple(c));
      press(c, GTK_RESPONSE_CANCEL);
      ++answered;
    }
    if (phase == 2) {
      w.close();
      return true;
    }
    return false;
  });
  w.run();
  worker.join();
  EXPECT_TRUE(images.empty());
  EXPECT_TRUE(videos.empty());
  ASSERT_EQ(seen_filters.size(), 2u);
  EXPECT_EQ(seen_filters[0], (std::vector<std::string>{"Ảnh (*.png;*.jpg;*.jpeg;*.webp;*.bmp)", "Tất cả (*.*)"}));
  EXPECT_EQ(seen_filters[1], (std::vector<std::string>{"Video (*.mp4;*.mov;*.webm;*.m4v;*.mkv)", "Tất cả (*.*)"}));
  EXPECT_EQ(multiple, (std::vector<bool>{true, true}));
}

TEST_F(WindowTest, SaveDialogProposesTheNameAndReturnsTheChosenPath) {
  std::string t = (fs::temp_directory_path() / "zr-save-XXXXXX").string();
  fs::path dir = ::mkdtemp(t.data());
  Window w(test_options());
  std::optional<std::string> got;
  std::atomic<bool> done{false};
  std::string proposed;
  std::thread worker([&] {
    got = w.pick_save("Phim 01.mp4");
    done = true;
  });
  int ticks_since_open = 0;
  drive(w, [&] {
    GtkFileChooser* c = open_chooser();
    if (c && !done) {
      if (ticks_since_open == 0) {
        EXPECT_EQ(gtk_file_chooser_get_action(c), GTK_FILE_CHOOSER_ACTION_SAVE);
        // The name is a newly allocated string that the caller must free.
        char* name = gtk_file_chooser_get_current_name(c);
        proposed = name ? name : "";
        g_free(name);
        // Only the folder changes; the proposed name stays, so accepting gives dir / "Phim
        // 01.mp4".
        gtk_file_chooser_set_current_folder(c, dir.c_str());
      }
      if (ticks_since_open == 10) press(c, GTK_RESPONSE_ACCEPT);
      ++ticks_since_open;
    }
    if (done) {
      w.close();
      return true;
    }
    return false;
  });
  w.run();
  worker.join();
  EXPECT_EQ(proposed, "Phim 01.mp4");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(fs::path(*got), dir / "Phim 01.mp4");
  fs::remove_all(dir);
}

TEST_F(WindowTest, ClosingTheWindowAnswersAnOpenDialogAndQueuedOnes) {
  Window w(test_options());
  std::optional<std::string> a{"x"}, b{"x"};
  std::thread first([&] { a = w.pick_folder(); });
  std::thread second;
  drive(w, [&] {
    if (!open_chooser()) return false;
    // A second caller waits behind the open dialog; the window then goes away under both.
    second = std::thread([&] { b = w.pick_save("x.png"); });
    // Gives the second caller time to queue. The sleep also blocks the window's thread, so its
    // dialog cannot open before the close.
    std::this_thread::sleep_for(100ms);
    w.close();
    return true;
  });
  w.run();
  // These joins return only if both blocked calls were answered by the close.
  first.join();
  second.join();
  EXPECT_EQ(a, std::nullopt);
  EXPECT_EQ(b, std::nullopt);
}

TEST_F(WindowTest, IconComesFromItsFileOrElseFromTheCarriedPictureWithoutWarnings) {
  capture_toolkit_warnings();
  // The process id keeps test programs running at the same time out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("zr-icon-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path missing = dir / "assets" / "app.ico", png48 = dir / "icon48.png", junk = dir / "junk.ico";
  std::ofstream(png48, std::ios::binary) << png_of(48);
  std::ofstream(junk, std::ios::binary) << "not a picture";
  const std::string png16 = png_of(16);
  struct Case {
    std::string file, image;
    // The width tells the sources apart: 48 for the picture from the file, 16 for the carried one.
    int width;  // 0: no icon of our own
  } cases[] = {
      {missing.string(), png16, 16},  // a run folder without the icon file
      {png48.string(), png16, 48},    // the icon file comes first
      {junk.string(), png16, 16},
      {"", png16, 16},
      {missing.string(), "not a picture", 0},
      {missing.string(), png16.substr(0, png16.size() / 2), 0},  // cut short
      {missing.string(), "", 0},
  };
  {
    std::lock_guard lk(g_logged_mu);
    // The writer stays installed for the whole process, so messages from before this point are
    // dropped.
    g_logged.clear();
  }
  for (const auto& c : cases) {
    auto o = test_options();
    o.icon = c.file;
    o.icon_image = c.image;
    Window w(o);
    GtkWindow* gw = toplevel_titled(o.title);
    ASSERT_NE(gw, nullptr);
    // The icon still belongs to the window, so it is not unreferenced here.
    GdkPixbuf* icon = gtk_window_get_icon(gw);
    if (c.width == 0) {
      EXPECT_EQ(icon, nullptr) << c.file << " " << c.image.size();
    } else {
      ASSERT_NE(icon, nullptr) << c.file;
      EXPECT_EQ(gdk_pixbuf_get_width(icon), c.width) << c.file;
    }
  }
  std::lock_guard lk(g_logged_mu);
  for (const auto& l : g_logged) {
    EXPECT_EQ(l.find("icon"), std::string::npos) << l;
    // rfind with position 0 tests for a prefix: 0 would mean that the message's domain starts with
    // "GdkPixbuf".
    EXPECT_NE(l.rfind("GdkPixbuf", 0), 0u) << l;
  }
  fs::remove_all(dir);
}
