/*
 * Runs a desktop application whose web pages call native commands, on GTK and WebKitGTK.
 * AppBuilder collects plugins, hooks and managed values, build() copies them into an App with its
 * web context, and run_loop() creates the start windows and runs the setup hook inside the GTK
 * loop. A page's call enters through on_bridge_message, passes the checks in dispatch, reaches a
 * plugin or the invoke handler, and is answered through Reply and PageReply. GTK signals become
 * WindowEvents for the window hook. The window map and loop flag have no lock and belong to the
 * main thread.
 */
#include "shell/app.hpp"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>

#include "logging/log.hpp"
#include "runtime/runtime.hpp"
#include "shell/core_plugins.hpp"
#include "shell/invoke_key.hpp"
#include "shell/main_thread.hpp"
#include "shell/scheme.hpp"

namespace pelmor::shell {

namespace {

constexpr std::string_view kTarget = "pelmor_agent::shell";

// Where a web view's bridge messages go.
struct BridgeTarget {
  App* app;
  // The label is looked up again for each message, so a window that is already gone gives null and
  // not a dangling pointer.
  std::string label;
};

// Holds WebKit's reply object until the one answer is sent; released on the main thread.
struct PageReply {
  // Takes its own references, because a command may answer long after the signal handler has
  // returned.
  PageReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~PageReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  // A copy would drop references it never took.
  PageReply(const PageReply&) = delete;
  PageReply& operator=(const PageReply&) = delete;

