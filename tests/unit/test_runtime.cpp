#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "logging/log.hpp"
#include "runtime/runtime.hpp"

namespace pelmor::rt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous: only a hang should ever reach it.
constexpr auto kHang = 30s;

// Suspends and re-posts the coroutine to its own executor, so work queued earlier gets a turn.
// With a single worker this makes the order of tasks predictable, which the queue-order tests
// below rely on.
awaitable<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// Passes the outcome of the body to the waiting test thread. Every exception is caught here and
// stored, so it reaches the test through the future instead of escaping from the task. The shared
// pointer keeps the promise alive for as long as the task needs it.
awaitable<void> report_to(awaitable<void> body, std::shared_ptr<std::promise<void>> done) {
  try {
    co_await std::move(body);
    done->set_value();
  } catch (...) {
    done->set_exception(std::current_exception());
  }
}

// Runs a coroutine as a task on `rt` and blocks the test thread until it ends; rethrows its failure.
void run(Runtime& rt, awaitable<void> body) {
  auto done = std::make_shared<std::promise<void>>();
  auto result = done->get_future();
  rt.spawn(report_to(std::move(body), done), "test");
  // A hang ends the whole process instead of failing one test: returning would destroy locals that
  // the stuck task may still point to.
  if (result.wait_for(kHang) != std::future_status::ready) {
    std::fprintf(stderr, "test task hung\n");
    std::abort();
  }
  result.get();
}

// Takes the handles by value, so the caller keeps its own copies. Joining one after another costs
// nothing extra, since the tasks run on meanwhile; the call ends when the last of them has.
awaitable<void> join_all(std::vector<TaskHandle> tasks) {
  for (auto& t : tasks) co_await t.join();
}

// ---------------------------------------------------------------------------------------------
// spawn and tasks

awaitable<void> record_under(std::mutex* m, std::vector<std::string>* order, std::string what) {
  std::lock_guard lock(*m);
  order->push_back(std::move(what));
  co_return;
}

awaitable<void> spawn_while_holding(std::mutex* m, std::vector<std::string>* order, std::vector<TaskHandle>* out) {
  const auto ex = co_await asio::this_coro::executor;
  {
    // A child started inline would block on this very thread.
    std::lock_guard lock(*m);
    // With several workers the child may start at once on another thread, but it then waits for
    // the mutex until "after spawn" has been recorded. The expected order therefore holds for any
    // number of workers.
    out->push_back(spawn(ex, record_under(m, order, "child"), "child"));
    order->push_back("after spawn");
  }
  // The join has to come after the block that holds the mutex: the child needs that mutex to
  // finish, so joining inside the block would deadlock.
  co_await join_all(*out);
}

TEST(Spawn, StartsThroughPostNeverInline) {
  for (std::size_t workers : {1, 3}) {
    Runtime rt(workers);
    for (int i = 0; i < 50; ++i) {
      std::mutex m;
      std::vector<std::string> order;
      std::vector<TaskHandle> handles;
      run(rt, spawn_while_holding(&m, &order, &handles));
      ASSERT_EQ(order, (std::vector<std::string>{"after spawn", "child"}));
      EXPECT_TRUE(handles[0].is_finished());
    }
  }
}

// The yield puts the throw after a suspension, so the exception leaves a resumed task and not its
// very first step. The text is taken by value because the frame outlives the call that created it.
awaitable<void> fail_with(std::string what) {
  co_await yield();
  throw std::runtime_error(what);
}

awaitable<void> set_flag(std::atomic<bool>* flag) {
  flag->store(true);
  co_return;
}

awaitable<void> failing_task_then_more(std::atomic<bool>* later_ran) {
  const auto ex = co_await asio::this_coro::executor;
  auto failing = spawn(ex, fail_with("boom\nforged line"), "failing-task");
  // join() returns normally although the task threw: the failure goes to the log, not to whoever
  // joins. The second task then shows that the pool still runs work.
  co_await failing.join();
  EXPECT_TRUE(failing.is_finished());
  co_await spawn(ex, set_flag(later_ran), "later").join();
}

// run() with the log (plain lines, default filter) captured from standard output.
std::string run_capturing_log(Runtime& rt, awaitable<void> body) {
  ::setenv("NO_COLOR", "1", 1);
  ::unsetenv("PELMOR_LOG");
  log::install();
  // Capture begins before the task is spawned and is read after it has ended, so whatever the
  // pool's threads print in between is part of the returned text.
  testing::internal::CaptureStdout();
  run(rt, std::move(body));
  return testing::internal::GetCapturedStdout();
}

TEST(Spawn, EscapingExceptionIsLoggedWithTaskNameAndPoolGoesOn) {
  Runtime rt(2);
  std::atomic<bool> later_ran{false};
  const std::string out = run_capturing_log(rt, failing_task_then_more(&later_ran));
  EXPECT_TRUE(later_ran.load());
  // The line break inside the exception text must be printed as a backslash and an n, so that a
  // message cannot begin a log line of its own.
  EXPECT_NE(out.find("ERROR task failed task=\"failing-task\" error=boom\\nforged line"), std::string::npos) << out;
}

