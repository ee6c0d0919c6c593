// Work split into numbered pieces, done by several threads at once and
// handed back in order: the export's chunks and the still frames use
// runInOrder, the search of the transcripts runEach.
// In runInOrder, workers stay at most `window` pieces ahead of the one collecting, so the
// results waiting in memory stay bounded. After a piece fails no later piece
// is started; collecting that piece throws its error, so the first failure in
// order is the one reported, exactly as doing the pieces one after another
// would report it.
#ifndef COLLOQUO_LIBRARY_ORDERED_WORK_H_
#define COLLOQUO_LIBRARY_ORDERED_WORK_H_

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace colloquo {

// Runs `work(index, worker)` for index 0..count-1 on `workers` threads
// (worker is 0..workers-1, for per-thread state such as a decoder) and calls
// `collect(index, result)` on the calling thread in index order. Throws the
// error of the first failed piece in order (or of `collect`) once every
// thread has stopped.
template <typename Result>
void runInOrder(size_t count, size_t workers,
                const std::function<Result(size_t index, size_t worker)>& work,
                const std::function<void(size_t index, Result&& result)>& collect) {
  if (count == 0) return;
  workers = std::max<size_t>(1, std::min(workers, count));
  struct Slot {
    std::optional<Result> result;
    std::exception_ptr error;
    bool ready = false;
  };
  std::vector<Slot> slots(count);
  std::mutex mutex;
  std::condition_variable changed;
  const size_t window = workers + 2;
  size_t next = 0;       // the next piece to start
  size_t collected = 0;  // pieces handed to `collect`
  size_t limit = count;  // no piece at or past this starts

  auto run = [&](size_t worker) {
    for (;;) {
      size_t index = 0;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return next >= limit || next < collected + window; });
        if (next >= limit) return;
        index = next++;
      }
      std::optional<Result> result;
      std::exception_ptr error;
      try {
        result.emplace(work(index, worker));
      } catch (...) {
        error = std::current_exception();
      }
      std::lock_guard lock(mutex);
      slots[index].result = std::move(result);
      slots[index].error = error;
      slots[index].ready = true;
      if (error) limit = std::min(limit, index + 1);
      changed.notify_all();
    }
  };

  // With one worker the calling thread does the pieces itself, in order.
  if (workers == 1) {
    for (size_t index = 0; index < count; ++index) collect(index, work(index, 0));
    return;
  }
  std::vector<std::thread> threads;
  std::exception_ptr failure;
  auto stop = [&] {
    {
      std::lock_guard lock(mutex);
      limit = 0;
      changed.notify_all();
    }
    for (std::thread& thread : threads) thread.join();
  };
  try {
    for (size_t w = 0; w < workers; ++w) threads.emplace_back(run, w);
  } catch (...) {
    stop();
    throw;
  }
  try {
    for (size_t index = 0; index < count; ++index) {
      Slot* slot = nullptr;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return slots[index].ready; });
        slot = &slots[index];
      }
      if (slot->error) std::rethrow_exception(slot->error);
      Result result = std::move(*slot->result);
      slot->result.reset();
      {
        std::lock_guard lock(mutex);
        collected = index + 1;
        changed.notify_all();
      }
      collect(index, std::move(result));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  stop();
  if (failure) std::rethrow_exception(failure);
}

// Runs `work(index, worker)` for index 0..count-1 on `workers` threads, each
// taking the next piece as soon as it is free, and hands back all results
// in index order once every piece is done: for many small pieces whose
// results are small, where a hand-off per piece would cost more than the
// piece. After a piece fails no later piece is started, and the error of
// the first failed piece in order is thrown once every thread has stopped.
template <typename Result>
std::vector<Result> runEach(size_t count, size_t workers,
                            const std::function<Result(size_t index, size_t worker)>& work) {
  std::vector<std::optional<Result>> slots(count);
  std::vector<std::exception_ptr> errors(count);
  std::atomic<size_t> next{0};
  std::atomic<size_t> limit{count};  // no piece at or past this starts
  auto run = [&](size_t worker) {
    for (;;) {
      const size_t index = next.fetch_add(1);
      if (index >= count || index >= limit.load()) return;
      try {
        slots[index].emplace(work(index, worker));
      } catch (...) {
        errors[index] = std::current_exception();
        size_t seen = limit.load();
        while (index < seen && !limit.compare_exchange_weak(seen, index)) {
        }
      }
    }
  };
  workers = std::max<size_t>(1, std::min(workers, count));
  if (workers == 1) {
    run(0);
  } else {
    std::vector<std::thread> threads;
    try {
      for (size_t w = 1; w < workers; ++w) threads.emplace_back(run, w);
    } catch (...) {
      limit = 0;
      for (std::thread& thread : threads) thread.join();
      throw;
    }
    run(0);  // the calling thread works too
    for (std::thread& thread : threads) thread.join();
  }
  std::vector<Result> results;
  results.reserve(count);
  for (size_t index = 0; index < count; ++index) {
    if (errors[index]) std::rethrow_exception(errors[index]);
    if (!slots[index]) break;  // not started after a failure: none was
    results.push_back(std::move(*slots[index]));
  }
  return results;
}

}  // namespace colloquo

#endif  // COLLOQUO_LIBRARY_ORDERED_WORK_H_