  // Splices a.json in as it is, so it must already be JSON text: the value 5 gives
  // {"ok":true,"value":5}. The bridge script parses this string and resolves or rejects the page's
  // promise by "ok".
  void send(const Answer& a) {
    const std::string envelope =
        a.ok ? R"({"ok":true,"value":)" + a.json + "}" : R"({"ok":false,"error":)" + a.json + "}";
    JSCValue* value = jsc_value_new_string(context, envelope.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* target = static_cast<BridgeTarget*>(data);
  // A value that cannot be written as JSON gives null, and the empty text used instead is refused
  // by dispatch as malformed.
  char* json = jsc_value_to_json(value, 0);
  const std::string text = json ? json : "";
  g_free(json);
  // The shared pointer lets the reply callback be copied although PageReply cannot be.
  auto holder = std::make_shared<PageReply>(reply, jsc_value_get_context(value));
  Window* window = target->app->get_window(target->label);
  // The page address comes from the window and not from the message, so a page cannot name its own
  // origin.
  target->app->dispatch(target->label, window ? window->uri() : "", text,
                        Reply([holder](Answer a) { holder->send(a); }));
  // TRUE tells WebKit that the reply is taken care of, even if the answer comes later.
  return TRUE;
}

// Expects four bytes per pixel with no row padding: a 32 x 32 icon needs exactly 4096 bytes. Empty
// data or another size gives null, and the window is then created without setting an icon.
GdkPixbuf* icon_pixbuf(const Icon& icon) {
  if (icon.rgba.empty() || icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) return nullptr;
  // Copies the pixels; the pixbuf then holds its own reference to the copy, so the local one can
  // be dropped.
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

void send_event(Window* window, WindowEvent event) { window->app().on_window_event(*window, event); }

// The hook can veto the close through prevented_, which points at a local and is valid only during
// this call. TRUE stops GTK there; FALSE lets it destroy the window, which leads to on_destroy.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* window = static_cast<Window*>(data);
  bool prevented = false;
  WindowEvent event;
  event.kind = WindowEventKind::CloseRequested;
  event.prevented_ = &prevented;
  send_event(window, event);
  return prevented ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* window = static_cast<Window*>(data);
  WindowEvent event;
  event.kind = WindowEventKind::Destroyed;
  // The hook runs before the record is erased, so it can still use the window; after the next call
  // the pointer is dead.
  send_event(window, event);
  window->app().on_window_destroyed(window->label());
}

// Serves both focus-in and focus-out; the event's own flag tells them apart. FALSE lets GTK carry
// on with its own handling.
gboolean on_focus(GtkWidget*, GdkEventFocus* focus, gpointer data) {
  WindowEvent event;
  event.kind = WindowEventKind::Focused;
  event.focused = focus->in != 0;
  send_event(static_cast<Window*>(data), event);
  return FALSE;
}

// GTK reports position and size together, so each configure event yields Moved and then Resized,
// even if just one of them changed.
gboolean on_configure(GtkWidget*, GdkEventConfigure* configure, gpointer data) {
  auto* window = static_cast<Window*>(data);
  WindowEvent moved;
  moved.kind = WindowEventKind::Moved;
  moved.x = configure->x;
  moved.y = configure->y;
  send_event(window, moved);
  WindowEvent resized;
  resized.kind = WindowEventKind::Resized;
  resized.width = configure->width;
  resized.height = configure->height;
  send_event(window, resized);
  return FALSE;
}

bool has_command(const std::vector<PluginManifest>& manifests, std::string_view plugin, std::string_view command) {
  for (const auto& m : manifests) {
    if (m.id != plugin) continue;
    for (const auto& c : m.commands) {
      if (c == command) return true;
    }
  }
  return false;
}

}  // namespace

void exit_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

void fatal(std::string_view message, int code) {
  // Earlier normal output goes out before the error message.
  std::fflush(stdout);
  std::fprintf(stderr, "pelmor-agent: %.*s\n", static_cast<int>(message.size()), message.data());
  exit_process(code);
}

App::~App() {
  // The web views were created with this context, so the windows go first. The context is still
  // null if build() did not get as far as making it.
  windows_.clear();
  if (web_context_ != nullptr) g_object_unref(web_context_);
}

Window* App::get_window(std::string_view label) const {
  const auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

// The pointers come in label order, stay owned by the map and die with their windows.
std::vector<Window*> App::windows() const {
  std::vector<Window*> out;
  for (const auto& [label, w] : windows_) out.push_back(w.get());
  return out;
}

// The label and size checks come before any GTK object exists, so these early returns have nothing
// to release.
Result<Window*> App::create_window(WindowConfig config) {
  if (windows_.contains(config.label)) {
    return AgentError::internal("a window with label `" + config.label + "` already exists");
  }
  if (config.width <= 0 || config.height <= 0) return AgentError::internal("window size must be positive");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (!config.external) {
    // Only the application's own pages get the page API; remote pages never see the key.
    const std::string pattern = std::string(kAppOrigin) + "/*";
    const char* allow[] = {pattern.c_str(), nullptr};
    // The bridge script must come first: a page script such as the core API looks for the function
    // it defines and gives up if it is absent.
    std::vector<std::string> scripts{bridge_script(invoke_key_)};
    scripts.insert(scripts.end(), ctx_.page_scripts.begin(), ctx_.page_scripts.end());
    for (const auto& source : scripts) {
      // Injected at document start, so the API exists before the page's own scripts run, and in
      // the top frame only.
      WebKitUserScript* script =
          webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    }
    // The part after "::" must equal the handler name registered below, or the callback is not
    // reached.
    const std::string signal = "script-message-with-reply-received::" + std::string(kBridgeHandlerName);
    // The closure owns the BridgeTarget and deletes it when the signal connection goes away.
    g_signal_connect_data(content, signal.c_str(), G_CALLBACK(on_bridge_message), new BridgeTarget{this, config.label},
                          [](gpointer p, GClosure*) { delete static_cast<BridgeTarget*>(p); }, GConnectFlags{});
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content, std::string(kBridgeHandlerName).c_str(), nullptr);
  }
  WebKitSettings* web_settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(web_settings, FALSE);
  // The context and content manager can be set only while the view is being constructed, hence
  // g_object_new with properties.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                            "user-content-manager", content, "settings", web_settings, nullptr));
  g_object_unref(content);
  g_object_unref(web_settings);

  GtkWindow* gtk = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(gtk, config.title.empty() ? ctx_.product_name.c_str() : config.title.c_str());
  gtk_window_set_default_size(gtk, config.width, config.height);
  gtk_window_set_resizable(gtk, config.resizable);
  gtk_window_set_decorated(gtk, config.decorations);
  gtk_window_set_deletable(gtk, config.closable);
  if (GdkPixbuf* icon = icon_pixbuf(ctx_.default_icon)) {
    gtk_window_set_icon(gtk, icon);
    g_object_unref(icon);
  }
  gtk_container_add(GTK_CONTAINER(gtk), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));

