#include "zrstudio/platform/secret_store.h"

namespace zrstudio::platform {

bool SecretStore::is_protected(std::string_view stored) { return stored.substr(0, MARKER.size()) == MARKER; }

}  // namespace zrstudio::platform
