// A request the program turns down, with the words the user reads. The runner, the joiner and
// each feature raise kinds of their own (derived types); whoever answers the caller decides how
// the refusal is shown: the HTTP edge answers with the status the reason stands for.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace zrstudio {

class Refusal : public std::runtime_error {
 public:
  enum class Reason {
    invalid,   // cannot be done as asked (a missing choice, a wrong value, a state that forbids it)
    missing,   // what it names does not exist
    busy,      // something else holds what it needs right now
    upstream,  // a service outside the program failed
    failed,    // the work was tried and failed
  };

  Refusal(Reason reason, std::string detail) : std::runtime_error(std::move(detail)), reason_(reason) {}
  Reason reason() const noexcept { return reason_; }

 private:
  Reason reason_;
};

}  // namespace zrstudio
