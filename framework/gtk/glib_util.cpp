#include "glib_util.h"

#include <thread>
#include <utility>

namespace fw::gtk {
namespace {

std::thread::id g_main_thread;

}  // namespace

std::string take_message(GError* error, const std::string& fallback) {
  if (!error) return fallback;
  std::string text = error->message ? error->message : fallback;
  g_error_free(error);
  return text;
}

void set_main_thread() { g_main_thread = std::this_thread::get_id(); }

bool on_main_thread() { return std::this_thread::get_id() == g_main_thread; }

// An idle source, not g_main_context_invoke: that runs the function on the calling thread when
// nobody owns the context at that moment.
void post_to_main(std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void on_main(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
  } else {
    post_to_main(std::move(fn));
  }
}

}  // namespace fw::gtk
