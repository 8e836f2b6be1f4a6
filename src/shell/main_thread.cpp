#include "shell/main_thread.hpp"

#include <glib.h>

namespace pelmor::shell {

namespace {
struct Posted {
  void (*run)(void*);
  void (*destroy)(void*);
  void* data;
};
}  // namespace

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()) != FALSE; }

void detail::post_raw(void (*run)(void*), void (*destroy)(void*), void* data) {
  if (on_main_thread()) {
    run(data);
    destroy(data);
    return;
  }
  // Always through a source: g_main_context_invoke would run the function right here on a worker
  // thread whenever the main thread happens not to hold the context.
  auto* posted = new Posted{run, destroy, data};
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer p) -> gboolean {
        auto* self = static_cast<Posted*>(p);
        self->run(self->data);
        return G_SOURCE_REMOVE;
      },
      posted,
      [](gpointer p) {
        auto* self = static_cast<Posted*>(p);
        self->destroy(self->data);
        delete self;
      });
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

}  // namespace pelmor::shell
