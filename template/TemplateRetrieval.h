// Fetching the query template from the configuration server.
#pragma once

#include <optional>
#include <string>

namespace quillon {

// The local copy's fixed name, in the task's working directory.
inline constexpr const char* kLocalTemplateName = "lastquery.sql";

// "TM_SERVER\<pipe>\<template file>", built whole however long it gets.
std::string remoteTemplatePath(const std::string& pipeName, const std::string& configFileName);

// Fetches the template of `pipeName` named `configFileName` from the
// configuration server of `machineName` into the local copy, reads it whole (up
// to its first NUL byte), deletes the copy and names the template in use on the
// message channel. On failure the reason is on the error channel and the
// result is empty. Fetch, read and delete hold the working directory's lock, so
// that a second task in the same folder waits instead of reading our copy.
std::optional<std::string> retrieveTemplate(const std::string& machineName, const std::string& pipeName,
                                            const std::string& configFileName);

}  // namespace quillon