// The flag is set only if recv() returns normally. An aborted task has to unwind from the wait
// instead, so the flag must stay false.
awaitable<void> wait_forever(Receiver<int>* rx, std::atomic<bool>* reached_end) {
  co_await rx->recv();
  reached_end->store(true);
}

awaitable<void> abort_parked_task(std::atomic<bool>* reached_end) {
  const auto ex = co_await asio::this_coro::executor;
  // The sending end stays alive in this frame on purpose of the test's logic: once it was gone,
  // recv() would report the end of the queue and the receiver would finish without being aborted.
  auto [tx, rx] = channel<int>(1);
  auto sleeper = spawn(ex, sleep_for(1h), "sleeper");
  auto receiver = spawn(ex, wait_forever(&rx, reached_end), "receiver");
  // Gives both tasks time to reach their waits, so that abort() meets parked tasks.
  co_await sleep_for(5ms);
  // Copies of a handle refer to the same task: aborting through the copy must end the task that is
  // joined through the original.
  TaskHandle copy = receiver;
  copy.abort();
  sleeper.abort();
  co_await receiver.join();
  co_await sleeper.join();
  EXPECT_TRUE(receiver.is_finished());
  EXPECT_TRUE(sleeper.is_finished());
  // A dropped handle never cancels.
  std::atomic<bool> ran{false};
  { auto dropped = spawn(ex, set_flag(&ran), "dropped"); }
  while (!ran.load()) co_await sleep_for(1ms);
}

TEST(Spawn, AbortInterruptsParkedTasksQuietlyAndDroppingNeverCancels) {
  Runtime rt(2);
  std::atomic<bool> reached_end{false};
  const std::string out = run_capturing_log(rt, abort_parked_task(&reached_end));
  EXPECT_FALSE(reached_end.load());
  // Ending by abort is not a failure, so nothing may be logged for it.
  EXPECT_EQ(out.find("task failed"), std::string::npos) << out;
}

// The sleeper would need an hour, so shutdown() has to drop it instead of waiting. Its handle then
// still says unfinished, because the task never ran to its end. The second call must do no harm.
TEST(Runtime, ShutdownDropsSleepingTasksAndIsIdempotent) {
  Runtime rt(2);
  auto h = rt.spawn(sleep_for(1h), "sleeper");
  rt.shutdown();
  rt.shutdown();
  EXPECT_FALSE(h.is_finished());
}

TEST(Runtime, ShellRuntimeIsOneInstanceAndRuns) {
  EXPECT_EQ(&shell_runtime(), &shell_runtime());
  std::atomic<bool> ran{false};
  run(shell_runtime(), set_flag(&ran));
  EXPECT_TRUE(ran.load());
}

awaitable<int> forty_two() {
  co_await sleep_for(1ms);
  co_return 42;
}

// The sleep inside forty_two() and the yield inside fail_with() make block_on() drive a coroutine
// that really suspends, once to a value and once to an exception.
TEST(Runtime, BlockOnReturnsTheResultOrRethrows) {
  EXPECT_EQ(block_on(forty_two()), 42);
  EXPECT_THROW(block_on(fail_with("x")), std::runtime_error);
}

// ---------------------------------------------------------------------------------------------
// spawn_blocking

awaitable<void> blocking_results() {
  const auto here = std::this_thread::get_id();
  std::thread::id ran_on;
  // The job writes ran_on by reference from another thread. That works because this frame stays
  // suspended until the job is done. The unique_ptr result shows that results are moved, not
  // copied.
  auto p = co_await spawn_blocking([&ran_on] {
    ran_on = std::this_thread::get_id();
    return std::make_unique<int>(7);
  });
  EXPECT_EQ(*p, 7);
  EXPECT_NE(ran_on, here);
  EXPECT_EQ(std::this_thread::get_id(), here) << "resumed on another thread than its executor's";

  int side = 0;
  co_await spawn_blocking([&side] { side = 3; });
  EXPECT_EQ(side, 3);

  bool caught = false;
  try {
    // The explicit int return type is needed, as a lambda that only throws would be deduced as
    // void. This way the failure path is tested for a job with a result.
    co_await spawn_blocking([]() -> int { throw std::invalid_argument("bad"); });
  } catch (const std::invalid_argument& e) {
    caught = std::string(e.what()) == "bad";
  }
  EXPECT_TRUE(caught);
}

TEST(SpawnBlocking, MoveOnlyAndVoidResultsExceptionsAndResumesOnOwnExecutor) {
  Runtime rt(1);  // one worker: "here" is the only thread the task may resume on
  run(rt, blocking_results());
}

// Meeting point for the blocking jobs; `arrived` is read and written only with `m` held.
struct Rendezvous {
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
};

