// Shortened Muse-client waits for end-to-end tests against the stand-in, so that no test sleeps
// through the product's real readiness and polling periods.
#pragma once

#include "zrstudio/engine/muse.h"

namespace zrtest {

inline void shorten_muse_waits() {
  namespace muse = zrstudio::engine::muse;
  muse::READY_POLL = 0.5;
  muse::PROBE_AFTER = 2;
  muse::PROBE_EVERY = 3;
  muse::OPEN_SETTLE = 1;
  muse::POLL_PAUSE = 0.5;
  muse::IDLE_OK = 3;
  muse::QUOTA_PAUSE = 0.3;
  muse::BACK_SETTLE = 0.3;
  muse::READY_TIMEOUT = 60;
}

}  // namespace zrtest
