// Small helpers shared by the files of the GTK backend: GObject ownership, GError texts, and
// the main thread on which GTK and WebKit are used.
#pragma once

#include <glib-object.h>

#include <functional>
#include <memory>
#include <string>

namespace fw::gtk {

struct GObjectDeleter {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter>;

// The message of `error` (freed here), or `fallback` when there is none.
std::string take_message(GError* error, const std::string& fallback);

// Records the calling thread as the main thread (Backend::init); GTK and WebKit are used only
// there.
void set_main_thread();
bool on_main_thread();

// Queues `fn` on the default main context; any thread.
void post_to_main(std::function<void()> fn);

// Runs `fn` now on the main thread, else queues it there.
void on_main(std::function<void()> fn);

}  // namespace fw::gtk
