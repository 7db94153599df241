// Where the configuration server's files lie on this system, for tools that
// show an operator where a file was fetched from.
#pragma once

#include <optional>
#include <string>

namespace platform {

// The folder of the store of `machineName` ("." is this computer), as
// cdlConnect finds it; empty when cdlConnect would fail for that name.
std::optional<std::string> configStoreFolder(const std::string& machineName);

// Makes the store folders that the settings name relative to the current
// folder absolute, for a tool that changes its folder before it fetches.
void anchorConfigStoreFolders();

}  // namespace platform
