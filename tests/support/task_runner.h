#pragma once
// Runs a coroutine to its end from a plain test body.
#include <qcoro/qcorotask.h>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace brisquel::test {

// Runs `task` to completion in a nested event loop and returns its result,
// rethrowing what it threw (QCoro::waitFor alone would never return then).
template <typename T>
T run(QCoro::Task<T> task) {
  std::exception_ptr error;
  std::conditional_t<std::is_void_v<T>, int, std::optional<T>> result{};
  auto wrapper = [&]() -> QCoro::Task<> {
    try {
      if constexpr (std::is_void_v<T>)
        co_await task;
      else
        result = co_await task;
    } catch (...) {
      error = std::current_exception();
    }
  };
  QCoro::waitFor(wrapper());
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace brisquel::test
