#include "library/ordered_work.h"

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace colloquo {
namespace {

// The same results in the same order for any number of workers, each piece
// done once, each worker number in range.
TEST(LibraryOrderedWork, RunEachHandsBackEveryResultInOrder) {
  for (size_t workers : {size_t{1}, size_t{3}, size_t{16}}) {
    std::vector<std::atomic<int>> done(200);
    std::atomic<bool> worker_in_range{true};
    const std::vector<size_t> results =
        runEach<size_t>(done.size(), workers, [&](size_t index, size_t worker) {
          ++done[index];
          if (worker >= workers) worker_in_range = false;
          return index * index;
        });
    ASSERT_EQ(results.size(), done.size()) << workers;
    for (size_t i = 0; i < results.size(); ++i) {
      EXPECT_EQ(results[i], i * i) << workers;
      EXPECT_EQ(done[i].load(), 1) << i;
    }
    EXPECT_TRUE(worker_in_range.load()) << workers;
  }
  EXPECT_TRUE(runEach<int>(0, 4, [](size_t, size_t) { return 1; }).empty());
}

// The error thrown is that of the first failed piece in order, as doing
// the pieces one after another would report it.
TEST(LibraryOrderedWork, RunEachThrowsTheFirstFailureInOrder) {
  for (size_t workers : {size_t{1}, size_t{4}}) {
    try {
      runEach<int>(100, workers, [](size_t index, size_t) {
        if (index == 30 || index == 31 || index == 90) {
          throw std::runtime_error("piece " + std::to_string(index));
        }
        return 0;
      });
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), "piece 30") << workers;
    }
  }
}

}  // namespace
}  // namespace colloquo