awaitable<void> meet(Rendezvous* r, int n, std::atomic<int>* met) {
  // Blocks a pool thread until all n jobs have arrived. The limit is half of kHang, 15 s, so a job
  // can give up before run() aborts at 30 s. If only 20 of the 24 jobs could block at once, those
  // 20 would time out and `met` would end below 24.
  const bool all = co_await spawn_blocking([r, n] {
    std::unique_lock lock(r->m);
    ++r->arrived;
    r->cv.notify_all();
    return r->cv.wait_for(lock, kHang / 2, [&] { return r->arrived == n; });
  });
  if (all) met->fetch_add(1);
}

TEST(SpawnBlocking, PoolGrowsSoBlockedJobsDoNotStarveOthers) {
  // Each job blocks until all have started: only a pool that grows on demand gets them all through.
  constexpr int kJobs = 24;
  // Two workers start 24 jobs, so the jobs must not occupy the workers while they block.
  Runtime rt(2);
  Rendezvous r;
  std::atomic<int> met{0};
  std::vector<TaskHandle> tasks;
  for (int i = 0; i < kJobs; ++i) tasks.push_back(rt.spawn(meet(&r, kJobs, &met), "meet"));
  run(rt, join_all(tasks));
  EXPECT_EQ(met.load(), kJobs);
}

// A blocking call that returns only when let go; what it holds is released only then.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  void release() {
    {
      std::lock_guard lock(m);
      open = true;
    }
    cv.notify_all();
  }
};

struct WaitAtGate {
  std::shared_ptr<Gate> gate;
  std::shared_ptr<int> held;
  int operator()() const {
    std::unique_lock lock(gate->m);
    gate->cv.wait_for(lock, kHang, [&] { return gate->open; });
    return *held;
  }
};

awaitable<int> held_call(std::shared_ptr<Gate> gate, std::shared_ptr<int> held) {
  // Named: g++ 12 mishandles temporaries inside a co_await expression.
  auto call = spawn_blocking(WaitAtGate{std::move(gate), std::move(held)});
  const int value = co_await std::move(call);
  co_return value;
}

awaitable<int> fails() {
  co_await yield();
  throw std::runtime_error("inside");
}

awaitable<void> abandonable_cases(std::shared_ptr<Gate> gate, std::weak_ptr<int>* left) {
  // A result and a failure pass through.
  auto quick = std::make_shared<Gate>();
  quick->release();
  auto answered = abandonable(held_call(quick, std::make_shared<int>(7)), "quick");
  const int seven = co_await std::move(answered);
  EXPECT_EQ(seven, 7);
  bool threw = false;
  try {
    auto failing = abandonable(fails(), "fails");
    (void)co_await std::move(failing);
  } catch (const std::runtime_error& e) {
    threw = std::string(e.what()) == "inside";
  }
  EXPECT_TRUE(threw);

  // A call that does not return: the wait gives way at once and the call goes on alone.
  auto held = std::make_shared<int>(42);
  *left = held;
  const auto started = Clock::now();
  auto call = abandonable(held_call(gate, std::move(held)), "held");
  auto raced = co_await first_of(std::move(call), sleep_for(50ms));
  EXPECT_EQ(raced.index(), 1u);
  EXPECT_LT(Clock::now() - started, 2s);
}

