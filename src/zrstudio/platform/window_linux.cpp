// The window module on Linux: GTK 3 with a WebKitGTK 4.1 web view, built as a shared module of its
// own (window_module.h) so that only a run that shows a window loads the toolkit. All toolkit
// calls happen on the main thread; other threads hand work over through idle sources of the
// default main context.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include "zrstudio/platform/window_module.h"

namespace zrstudio::platform {

namespace {

// The toolkit is started once per process; a failure (no display) stays a failure.
bool toolkit_ready() {
  static const bool ok = gtk_init_check(nullptr, nullptr);
  return ok;
}

// One line on the standard error (the program's log file when it runs without a console) for an
// exception that reached the toolkit's loop: nothing thrown may cross into GTK's C code. This
// module links no logger; the line is written without allocating.
void report_escape(const char* where) noexcept {
  const char* what = "an exception that is not a std::exception";
  try {
    throw;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  std::fputs(where, stderr);
  std::fputs(" ended by an exception: ", stderr);
  std::fputs(what, stderr);
  std::fputs("\n", stderr);
  std::fflush(stderr);
}

// Runs fn on the thread that runs the default main context (the window loop).
void on_main(std::function<void()> fn) {
  auto* p = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer d) -> gboolean {
        try {
          (*static_cast<std::function<void()>*>(d))();
        } catch (...) {
          report_escape("a task handed to the window's loop");
        }
        return G_SOURCE_REMOVE;
      },
      p, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// The picture in an image file, or none. The error is taken and dropped here: asked without
// one, GTK prints a warning for every icon file that is missing.
GdkPixbuf* picture_from_file(const std::string& path) {
  if (path.empty()) return nullptr;
  GError* err = nullptr;
  GdkPixbuf* pb = gdk_pixbuf_new_from_file(path.c_str(), &err);
  if (err) g_error_free(err);
  return pb;
}

// The picture in image bytes, or none.
GdkPixbuf* picture_from_bytes(const std::string& data) {
  if (data.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* err = nullptr;
  // A failed write closes the loader itself; only a good one is closed here.
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(data.data()), data.size(), &err);
  if (err) g_clear_error(&err);
  if (ok) {
    ok = gdk_pixbuf_loader_close(loader, &err);
    if (err) g_clear_error(&err);
  }
  GdkPixbuf* pb = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pb) g_object_ref(pb);
  g_object_unref(loader);
  return pb;
}

// The window's icon: the icon file when it holds a picture, else the picture the program carries;
// with neither the window keeps the toolkit's default, silently.
void set_icon(GtkWindow* win, const WindowOptions& o) {
  GdkPixbuf* pb = picture_from_file(o.icon);
  if (!pb) pb = picture_from_bytes(o.icon_image);
  if (!pb) return;
  gtk_window_set_icon(win, pb);
  g_object_unref(pb);
}

enum class DialogKind { Folder, Files, Save };

struct DialogAnswer {
  bool chosen = false;
  std::vector<std::string> paths;
};

struct DialogRequest {
  DialogKind kind;
  bool video = false;
  std::string filename;
  std::promise<DialogAnswer> answer;
  bool answered = false;            // main thread only
  GtkFileChooserNative* native = nullptr;  // main thread only

  void finish(DialogAnswer a) {
    if (answered) return;
    answered = true;
    answer.set_value(std::move(a));
  }
};

struct Impl : std::enable_shared_from_this<Impl> {
  WindowOptions opts;
  std::thread::id main_thread;
  GtkWidget* win = nullptr;
  GMainLoop* loop = nullptr;
  bool ran = false;

  // `gone` turns true (under mu) when the window is destroyed; after that nothing is queued.
  std::mutex mu;
  bool gone = false;
  std::vector<std::shared_ptr<DialogRequest>> open_dialogs;  // main thread only
  std::mutex dialog_turn;  // one dialog at a time

  ~Impl() {
    if (loop) g_main_loop_unref(loop);
  }

  // Main thread: the window has been destroyed (closed by the user or by close()).
  void destroyed() {
    {
      std::lock_guard lk(mu);
      gone = true;
    }
    win = nullptr;
    for (auto& rq : open_dialogs) {
      if (rq->native) {
        gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(rq->native));
        g_object_unref(rq->native);
        rq->native = nullptr;
      }
      rq->finish({});
    }
    open_dialogs.clear();
    if (loop) g_main_loop_quit(loop);
  }

