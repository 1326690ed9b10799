// The verified manifest of the last finished download, kept in memory for the installation.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>

namespace zrstudio::updater::staged {

void remember(const nlohmann::ordered_json& m);
void forget();
std::optional<nlohmann::ordered_json> verified();

}  // namespace zrstudio::updater::staged