TEST(Abandonable, PassesResultsThroughAndGivesWayWhileTheWorkGoesOnAlone) {
  Runtime rt(2);
  auto gate = std::make_shared<Gate>();
  std::weak_ptr<int> left;
  run(rt, abandonable_cases(gate, &left));
  EXPECT_FALSE(left.expired()) << "the abandoned call still holds what it uses";
  gate->release();
  for (int i = 0; i < 100 && !left.expired(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(left.expired()) << "once it returns, its result is dropped";
}

// ---------------------------------------------------------------------------------------------
// Bounded queue

TEST(Channel, TryOperationsRespectCapacityAndOrder) {
  // Capacity 2: "a" and "b" fill the queue and "c" is refused. Taking "a" frees one place, "c"
  // then fits, and the rest comes out as "b", "c".
  auto [tx, rx] = channel<std::string>(2);
  EXPECT_FALSE(rx.try_recv());
  EXPECT_TRUE(tx.try_send("a"));
  EXPECT_TRUE(tx.try_send("b"));
  EXPECT_FALSE(tx.try_send("c"));
  EXPECT_EQ(rx.try_recv(), "a");
  EXPECT_TRUE(tx.try_send("c"));
  EXPECT_EQ(rx.try_recv(), "b");
  EXPECT_EQ(rx.try_recv(), "c");
  EXPECT_FALSE(rx.try_recv());
  EXPECT_FALSE(tx.is_closed());
  rx.close();
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.try_send("d"));
  // A default-constructed sender belongs to no queue and reports itself closed.
  EXPECT_TRUE(Sender<int>().is_closed());

  auto [one_tx, one_rx] = channel<int>(0);  // taken as 1
  EXPECT_TRUE(one_tx.try_send(1));
  EXPECT_FALSE(one_tx.try_send(2));
}

// The sender is held by value, so each task's copy keeps the queue open until that task ends.
awaitable<void> send_all(Sender<std::pair<int, int>> tx, int who, int count) {
  for (int i = 0; i < count; ++i) {
    const bool ok = co_await tx.send({who, i});
    EXPECT_TRUE(ok);
  }
}

awaitable<void> drain_all(Receiver<std::pair<int, int>>* rx, std::vector<int>* next, int* total) {
  for (;;) {
    const auto item = co_await rx->recv();
    // An empty result means the end: no sender is left and the buffer has been emptied.
    if (!item) break;
    auto [who, i] = *item;
    // Order is promised per sender only. next[who] holds the number expected from that sender
    // next, while items of different senders may mix freely.
    EXPECT_EQ(i, (*next)[who]) << "out of order for sender " << who;
    (*next)[who] = i + 1;
    ++*total;
  }
}

TEST(Channel, EndIsSeenOnlyAfterEveryItemFromSendersOnSeveralThreads) {
  constexpr int kSenders = 4;
  constexpr int kEach = 500;
  Runtime rt(4);
  for (int round = 0; round < 20; ++round) {
    // A capacity of 3 against four senders of 500 items each keeps the senders waiting for room,
    // so the end of the queue is reached through that path too.
    auto [tx, rx] = channel<std::pair<int, int>>(3);
    std::vector<TaskHandle> senders;
    for (int s = 0; s < kSenders; ++s) senders.push_back(rt.spawn(send_all(tx, s, kEach), "sender"));
    { auto gone = std::move(tx); }  // only the tasks' copies remain
    std::vector<int> next(kSenders, 0);
    int total = 0;
    // This returns only because the test has given up its own sender; otherwise the drain would
    // wait for more items after the 2000th.
    run(rt, drain_all(&rx, &next, &total));
    ASSERT_EQ(total, kSenders * kEach);
    run(rt, join_all(senders));
  }
}

// Losing the last sender does not discard what is buffered: 1 and 2 still arrive, and only then is
// the end reported.
TEST(Channel, LastSenderGoneAfterBufferingKeepsItems) {
  auto [tx, rx] = channel<int>(4);
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx.try_send(2));
  { auto gone = std::move(tx); }
  EXPECT_EQ(block_on(rx.recv()), 1);
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(block_on(rx.recv()), std::nullopt);
}

awaitable<void> count_send(Sender<int> tx, int v, std::atomic<int>* accepted) {
  const bool ok = co_await tx.send(v);
  if (ok) accepted->fetch_add(1);
}

awaitable<void> close_after_some(Receiver<int>* rx, int take, bool drop, int* received) {
  for (int i = 0; i < take; ++i) {
    const auto item = co_await rx->recv();
    if (!item) break;
    ++*received;
  }
  // Two ways to end the receiving side. Dropping moves the receiver into a local that dies at the
  // end of the block, and buffered items go with it; closing leaves them to be collected.
  if (drop) {
    Receiver<int> gone = std::move(*rx);
  } else {
    rx->close();
    while (rx->try_recv()) ++*received;  // buffered items stay receivable after close
  }
}

TEST(Channel, ReceiverCloseOrDropWakesWaitingSendersRepeatedly) {
  Runtime rt(4);
  for (int round = 0; round < 1000; ++round) {
    // Alternating drop and close while taking 0, 1 or 2 items goes through all six combinations
    // every six rounds. The number taken must not exceed the four sends: the test still holds a
    // sender, so a further recv() would wait without end.
    const bool drop = round % 2 == 1;
    auto [tx, rx] = channel<int>(1);
    std::atomic<int> accepted{0};
    std::vector<TaskHandle> tasks;
    for (int s = 0; s < 4; ++s) tasks.push_back(rt.spawn(count_send(tx, s, &accepted), "sender"));
    int received = 0;
    tasks.push_back(rt.spawn(close_after_some(&rx, round % 3, drop, &received), "closer"));
    run(rt, join_all(tasks));  // hangs if a waiting sender is never woken
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.try_send(9));
    // Sending to a closed queue must return false at once instead of waiting for room.
    EXPECT_FALSE(block_on(tx.send(9)));
    if (!drop) {
      // Holds only for close, where leftovers are counted as well. For example, with two items
      // taken and one still buffered, three sends were accepted and three items must be received.
      // After a drop the buffered ones are gone.
      ASSERT_EQ(received, accepted.load()) << "an accepted item was lost";
    }
  }
}

awaitable<void> send_in_turn(Sender<int> tx, int v) {
  const bool ok = co_await tx.send(v);
  EXPECT_TRUE(ok);
}

awaitable<void> senders_are_served_in_arrival_order(std::vector<int>* got) {
  const auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = channel<int>(1);
  // Fills the only place, so each sender spawned below has to park.
  EXPECT_TRUE(tx.try_send(0));
  std::vector<TaskHandle> tasks;
  for (int i = 1; i <= 4; ++i) {
    tasks.push_back(spawn(ex, send_in_turn(tx, i), "sender"));
    co_await yield();  // one worker: the sender parks before the next one starts
  }
  EXPECT_FALSE(tx.try_send(99)) << "try_send jumped the queue of waiting senders";
  // Each receive frees the one place for the sender that has waited longest, so 0 is followed by 1
  // to 4 in the order in which they parked.
  for (int i = 0; i <= 4; ++i) got->push_back(*co_await rx.recv());
  co_await join_all(tasks);
}

