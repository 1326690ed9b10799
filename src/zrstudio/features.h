// The program's features on the HTTP application: All Media, the writer and the automatic film
// bring their route groups through here. The self-update brings its own parts (update::install).
#pragma once

#include <memory>

namespace zrstudio::writer {
class ChatBridge;
}

namespace zrstudio::features {

// Adds the features' route groups to the application that api::build_app() builds (/api/am,
// then /api/writer, then /api/autofilm) and gives the writer its way to the accounts' Muse.
// Call once, before build_app().
void wire();

// The writer's way to the accounts' Muse: All Media's account bridge.
std::shared_ptr<writer::ChatBridge> writer_chat_bridge();

}  // namespace zrstudio::features
