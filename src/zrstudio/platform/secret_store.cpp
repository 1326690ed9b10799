/*
 * Registers the platform's secret store factory with the database layer.
 */
#include "zrstudio/platform/secret_store.h"

namespace zrstudio::platform {

void provide_store_secrets() { db::provide_secrets(make_secret_store); }

}  // namespace zrstudio::platform