TEST(Channel, WaitingSendersAreServedInArrivalOrder) {
  Runtime rt(1);
  std::vector<int> got;
  run(rt, senders_are_served_in_arrival_order(&got));
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
}

// Awaits a send that the caller has already created, so this task holds no Sender of its own and
// the pending send alone must keep the queue open.
awaitable<void> await_send(awaitable<bool> send) { co_await std::move(send); }

awaitable<void> parked_send_outlives_its_sender(std::vector<int>* got) {
  const auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = channel<int>(1);
  EXPECT_TRUE(tx.try_send(0));
  auto sending = spawn(ex, await_send(tx.send(1)), "sender");
  co_await yield();  // one worker: the send is now parked
  { auto gone = std::move(tx); }
  // The first receive yields 0 and makes room for the parked 1; the next yields 1. Only then is no
  // sender and no pending send left, and the loop ends.
  for (;;) {
    const auto v = co_await rx.recv();
    if (!v) break;
    got->push_back(*v);
  }
  co_await sending.join();
}

TEST(Channel, ParkedSendKeepsTheQueueOpenAfterItsSenderIsDropped) {
  Runtime rt(1);
  std::vector<int> got;
  run(rt, parked_send_outlives_its_sender(&got));
  EXPECT_EQ(got, (std::vector<int>{0, 1}));
}

// Owns the only sender, so the queue ends when this task does. The pause after every seventh item
// is longer than the consumer's 50 µs timer, which lets the timer win some of the races.
awaitable<void> produce(Sender<int> tx, int n) {
  for (int i = 0; i < n; ++i) {
    co_await tx.send(i);
    if (i % 7 == 0) co_await sleep_for(100us);
  }
}

awaitable<void> consume_with_timeouts(Receiver<int>* rx, std::vector<int>* got, int* timeouts) {
  for (;;) {
    // Index 0 is the receive, index 1 the timer. A timeout cancels the pending receive, and the
    // danger is an item already taken at that moment: if it were dropped, the sequence would have
    // a gap.
    auto r = co_await first_of(rx->recv(), sleep_for(50us));
    if (r.index() == 1) {
      ++*timeouts;
      continue;
    }
    auto item = std::get<0>(std::move(r));
    // The receive won the race but brought no item, which is the end of the queue and not a
    // timeout.
    if (!item) break;
    got->push_back(*item);
  }
}

TEST(Channel, RecvRacingATimerNeverLosesAnItem) {
  constexpr int kItems = 2000;
  Runtime rt(4);
  auto [tx, rx] = channel<int>(2);
  auto producer = rt.spawn(produce(std::move(tx), kItems), "producer");
  std::vector<int> got;
  int timeouts = 0;
  run(rt, consume_with_timeouts(&rx, &got, &timeouts));
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kItems));
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(got[i], i);
  run(rt, producer.join());
}

// ---------------------------------------------------------------------------------------------
// One-shot

awaitable<void> send_or_drop(OneShotSender<std::unique_ptr<int>> tx, bool send) {
  co_await yield();
  if (send) {
    EXPECT_TRUE(tx.send(std::make_unique<int>(5)));
  }
}

awaitable<void> expect_oneshot(OneShotReceiver<std::unique_ptr<int>> rx, bool sent) {
  auto v = co_await rx.wait();
  EXPECT_EQ(v.has_value(), sent);
  if (v) {
    EXPECT_EQ(**v, 5);
  }
}

TEST(OneShot, DeliversOrReportsDroppedSenderAcrossThreadsRepeatedly) {
  Runtime rt(4);
  for (int round = 0; round < 1000; ++round) {
    const bool send = round % 2 == 0;
    auto [tx, rx] = oneshot<std::unique_ptr<int>>();
    std::vector<TaskHandle> tasks;
    // The sender yields first, but with four workers either side may come first. Repeating the
    // round covers both a waiting receiver and a value that is already there.
    tasks.push_back(rt.spawn(expect_oneshot(std::move(rx), send), "receiver"));
    tasks.push_back(rt.spawn(send_or_drop(std::move(tx), send), "sender"));
    run(rt, join_all(tasks));
  }
}

TEST(OneShot, TryRecvSecondSendAndReceiverGone) {
  auto [tx, rx] = oneshot<int>();
  EXPECT_FALSE(rx.try_recv());
  EXPECT_FALSE(tx.is_closed());
  EXPECT_TRUE(tx.send(1));
  // The second send is refused even though the first value has not been taken yet, and it must not
  // replace that value.
  EXPECT_FALSE(tx.send(2));
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(block_on(rx.wait()), std::nullopt);  // taken already

  auto [tx2, rx2] = oneshot<int>();
  { auto gone = std::move(rx2); }
  EXPECT_TRUE(tx2.is_closed());
  EXPECT_FALSE(tx2.send(3));
}