  // Main thread: opens the native dialog of a request; its answer arrives in on_response.
  void open_dialog(const std::shared_ptr<DialogRequest>& rq) {
    if (!win) {
      rq->finish({});
      return;
    }
    GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
    const char* accept = "_Mở";
    if (rq->kind == DialogKind::Folder) {
      action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
      accept = "_Chọn";
    } else if (rq->kind == DialogKind::Save) {
      action = GTK_FILE_CHOOSER_ACTION_SAVE;
      accept = "_Lưu";
    }
    GtkFileChooserNative* native =
        gtk_file_chooser_native_new(nullptr, GTK_WINDOW(win), action, accept, "_Hủy");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    if (rq->kind == DialogKind::Files) {
      gtk_file_chooser_set_select_multiple(chooser, TRUE);
      for (const auto& f : file_filters(rq->video)) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.label.c_str());
        for (const auto& pat : f.patterns) {
          gtk_file_filter_add_pattern(filter, pat.c_str());
          // The toolkit matches patterns case-sensitively; PHOTO.JPG is an image all the same.
          if (pat != "*") gtk_file_filter_add_pattern(filter, upper(pat).c_str());
        }
        gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
      }
    } else if (rq->kind == DialogKind::Save) {
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      gtk_file_chooser_set_current_name(chooser, rq->filename.c_str());
    }
    rq->native = native;
    open_dialogs.push_back(rq);

    struct Ctx {
      std::weak_ptr<Impl> self;
      std::shared_ptr<DialogRequest> rq;
    };
    g_signal_connect_data(
        native, "response",
        G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
          auto* ctx = static_cast<Ctx*>(data);
          auto rq = ctx->rq;
          if (rq->native != GTK_FILE_CHOOSER_NATIVE(d)) return;  // already answered
          DialogAnswer a;
          if (response == GTK_RESPONSE_ACCEPT) {
            GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
            for (GSList* it = names; it; it = it->next) {
              a.paths.emplace_back(static_cast<char*>(it->data));
              g_free(it->data);
            }
            g_slist_free(names);
            a.chosen = !a.paths.empty();
          }
          if (auto self = ctx->self.lock()) {
            auto& v = self->open_dialogs;
            v.erase(std::remove(v.begin(), v.end(), rq), v.end());
          }
          rq->native = nullptr;
          rq->finish(std::move(a));
          g_object_unref(d);
        }),
        new Ctx{weak_from_this(), rq},
        [](gpointer data, GClosure*) { delete static_cast<Ctx*>(data); }, GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
  }

  DialogAnswer ask(DialogKind kind, bool video, const std::string& filename) {
    auto rq = std::make_shared<DialogRequest>();
    rq->kind = kind;
    rq->video = video;
    rq->filename = filename;
    auto fut = rq->answer.get_future();
    std::unique_lock turn(dialog_turn);
    const bool here = std::this_thread::get_id() == main_thread;
    {
      std::lock_guard lk(mu);
      if (gone) return {};
      if (!here) on_main([self = shared_from_this(), rq] { self->open_dialog(rq); });
    }
    if (here) {
      // Called on the window's own thread: nobody else would run the dialog, so turn the loop
      // here until it is answered.
      open_dialog(rq);
      while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        g_main_context_iteration(nullptr, TRUE);
    }
    return fut.get();
  }
};

class GtkView : public window_module::View {
 public:
  explicit GtkView(const WindowOptions& opts);
  ~GtkView() override;
  void run() override;
  void close() override;
  void maximize() override;
  std::string title() const override;
  std::optional<std::string> pick_folder() override;
  std::vector<std::string> pick_files(bool video) override;
  std::optional<std::string> pick_save(const std::string& filename) override;

 private:
  std::shared_ptr<Impl> impl_;
};

