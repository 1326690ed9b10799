// The program's bridge from the writer to the accounts' Muse (see muse_bridge.cpp).
#pragma once

#include <memory>

#include "zrstudio/writer/ask.h"

namespace zrstudio::writer {

std::shared_ptr<ChatBridge> make_muse_bridge();

}  // namespace zrstudio::writer