// ---------------------------------------------------------------------------------------------
// Locks

struct Shared {
  int counter = 0;
  bool inside = false;
};

awaitable<void> increment(AsyncMutex<Shared>* m, int times, std::atomic<bool>* overlap) {
  for (int i = 0; i < times; ++i) {
    auto g = co_await m->lock();
    if (g->inside) overlap->store(true);
    g->inside = true;
    // The read and the write of the counter are separated by a possible suspension. A second
    // holder in between would read the same number and one increment would be lost, leaving the
    // total below 8 * 400 = 3200.
    const int seen = g->counter;
    if (i % 4 == 0) co_await yield();  // held across a suspension, maybe resumed on another thread
    g->counter = seen + 1;
    g->inside = false;
  }
}

TEST(AsyncMutex, ExcludesAcrossThreadsWhileHeldOverSuspensions) {
  constexpr int kTasks = 8;
  constexpr int kTimes = 400;
  Runtime rt(4);
  AsyncMutex<Shared> m;
  std::atomic<bool> overlap{false};
  std::vector<TaskHandle> tasks;
  for (int t = 0; t < kTasks; ++t) tasks.push_back(rt.spawn(increment(&m, kTimes, &overlap), "inc"));
  run(rt, join_all(tasks));
  EXPECT_FALSE(overlap.load());
  auto g = m.try_lock();
  ASSERT_TRUE(g);
  EXPECT_EQ((*g)->counter, kTasks * kTimes);
}

// The list is the value guarded by the mutex, so the order of its entries is the order in which
// the lock was granted.
awaitable<void> take_turn(AsyncMutex<std::vector<int>>* m, int id) {
  auto g = co_await m->lock();
  g->push_back(id);
}

awaitable<void> waiters_in_arrival_order(AsyncMutex<std::vector<int>>* m) {
  const auto ex = co_await asio::this_coro::executor;
  std::vector<TaskHandle> tasks;
  {
    // Taken while nobody else wants it; all five waiters then queue up behind it, and leaving the
    // block hands it on.
    auto held = co_await m->lock();
    for (int i = 0; i < 5; ++i) {
      tasks.push_back(spawn(ex, take_turn(m, i), "waiter"));
      co_await yield();  // one worker: waiter i parks before waiter i+1 starts
    }
  }
  // The lock went straight to the first waiter: a newcomer cannot barge in.
  EXPECT_FALSE(m->try_lock().has_value());
  co_await join_all(tasks);
}

TEST(AsyncMutex, WaitersAreServedInArrivalOrderWithoutBarging) {
  Runtime rt(1);
  AsyncMutex<std::vector<int>> m;
  run(rt, waiters_in_arrival_order(&m));
  EXPECT_EQ(*m.try_lock().value(), (std::vector<int>{0, 1, 2, 3, 4}));
}

awaitable<void> cancelled_lock_waiter(AsyncMutex<int>* m) {
  {
    auto held = co_await m->lock();
    // The lock is held by this same task, so the inner attempt cannot succeed; after 2 ms the
    // timer wins and the attempt is cancelled while queued.
    auto r = co_await first_of(m->lock(), sleep_for(2ms));
    EXPECT_EQ(r.index(), 1u);
  }
  // The cancelled waiter left the queue: the lock is free again, not handed to nobody.
  auto g = co_await m->lock();
  *g = 1;
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueue) {
  Runtime rt(2);
  AsyncMutex<int> m(0);
  run(rt, cancelled_lock_waiter(&m));
  EXPECT_EQ(**m.try_lock(), 1);
}

awaitable<void> plain_lock_section(AsyncLock* lock, int* value) {
  auto g = co_await lock->lock();
  // The lock is not recursive: a second attempt fails even from the task that holds it.
  EXPECT_FALSE(lock->try_lock());
  ++*value;
}

TEST(AsyncLock, PlainFormLocksAndUnlocks) {
  Runtime rt(2);
  AsyncLock lock;
  int value = 0;
  run(rt, plain_lock_section(&lock, &value));
  // A second pass over the same lock would hang if the guard of the first had not released it.
  run(rt, plain_lock_section(&lock, &value));
  EXPECT_EQ(value, 2);
  EXPECT_TRUE(lock.try_lock());
}

awaitable<void> write_one(AsyncRwLock<int>* rw, std::vector<std::string>* log) {
  auto w = co_await rw->write();
  *w = 1;
  log->push_back("write");
}

awaitable<void> read_one(AsyncRwLock<int>* rw, std::vector<std::string>* log) {
  auto r = co_await rw->read();
  log->push_back("read " + std::to_string(*r));
}

