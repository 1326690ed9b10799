/*
 * Shows a modal GTK box and blocks until it is dismissed, falling back to standard output when no
 * box appears or something throws.
 */
#include <gtk/gtk.h>

#include <iostream>

#include "zrstudio/platform/message_box.h"
#include "zrstudio/platform/window.h"

namespace zrstudio::platform {

void message(const std::string& text, const std::string& title) {
  try {
    if (display_available()) {
      GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                              GTK_BUTTONS_OK, "%s", text.c_str());
      if (box) {
        gtk_window_set_title(GTK_WINDOW(box), title.c_str());
        gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
        gtk_dialog_run(GTK_DIALOG(box));
        gtk_widget_destroy(box);
        // Destroying the box leaves window events pending; handling them here makes it vanish even
        // if no main loop runs afterwards.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return;
      }
    }
  } catch (...) {
  }
  std::cout << text << "\n" << std::flush;
}

bool focus_existing(const std::string&) { return false; }

}  // namespace zrstudio::platform