GtkView::GtkView(const WindowOptions& opts) : impl_(std::make_shared<Impl>()) {
  if (!toolkit_ready()) throw WindowError("không kết nối được màn hình (DISPLAY)");
  impl_->opts = opts;
  impl_->main_thread = std::this_thread::get_id();
  impl_->loop = g_main_loop_new(nullptr, FALSE);
  const auto& o = impl_->opts;

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!win) throw WindowError("không tạo được cửa sổ");
  impl_->win = win;
  gtk_window_set_title(GTK_WINDOW(win), o.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), o.width, o.height);
  GdkGeometry hints{};
  hints.min_width = o.min_width;
  hints.min_height = o.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &hints, GDK_HINT_MIN_SIZE);
  set_icon(GTK_WINDOW(win), o);
  if (o.maximized) gtk_window_maximize(GTK_WINDOW(win));

  GtkWidget* view = webkit_web_view_new();
  if (!view) {
    gtk_widget_destroy(win);
    impl_->win = nullptr;
    throw WindowError("không tạo được khung hiển thị web");
  }
  GdkRGBA bg;
  if (gdk_rgba_parse(&bg, o.background.c_str())) {
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &bg);
    // The window itself shows the same colour while the view is being laid out.
    GtkCssProvider* css = gtk_css_provider_new();
    std::string rule = "window { background-color: " + o.background + "; }";
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(win), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }
  gtk_container_add(GTK_CONTAINER(win), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), o.url.c_str());

  auto* weak = new std::weak_ptr<Impl>(impl_);
  g_signal_connect_data(
      win, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
        if (auto self = static_cast<std::weak_ptr<Impl>*>(data)->lock()) self->destroyed();
      }),
      weak, [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<Impl>*>(data); },
      GConnectFlags(0));
  auto* weak2 = new std::weak_ptr<Impl>(impl_);
  g_signal_connect_data(
      win, "map", G_CALLBACK(+[](GtkWidget* w, gpointer data) {
        auto self = static_cast<std::weak_ptr<Impl>*>(data)->lock();
        g_signal_handlers_disconnect_matched(w, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, data);
        if (!self || !self->opts.on_shown) return;
        // After the show has been handled, not inside it.
        on_main([self] {
          if (self->win) self->opts.on_shown();
        });
      }),
      weak2, [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<Impl>*>(data); },
      GConnectFlags(0));
}

GtkView::~GtkView() {
  if (impl_->win) {
    gtk_widget_destroy(impl_->win);  // runs destroyed()
  } else {
    std::lock_guard lk(impl_->mu);
    impl_->gone = true;
  }
  // Answer whatever was queued before the window went.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

void GtkView::run() {
  if (impl_->ran) return;
  impl_->ran = true;
  if (!impl_->win) return;
  gtk_widget_show_all(impl_->win);
  g_main_loop_run(impl_->loop);
  // Requests queued just before the window went find it gone and answer "no choice".
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

void GtkView::close() {
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->gone) return;
  }
  on_main([self = impl_] {
    if (self->win) gtk_widget_destroy(self->win);
  });
}

void GtkView::maximize() {
  on_main([self = impl_] {
    if (self->win) gtk_window_maximize(GTK_WINDOW(self->win));
  });
}

std::string GtkView::title() const {
  if (!impl_->win) return {};
  const char* t = gtk_window_get_title(GTK_WINDOW(impl_->win));
  return t ? t : "";
}

std::optional<std::string> GtkView::pick_folder() {
  auto a = impl_->ask(DialogKind::Folder, false, {});
  if (!a.chosen) return std::nullopt;
  return a.paths.front();
}

std::vector<std::string> GtkView::pick_files(bool video) {
  return impl_->ask(DialogKind::Files, video, {}).paths;
}

std::optional<std::string> GtkView::pick_save(const std::string& filename) {
  auto a = impl_->ask(DialogKind::Save, false, filename);
  if (!a.chosen) return std::nullopt;
  return a.paths.front();
}

// The modal message box: false when none could be shown (no display).
bool show_message(const std::string& text, const std::string& title) {
  if (!toolkit_ready()) return false;
  GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK,
                                          "%s", text.c_str());
  if (!box) return false;
  gtk_window_set_title(GTK_WINDOW(box), title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
  gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  return true;
}

window_module::View* make_window(const WindowOptions& opts, std::string& error) {
  try {
    return new GtkView(opts);
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "không tạo được cửa sổ";
  }
  return nullptr;
}

bool message_entry(const std::string& text, const std::string& title) {
  try {
    return show_message(text, title);
  } catch (...) {
    return false;
  }
}

const window_module::Table TABLE{window_module::ABI, toolkit_ready, message_entry, make_window};

}  // namespace

}  // namespace zrstudio::platform

extern "C" __attribute__((visibility("default"))) const void* zr_window_module() {
  return &zrstudio::platform::TABLE;
}