// Two readers hold the lock, a writer queues, then a third reader arrives. When both readers let
// go, the writer must come first and the late reader after it.
awaitable<void> write_waits_for_readers(AsyncRwLock<int>* rw, std::vector<std::string>* log) {
  const auto ex = co_await asio::this_coro::executor;
  auto r1 = co_await rw->read();
  auto r2 = rw->try_read();
  EXPECT_TRUE(r2) << "readers share the lock";
  EXPECT_FALSE(rw->try_write());
  auto writer = spawn(ex, write_one(rw, log), "writer");
  co_await yield();  // the writer is now queued
  EXPECT_FALSE(rw->try_read()) << "a reader arriving after a waiting writer must queue behind it";
  auto late_reader = spawn(ex, read_one(rw, log), "late reader");
  co_await yield();
  // Logged before the two guards are dropped. The writer cannot have the lock until both are gone,
  // so this entry is certain to be the first.
  log->push_back("readers done");
  { auto drop1 = std::move(r1); auto drop2 = std::move(r2); }
  co_await writer.join();
  co_await late_reader.join();
}

TEST(AsyncRwLock, ReadersShareAndAWaitingWriterIsNotStarved) {
  Runtime rt(1);
  AsyncRwLock<int> rw(0);
  std::vector<std::string> log;
  run(rt, write_waits_for_readers(&rw, &log));
  // "read 1" and not "read 0" proves that the late reader ran after the write.
  EXPECT_EQ(log, (std::vector<std::string>{"readers done", "write", "read 1"}));
}

// Counts who is inside the lock. The fields are atomic so that an overlap can be recorded properly
// even when the lock fails to prevent it.
struct RwCheck {
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<bool> violated{false};
};

awaitable<void> rw_worker(AsyncRwLock<int>* rw, RwCheck* c, bool writer, int times) {
  for (int i = 0; i < times; ++i) {
    if (writer) {
      auto w = co_await rw->write();
      // fetch_add returns the previous value, so anything but 0 means another writer is inside.
      // Both sides announce themselves before they check the other, so of two that overlap, at
      // least the later one notices.
      if (c->writers.fetch_add(1) != 0 || c->readers.load() != 0) c->violated = true;
      // The old value is kept across the yield; a second writer in that gap would cause a lost
      // update, which the final total reveals.
      const int v = *w;
      co_await yield();
      *w = v + 1;
      c->writers.fetch_sub(1);
    } else {
      auto r = co_await rw->read();
      c->readers.fetch_add(1);
      if (c->writers.load() != 0) c->violated = true;
      co_await yield();
      c->readers.fetch_sub(1);
    }
  }
}

TEST(AsyncRwLock, WritersExclusiveUnderContention) {
  Runtime rt(4);
  AsyncRwLock<int> rw(0);
  RwCheck check;
  std::vector<TaskHandle> tasks;
  // t % 3 == 0 holds for 0, 3 and 6, which makes three writers and five readers. Three writers
  // with 300 increments each give the expected 900.
  for (int t = 0; t < 8; ++t) tasks.push_back(rt.spawn(rw_worker(&rw, &check, t % 3 == 0, 300), "rw"));
  run(rt, join_all(tasks));
  EXPECT_FALSE(check.violated.load());
  EXPECT_EQ(*rw.try_read().value(), 3 * 300);
}

awaitable<void> cancelled_writer_lets_readers_in(AsyncRwLock<int>* rw) {
  auto r = co_await rw->read();
  // The read guard above stays held, so the writer can only queue until the timer cancels it.
  auto w = co_await first_of(rw->write(), sleep_for(2ms));
  EXPECT_EQ(w.index(), 1u);
  // The writer gave up its place: new readers need not wait behind it.
  EXPECT_TRUE(rw->try_read());
}

TEST(AsyncRwLock, CancelledWriterLeavesTheQueue) {
  Runtime rt(2);
  AsyncRwLock<int> rw(0);
  run(rt, cancelled_writer_lets_readers_in(&rw));
}

// ---------------------------------------------------------------------------------------------
// Cancellation token

awaitable<void> await_token(CancellationToken token, std::atomic<int>* woken) {
  co_await token.cancelled();
  woken->fetch_add(1);
}

awaitable<void> cancel_from_task(CancellationToken token) {
  co_await yield();
  token.cancel();
}

// The canceller yields only once, so over the rounds a cancel may come before, during or after the
// waiters start waiting. All three must be counted each time, which a wake-up sent only to those
// already waiting would not achieve.
TEST(CancellationToken, CancelWakesEveryWaiterOnEveryThreadRepeatedly) {
  Runtime rt(4);
  for (int round = 0; round < 1000; ++round) {
    CancellationToken token;
    std::atomic<int> woken{0};
    std::vector<TaskHandle> tasks;
    for (int i = 0; i < 3; ++i) tasks.push_back(rt.spawn(await_token(token, &woken), "waiter"));
    tasks.push_back(rt.spawn(cancel_from_task(token), "canceller"));
    run(rt, join_all(tasks));
    ASSERT_EQ(woken.load(), 3);
  }
}

