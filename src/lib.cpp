/*
 * Starts the agent and routes calls from the shell to its commands. run() creates the shared
 * session manager, registers the callbacks and starts the shell; app_setup then spawns the
 * long-running tasks and installs the tray. invoke_handler looks a name up in kCommands and either
 * runs the body at once or spawns run_command_task, where a task_ function reads its arguments
 * through ArgReader and returns the work to await. The app must already manage the session manager
 * when app_setup asks for it.
 */
#include "lib.hpp"

#include <pthread.h>

#include <exception>

#include "autostart.hpp"
#include "commands.hpp"
#include "commands_recording.hpp"
#include "commands_session.hpp"
#include "config.hpp"
#include "heartbeat.hpp"
#include "json/json.hpp"
#include "logging/log.hpp"
#include "pairing.hpp"
#include "secure_store.hpp"
#include "session/manager.hpp"
#include "session_poll.hpp"
#include "shell/embedded.hpp"
#include "shell/link_plugin.hpp"
#include "tray_runtime.hpp"
#include "update_check.hpp"

namespace pelmor {

namespace {

constexpr std::string_view kTarget = "pelmor_agent";

// What a task command's body receives: the call, moved off the main thread.
struct TaskCall {
  // Not owned; the app has to outlive each task that holds the call.
  shell::App* app;
  std::string command;
  shell::InvokeArgs args;
};

using MainBody = void (*)(shell::Invoke&);
using TaskBody = rt::awaitable<shell::Answer> (*)(TaskCall);

SharedSessionManager session_state(const TaskCall& call) { return session_manager_state(*call.app); }

// Main-thread commands: no arguments, answered before the dispatcher returns.
void main_get_pelmor_id(shell::Invoke& call) {
  SystemSecretStore store;
  call.reply.answer(to_answer(get_pelmor_id(store)));
}
void main_forget_session(shell::Invoke& call) {
  SystemSecretStore store;
  call.reply.answer(to_answer(forget_session(store)));
}
void main_has_saved_session(shell::Invoke& call) {
  SystemSecretStore store;
  call.reply.answer(to_answer(has_saved_session(store)));
}
void main_list_monitors(shell::Invoke& call) { call.reply.answer(to_answer(list_monitors())); }

// Task commands: read the arguments, then hand over the body's work. These are plain functions, not
// coroutines: g++ 12 destroys some temporaries of a co_await expression twice, so no call with
// temporaries is ever awaited in place.
rt::awaitable<shell::Answer> ready(shell::Answer answer) { co_return answer; }

// The body's result as the bridge's answer.
template <class T>
rt::awaitable<shell::Answer> answered(rt::awaitable<CommandResult<T>> body) {
  CommandResult<T> result = co_await std::move(body);
  co_return to_answer(result);
}

rt::awaitable<shell::Answer> task_open_viewer(TaskCall call) {
  // The pattern for the task_ functions that take arguments: call and args end when this function
  // returns, so what the work needs later must be held by the awaitable.
  ArgReader args(call.command, call.args);
  auto id = args.optional_text("pelmorId");
  if (args.failed()) return ready(answer_failure(args.error()));
  // The outer optional is set because nothing failed; the inner one is empty when pelmorId is
  // missing.
  return answered(open_viewer(*call.app, std::move(*id)));
}
rt::awaitable<shell::Answer> task_stop_session(TaskCall call) { return answered(stop_session(session_state(call))); }
rt::awaitable<shell::Answer> task_start_session(TaskCall call) {
  ArgReader args(call.command, call.args);
  // Any JSON kind passes here, null included; what params must contain is left to start_session.
  auto params = args.value("params");
  if (args.failed()) return ready(answer_failure(args.error()));
  return answered(start_session(session_state(call), std::move(*params)));
}
rt::awaitable<shell::Answer> task_install_update(TaskCall call) {
  ArgReader args(call.command, call.args);
  auto path = args.text("path");
  if (args.failed()) return ready(answer_failure(args.error()));
  return answered(install_update(std::move(*path)));
}
rt::awaitable<shell::Answer> task_stop_recording(TaskCall call) {
  ArgReader args(call.command, call.args);
  auto id = args.text("recordingId");
  if (args.failed()) return ready(answer_failure(args.error()));
  return answered(stop_recording(session_state(call), std::move(*id)));
}
rt::awaitable<shell::Answer> task_record_consent(TaskCall call) {
  ArgReader args(call.command, call.args);
  auto response = args.value("response");
  if (args.failed()) return ready(answer_failure(args.error()));
  return answered(record_consent(session_state(call), std::move(*response)));
}
// The unnamed parameter keeps the TaskBody signature; arguments sent with the call are ignored.
rt::awaitable<shell::Answer> task_ensure_enrolled(TaskCall) { return answered(ensure_enrolled()); }
rt::awaitable<shell::Answer> task_respond_consent(TaskCall call) {
  ArgReader args(call.command, call.args);
  // One check after both reads is enough: ArgReader keeps the first error, and later reads then
  // give nothing. If both keys are missing, sessionId is the one reported.
  auto session_id = args.text("sessionId");
  auto accept = args.boolean("accept");
  if (args.failed()) return ready(answer_failure(args.error()));
  return answered(respond_consent(std::move(*session_id), *accept));
}
rt::awaitable<shell::Answer> task_download_update(TaskCall) { return answered(download_update()); }
rt::awaitable<shell::Answer> task_start_recording(TaskCall call) {
  ArgReader args(call.command, call.args);
  auto params = args.value("params");
  if (args.failed()) return ready(answer_failure(args.error()));
  return answered(start_recording(session_state(call), std::move(*params)));
}
rt::awaitable<shell::Answer> task_get_support_code(TaskCall call) {
  ArgReader args(call.command, call.args);
  auto email = args.text("email");
  auto password = args.text("password");
  auto remember = args.optional_boolean("remember");
  if (args.failed()) return ready(answer_failure(args.error()));
  // remember is an optional inside an optional: the arrow reaches the inner one, so a missing key
  // counts as false.
  return answered(get_support_code(std::move(*email), std::move(*password), remember->value_or(false)));
}
rt::awaitable<shell::Answer> task_auto_support_code(TaskCall) { return answered(auto_support_code()); }
rt::awaitable<shell::Answer> task_get_session_status(TaskCall call) {
  return answered(get_session_status(session_state(call)));
}
rt::awaitable<shell::Answer> task_get_recording_state(TaskCall call) {
  return answered(get_recording_state(session_state(call)));
}
rt::awaitable<shell::Answer> task_poll_pending_consent(TaskCall) { return answered(poll_pending_consent()); }
rt::awaitable<shell::Answer> task_set_unattended_password(TaskCall call) {
  ArgReader args(call.command, call.args);
  // A missing password arrives as an empty optional, distinct from an empty string.
  auto password = args.optional_text("password");
  if (args.failed()) return ready(answer_failure(args.error()));
  return answered(set_unattended_password(std::move(*password)));
}

// Exactly one of main and task is set. invoke_handler goes by that pointer and not by the
// CommandRuns value, so the two must agree in each row of the table.
struct Command {
  CommandInfo info;
  MainBody main;
  TaskBody task;
};

constexpr auto M = CommandRuns::MainThread;
constexpr auto T = CommandRuns::Task;

const Command kCommands[] = {
    {{"open_viewer", T}, nullptr, task_open_viewer},
    {{"stop_session", T}, nullptr, task_stop_session},
    {{"get_pelmor_id", M}, main_get_pelmor_id, nullptr},
    {{"start_session", T}, nullptr, task_start_session},
    {{"list_monitors", M}, main_list_monitors, nullptr},
    {{"forget_session", M}, main_forget_session, nullptr},
    {{"install_update", T}, nullptr, task_install_update},
    {{"stop_recording", T}, nullptr, task_stop_recording},
    {{"record_consent", T}, nullptr, task_record_consent},
    {{"ensure_enrolled", T}, nullptr, task_ensure_enrolled},
    {{"respond_consent", T}, nullptr, task_respond_consent},
    {{"download_update", T}, nullptr, task_download_update},
    {{"start_recording", T}, nullptr, task_start_recording},
    {{"get_support_code", T}, nullptr, task_get_support_code},
    {{"auto_support_code", T}, nullptr, task_auto_support_code},
    {{"has_saved_session", M}, main_has_saved_session, nullptr},
    {{"get_session_status", T}, nullptr, task_get_session_status},
    {{"get_recording_state", T}, nullptr, task_get_recording_state},
    {{"poll_pending_consent", T}, nullptr, task_poll_pending_consent},
    {{"set_unattended_password", T}, nullptr, task_set_unattended_password},
};

// A plain scan: twenty names, looked up once per call.
const Command* lookup(std::string_view name) noexcept {
  for (const auto& c : kCommands) {
    if (c.info.name == name) return &c;
  }
  return nullptr;
}

// The parameters are taken by value because the coroutine may go on after invoke_handler has
// returned. Bad arguments also end up as an answer through reply, since body reads them and
// returns a ready failure.
rt::awaitable<void> run_command_task(TaskBody body, TaskCall call, shell::Reply reply) {
  rt::awaitable<shell::Answer> work = body(std::move(call));
  shell::Answer answer = co_await std::move(work);
  reply.answer(std::move(answer));
}

std::string shell_error_text(const AgentError& e) { return e.text().empty() ? e.display() : e.text(); }

rt::awaitable<void> start_background_loops_task(SharedSessionManager manager) {
  // The guard stays in the coroutine's frame until the end, so the manager remains locked until
  // start_background_loops has finished; others who want the lock wait that long.
  auto guard = co_await manager->lock();
  rt::awaitable<void> start = guard->start_background_loops();
  co_await std::move(start);
}

rt::awaitable<void> session_poll_task(SharedSessionManager manager) {
  rt::awaitable<void> loop = run_session_poll_loop(std::move(manager));
  co_await std::move(loop);
}

rt::awaitable<void> heartbeat_task() {
  rt::awaitable<void> loop = run_heartbeat_loop(load_agent_config(), std::make_shared<SystemSecretStore>());
  co_await std::move(loop);
}

// Builds the context on a thread with a stack of 8 MiB (8 * 1024 * 1024 = 8388608 bytes) and waits
// for it. job lives on this function's stack; that works because the join comes before the return.
// The join also makes the thread's writes visible here, so no lock is needed.
shell::Context build_context_on_thread() {
  struct Job {
    std::optional<shell::Context> context;
    std::string error;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  const int created = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        // An exception leaving a thread's entry function would end the process, so it is turned
        // into text for the waiting caller.
        try {
          auto built = shell::generated_context(shell::embedded_assets());
          if (built) {
            j->context = std::move(built).value();
          } else {
            j->error = built.error().display();
          }
        } catch (const std::exception& e) {
          j->error = e.what();
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (created != 0) shell::fatal("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  // An empty context means failure, whatever the error text. The dereference below relies on
  // shell::fatal not returning.
  if (!job.context) shell::fatal("building the application context failed: " + job.error, 101);
  return std::move(*job.context);
}

}  // namespace

const CommandInfo* find_command(std::string_view name) noexcept {
  const Command* c = lookup(name);
  return c ? &c->info : nullptr;
}

bool invoke_handler(shell::Invoke& call) {
  const Command* command = lookup(call.command);
  // Nothing has been taken out of call yet, so the caller still has its arguments and reply after
  // a false.
  if (command == nullptr) return false;
  if (command->main != nullptr) {
    command->main(call);
    return true;
  }
  // From here on the arguments and the reply belong to the task, and call is left without them.
  TaskCall task{call.app, call.command, std::move(call.args)};
  // The true below says only that the task was spawned; the answer comes through the reply. The
  // name lies in the static table and so outlives the task.
  rt::spawn(call.app->executor(), run_command_task(command->task, std::move(task), std::move(call.reply)),
            command->info.name);
  return true;
}

bool invoke_handler_shim(shell::Invoke& call) { return invoke_handler(call); }

void hide_on_close(shell::Window& window, const shell::WindowEvent& event) {
  if (event.kind != shell::WindowEventKind::CloseRequested) return;
  // The close is cancelled first and the window then only hidden, so it still exists and can be
  // shown again.
  event.prevent_close();
  window.hide();
}

Result<void> app_setup(shell::App& app) {
  SharedSessionManager manager = session_manager_state(app);
  if (!manager) shell::fatal("state not managed: SessionManager must be managed before app_setup runs");
  // The first two tasks each get their own copy of the shared pointer, which keeps the manager
  // alive while they use it. Nothing here waits for the tasks, so their work may overlap the rest
  // of the setup.
  rt::spawn(app.executor(), start_background_loops_task(manager), "start_background_loops");
  rt::spawn(app.executor(), session_poll_task(manager), "session_poll");
  rt::spawn(app.executor(), heartbeat_task(), "heartbeat");
  register_autostart();
  // A missing tray is logged and not returned, so setup still succeeds.
  if (auto tray = install_tray(app); !tray) {
    log::warn(kTarget, "tray install failed (continuing without tray)",
              {log::display("error", shell_error_text(tray.error()))});
  }
  return ok();
}

void run() {
  SharedSessionManager manager = make_session_manager();
  shell::AppBuilder builder;
  builder.plugin(shell::link_plugin())
      .manage(manager)
      .invoke_handler(invoke_handler_shim)
      .setup(app_setup)
      .on_window_event(hide_on_close);
  // The argument is evaluated first, so the context is complete before the shell runs.
  builder.run(build_context_on_thread());
}

ArgReader::ArgReader(std::string_view command, const shell::InvokeArgs& args) : command_(command), args_(args) {}

// Null has two meanings: an error was recorded, or an optional key is absent; only failed() tells
// them apart. Nothing is looked up after a first error, so its text is not overwritten.
const json::Value* ArgReader::find(std::string_view key, bool required) {
  if (failed()) return nullptr;
  // A bytes payload is an error for optional arguments too.
  if (args_.bytes) {
    error_ = "command " + command_ + " expected a value for key " + std::string(key) +
             " but the IPC call used a bytes payload";
    return nullptr;
  }
  const json::Value* v = args_.value.find(key);
  if (v == nullptr && required) {
    error_ = "invalid args `" + std::string(key) + "` for command `" + command_ + "`: command " + command_ +
             " missing required key " + std::string(key);
  }
  return v;
}

template <class T>
std::optional<T> ArgReader::read(std::string_view key, bool required) {
  // Absent and failed both come back as nullopt here, which is why read_optional deals with
  // absence before calling this.
  const json::Value* v = find(key, required);
  if (v == nullptr) return std::nullopt;
  auto value = json::read_value<T>(*v);
  if (!value) {
    // json_error() can be null, and then the general display() stands in for it.
    const JsonError* e = value.error().json_error();
    error_ = "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " +
             (e ? e->display() : value.error().display());
    return std::nullopt;
  }
  return std::move(value).value();
}

std::optional<std::string> ArgReader::text(std::string_view key) { return read<std::string>(key, true); }

template <class T>
std::optional<std::optional<T>> ArgReader::read_optional(std::string_view key) {
  if (failed()) return std::nullopt;
  // An absent key gives a set outer optional around an empty one; a plain nullopt would look like
  // a failure. A bytes payload skips this and goes on to find(), which records the error.
  if (!args_.bytes && args_.value.find(key) == nullptr) return std::optional<T>();
  return read<std::optional<T>>(key, false);
}

std::optional<std::optional<std::string>> ArgReader::optional_text(std::string_view key) {
  return read_optional<std::string>(key);
}

std::optional<bool> ArgReader::boolean(std::string_view key) { return read<bool>(key, true); }

std::optional<std::optional<bool>> ArgReader::optional_boolean(std::string_view key) { return read_optional<bool>(key); }

std::optional<json::Value> ArgReader::value(std::string_view key) {
  const json::Value* v = find(key, true);
  if (v == nullptr) return std::nullopt;
  // A copy, so the result does not depend on the arguments any longer.
  return *v;
}

}  // namespace pelmor