  auto owned = std::make_unique<Window>(*this, config, gtk, view);
  Window* window = owned.get();
  // The record is stored before signals are connected and the page loads, so events and early
  // bridge calls can find it. The map holds a unique_ptr, so the address given to the signals
  // stays the same.
  windows_.emplace(config.label, std::move(owned));
  g_signal_connect(gtk, "delete-event", G_CALLBACK(on_delete), window);
  g_signal_connect(gtk, "destroy", G_CALLBACK(on_destroy), window);
  g_signal_connect(gtk, "focus-in-event", G_CALLBACK(on_focus), window);
  g_signal_connect(gtk, "focus-out-event", G_CALLBACK(on_focus), window);
  g_signal_connect(gtk, "configure-event", G_CALLBACK(on_configure), window);

  window->load(config.external ? config.url : app_url(config.url));
  if (config.visible) {
    if (config.focus) {
      gtk_window_present(gtk);
    } else {
      gtk_widget_show(GTK_WIDGET(gtk));
    }
  }
  return window;
}

void App::on_window_event(Window& window, const WindowEvent& event) {
  if (window_hook_) window_hook_(window, event);
}

void App::on_window_destroyed(const std::string& label) {
  const auto it = windows_.find(label);
  if (it == windows_.end()) return;
  // GTK is destroying the widgets already: the record lets go of them before it goes.
  it->second->detach();
  windows_.erase(it);
}

boost::asio::any_io_executor App::executor() const { return rt::shell_runtime().executor(); }

Result<void> App::exit(int code) {
  // Other threads hand the request to the main thread and get ok at once; if it fails there, that
  // result is dropped. This also keeps the loop flag and exit code to one thread.
  if (!on_main_thread()) {
    post_to_main([this, code] { (void)exit(code); });
    return ok();
  }
  if (!loop_running_ || gtk_main_level() == 0) return AgentError::internal("the event loop is not running");
  exit_code_ = code;
  gtk_main_quit();
  return ok();
}

// Checks in order the message's form, the invoke key, the window and the page's origin, rejecting
// at the first failure. Plugin calls from remote pages still go on, since the capabilities decide
// about them; application commands need a local page.
void App::dispatch(std::string_view label, std::string_view page_uri, std::string_view message_json, Reply reply) {
  auto call = parse_bridge_call(message_json);
  if (!call) {
    reply.reject("call refused: malformed bridge call");
    return;
  }
  if (!keys_equal(call->key, invoke_key_)) {
    log::warn(kTarget, "bridge call refused: invalid invoke key", {log::text("command", call->command)});
    reply.reject("call refused: invalid invoke key");
    return;
  }
  Window* window = get_window(label);
  if (window == nullptr || !window->app_content()) {
    reply.reject("call refused: the window has no bridge");
    return;
  }
  const bool local = is_app_url(page_uri);
  if (call->command.starts_with("plugin:")) {
    dispatch_plugin(*window, call->command, std::move(call->args), std::move(reply), local);
    return;
  }
  if (!local) {
    reply.reject("call refused: " + call->command + " may only be called from the application's own pages");
    return;
  }
  // The reply now lives in the invoke, and the handler may move it out to answer later.
  Invoke invoke{call->command, std::move(call->args), std::move(reply), this, std::string(label)};
  const bool handled = invoke_handler_ && invoke_handler_(invoke);
  // Rejects only if the handler declined and left the reply here unanswered. With no handler set,
  // each application command ends here.
  if (!handled && invoke.reply.valid() && !invoke.reply.answered()) {
    invoke.reply.reject("Command " + invoke.command + " not found");
  }
}

void App::dispatch_plugin(Window& window, std::string_view key, InvokeArgs args, Reply reply, bool local) {
  // Comes before the plugin lookup, so a refused call gets the same text whether or not the
  // command exists.
  if (!ctx_.capabilities.allows(key, window.label(), local)) {
    if (local) {
      reply.reject(std::string(key) + " not allowed on window \"" + window.label() + "\"");
    } else {
      reply.reject(std::string(key) + " not allowed from a remote page");
    }
    return;
  }
  const std::string_view rest = key.substr(7);  // after "plugin:"
  // "plugin:demo|open" splits into plugin "demo" and command "open"; without a bar the whole rest
  // is the plugin and the command is empty.
  const auto bar = rest.find('|');
  const std::string_view plugin = rest.substr(0, bar);
  const std::string_view command = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
  for (auto& p : plugins_) {
    if (p.id != plugin) continue;
    PluginCall call{*this, window, std::string(command), std::move(args), std::move(reply)};
    if (p.handle(call)) return;
    // The plugin declined, so the reply is taken back for the rejection below. Only the first
    // plugin with a matching id is asked.
    reply = std::move(call.reply);
    break;
  }
  // A command listed in a manifest but not handled is reported as unsupported, any other as not
  // found.
  if (has_command(ctx_.manifests, plugin, command)) {
    reply.reject(std::string(key) + " is not supported by this shell");
  } else {
    reply.reject("Command " + std::string(key) + " not found");
  }
}

int App::run_loop() {
  // Queued to run once as soon as the loop starts, so the setup hook can already call exit(). A
  // window or setup failure ends the process.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer p) -> gboolean {
        auto* app = static_cast<App*>(p);
        for (const auto& config : app->ctx_.windows) {
          if (!config.create_at_start) continue;
          if (auto w = app->create_window(config); !w) fatal("Failed to setup app: " + w.error().display());
        }
        if (app->setup_) {
          if (auto r = app->setup_(*app); !r) fatal("Failed to setup app: " + r.error().display());
        }
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  // Set before gtk_main(), because the startup callback runs inside it and exit() checks this
  // flag.
  loop_running_ = true;
  gtk_main();
  loop_running_ = false;
  return exit_code_;
}

AppBuilder::AppBuilder() {
  auto key = make_invoke_key();
  if (!key) fatal("failed to read random bytes for the invoke key: " + key.error().display());
  invoke_key_ = std::move(key).value();
}

AppBuilder& AppBuilder::plugin(Plugin plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

AppBuilder& AppBuilder::invoke_handler(InvokeHandler handler) {
  invoke_handler_ = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

AppBuilder& AppBuilder::on_window_event(WindowEventHook hook) {
  window_hook_ = std::move(hook);
  return *this;
}

AppBuilder& AppBuilder::settings(ShellSettings settings) {
  settings_ = std::move(settings);
  return *this;
}

Result<std::unique_ptr<App>> AppBuilder::build(Context ctx) {
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return AgentError::internal("failed to initialise the windowing toolkit: cannot open display \"" +
                                std::string(display ? display : "") + "\"");
  }
  // The constructor is private and open to AppBuilder as a friend, which std::make_unique is not.
  std::unique_ptr<App> app(new App());
  app->ctx_ = std::move(ctx);
  app->settings_ = settings_;
  app->invoke_key_ = invoke_key_;
  // Core plugins go first, so they win over an added plugin with the same id.
  app->plugins_ = core_plugins();
  app->plugins_.insert(app->plugins_.end(), plugins_.begin(), plugins_.end());
  app->invoke_handler_ = invoke_handler_;
  app->setup_ = setup_;
  app->window_hook_ = window_hook_;
  for (const auto& manage : managed_) manage(*app);

  WebKitWebsiteDataManager* data = nullptr;
  if (app->settings_.ephemeral_web_data) {
    data = webkit_website_data_manager_new_ephemeral();
  } else {
    gchar* data_dir = g_build_filename(g_get_user_data_dir(), app->ctx_.identifier.c_str(), nullptr);
    gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), app->ctx_.identifier.c_str(), nullptr);
    data = webkit_website_data_manager_new("base-data-directory", data_dir, "base-cache-directory", cache_dir,
                                           nullptr);
    g_free(data_dir);
    g_free(cache_dir);
  }
  app->web_context_ = webkit_web_context_new_with_website_data_manager(data);
  // The context keeps its own reference to the data manager.
  g_object_unref(data);
  // Registered before any window exists, since application pages load through this scheme.
  register_app_scheme(app->web_context_, app->ctx_);
  return app;
}

void AppBuilder::run(Context ctx) {
  auto app = build(std::move(ctx));
  if (!app) fatal(app.error().text().empty() ? app.error().display() : app.error().text());
  const int code = (*app)->run_loop();
  // Ends the process here, so the App's destructor does not run.
  exit_process(code);
}

}  // namespace pelmor::shell