awaitable<void> level_triggered(CancellationToken token) {
  CancellationToken copy = token;
  EXPECT_FALSE(copy.is_cancelled());
  // Before the cancel the wait has to stay pending, so the timer wins. The wait abandoned here
  // must not spoil the later ones.
  auto r = co_await first_of(copy.cancelled(), sleep_for(1ms));
  EXPECT_EQ(r.index(), 1u);
  token.cancel();
  EXPECT_TRUE(copy.is_cancelled());
  co_await copy.cancelled();  // already cancelled: returns at once, every time
  co_await copy.cancelled();
  auto again = co_await first_of(copy.cancelled(), sleep_for(1h));
  EXPECT_EQ(again.index(), 0u);
}

TEST(CancellationToken, LevelTriggeredAndSharedByCopies) {
  Runtime rt(2);
  run(rt, level_triggered(CancellationToken()));
}

// ---------------------------------------------------------------------------------------------
// Interval and first_of

awaitable<void> interval_first_tick_at_once() {
  Interval every_hour(co_await asio::this_coro::executor, 1h);
  co_await every_hour.tick();  // would hang the test if it waited a period
  // After the immediate first tick the next is due in an hour, so the 10 ms timer must win.
  auto second = co_await first_of(every_hour.tick(), sleep_for(10ms));
  EXPECT_EQ(second.index(), 1u);
  // The cancelled tick left the schedule alone: still not due.
  auto third = co_await first_of(every_hour.tick(), sleep_for(10ms));
  EXPECT_EQ(third.index(), 1u);
}

TEST(Interval, FirstTickAtOnceThenOnePeriod) {
  Runtime rt(2);
  run(rt, interval_first_tick_at_once());
}

awaitable<void> interval_late_tick(std::chrono::milliseconds period, std::vector<Clock::time_point>* marks) {
  Interval iv(co_await asio::this_coro::executor, period);
  co_await iv.tick();
  // Stall for many periods, then tick again: the late tick fires once, later ones keep a period apart.
  co_await sleep_for(period * 8);
  // Taken before the late tick, not after it. The next tick is due a full period after the late
  // one, so the distance from this earlier mark can only be longer, and the lower bound holds.
  marks->push_back(Clock::now());
  co_await iv.tick();
  // With the mark above this makes four. At a 20 ms period the stall lasts 160 ms; if the missed
  // ticks were made up, these three would return almost together.
  for (int i = 0; i < 3; ++i) {
    co_await iv.tick();
    marks->push_back(Clock::now());
  }
}

TEST(Interval, LateTickFiresOnceWithoutBurst) {
  constexpr auto kPeriod = 20ms;
  Runtime rt(2);
  std::vector<Clock::time_point> marks;
  run(rt, interval_late_tick(kPeriod, &marks));
  ASSERT_EQ(marks.size(), 4u);
  // A burst of the missed ticks would return at once. Timers never fire early, so these lower bounds
  // hold however loaded the machine is: the tick after the late one is due a full period after it,
  // and each later one a period after the previous due time (which a tick may overrun by its 5 ms
  // lateness allowance).
  EXPECT_GE(marks[1] - marks[0], kPeriod);
  // If the previous tick came 4 ms after its due time, this one is due only 16 ms after it, which
  // is why the bound is 15 ms and not 20.
  EXPECT_GE(marks[2] - marks[1], kPeriod - 5ms);
  EXPECT_GE(marks[3] - marks[2], kPeriod - 5ms);
}

awaitable<int> after(std::chrono::milliseconds d, int v) {
  co_await sleep_for(d);
  co_return v;
}

// Records that the sleep ended by cancellation and not by another error, then rethrows so that the
// cancellation goes on to whoever awaits it.
awaitable<void> note_cancel(std::chrono::milliseconds d, std::atomic<bool>* cancelled) {
  try {
    co_await sleep_for(d);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) cancelled->store(true);
    throw;
  }
}

awaitable<void> first_of_cases() {
  auto quick = co_await first_of(after(1ms, 1), after(1h, 2));
  EXPECT_EQ(quick.index(), 0u);
  // Both alternatives are int, so the result has to be fetched by index, not by type.
  EXPECT_EQ(std::get<0>(quick), 1);

  std::atomic<bool> loser_cancelled{false};
  // The index follows the position of the argument, not the order of finishing: the loser stands
  // first here, so the winner is index 1.
  auto r = co_await first_of(note_cancel(1h, &loser_cancelled), sleep_for(1ms));
  EXPECT_EQ(r.index(), 1u);
  EXPECT_TRUE(loser_cancelled.load()) << "the loser is cancelled and has ended when first_of returns";

  bool threw = false;
  try {
    // An exception counts as finishing first. It must reach the caller without waiting for the
    // hour-long sleep.
    co_await first_of(fail_with("first"), sleep_for(1h));
  } catch (const std::runtime_error&) {
    threw = true;
  }
  EXPECT_TRUE(threw);
}

TEST(FirstOf, ReturnsWinnerCancelsLoserAndRethrowsWinnersFailure) {
  Runtime rt(2);
  run(rt, first_of_cases());
}

}  // namespace
}  // namespace pelmor::rt
